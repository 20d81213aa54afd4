import type { ReactElement, ReactNode } from 'react';
import { render } from '@testing-library/react';
import { MantineProvider } from '@mantine/core';
import { notificationsStore } from '@mantine/notifications';
import { SWRConfig } from 'swr';
import { NotificationHost } from '../src/notificationHost';
import { launcherTheme } from '../src/theme';

/** A request cache of its own for each test (one Map can be shared by several roots). */
export function cacheWrapper(cache = new Map()) {
  return function CacheWrapper({ children }: { children: ReactNode }) {
    return <SWRConfig value={{ provider: () => cache }}>{children}</SWRConfig>;
  };
}

/** Renders inside the app's providers, without transitions or portals. */
export function renderApp(ui: ReactElement) {
  const Cache = cacheWrapper();
  return render(
    <MantineProvider theme={launcherTheme} env="test">
      <Cache>
        <NotificationHost />
        {ui}
      </Cache>
    </MantineProvider>,
  );
}

/** Appends "show <message>" and "hide <message>" to the log as notifications come and go. */
export function logNotifications(log: string[]): () => void {
  const shown = new Map<string, string>();
  return notificationsStore.subscribe(({ notifications, queue }) => {
    const present = [...notifications, ...queue];
    for (const n of present) {
      if (n.id !== undefined && !shown.has(n.id)) {
        shown.set(n.id, String(n.message));
        log.push(`show ${String(n.message)}`);
      }
    }
    for (const [id, message] of shown) {
      if (!present.some((n) => n.id === id)) {
        shown.delete(id);
        log.push(`hide ${message}`);
      }
    }
  });
}
