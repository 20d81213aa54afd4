// Smoke test of the real launcher window: it opens as described, serves its page from memory and
// its command bridge answers a page script.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startLauncher, waitFor } from './harness.mjs';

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
