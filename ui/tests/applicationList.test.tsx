import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { ApplicationList } from '../src/components/ApplicationList';
import type { ApplicationLocalMeta, ApplicationMeta } from '../src/records';
import { deferred, installFakeBridge, type FakeBridge } from './fakeBridge';
import { logNotifications, renderApp } from './render';

const QX: ApplicationMeta = { id: 'vorlenix-qx-alpha', display_name: 'QX', latest_version: '1.2.0', versions: [] };
const ZZ: ApplicationMeta = { id: 'vorlenix-zz', display_name: 'ZZ', latest_version: '2.0.0', versions: [] };
const QX_LOCAL: ApplicationLocalMeta = { id: QX.id, display_name: 'QX', version: '1.1.0', files: [], assets: [] };

let stopLogging: () => void = () => {};
afterEach(() => stopLogging());

function catalogueBridge(catalogue: ApplicationMeta[]): FakeBridge {
  return installFakeBridge()
    .respond('get_available_applications', () => catalogue)
    .respond('get_application_local_meta', ({ appId }) => (appId === QX.id ? QX_LOCAL : null))
    .respond('update_available', ({ appId }) => appId === QX.id);
}

const cards = () => [...document.querySelectorAll<HTMLElement>('.mantine-Card-root')];
const detailHeading = () => screen.queryByRole('heading', { level: 1 });

describe('ApplicationList', () => {
  it('shows no cards before the catalogue answers, then one card per entry in order', async () => {
    const catalogue = deferred<ApplicationMeta[]>();
    installFakeBridge().respond('get_available_applications', () => catalogue.promise);
    renderApp(<ApplicationList />);
    expect(cards()).toHaveLength(0);
    await act(async () => catalogue.resolve([QX, ZZ]));
    expect(cards().map((card) => within(card).getByRole('heading', { level: 3 }).textContent)).toEqual(['QX', 'ZZ']);
    const [card] = cards();
    expect(card.querySelector('img')).toHaveAttribute('src', 'https://icons.test/applications/vorlenix-qx-alpha/icon.png');
    expect(within(card).getByRole('button', { name: '開く' })).toBeInTheDocument();
  });

  it('an icon that cannot be loaded leaves its place without a picture, in the card and in the detail', async () => {
    catalogueBridge([QX]);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    const icon = cards()[0].querySelector('img')!;
    expect(icon).toBeVisible();
    fireEvent.error(icon);
    expect(icon).toHaveStyle({ visibility: 'hidden' });
    expect(within(cards()[0]).getByRole('heading', { level: 3 })).toBeVisible();

    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    const detailIcon = screen.getByRole('dialog').querySelector('img')!;
    fireEvent.error(detailIcon);
    expect(detailIcon).toHaveStyle({ visibility: 'hidden', flexGrow: '0', flexShrink: '0', flexBasis: 'auto' });
    expect(detailHeading()).toBeVisible();
  });

  it.each([
    ['the icon', (card: HTMLElement) => card.querySelector('img')!],
    ['the name', (card: HTMLElement) => within(card).getByRole('heading', { level: 3 })],
    ['"開く"', (card: HTMLElement) => within(card).getByRole('button', { name: '開く' })],
  ])('a click on %s opens the detail', async (_, target) => {
    catalogueBridge([QX]);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await user.click(target(cards()[0]));
    expect(detailHeading()).toHaveTextContent('QX');
  });

  it('a click in the button section beside the button does nothing', async () => {
    catalogueBridge([QX]);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    const buttonSection = within(cards()[0]).getByRole('button', { name: '開く' }).closest('.mantine-Card-section')!;
    await user.click(buttonSection);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it("never shows one application's version or update note in another's detail", async () => {
    const bridge = catalogueBridge([QX, ZZ]);
    const zzLocal = deferred();
    bridge.respond('get_application_local_meta', ({ appId }) => (appId === QX.id ? QX_LOCAL : zzLocal.promise));
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(2));
    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    expect(await screen.findByText('更新があります')).toBeInTheDocument();
    expect(screen.getByText('1.1.0')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(within(cards()[1]).getByRole('button', { name: '開く' }));
    expect(detailHeading()).toHaveTextContent('ZZ');
    expect(screen.queryByText('1.1.0')).toBeNull();
    expect(screen.queryByText('更新があります')).toBeNull();
    expect(screen.getByText('2.0.0')).toBeInTheDocument();
    await act(async () => zzLocal.resolve(null));
    expect(screen.queryByText('1.1.0')).toBeNull();
  });

  it('Escape or a click outside leaves the install progress dialog and the detail open', async () => {
    const bridge = catalogueBridge([ZZ]);
    const install = deferred();
    bridge.respond('install_application', () => install.promise);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    await user.click(await screen.findByRole('button', { name: 'インストール' }));
    expect(screen.getByRole('dialog', { name: 'インストール中...' })).toBeInTheDocument();

    await user.keyboard('{Escape}');
    const overlays = document.querySelectorAll('.mantine-Modal-overlay');
    await user.click(overlays[overlays.length - 1]);
    expect(screen.getByRole('dialog', { name: 'インストール中...' })).toBeInTheDocument();
    expect(detailHeading()).toHaveTextContent('ZZ');

    await act(async () => install.resolve(null));
    expect(screen.queryByRole('dialog', { name: 'インストール中...' })).toBeNull();
    expect(detailHeading()).toHaveTextContent('ZZ');
  });

  it('Escape in the uninstall confirmation closes only the confirmation', async () => {
    catalogueBridge([QX]);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    await user.click(await screen.findByRole('button', { name: 'アンインストール' }));
    expect(screen.getByText('本当にアンインストールしますか？')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByText('本当にアンインストールしますか？')).toBeNull();
    expect(screen.getByRole('heading', { level: 1, name: 'QX' })).toBeInTheDocument();
  });

  it('an action goes on after its detail has closed: its notifications show and its re-reads refresh the cache', async () => {
    const bridge = catalogueBridge([QX]);
    stopLogging = logNotifications(bridge.log);
    const uninstall = deferred();
    bridge.respond('uninstall_application', () => uninstall.promise);
    const user = userEvent.setup();
    renderApp(<ApplicationList />);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    await user.click(await screen.findByRole('button', { name: 'アンインストール' }));
    await user.click(within(screen.getAllByRole('dialog').at(-1)!).getByRole('button', { name: 'アンインストール' }));
    // Closing the detail: the confirmation takes the first Escape, the detail the second.
    await user.keyboard('{Escape}');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();

    bridge.respond('get_application_local_meta', () => null);
    bridge.log.length = 0;
    await act(async () => uninstall.resolve(null));
    expect(bridge.log).toEqual([
      'show QXのアンインストールが完了しました',
      'call get_application_local_meta',
      'call update_available',
      'hide QXをアンインストールしています...',
    ]);

    // The reopened detail's own read never answers: what it shows comes from the re-read.
    bridge.respond('get_application_local_meta', () => deferred().promise);
    await user.click(within(cards()[0]).getByRole('button', { name: '開く' }));
    expect(await screen.findByRole('button', { name: 'インストール' })).toBeInTheDocument();
  });
});
