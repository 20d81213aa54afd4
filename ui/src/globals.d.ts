// Build-time values, replaced by the bundler's define.
declare const __VORLENIX_VERSION__: string;
declare const __VORLENIX_ICON_BASE_URL__: string;

// The command bridge that the native shell injects into the page at document start.
interface VorlenixBridge {
  /** Calls a launcher command; rejects with the JSON text of the error value. */
  invoke(cmd: string, args: unknown): Promise<unknown>;
  /** Subscribes to an event emitted by the launcher; resolves to the release operation. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

interface Window {
  __VORLENIX_BRIDGE__?: VorlenixBridge;
}
