import { act, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { InstallProgress } from '../src/components/InstallProgress';
import type { ApplicationMeta } from '../src/records';
import { deferred, installFakeBridge } from './fakeBridge';
import { renderApp } from './render';

const APP: ApplicationMeta = { id: 'vorlenix-qx-alpha', display_name: 'QX', latest_version: '1.2.0', versions: [] };
const EVENT = 'vorlenix-launcher://install-progress/vorlenix-qx-alpha';
const KEY = 'applications/vorlenix-qx-alpha/x86_64-pc-windows-msvc/1.2.0/app/';

/** Renders the view with its subscription in force. */
async function renderProgress() {
  const bridge = installFakeBridge();
  const view = renderApp(<InstallProgress entry={APP} />);
  await act(() => Promise.resolve());
  const emit = (file: string, current: number, total: number) =>
    act(() => bridge.emit(EVENT, { file: KEY + file, current, total }));
  return { bridge, view, emit };
}

/** Per shown file: the size text, then the two section labels. */
function shownFiles() {
  return [...document.querySelectorAll('.mantine-Progress-root')].map((bar) => [
    bar.previousElementSibling?.textContent,
    ...[...bar.querySelectorAll('[role="progressbar"]')].map((s) => s.textContent),
  ]);
}

describe('InstallProgress', () => {
  it('draws a file as its size above a bar of done and remaining bytes', async () => {
    const { emit } = await renderProgress();
    expect(shownFiles()).toEqual([]);
    await emit('qx.exe', 1024, 4096);
    expect(shownFiles()).toEqual([['4.00 KB', '1.00 KB', '3.00 KB']]);
    const [done, rest] = screen.getAllByRole('progressbar');
    expect(done).toHaveAttribute('aria-valuenow', '25');
    expect(rest).toHaveAttribute('aria-valuenow', '75');
    for (const section of [done, rest]) {
      expect(section).toHaveAttribute('data-striped', 'true');
      expect(section).toHaveAttribute('data-animated', 'true');
    }
    expect(rest.getAttribute('style')).toContain('--mantine-color-gray-filled');
    expect(done.getAttribute('style')).toContain('--mantine-color-cyan-blue-filled');
    expect(document.body.textContent).not.toContain('qx.exe');
  });

  it('keeps files in first-event order, replaces their numbers and drops complete ones', async () => {
    const { emit } = await renderProgress();
    await emit('a', 100, 1000);
    await emit('b', 0, 2000);
    await emit('empty', 0, 0);
    await emit('a', 500, 1000);
    expect(shownFiles()).toEqual([
      ['1000 Bytes', '500 Bytes', '500 Bytes'],
      ['1.95 KB', '0 Byte', '1.95 KB'],
    ]);
    await emit('a', 1000, 1000);
    await emit('c', 1, 3000);
    await emit('b', 1024, 2000);
    expect(shownFiles()).toEqual([
      ['1.95 KB', '1.00 KB', '976 Bytes'],
      ['2.93 KB', '1 Bytes', '2.93 KB'],
    ]);
    await emit('b', 2000, 2000);
    await emit('c', 3000, 3000);
    expect(shownFiles()).toEqual([]);
  });

  it('subscribes once to its own event and releases on close; reopening starts empty', async () => {
    const { bridge, view, emit } = await renderProgress();
    for (let i = 1; i <= 50; i++) await emit('a', i, 100);
    await act(() => bridge.emit('vorlenix-launcher://install-progress/other-app', { file: 'x', current: 1, total: 9 }));
    expect(shownFiles()).toEqual([['100 Bytes', '50 Bytes', '50 Bytes']]);
    expect(bridge.subscriberCount(EVENT)).toBe(1);

    view.unmount();
    expect(bridge.subscriberCount(EVENT)).toBe(0);
    expect(bridge.releases).toBe(1);

    const again = await renderProgress();
    expect(shownFiles()).toEqual([]);
    again.view.unmount();
  });

  it('releases a subscription that completes only after the view has closed', async () => {
    const bridge = installFakeBridge();
    const gate = deferred<void>();
    bridge.listenGate = gate.promise;
    const view = renderApp(<InstallProgress entry={APP} />);
    view.unmount();
    expect(bridge.releases).toBe(0);
    await act(async () => gate.resolve());
    expect(bridge.releases).toBe(1);
    expect(bridge.subscriberCount(EVENT)).toBe(0);
  });
});
