import { fireEvent, screen, waitFor } from '@testing-library/react';
import { Button } from '@mantine/core';
import { describe, expect, it, vi } from 'vitest';
import { mendBackTab } from '../bridge/backTab';
import { installPageBridge, type BridgeWindow, type MessageHandler } from '../bridge/pageBridge';
import { Dialog } from '../src/Dialog';
import { renderApp } from './render';

/** A fresh page with the bridge installed over the given message handler. */
function pageWith(postMessage?: MessageHandler['postMessage']) {
  const page: BridgeWindow = {};
  if (postMessage) page.webkit = { messageHandlers: { vorlenix: { postMessage: vi.fn(postMessage) } } };
  installPageBridge(page);
  return {
    page,
    bridge: page.__VORLENIX_BRIDGE__!,
    emit: page.__VORLENIX_EMIT__!,
    emitBatch: page.__VORLENIX_EMIT_BATCH__!,
  };
}

const settle = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({ ok: value }),
    (reason: unknown) => ({ err: reason }),
  );

describe('the page half of the bridge', () => {
  it('sends each call as one JSON text: arguments as JSON, raw bytes as base64', async () => {
    const sent: string[] = [];
    const { bridge } = pageWith((message) => {
      sent.push(message);
      return Promise.resolve('1null');
    });
    await bridge.invoke('get_me');
    await bridge.invoke('is_installed', { appId: 'x' });
    await bridge.invoke('is_installed', new Uint8Array([1, 2, 255]));
    await bridge.invoke('is_installed', new Uint8Array([104, 105]).buffer);
    expect(sent.map((text) => JSON.parse(text))).toEqual([
      { cmd: 'get_me', args: {} },
      { cmd: 'is_installed', args: { appId: 'x' } },
      { cmd: 'is_installed', bytes: 'AQL/' },
      { cmd: 'is_installed', bytes: 'aGk=' },
    ]);
  });

  it.each([
    ['a result', '1{"a":[1,"b"]}', { ok: { a: [1, 'b'] } }],
    ['null', '1null', { ok: null }],
    ['a rejection, as the JSON text of its error', '0"Command x not found"', { err: '"Command x not found"' }],
    ['an empty answer', '', { err: '"invalid answer"' }],
    ['an answer that is no text', 42, { err: '"invalid answer"' }],
  ])('settles with %s', async (_what, answer, expected) => {
    const { bridge } = pageWith(() => Promise.resolve(answer));
    expect(await settle(bridge.invoke('x', {}))).toEqual(expected);
  });

  it('rejects with a JSON text when the message cannot be sent or is refused', async () => {
    const thrown = pageWith(() => {
      throw new TypeError('gone');
    });
    expect(await settle(thrown.bridge.invoke('x'))).toEqual({ err: '"TypeError: gone"' });
    const refused = pageWith(() => Promise.reject(new Error('refused')));
    expect(await settle(refused.bridge.invoke('x'))).toEqual({ err: '"Error: refused"' });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(await settle(refused.bridge.invoke('x', cyclic))).toMatchObject({ err: expect.stringMatching(/^"TypeError/) });
  });

  it('hands each event to the listeners of its name until they are released', async () => {
    const { bridge, emit } = pageWith();
    const seen: unknown[] = [];
    const handler = (payload: unknown) => seen.push(payload);
    const first = await bridge.listen('progress/a', handler);
    const second = await bridge.listen('progress/a', handler);
    await bridge.listen('progress/b', () => seen.push('wrong event'));
    emit('progress/a', '{"current":1}');
    first();
    emit('progress/a', '2');
    emit('progress/a', 'not json');
    second();
    emit('progress/a', '3');
    expect(seen).toEqual([{ current: 1 }, { current: 1 }, 2]);
  });

  it('keeps handing an event on when one listener throws', async () => {
    const { bridge, emit } = pageWith();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    await bridge.listen('e', () => {
      throw new Error('listener failed');
    });
    await bridge.listen('e', (payload) => seen.push(payload));
    emit('e', 'true');
    expect(seen).toEqual([true]);
    expect(error).toHaveBeenCalledOnce();
    expect(await settle(bridge.listen('e', 'no function' as never))).toEqual({ err: '"handler is not a function"' });
  });

  it('hands each entry of a batch on as an event of its own, in order', async () => {
    const { bridge, emitBatch } = pageWith();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const release = await bridge.listen('a', (payload) => {
      seen.push(['a', payload]);
      if (payload === 2) release();
    });
    await bridge.listen('b', (payload) => {
      if (payload === 'throw') throw new Error('listener failed');
      seen.push(['b', payload]);
    });
    emitBatch([
      ['a', '1'],
      ['b', '{"x":1}'],
      ['a', 'not json'],
      ['b', '"throw"'],
      ['a', '2'],
      ['a', '3'],
      ['other', '4'],
      ['b', '5'],
    ]);
    // The listener of "a" released itself at 2 and got nothing after; a bad payload or a throwing
    // listener cost only their own event.
    expect(seen).toEqual([['a', 1], ['b', { x: 1 }], ['a', 2], ['b', 5]]);
    expect(error).toHaveBeenCalledOnce();
    emitBatch([]);
    emitBatch('not a list' as never);
    emitBatch([['b', '6'], 'no entry' as never, ['b', '7']]);
    expect(seen.slice(4)).toEqual([['b', 6], ['b', 7]]);
  });

  it('loses no event of a burst and calls the handler once per event', async () => {
    const { bridge, emit, emitBatch } = pageWith();
    const handler = vi.fn();
    await bridge.listen('progress', handler);
    // Batches of uneven sizes, with single events between them, as the shell delivers them.
    let next = 0;
    const progress = (current: number) => ['progress', JSON.stringify({ file: 'f', current, total: 30000 })] as const;
    for (const size of [1, 7000, 3, 12000, 1, 10995]) {
      emitBatch(Array.from({ length: size }, () => progress(next++)));
      emit(...progress(next++));
    }
    expect(handler).toHaveBeenCalledTimes(30006);
    expect(handler.mock.calls.map(([payload]) => (payload as { current: number }).current)).toEqual(
      Array.from({ length: 30006 }, (_, at) => at),
    );
  });

  it('is put on the page once, where the page cannot replace it', () => {
    const { page, bridge, emit } = pageWith();
    installPageBridge(page);
    expect(page.__VORLENIX_BRIDGE__).toBe(bridge);
    expect(() => {
      'use strict';
      (page as { __VORLENIX_EMIT__?: unknown }).__VORLENIX_EMIT__ = () => {};
    }).toThrow(TypeError);
    expect(page.__VORLENIX_EMIT__).toBe(emit);
    expect(() => {
      'use strict';
      (page as { __VORLENIX_EMIT_BATCH__?: unknown }).__VORLENIX_EMIT_BATCH__ = () => {};
    }).toThrow(TypeError);
    expect(Object.isFrozen(bridge)).toBe(true);
  });
});

describe('back-tab keys', () => {
  const webKitBackTab = { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true, bubbles: true };

  it('reach the page as "Tab"; other keys keep theirs', () => {
    const page = document.createElement('div');
    const input = page.appendChild(document.createElement('input'));
    mendBackTab(page);
    const keys: string[] = [];
    page.addEventListener('keydown', (event) => keys.push(event.key));
    page.addEventListener('keyup', (event) => keys.push(event.key));
    input.dispatchEvent(new KeyboardEvent('keydown', webKitBackTab));
    input.dispatchEvent(new KeyboardEvent('keyup', webKitBackTab));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Unidentified', code: 'KeyQ', bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', bubbles: true }));
    expect(keys).toEqual(['Tab', 'Tab', 'Unidentified', 'Tab']);
  });

  it('keep focus inside an open dialog: Shift+Tab from its first control wraps to its last', async () => {
    mendBackTab(window);
    renderApp(
      <Dialog opened onClose={() => {}} title="dialog" withCloseButton={false}>
        <Button>first</Button>
        <Button>last</Button>
      </Dialog>,
    );
    const first = await screen.findByRole('button', { name: 'first' });
    first.focus();
    fireEvent.keyDown(first, webKitBackTab);
    await waitFor(() => expect(screen.getByRole('button', { name: 'last' })).toHaveFocus());
  });
});
