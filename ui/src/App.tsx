import { MantineProvider } from '@mantine/core';
import { MainLayout } from './components/MainLayout';
import { NotificationHost } from './notificationHost';
import { launcherTheme } from './theme';

export function App() {
  return (
    <MantineProvider theme={launcherTheme} forceColorScheme="light">
      <NotificationHost />
      <MainLayout />
    </MantineProvider>
  );
}
