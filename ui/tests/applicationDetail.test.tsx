import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { ApplicationDetail } from '../src/components/ApplicationDetail';
import type { ApplicationLocalMeta, ApplicationMeta } from '../src/records';
import { deferred, installFakeBridge, rejection, type FakeBridge } from './fakeBridge';
import { logNotifications, renderApp } from './render';

const APP: ApplicationMeta = { id: 'vorlenix-qx-alpha', display_name: 'QX', latest_version: '1.2.0', versions: [] };
const LOCAL: ApplicationLocalMeta = { id: APP.id, display_name: 'QX', version: '1.1.0', files: [], assets: [] };

let stopLogging: () => void = () => {};
afterEach(() => stopLogging());

/** Renders the detail once both reads have answered, with a fresh log. */
async function renderDetail(bridge: FakeBridge) {
  stopLogging = logNotifications(bridge.log);
  renderApp(<ApplicationDetail entry={APP} />);
  await waitFor(() => expect(bridge.calls).toHaveLength(2));
  await act(() => Promise.resolve());
  bridge.log.length = 0;
  return userEvent.setup();
}

/** The detail's own buttons (not the close buttons of notifications). */
const buttonNames = () =>
  screen
    .queryAllByRole('button')
    .filter((b) => !b.closest('.mantine-Notifications-root'))
    .map((b) => b.textContent);

describe('ApplicationDetail states', () => {
  it.each([
    ['not installed', () => null, false, '1.2.0', ['インストール'], false],
    ['unreadable local metadata', () => rejection('boom'), false, '1.2.0', ['インストール'], false],
    ['installed', () => LOCAL, false, '1.1.0', ['起動', '更新を確認', 'アンインストール'], false],
    ['installed with an update', () => LOCAL, true, '1.1.0', ['起動', '更新', 'アンインストール'], true],
  ])('%s', async (_, localMeta, update, version, buttons, note) => {
    const bridge = installFakeBridge().respond('get_application_local_meta', localMeta).respond('update_available', () => update);
    await renderDetail(bridge);
    expect(bridge.callsOf('get_application_local_meta')).toEqual([{ appId: APP.id }]);
    expect(bridge.callsOf('update_available')).toEqual([{ appId: APP.id }]);
    await waitFor(() => expect(buttonNames()).toEqual(buttons));
    expect(screen.getByRole('heading', { level: 1, name: 'QX' })).toBeInTheDocument();
    expect(screen.getByText(version)).toBeInTheDocument();
    if (note) expect(screen.getByText('更新があります')).toHaveStyle({ color: 'var(--mantine-color-red-text)' });
    else expect(screen.queryByText('更新があります')).toBeNull();
  });

  it('"更新を確認" re-reads only the update flag and, on true, shows the note and "更新"', async () => {
    let update = false;
    const bridge = installFakeBridge().respond('get_application_local_meta', () => LOCAL).respond('update_available', () => update);
    const user = await renderDetail(bridge);
    await waitFor(() => expect(buttonNames()).toContain('更新を確認'));
    update = true;
    await user.click(screen.getByRole('button', { name: '更新を確認' }));
    expect(await screen.findByText('更新があります')).toBeInTheDocument();
    expect(buttonNames()).toEqual(['起動', '更新', 'アンインストール']);
    expect(bridge.log).toEqual(['call update_available']);
  });
});

describe('ApplicationDetail actions', () => {
  const ACTIONS = [
    // label pressed, command, processing, success, error, progress dialog title, re-reads afterwards
    ['インストール', 'install_application', 'QXをインストールしています...', 'QXのインストールが完了しました', 'QXのインストールに失敗しました', 'インストール中...', true],
    ['起動', 'launch_application', 'QXを起動しています...', 'QXの起動が完了しました', 'QXの起動に失敗しました', null, false],
    ['更新', 'update_application', 'QXを更新しています...', 'QXの更新が完了しました', 'QXの更新に失敗しました', '更新中...', true],
  ] as const;

  it.each(ACTIONS.flatMap((row) => [['succeeds', ...row] as const, ['fails', ...row] as const]))(
    'an action that %s: %s (%s) shows its notifications and hooks in order',
    async (outcome, label, command, processing, success, error, progressTitle, rereads) => {
      const action = deferred();
      const installed = label !== 'インストール';
      const bridge = installFakeBridge()
        .respond('get_application_local_meta', () => (installed ? LOCAL : null))
        .respond('update_available', () => label === '更新')
        .respond(command, (args) => {
          expect(args).toEqual({ appId: APP.id });
          return action.promise;
        });
      const user = await renderDetail(bridge);
      await waitFor(() => expect(buttonNames()).toContain(label));
      await user.click(screen.getByRole('button', { name: label }));

      expect(screen.getByRole('button', { name: label })).toHaveAttribute('data-loading', 'true');
      expect(screen.getByRole('button', { name: label })).toBeDisabled();
      if (progressTitle) {
        const dialog = screen.getByRole('dialog', { name: progressTitle });
        expect(dialog.querySelector('.mantine-Modal-close')).toBeNull();
      } else {
        expect(screen.queryByRole('dialog')).toBeNull();
      }
      expect(bridge.log).toEqual([`show ${processing}`, `call ${command}`]);

      await act(async () => (outcome === 'succeeds' ? action.resolve(null) : action.reject('"Failed"')));
      expect(bridge.log).toEqual([
        `show ${processing}`,
        `call ${command}`,
        `show ${outcome === 'succeeds' ? success : error}`,
        ...(rereads ? ['call get_application_local_meta', 'call update_available'] : []),
        `hide ${processing}`,
      ]);
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(screen.getByRole('button', { name: label })).not.toHaveAttribute('data-loading');
      expect(document.body.textContent).not.toContain('Failed');
    },
  );

  it('a successful install turns the view into the installed one', async () => {
    let local: ApplicationLocalMeta | null = null;
    const bridge = installFakeBridge()
      .respond('get_application_local_meta', () => local)
      .respond('update_available', () => false)
      .respond('install_application', () => {
        local = { ...LOCAL, version: '1.2.0' };
        return null;
      });
    const user = await renderDetail(bridge);
    await user.click(await screen.findByRole('button', { name: 'インストール' }));
    await waitFor(() => expect(buttonNames()).toEqual(['起動', '更新を確認', 'アンインストール']));
    expect(screen.getByText('1.2.0')).toBeInTheDocument();
  });

  it('a failed update of an application that it removed ends in the not-installed view', async () => {
    let local: ApplicationLocalMeta | null = LOCAL;
    const bridge = installFakeBridge()
      .respond('get_application_local_meta', () => local)
      .respond('update_available', () => local !== null)
      .respond('update_application', () => {
        local = null;
        return rejection('Failed to download');
      });
    const user = await renderDetail(bridge);
    await user.click(await screen.findByRole('button', { name: '更新' }));
    await waitFor(() => expect(buttonNames()).toEqual(['インストール']));
    expect(screen.getByText('1.2.0')).toBeInTheDocument();
    expect(screen.queryByText('更新があります')).toBeNull();
    expect(bridge.log).toContain('show QXの更新に失敗しました');
  });
});

