// Smoke test of the real launcher window: it opens as described, serves its page from memory and
// its command bridge answers a page script; a start-up whose data folder cannot be made ends with
// the fatal message and writes nothing.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { buildSettings } from './fixtures.mjs';
import { runLauncher, startLauncher, waitFor } from './harness.mjs';

const ARTIFACTS = process.env.VORLENIX_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');

let launcher;

before(async () => {
  launcher = await startLauncher();
  // Loaded, rendered by the front end, and painted at least once.
  await waitFor(
    () =>
      launcher.driver.executeScript(
        'return document.readyState === "complete" && document.getElementById("root")?.childElementCount > 0',
      ),
    { what: 'front end rendered' },
  );
  await launcher.settle('await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));');
});

after(async () => {
  await launcher?.stop();
});

test('the main window is titled and sized as the product window', async () => {
  const windows = await waitFor(
    async () => {
      // GTK's hidden 1x1 group-leader window carries the application's name too.
      const found = (await launcher.x11Windows()).filter(
        (window) => window.name === 'Vorlenix Launcher Alpha' && window.width > 1,
      );
      return found.length > 0 && found;
    },
    { what: 'the main window on the X server' },
  );
  assert.equal(windows.length, 1);
  const inner = await launcher.driver.executeScript('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual(inner, [800, 600]);
});

test('the page comes from the embedded front end', async () => {
  const page = await launcher.driver.executeScript(
    'return { title: document.title, root: document.getElementById("root") !== null, href: location.href }',
  );
  assert.equal(page.title, 'Vorlenix Launcher');
  assert.equal(page.root, true);
  assert.equal(page.href, 'app://localhost/');
});

test('a command the launcher does not know is rejected with its JSON error text', async () => {
  const answer = await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('no_such_command', {});");
  assert.deepEqual(answer, { err: '"Command no_such_command not found"' });
});

test('a screenshot of the window is kept as an artifact', async () => {
  const file = await launcher.screenshot(path.join(ARTIFACTS, 'smoke-main-window.png'));
  assert.ok(file.endsWith('.png'));
});

// Every file and folder below root, as paths relative to it.
async function tree(root) {
  const entries = await readdir(root, { recursive: true });
  return entries.map((entry) => entry.split(path.sep).join('/')).sort();
}

test('a plain file in place of the data folder ends the start-up with the fatal message and writes nothing', async () => {
  const { bundleIdentifier } = await buildSettings();
  const parent = process.env.VORLENIX_E2E_SCRATCH ?? os.tmpdir();
  const scratch = await mkdtemp(path.join(parent, 'e2e-failed-start-'));
  try {
    const taken = path.join(scratch, 'data', bundleIdentifier);
    await mkdir(path.dirname(taken));
    await writeFile(taken, 'a file, not a folder');

    const run = await runLauncher({ scratch, timeoutMs: 20_000 });
    assert.deepEqual(
      { code: run.code, signal: run.signal, stdout: run.stdout, stderr: run.stderr },
      { code: 1, signal: null, stdout: '', stderr: 'Failed to setup app: Not a directory\n' },
    );
    // Nothing but the folders of the scratch home and that file: no per-run web-view folder below
    // the cache folder, nothing in the home, data, config or state folders. Left out: the session
    // bus's own runtime folder and the graphics driver's shader cache, which any program that opens
    // the display may write.
    const written = (await tree(scratch)).filter(
      (entry) => !entry.startsWith('runtime') && !entry.startsWith('cache/mesa_shader_cache'),
    );
    assert.deepEqual(written, ['cache', 'config', 'data', `data/${bundleIdentifier}`, 'home', 'state']);
    assert.equal(await readFile(taken, 'utf8'), 'a file, not a folder');
  } finally {
    await rm(scratch, { recursive: true, force: true });
  }
});
