import { createTheme, type MantineColorsTuple } from '@mantine/core';

const cyanBlue: MantineColorsTuple = [
  '#8ebdd2',
  '#81b2cb',
  '#75a7c5',
  '#699cbf',
  '#5d91b8',
  '#64aabe',
  '#5a9fb2',
  '#5094a6',
  '#46899a',
  '#3c7e8e',
];

export const SYSTEM_FONT_STACK =
  '-apple-system, BlinkMacSystemFont, Segoe UI, Roboto, Helvetica, Arial, sans-serif, Apple Color Emoji, Segoe UI Emoji';

// Sizes (spacing, radius, button, dialog, avatar, progress, heading) are the library's defaults.
// Dialogs scale and fade in and out by Dialog.tsx and styles.css.
export const launcherTheme = createTheme({
  colors: { 'cyan-blue': cyanBlue },
  primaryColor: 'cyan-blue',
  primaryShade: { light: 6, dark: 8 },
  fontFamily: SYSTEM_FONT_STACK,
  headings: { fontFamily: SYSTEM_FONT_STACK },
});
