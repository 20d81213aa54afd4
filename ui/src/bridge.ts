import type { BridgeWindow, PageBridge } from '../bridge/pageBridge';

// The page's half of the bridge, which the native shell injects at document start.
function bridge(): PageBridge {
  const injected = (window as Window & BridgeWindow).__VORLENIX_BRIDGE__;
  if (injected === undefined) throw new Error('The launcher bridge is not available');
  return injected;
}

/** Calls a launcher command by name; a call without arguments sends an empty object. */
export async function call(command: string, args: object = {}): Promise<unknown> {
  return bridge().invoke(command, args);
}

/** Subscribes to a launcher event; the promise yields the release operation. */
export async function subscribe(
  event: string,
  handler: (payload: unknown) => void,
): Promise<() => void> {
  return bridge().listen(event, handler);
}
