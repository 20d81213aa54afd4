// Starting and stopping the peers' child processes on the Node side (end-to-end tests, demo,
// benchmarks): every wait is bounded, and a process is stopped by its own handle, never by name.
import { spawn } from 'node:child_process';

export const START_TIMEOUT_MS = 20_000;
export const STOP_TIMEOUT_MS = 5_000;

export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Polls check() until it yields a truthy value or the time is up.
export async function waitFor(check, { timeoutMs = 10_000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`${what} not met within ${timeoutMs} ms${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// SIGTERM, and SIGKILL when the process has not ended within timeoutMs.
export async function stopProcess(child, { timeoutMs = STOP_TIMEOUT_MS } = {}) {
  if (!child || exited(child)) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  try {
    await withTimeout(gone, timeoutMs, `stopping ${child.spawnfile}`);
  } catch {
    child.kill('SIGKILL');
    await withTimeout(gone, timeoutMs, `killing ${child.spawnfile}`).catch(() => {});
  }
}

// The first line a child writes to the given stream (its stdout unless named).
export function firstLine(child, { stream = child.stdout, what = child.spawnfile, timeoutMs = START_TIMEOUT_MS } = {}) {
  return withTimeout(
    new Promise((resolve, reject) => {
      let text = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        text += chunk;
        const end = text.indexOf('\n');
        if (end >= 0) resolve(text.slice(0, end).trim());
      });
      child.once('exit', (code, signal) => reject(new Error(`${what} ended early (${code ?? signal})`)));
      child.once('error', reject);
    }),
    timeoutMs,
    what,
  );
}

// Keeps the last of what a child writes on its piped streams, for failure messages.
export function keepOutput(child, { limit = 20_000 } = {}) {
  let text = '';
  for (const stream of [child.stdout, child.stderr]) {
    if (!stream) continue;
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text = (text + chunk).slice(-limit);
    });
  }
  return () => text;
}

/**
 * Starts command with args and waits until ready(child, output) resolves; a process that fails to get
 * ready is stopped and the error carries what it wrote. Options: env, stdio (stdout and stderr
 * piped unless given), ready, what. Resolves with { child, output, stop }.
 */
export async function startProcess(command, args, { env, stdio = ['ignore', 'pipe', 'pipe'], ready, what = command } = {}) {
  const child = spawn(command, args, { env, stdio });
  const spawned = new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', (error) => reject(new Error(`cannot start ${what}: ${error.message}`)));
  });
  const output = keepOutput(child);
  try {
    await spawned;
    if (ready) await ready(child, output);
  } catch (error) {
    await stopProcess(child);
    const said = output().trim();
    throw new Error(said ? `${error.message}\n${said}` : error.message);
  }
  return { child, output, stop: () => stopProcess(child) };
}

// Processes (or anything with a stop) that end together, the last started first.
export function processGroup() {
  const stops = [];
  return {
    add(stop) {
      stops.push(stop);
    },
    async stopAll() {
      while (stops.length > 0) await stops.pop()().catch(() => {});
    },
  };
}
