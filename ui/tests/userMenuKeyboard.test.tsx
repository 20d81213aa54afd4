import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { HeaderBar } from '../src/components/HeaderBar';
import { installFakeBridge } from './fakeBridge';
import { renderApp } from './render';

// The focus kept in a dialog whose control goes is checked with real keys in the end-to-end tests.

describe('user menu by keyboard', () => {
  it('reaches the user menu: the avatar is a control that Tab focuses and Enter opens', async () => {
    installFakeBridge().respond('get_me', () => ({ email: 'someone@example.com' }));
    renderApp(<HeaderBar />);
    const avatar = await screen.findByRole('button', { name: 'someone@example.com' });
    const user = userEvent.setup();
    await user.tab();
    expect(avatar).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(await screen.findByRole('menuitem', { name: 'SignOut' })).toBeInTheDocument();
  });
});
