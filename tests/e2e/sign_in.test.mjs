// Sign-in in the real windows: the page asks for sign_in, the launcher opens the service's sign-in
// page in a 400x600 window of its own, the callback closes it and the code is exchanged for a
// session that is kept protected at rest; the header then shows the user until "SignOut".
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { appDataDir, buildSettings, loopbackProblem } from './fixtures.mjs';
import { startLauncher, waitFor } from './harness.mjs';

const ARTIFACTS = process.env.VORLENIX_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');
const MAIN_TITLE = 'Vorlenix Launcher Alpha';
const AUTH_TITLE = 'Vorlenix Launcher';

const settings = await buildSettings();
const skip = loopbackProblem(settings);

let service;
let launcher;

// Titled top-level windows of the launcher (GTK's 1x1 group leader left out).
async function titledWindows() {
  return (await launcher.x11Windows()).filter((window) => window.name !== '' && window.width > 1);
}

const avatarShown = () => launcher.driver.executeScript('return document.querySelector(".mantine-Avatar-root") !== null');

before(async () => {
  if (skip) return;
  service = await startFakeService(settings.serviceBase);
  launcher = await startLauncher({ keyring: true });
  await waitFor(
    () =>
      launcher.driver.executeScript(
        'return document.readyState === "complete" && document.querySelector("h1") !== null',
      ),
    { what: 'front end rendered' },
  );
});

after(async () => {
  await launcher?.stop();
  await service?.close();
});

test('sign_in opens the sign-in window; the callback closes it and stores the session protected', { skip }, async () => {
  // No one is signed in: get_me was answered null without asking the service.
  assert.equal(await avatarShown(), false);
  assert.deepEqual(service.requestsTo('GET', '/api/user/me'), []);

  await launcher.settle(`
    window.__e2eSignedIn = [];
    await window.__VORLENIX_BRIDGE__.listen('vorlenix-launcher://signed-in', (payload) => window.__e2eSignedIn.push(payload));`);
  assert.deepEqual(await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('sign_in', {});"), { ok: null });

  const shown = await waitFor(() => service.signInShown[0], { timeoutMs: 20_000, what: 'the sign-in page shown' });
  assert.deepEqual(shown, {
    width: 400,
    height: 600,
    href: shown.href,
    bridge: 'undefined',
    popupRefused: true,
  });
  assert.ok(shown.href.startsWith(`${settings.serviceBase}/signin?`), shown.href);
  assert.deepEqual(service.requestsTo('GET', '/signin/popup'), []);
  // The callback goes into the sign-in page address as it stands, not percent-encoded.
  const [generate] = service.requestsTo('GET', '/api/auth/google/generate');
  assert.equal(generate.query, `?callback_uri=${settings.callbackUrl}`);

  const windows = await titledWindows();
  assert.deepEqual(windows.map((window) => window.name).sort(), [MAIN_TITLE, AUTH_TITLE].sort());
  const auth = windows.find((window) => window.name === AUTH_TITLE);
  assert.deepEqual([auth.width, auth.height], [400, 600]);

  // The label is taken while the window is open.
  assert.deepEqual(await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('sign_in', {});"), {
    err: JSON.stringify('failed to build auth window'),
  });

  service.allowSignIn();
  await waitFor(async () => !(await titledWindows()).some((window) => window.name === AUTH_TITLE), {
    timeoutMs: 10_000,
    what: 'the sign-in window closed',
  });
  const [exchange] = await waitFor(() => service.requestsTo('GET', '/api/auth/google/callback').length > 0 && service.requestsTo('GET', '/api/auth/google/callback'), {
    what: 'the code exchange',
  });
  const query = new URLSearchParams(exchange.query);
  assert.equal(query.get('code'), service.code);
  assert.equal(query.get('redirect_uri'), settings.callbackUrl);
  // The hook cancelled the callback page: the service never saw it.
  assert.deepEqual(service.requestsTo('GET', '/auth-callback'), []);

  const sessionFile = path.join(appDataDir(launcher, settings), 'session.json');
  await waitFor(() => existsSync(sessionFile), { what: 'session.json written' });
  const text = await readFile(sessionFile, 'utf8');
  const stored = JSON.parse(text);
  assert.deepEqual(Object.keys(stored), ['session_id']);
  assert.equal(text, JSON.stringify(stored));
  assert.ok(!text.includes(service.sessionId), `session id in the clear: ${text}`);
  assert.ok(!Buffer.from(stored.session_id, 'base64').includes(service.sessionId), 'session id readable from base64');
  // Every window is told, the main one included, once the file is written.
  assert.deepEqual(
    await waitFor(() => launcher.driver.executeScript('return window.__e2eSignedIn.length > 0 && window.__e2eSignedIn'), {
      what: 'the signed-in event',
    }),
    [null],
  );
  assert.deepEqual((await titledWindows()).map((window) => window.name), [MAIN_TITLE]);
});

test('the header shows the user once get_me is read again, and "SignOut" removes it', { skip }, async () => {
  // The main window regaining focus re-reads get_me, at most once per 5 s.
  await waitFor(
    async () => {
      await launcher.driver.executeScript('window.dispatchEvent(new Event("focus"))');
      return avatarShown();
    },
    { timeoutMs: 15_000, intervalMs: 1_000, what: 'the avatar after a focus' },
  );
  const me = service.requestsTo('GET', '/api/user/me').at(-1);
  assert.equal(me.headers.cookie, `session_id=${service.sessionId}`);

  await launcher.click(await launcher.driver.findElement({ css: '.mantine-Avatar-root' }));
  const label = await waitFor(
    () => launcher.driver.executeScript('return document.querySelector(".mantine-Menu-dropdown .mantine-Menu-label")?.textContent'),
    { what: 'the user menu' },
  );
  assert.equal(label, service.user.email);
  await launcher.screenshot(path.join(ARTIFACTS, 'sign-in-user-menu.png'));

  await launcher.click(
    await launcher.driver.findElement({ xpath: '//*[contains(@class, "mantine-Menu-item")][normalize-space(.)="SignOut"]' }),
  );
  await waitFor(async () => !(await avatarShown()), { what: 'the avatar gone after SignOut' });
  const [signOut] = service.requestsTo('POST', '/api/auth/signout');
  assert.equal(signOut.headers.cookie, `session_id=${service.sessionId}`);
  assert.equal(existsSync(path.join(appDataDir(launcher, settings), 'session.json')), false);
});
