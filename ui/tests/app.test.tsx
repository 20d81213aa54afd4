import { DEFAULT_THEME, mergeMantineTheme } from '@mantine/core';
import { render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { App } from '../src/App';
import { launcherTheme } from '../src/theme';
import { installFakeBridge } from './fakeBridge';

describe('launcherTheme', () => {
  it('makes the ten cyan-blue shades the primary colour over the library sizes the layout relies on', () => {
    const theme = mergeMantineTheme(DEFAULT_THEME, launcherTheme);
    expect(theme.colors['cyan-blue']).toEqual([
      '#8ebdd2', '#81b2cb', '#75a7c5', '#699cbf', '#5d91b8', '#64aabe', '#5a9fb2', '#5094a6', '#46899a', '#3c7e8e',
    ]);
    expect(theme.primaryColor).toBe('cyan-blue');
    expect(theme.primaryShade).toMatchObject({ light: 6 });
    expect(theme.fontFamily).toBe(
      '-apple-system, BlinkMacSystemFont, Segoe UI, Roboto, Helvetica, Arial, sans-serif, Apple Color Emoji, Segoe UI Emoji',
    );
    const rem = (value: string) => Number(/^calc\(([\d.]+)rem/.exec(value)?.[1]) * 16;
    expect([theme.spacing.sm, theme.spacing.md, theme.spacing.lg, theme.spacing.xl].map(rem)).toEqual([12, 16, 20, 32]);
    expect([theme.fontSizes.sm, theme.fontSizes.md].map(rem)).toEqual([14, 16]);
    expect(rem(theme.radius.md)).toBe(8);
    expect([theme.headings.sizes.h1.fontSize, theme.headings.sizes.h3.fontSize].map(rem)).toEqual([34, 22]);
  });
});

describe('App', () => {
  it('mounts the layout in the light scheme and reads the user and the catalogue', async () => {
    const bridge = installFakeBridge().respond('get_me', () => null).respond('get_available_applications', () => []);
    render(<App />);
    expect(screen.getByRole('heading', { level: 1, name: 'Vorlenix Launcher' })).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Applications' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByRole('tablist')).toHaveAttribute('aria-orientation', 'vertical');
    expect(document.documentElement).toHaveAttribute('data-mantine-color-scheme', 'light');
    await waitFor(() => expect(bridge.log.sort()).toEqual(['call get_available_applications', 'call get_me']));
  });
});