describe('ApplicationDetail uninstall confirmation', () => {
  async function openConfirmation(uninstall: () => unknown) {
    const bridge = installFakeBridge()
      .respond('get_application_local_meta', () => LOCAL)
      .respond('update_available', () => false)
      .respond('uninstall_application', uninstall);
    const user = await renderDetail(bridge);
    await user.click(await screen.findByRole('button', { name: 'アンインストール' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading', { level: 1, name: 'アンインストール' })).toBeInTheDocument();
    expect(within(dialog).getByText('本当にアンインストールしますか？')).toBeInTheDocument();
    expect(bridge.log).toEqual([]);
    return { bridge, user, dialog };
  }

  it.each([
    ['キャンセル', (user: ReturnType<typeof userEvent.setup>, dialog: HTMLElement) => user.click(within(dialog).getByRole('button', { name: 'キャンセル' }))],
    ['Escape', (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}')],
    ['the close button', (user: ReturnType<typeof userEvent.setup>, dialog: HTMLElement) => user.click(dialog.querySelector('.mantine-Modal-close')!)],
    ['a click outside', (user: ReturnType<typeof userEvent.setup>) => user.click(document.querySelector('.mantine-Modal-overlay')!)],
  ])('%s closes it without calling a command', async (_, close) => {
    const { bridge, user, dialog } = await openConfirmation(() => null);
    await close(user, dialog);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.log).toEqual([]);
  });

  it('closes once uninstall_application has answered and moves to the not-installed view', async () => {
    const answer = deferred();
    let installed = true;
    const { bridge, user, dialog } = await openConfirmation(() => answer.promise);
    bridge.respond('get_application_local_meta', () => (installed ? LOCAL : null));
    await user.click(within(dialog).getByRole('button', { name: 'アンインストール' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    installed = false;
    await act(async () => answer.resolve(null));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.log).toEqual([
      'show QXをアンインストールしています...',
      'call uninstall_application',
      'show QXのアンインストールが完了しました',
      'call get_application_local_meta',
      'call update_available',
      'hide QXをアンインストールしています...',
    ]);
    await waitFor(() => expect(buttonNames()).toEqual(['インストール']));
  });

  it('stays open after a rejected uninstall and shows the error notification', async () => {
    const { bridge, user, dialog } = await openConfirmation(() => rejection('Application is not installed'));
    await user.click(within(dialog).getByRole('button', { name: 'アンインストール' }));
    await waitFor(() => expect(bridge.log).toContain('hide QXをアンインストールしています...'));
    expect(bridge.log).toContain('show QXのアンインストールに失敗しました');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(screen.getByText('QXのアンインストールに失敗しました')).toBeInTheDocument();
  });

  it('starts one uninstall for a double click, shows it busy, and takes a new press after a rejection', async () => {
    const answers = [deferred(), deferred()];
    let calls = 0;
    const { bridge, user, dialog } = await openConfirmation(() => answers[calls++].promise);
    const confirm = within(dialog).getByRole('button', { name: 'アンインストール' });
    // Both presses before the page has drawn again.
    act(() => {
      confirm.click();
      confirm.click();
    });
    expect(bridge.callsOf('uninstall_application')).toEqual([{ appId: APP.id }]);
    expect(confirm).toHaveAttribute('data-loading', 'true');
    expect(confirm).toBeDisabled();
    await user.dblClick(confirm).catch(() => undefined);
    expect(bridge.callsOf('uninstall_application')).toHaveLength(1);

    await act(async () => answers[0].reject(JSON.stringify('Application is not installed')));
    await waitFor(() => expect(confirm).not.toHaveAttribute('data-loading'));
    await user.click(confirm);
    expect(bridge.callsOf('uninstall_application')).toHaveLength(2);
    await act(async () => answers[1].resolve(null));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.log.filter((line) => line.startsWith('show'))).toEqual([
      'show QXをアンインストールしています...',
      'show QXのアンインストールに失敗しました',
      'show QXをアンインストールしています...',
      'show QXのアンインストールが完了しました',
    ]);
  });
});
