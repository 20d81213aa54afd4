import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { HeaderBar } from '../src/components/HeaderBar';
import { MainLayout } from '../src/components/MainLayout';
import { deferred, installFakeBridge, rejection } from './fakeBridge';
import { renderApp } from './render';

const USER = {
  createdAt: '2024-01-01T00:00:00Z',
  email: 'someone@example.com',
  stripeCustomerId: 'cus_1',
  uniqueId: 'u1',
  updatedAt: '2024-01-02T00:00:00Z',
};

const avatar = () => document.querySelector('[aria-haspopup="menu"]');

describe('HeaderBar', () => {
  it('shows only the title until get_me answers a user', async () => {
    const bridge = installFakeBridge();
    const me = deferred();
    bridge.respond('get_me', () => me.promise);
    renderApp(<HeaderBar />);
    expect(screen.getByRole('heading', { level: 1, name: 'Vorlenix Launcher' })).toBeInTheDocument();
    expect(avatar()).toBeNull();
    me.resolve(null);
    await waitFor(() => expect(bridge.callsOf('get_me')).toEqual([{}]));
    expect(avatar()).toBeNull();
  });

  it('opens the user menu with the e-mail; a successful SignOut re-reads get_me and drops the avatar', async () => {
    const bridge = installFakeBridge();
    let signedIn = true;
    bridge.respond('get_me', () => (signedIn ? USER : null));
    bridge.respond('sign_out', () => {
      signedIn = false;
      return null;
    });
    const user = userEvent.setup();
    renderApp(<HeaderBar />);
    await waitFor(() => expect(avatar()).not.toBeNull());
    await user.click(avatar()!);
    const menu = await screen.findByRole('menu');
    expect(within(menu).getByText(USER.email)).toBeInTheDocument();
    await user.click(within(menu).getByRole('menuitem', { name: 'SignOut' }));
    expect(screen.queryByRole('menu')).toBeNull();
    await waitFor(() => expect(avatar()).toBeNull());
    expect(bridge.log).toEqual(['call get_me', 'call sign_out', 'call get_me']);
    expect(bridge.callsOf('sign_out')).toEqual([{}]);
  });

  it('keeps the avatar and does not re-read get_me when sign_out is rejected', async () => {
    const bridge = installFakeBridge();
    bridge.respond('get_me', () => USER);
    bridge.respond('sign_out', () => rejection('Failed to sign out'));
    const user = userEvent.setup();
    renderApp(<HeaderBar />);
    await waitFor(() => expect(avatar()).not.toBeNull());
    await user.click(avatar()!);
    await user.click(await screen.findByRole('menuitem', { name: 'SignOut' }));
    await waitFor(() => expect(bridge.callsOf('sign_out')).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(avatar()).not.toBeNull();
    expect(bridge.callsOf('get_me')).toHaveLength(1);
    expect(document.body.textContent).not.toContain('Failed to sign out');
  });
});

describe('About dialog', () => {
  const closeRequests: [string, (user: ReturnType<typeof userEvent.setup>) => Promise<void>][] = [
    ['Escape', (user) => user.keyboard('{Escape}')],
    ['the close button', (user) => user.click(document.querySelector('.mantine-Modal-close')!)],
    ['a click outside', (user) => user.click(document.querySelector('.mantine-Modal-overlay')!)],
  ];

  it.each(closeRequests)('opens from the About tab and %s returns to Applications', async (_, close) => {
    installFakeBridge().respond('get_me', () => null).respond('get_available_applications', () => []);
    const user = userEvent.setup();
    renderApp(<MainLayout />);
    expect(screen.queryByRole('dialog')).toBeNull();
    await user.click(screen.getByRole('tab', { name: 'About' }));
    const dialog = await screen.findByRole('dialog', { name: 'About' });
    expect(within(dialog).getByRole('heading', { level: 1 })).toHaveTextContent(/^Vorlenix Launcher v0\.1\.11$/);
    await close(user);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByRole('tab', { name: 'Applications' })).toHaveAttribute('aria-selected', 'true');
  });
});
