import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { retryDelay, useCommand } from '../src/useCommand';
import { installFakeBridge, rejection, type FakeBridge } from './fakeBridge';
import { cacheWrapper } from './render';

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('retryDelay', () => {
  it.each([
    // retry n, random r, slow connection, wait in ms
    [1, 0, false, 5_000],
    [1, 0.999, false, 10_000],
    [2, 0, false, 10_000],
    [2, 0.999, false, 25_000],
    [8, 0, false, 640_000],
    [12, 0, false, 640_000],
    [1, 0, true, 10_000],
    [2, 0.999, true, 50_000],
  ])('retry %d with r=%d (slow: %s) waits %d ms', (n, r, slow, ms) => {
    expect(retryDelay(n, r, slow)).toBe(ms);
  });
});

describe('useCommand', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installFakeBridge();
  });
  afterEach(() => {
    delete (navigator as { connection?: unknown }).connection;
  });

  it('shares one read between uses of one key until 2 s after the answer; other arguments read apart', async () => {
    let answers = 0;
    bridge.respond('get_thing', () => ({ n: ++answers }));
    const wrapper = cacheWrapper();
    const both = renderHook(() => [useCommand('get_thing', { appId: 'a' }), useCommand('get_thing', { appId: 'a' })], {
      wrapper,
    });
    await settle();
    expect(bridge.callsOf('get_thing')).toEqual([{ appId: 'a' }]);
    expect(both.result.current.map((q) => q.data)).toEqual([{ n: 1 }, { n: 1 }]);

    // A use mounted with an answer in the cache reads on the next animation frame.
    await settle(1_900);
    const late = renderHook(() => useCommand('get_thing', { appId: 'a' }), { wrapper });
    expect(late.result.current.data).toEqual({ n: 1 });
    await settle(50);
    expect(bridge.callsOf('get_thing')).toHaveLength(1);

    await settle(100);
    renderHook(() => useCommand('get_thing', { appId: 'a' }), { wrapper });
    renderHook(() => useCommand('get_thing', { appId: 'b' }), { wrapper });
    await settle(50);
    const appIds = bridge.callsOf('get_thing').map((args) => (args as { appId: string }).appId);
    expect(appIds.sort()).toEqual(['a', 'a', 'b']);
  });

  it('sends an empty object when no arguments are given', async () => {
    bridge.respond('get_me', () => null);
    renderHook(() => useCommand('get_me'), { wrapper: cacheWrapper() });
    await settle();
    expect(bridge.callsOf('get_me')).toEqual([{}]);
  });

  it('re-read always calls, and a rejected read ends the deduplication window at once', async () => {
    let fail = false;
    bridge.respond('get_thing', () => (fail ? rejection('boom') : 'fine'));
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const query = renderHook(() => useCommand<string>('get_thing'), { wrapper: cacheWrapper() });
    await settle();
    await act(() => query.result.current.reread());
    await act(() => query.result.current.reread());
    expect(bridge.callsOf('get_thing')).toHaveLength(3);
    expect(query.result.current.data).toBe('fine');

    // A focus re-read within 2 s of an answer (here one read on reconnect) takes that answer...
    await settle(5_001);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('get_thing')).toHaveLength(4);
    await settle(5_001);
    window.dispatchEvent(new Event('online'));
    await settle(1_000);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('get_thing')).toHaveLength(5);

    // ...but not after a rejection.
    fail = true;
    await settle(5_001);
    window.dispatchEvent(new Event('online'));
    await settle(1_000);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('get_thing')).toHaveLength(7);
  });

  it('re-reads on focus at most once per 5 s per use, and only uses that keep focus re-reading', async () => {
    bridge.respond('get_me', () => null).respond('update_available', () => false);
    const wrapper = cacheWrapper();
    renderHook(() => useCommand('get_me'), { wrapper });
    renderHook(() => useCommand('update_available', { appId: 'a' }, { revalidateOnFocus: false }), { wrapper });
    const focus = async () => {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
      await settle();
    };
    // The mount read counts as the use's first.
    await settle(4_000);
    await focus();
    expect(bridge.callsOf('get_me')).toHaveLength(1);
    await settle(1_001);
    await focus();
    expect(bridge.callsOf('get_me')).toHaveLength(2);
    await settle(4_000);
    await focus();
    expect(bridge.callsOf('get_me')).toHaveLength(2);
    await settle(1_001);
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(bridge.callsOf('get_me')).toHaveLength(3);
    expect(bridge.callsOf('update_available')).toHaveLength(1);

    await settle(3_000);
    window.dispatchEvent(new Event('offline'));
    window.dispatchEvent(new Event('online'));
    await settle();
    expect(bridge.callsOf('get_me')).toHaveLength(4);
    expect(bridge.callsOf('update_available')).toHaveLength(2);
  });

  it.each([
    // random, connection, first retry after, second retry after
    [0, undefined, 5_000, 10_000],
    [0.999, undefined, 10_000, 25_000],
    [0, { effectiveType: '2g' }, 10_000, 20_000],
    [0, { effectiveType: 'slow-2g' }, 10_000, 20_000],
    [0, { effectiveType: '4g', saveData: true }, 10_000, 20_000],
  ])('after rejections retries with random %d on %o after %d then %d ms', async (random, connection, first, second) => {
    if (connection) Object.defineProperty(navigator, 'connection', { value: connection, configurable: true });
    vi.spyOn(Math, 'random').mockReturnValue(random);
    let calls = 0;
    bridge.respond('get_thing', () => (++calls <= 2 ? rejection('boom') : 'fine'));
    const query = renderHook(() => useCommand<string>('get_thing'), { wrapper: cacheWrapper() });
    await settle(first - 1);
    expect(calls).toBe(1);
    await settle(1);
    expect(calls).toBe(2);
    await settle(second - 1);
    expect(calls).toBe(2);
    await settle(1);
    expect(calls).toBe(3);
    expect(query.result.current.data).toBe('fine');
  });

  it('schedules no retry while the page is hidden, for uses that turn the focus re-read off too', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    bridge.respond('update_available', () => rejection('boom'));
    renderHook(() => useCommand('update_available', { appId: 'a' }, { revalidateOnFocus: false }), {
      wrapper: cacheWrapper(),
    });
    await settle(60_000);
    expect(bridge.callsOf('update_available')).toHaveLength(1);
    visibility.mockReturnValue('visible');
    window.dispatchEvent(new Event('offline'));
    window.dispatchEvent(new Event('online'));
    await settle(5_000);
    expect(bridge.callsOf('update_available')).toHaveLength(3);
  });

  it('keeps the last answer on a rejection and leaves an equal answer unchanged', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    let answer: () => unknown = () => ({ email: 'a@example.com', tags: ['x'] });
    bridge.respond('get_me', () => answer());
    let renders = 0;
    const query = renderHook(
      () => {
        renders += 1;
        return useCommand('get_me');
      },
      { wrapper: cacheWrapper() },
    );
    await settle();
    const first = query.result.current.data;
    expect(first).toEqual({ email: 'a@example.com', tags: ['x'] });

    const rendersBefore = renders;
    await act(() => query.result.current.reread());
    expect(query.result.current.data).toBe(first);
    expect(renders).toBe(rendersBefore);

    answer = () => rejection('offline');
    await settle(5_001);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('get_me')).toHaveLength(3);
    expect(query.result.current.data).toBe(first);

    answer = () => ({ email: 'b@example.com', tags: ['x'] });
    await settle(5_000);
    expect(bridge.callsOf('get_me')).toHaveLength(4);
    expect(query.result.current.data).toEqual({ email: 'b@example.com', tags: ['x'] });
  });
});
