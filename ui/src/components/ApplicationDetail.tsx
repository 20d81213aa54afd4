import { useRef, useState } from 'react';
import { Button, Group, Space, Stack, Text, Title } from '@mantine/core';
import { call } from '../bridge';
import { Dialog } from '../Dialog';
import type { ApplicationLocalMeta, ApplicationMeta } from '../records';
import { runWithNotifications, type NotificationSettings } from '../runWithNotifications';
import { useSteppedMotion } from '../steppedMotion';
import { useCommand } from '../useCommand';
import { AppIcon } from './AppIcon';
import { InstallProgress } from './InstallProgress';

type Busy = 'none' | 'install' | 'launch' | 'update' | 'uninstall';
type Download = 'install' | 'update';

const PROGRESS_TITLES: Record<Download, string> = { install: 'インストール中...', update: '更新中...' };

/** The notification texts of one action: its title is also the noun in the messages. */
function actionTexts(title: string, name: string): Pick<NotificationSettings, 'title' | 'processing' | 'success' | 'error'> {
  return {
    title,
    processing: `${name}を${title}しています...`,
    success: `${name}の${title}が完了しました`,
    error: `${name}の${title}に失敗しました`,
  };
}

const ignoreCloseRequest = () => {};

export function ApplicationDetail({ entry }: { entry: ApplicationMeta }) {
  const args = { appId: entry.id };
  const localMeta = useCommand<ApplicationLocalMeta | null>('get_application_local_meta', args, {
    revalidateOnFocus: false,
  });
  const updateFlag = useCommand<boolean>('update_available', args, { revalidateOnFocus: false });
  const [busy, setBusy] = useState<Busy>('none');
  const [confirming, setConfirming] = useState(false);
  // A button in its loading state shows a turning spinner.
  useSteppedMotion(busy !== 'none');

  // The download whose progress dialog shows; kept while the dialog fades out after it.
  const lastDownload = useRef<Download>('install');
  if (busy === 'install' || busy === 'update') lastDownload.current = busy;
  const download = lastDownload.current;

  const installed = localMeta.data !== undefined && localMeta.data !== null;
  const updateAvailable = updateFlag.data === true;
  const name = entry.display_name;

  const run = (title: string, busyAs: Busy, action: () => Promise<unknown>, rereadAfter: boolean) =>
    runWithNotifications(action, {
      ...actionTexts(title, name),
      onStart: () => setBusy(busyAs),
      onFinally: () => {
        setBusy('none');
        if (rereadAfter) {
          void localMeta.reread();
          void updateFlag.reread();
        }
      },
    });

  const install = () => run('インストール', 'install', () => call('install_application', args), true);
  const launch = () => run('起動', 'launch', () => call('launch_application', args), false);
  const update = () => run('更新', 'update', () => call('update_application', args), true);
  // One uninstall per press of the confirmation's button: a second press while it runs (a double
  // click) is ignored, before the button has drawn its loading state as after.
  const uninstalling = useRef(false);
  const uninstall = () => {
    if (uninstalling.current) return;
    uninstalling.current = true;
    void run(
      'アンインストール',
      'uninstall',
      async () => {
        await call('uninstall_application', args);
        setConfirming(false);
      },
      true,
    ).finally(() => {
      uninstalling.current = false;
    });
  };

  return (
    // The row fills the dialog's body and no more (ApplicationList), so that in a short window
    // only the texts scroll and the buttons below them always stay in view.
    <Group gap="md" wrap="nowrap" align="stretch" style={{ flex: '1 1 auto', minHeight: 0 }}>
      {/* Exactly 256 px wide, also when the icon does not load (a flex item would shrink to the
          size of the broken image). */}
      <AppIcon appId={entry.id} w={256} style={{ flex: 'none', alignSelf: 'center' }} />
      <Stack justify="center" style={{ flexGrow: 1, minWidth: 0, minHeight: 0 }}>
        {/* Long names and versions wrap anywhere, and a name of more than three lines (two in a
            short window: styles.css) is cut short with an ellipsis. */}
        <Stack align="center" style={{ minHeight: 0, flex: '0 1 auto', overflowY: 'auto' }}>
          <Title order={1} lineClamp={3} className="wraps-anywhere detail-name" ta="center" style={{ flex: 'none' }}>
            {name}
          </Title>
          <Group gap="md" justify="center" style={{ maxWidth: '100%' }}>
            <Text className="wraps-anywhere" ta="center">
              {installed ? localMeta.data!.version : entry.latest_version}
            </Text>
            {updateAvailable && <Text c="red">更新があります</Text>}
          </Group>
        </Stack>
        <Space h="lg" style={{ flex: 'none' }} />
        <Stack align="center" style={{ flex: 'none' }}>
          {installed ? (
            <Stack gap="md" align="stretch">
              <Button size="lg" loading={busy === 'launch'} onClick={launch}>
                起動
              </Button>
              <Button.Group>
                {updateAvailable ? (
                  <Button size="sm" loading={busy === 'update'} onClick={update}>
                    更新
                  </Button>
                ) : (
                  <Button size="sm" onClick={() => void updateFlag.reread()}>
                    更新を確認
                  </Button>
                )}
                <Button size="sm" color="red" loading={busy === 'uninstall'} onClick={() => setConfirming(true)}>
                  アンインストール
                </Button>
              </Button.Group>
            </Stack>
          ) : (
            <Button size="lg" loading={busy === 'install'} onClick={install}>
              インストール
            </Button>
          )}
        </Stack>
      </Stack>

      {/* The progress of an install or an update; each download gets a view of its own. */}
      <Dialog
        opened={busy === download}
        onClose={ignoreCloseRequest}
        title={PROGRESS_TITLES[download]}
        size="lg"
        centered
        withCloseButton={false}
      >
        <InstallProgress key={download} entry={entry} />
      </Dialog>
      <Dialog opened={confirming} onClose={() => setConfirming(false)} centered>
        <Stack>
          <Title order={1}>アンインストール</Title>
          <Text>本当にアンインストールしますか？</Text>
          <Button.Group>
            <Button onClick={() => setConfirming(false)}>キャンセル</Button>
            <Button color="red" loading={busy === 'uninstall'} onClick={uninstall}>
              アンインストール
            </Button>
          </Button.Group>
        </Stack>
      </Dialog>
    </Group>
  );
}
