// The page's half of the command bridge, injected by the window shell at document start into the
// top frame of app windows. Calls travel as JSON texts through the reply-capable message handler
// "vorlenix"; the answer is "1" + the result's JSON or "0" + the error's JSON, and a rejection hands
// the page the error's JSON text. The shell hands events to the page through the emit function, or
// several at once, in the order they were emitted, through the batch function.

/** What the page sees as window.__VORLENIX_BRIDGE__. */
export interface PageBridge {
  /** Calls a launcher command; rejects with the JSON text of the error value. */
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  /** Subscribes to an event emitted by the launcher; resolves to the release operation. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** How the shell hands an event to the page: its name and its payload as JSON text. */
export type EmitFunction = (event: string, payloadText: string) => void;

/** How the shell hands the events that waited for the page: [name, payload as JSON text] each. */
export type EmitBatchFunction = (events: ReadonlyArray<readonly [string, string]>) => void;

/** The message handler that WebKit gives the page; its promise settles with the shell's answer. */
export interface MessageHandler {
  postMessage(message: string): unknown;
}

export interface BridgeWindow {
  __VORLENIX_BRIDGE__?: PageBridge;
  __VORLENIX_EMIT__?: EmitFunction;
  __VORLENIX_EMIT_BATCH__?: EmitBatchFunction;
  webkit?: { messageHandlers?: { vorlenix?: MessageHandler } };
}

const errorText = (error: unknown): string => JSON.stringify(String(error));

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

/** The message text of one call: raw bytes travel as base64, anything else as JSON arguments. */
export function encodeCall(cmd: unknown, args: unknown): string {
  const name = String(cmd);
  if (args instanceof ArrayBuffer) return JSON.stringify({ cmd: name, bytes: toBase64(new Uint8Array(args)) });
  if (args instanceof Uint8Array) return JSON.stringify({ cmd: name, bytes: toBase64(args) });
  return JSON.stringify({ cmd: name, args: args === undefined ? {} : args });
}

/** The result of a call from the shell's answer; throws the error's JSON text for a rejection. */
export function decodeAnswer(answer: unknown): unknown {
  if (typeof answer !== 'string' || answer.length === 0) throw JSON.stringify('invalid answer');
  if (answer[0] === '1') return JSON.parse(answer.slice(1));
  throw answer.slice(1);
}

/** A bridge over the given message handler (looked up at each call, as WebKit may add it late). */
export function createPageBridge(handler: () => MessageHandler | undefined): {
  bridge: PageBridge;
  emit: EmitFunction;
  emitBatch: EmitBatchFunction;
} {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  const invoke = (cmd: string, args?: unknown): Promise<unknown> => {
    let sent: unknown;
    try {
      const message = encodeCall(cmd, args);
      const target = handler();
      if (target === undefined) throw new Error('the launcher bridge is not available');
      sent = target.postMessage(message);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return Promise.resolve(sent).then(decodeAnswer, (error: unknown) => {
      throw errorText(error);
    });
  };

  const listen = (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject(JSON.stringify('handler is not a function'));
    // One entry per subscription, so that subscribing the same handler twice needs two releases.
    const entry = (payload: unknown) => handler(payload);
    let set = listeners.get(name);
    if (set === undefined) listeners.set(name, (set = new Set()));
    set.add(entry);
    const release = () => {
      const current = listeners.get(name);
      if (current === undefined) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(name);
    };
    return Promise.resolve(release);
  };

  const emit: EmitFunction = (event, payloadText) => {
    const set = listeners.get(event);
    if (set === undefined) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  // Each entry is an event of its own, exactly as if it had come alone: listeners are looked up
  // anew for each, so one released by an earlier entry of the batch gets none of the later ones.
  const emitBatch: EmitBatchFunction = (events) => {
    if (!Array.isArray(events)) return;
    for (const entry of events) {
      if (Array.isArray(entry)) emit(entry[0], entry[1]);
    }
  };

  return { bridge: Object.freeze({ invoke, listen }), emit, emitBatch };
}

/** Puts the bridge and the emit functions on the page's window, once; none can be replaced. */
export function installPageBridge(page: BridgeWindow): void {
  if (Object.prototype.hasOwnProperty.call(page, '__VORLENIX_BRIDGE__')) return;
  const { bridge, emit, emitBatch } = createPageBridge(() => page.webkit?.messageHandlers?.vorlenix);
  Object.defineProperty(page, '__VORLENIX_BRIDGE__', { value: bridge });
  Object.defineProperty(page, '__VORLENIX_EMIT__', { value: emit });
  Object.defineProperty(page, '__VORLENIX_EMIT_BATCH__', { value: emitBatch });
}
