import { act, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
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
  const emit = async (file: string, current: number, total: number) => {
    act(() => bridge.emit(EVENT, { file: KEY + file, current, total }));
    await nextFrame();
  };
  return { bridge, view, emit };
}

/** Lets the view draw what its events have brought (it draws once per frame). */
const nextFrame = () => act(() => new Promise<void>((drawn) => requestAnimationFrame(() => drawn())));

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
    // Both sections striped, with the stripes on a layer of their own that slides along.
    for (const section of [done, rest]) {
      expect(section.querySelectorAll('.moving-stripes-layer')).toHaveLength(1);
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
    act(() => bridge.emit('vorlenix-launcher://install-progress/other-app', { file: 'x', current: 1, total: 9 }));
    await nextFrame();
    expect(shownFiles()).toEqual([['100 Bytes', '50 Bytes', '50 Bytes']]);
    expect(bridge.subscriberCount(EVENT)).toBe(1);

    view.unmount();
    expect(bridge.subscriberCount(EVENT)).toBe(0);
    expect(bridge.releases).toBe(1);

    const again = await renderProgress();
    expect(shownFiles()).toEqual([]);
    again.view.unmount();
  });

  it('draws a burst within one frame as it ends: order of first event, nothing lost', async () => {
    const { bridge } = await renderProgress();
    const shown: string[][][] = [];
    const observer = new MutationObserver(() => shown.push(shownFiles() as string[][]));
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    act(() => {
      // 3,000 small files, each complete after two events, interleaved with two large ones.
      bridge.emit(EVENT, { file: 'big-1', current: 0, total: 8192 });
      for (let i = 0; i < 3000; i++) {
        bridge.emit(EVENT, { file: `small-${i}`, current: 0, total: 10 });
        if (i === 1500) bridge.emit(EVENT, { file: 'big-2', current: 1024, total: 4096 });
        bridge.emit(EVENT, { file: `small-${i}`, current: 10, total: 10 });
        bridge.emit(EVENT, { file: 'big-1', current: i, total: 8192 });
      }
      bridge.emit(EVENT, { file: 'small-7', current: 5, total: 10 });
    });
    expect(shownFiles()).toEqual([]);
    await nextFrame();
    observer.disconnect();
    const expected = [
      ['8.00 KB', '2.93 KB', '5.07 KB'],
      ['10 Bytes', '5 Bytes', '5 Bytes'],
      ['4.00 KB', '1.00 KB', '3.00 KB'],
    ];
    expect(shownFiles()).toEqual(expected);
    // Drawn once: no state in between ever reached the page.
    expect(shown.every((files) => files.length === 0 || JSON.stringify(files) === JSON.stringify(expected))).toBe(true);
  });

  it('keeps its height when a bar ends, so that the dialog does not move', async () => {
    const { emit } = await renderProgress();
    const view = document.querySelector<HTMLElement>('.mantine-Stack-root')!;
    const heights = [40, 80];
    vi.spyOn(view, 'getBoundingClientRect').mockImplementation(() => ({ height: heights[view.children.length / 2 - 1] ?? 0 }) as DOMRect);
    await emit('a', 1, 10);
    await emit('b', 1, 10);
    expect(view.style.minHeight).toBe('80px');
    await emit('a', 10, 10);
    expect(shownFiles()).toHaveLength(1);
    expect(view.style.minHeight).toBe('80px');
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
