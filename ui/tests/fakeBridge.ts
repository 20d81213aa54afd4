// A scripted stand-in for the bridge that the native shell injects.
import type { BridgeWindow, PageBridge } from '../bridge/pageBridge';

type Responder = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A rejection as the shell delivers it: the JSON text of the error value. */
export const rejection = (message: string) => Promise.reject(JSON.stringify(message));

export class FakeBridge implements PageBridge {
  /** Everything that happened, in order (tests add their own entries too). */
  readonly log: string[] = [];
  readonly calls: { cmd: string; args: unknown }[] = [];
  private readonly responders = new Map<string, Responder>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** When set, listen() resolves only when the test resolves this gate. */
  listenGate: Promise<void> | undefined;
  releases = 0;

  respond(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    return this;
  }

  callsOf(cmd: string): unknown[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  invoke(cmd: string, args: unknown): Promise<unknown> {
    this.log.push(`call ${cmd}`);
    this.calls.push({ cmd, args });
    const responder = this.responders.get(cmd);
    if (responder === undefined) return rejection(`Command ${cmd} not found`);
    try {
      return Promise.resolve(responder(args as Record<string, unknown>));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    if (this.listenGate) await this.listenGate;
    const handlers = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, handlers);
    handlers.add(handler);
    return () => {
      this.releases += 1;
      handlers.delete(handler);
    };
  }

  subscriberCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  (window as Window & BridgeWindow).__VORLENIX_BRIDGE__ = bridge;
  return bridge;
}
