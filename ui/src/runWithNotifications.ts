import { hideNotification, showNotification } from './notificationHost';

export interface NotificationSettings {
  title: string;
  processing: string;
  success: string;
  error: string;
  onStart?: () => void;
  onFinally?: () => void;
}

/** Runs one action framed by notifications; a rejection is reported only by the fixed error text. */
export async function runWithNotifications(
  action: () => Promise<unknown>,
  settings: NotificationSettings,
): Promise<void> {
  const processingId = showNotification(settings.title, settings.processing);
  settings.onStart?.();
  try {
    await action();
    showNotification(settings.title, settings.success);
  } catch {
    showNotification(settings.title, settings.error);
  }
  settings.onFinally?.();
  hideNotification(processingId);
}
