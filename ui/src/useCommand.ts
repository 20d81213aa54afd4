import useSWR, { useSWRConfig, type SWRConfiguration } from 'swr';
import { call } from './bridge';

export type CommandArgs = Record<string, unknown>;

export interface CommandOptions {
  /** Re-read when the window gains focus; on unless turned off. */
  revalidateOnFocus?: boolean;
}

export interface CommandQuery<T> {
  /** The last answer; undefined until the first one. */
  data: T | undefined;
  /** Calls the command at once, bypassing deduplication, and stores its answer. */
  reread: () => Promise<void>;
}

type CommandKey = readonly [command: string, args: CommandArgs];

interface NetworkInformation {
  effectiveType?: string;
  saveData?: boolean;
}

export function connectionIsSlow(): boolean {
  const connection = (navigator as Navigator & { connection?: NetworkInformation }).connection;
  if (connection === undefined) return false;
  return connection.effectiveType === 'slow-2g' || connection.effectiveType === '2g' || connection.saveData === true;
}

/** Wait before the n-th consecutive retry (n from 1), for a random number r in [0, 1). */
export function retryDelay(retryCount: number, random: number, slow: boolean): number {
  const base = slow ? 10_000 : 5_000;
  return Math.floor((random + 0.5) * 2 ** Math.min(retryCount, 8)) * base;
}

function pageIsActive(): boolean {
  return document.visibilityState !== 'hidden' && navigator.onLine !== false;
}

// The library's own retry has the same back-off, but it also retries uses whose focus re-read is
// off while the page is hidden or offline, and it reads the connection's speed only once, when the
// page loads. Here a retry is scheduled only while the page is visible and online (a hidden or
// offline page is read again on focus or reconnect instead), with the speed of the moment.
const retryWhileActive: SWRConfiguration['onErrorRetry'] = (_error, _key, _config, revalidate, opts) => {
  if (!pageIsActive()) return;
  setTimeout(revalidate, retryDelay(opts.retryCount, Math.random(), connectionIsSlow()), opts);
};

function readCommand([command, args]: CommandKey): Promise<unknown> {
  return call(command, args);
}

/** The cached answer of one command with its arguments; one cache entry per name and equal arguments. */
export function useCommand<T>(
  command: string,
  args?: CommandArgs,
  options?: CommandOptions,
): CommandQuery<T> {
  const key: CommandKey = [command, args ?? {}];
  // Everything else is the library's default: deduplication for 2 s after an answer (ended by a
  // rejection), focus re-reads at most every 5 s per use, re-reads on reconnect, no polling, a deep
  // comparison of answers, and the last answer kept on a rejection.
  const { data } = useSWR<T, unknown, CommandKey>(key, readCommand as (key: CommandKey) => Promise<T>, {
    onErrorRetry: retryWhileActive,
    revalidateOnFocus: options?.revalidateOnFocus ?? true,
  });
  const { mutate } = useSWRConfig();
  // A fresh call rather than a revalidation, so that it also refreshes the cache after the
  // component that asked for it has gone (a dialog closed while its action ran).
  const reread = () =>
    mutate(key, call(command, key[1]), { revalidate: false }).then(
      () => undefined,
      () => undefined,
    );
  return { data, reread };
}
