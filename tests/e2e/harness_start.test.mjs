// The harness's start of the launcher through WebKitWebDriver: a launcher that ends while starting
// fails the start at once, with how it ended and what it printed, instead of leaving the test to
// wait for CTest's time-out.
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { buildSettings } from './fixtures.mjs';
import { startLauncher } from './harness.mjs';

const QUICK_FAILURE_MS = 30_000;

async function scratchFolder() {
  const parent = process.env.VORLENIX_E2E_SCRATCH ?? os.tmpdir();
  await mkdir(parent, { recursive: true });
  return mkdtemp(path.join(parent, 'e2e-harness-start-'));
}

const cases = [
  {
    what: 'the real launcher whose data folder cannot be made',
    prepare: async (scratch) => {
      const { bundleIdentifier } = await buildSettings();
      await mkdir(path.join(scratch, 'data'), { recursive: true });
      await writeFile(path.join(scratch, 'data', bundleIdentifier), 'a file, not a folder');
      return {};
    },
    expected: /the launcher ended with exit status 1 while starting; its last lines:\n(.*\n)*Failed to setup app: Not a directory/,
  },
  {
    what: 'a program that is killed at once',
    prepare: async (scratch) => {
      const binary = path.join(scratch, 'killed-launcher');
      await writeFile(binary, '#!/bin/sh\necho "about to be killed" >&2\nkill -KILL $$\n');
      await chmod(binary, 0o755);
      return { binary };
    },
    expected: /the launcher ended with signal 9 while starting; its last lines:\n(.*\n)*about to be killed/,
  },
];

for (const c of cases) {
  test(`a start fails at once with how the launcher ended: ${c.what}`, async () => {
    const scratch = await scratchFolder();
    try {
      const options = await c.prepare(scratch);
      const started = Date.now();
      await assert.rejects(startLauncher({ scratch, ...options }), c.expected);
      assert.ok(Date.now() - started < QUICK_FAILURE_MS, `the start took ${Date.now() - started} ms to fail`);
    } finally {
      await rm(scratch, { recursive: true, force: true });
    }
  });
}
