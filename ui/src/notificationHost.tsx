import { getDefaultZIndex } from '@mantine/core';
import { Notifications, notifications } from '@mantine/notifications';

export function NotificationHost() {
  return (
    <Notifications
      position="bottom-right"
      containerWidth={440}
      autoClose={4000}
      limit={5}
      transitionDuration={250}
      // Above every dialog.
      zIndex={getDefaultZIndex('max')}
    />
  );
}

/** Shows a notification and returns its identifier. */
export function showNotification(title: string, message: string): string {
  return notifications.show({ title, message });
}

/** Hides a notification; one that has already closed is left alone. */
export function hideNotification(id: string): void {
  notifications.hide(id);
}
