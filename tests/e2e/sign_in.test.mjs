// Sign-in in the real windows: the page asks for sign_in, the launcher opens the service's sign-in
// page in a 400x600 window of its own, the top frame's navigation to the callback (directly or
// through a redirect) closes it and the code is exchanged for a session that is kept protected at
// rest, while a frame's navigation to the callback does neither; the header then shows the user
// until "SignOut".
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

// Titled top-level windows of the launcher (GTK's 1x1 group leader and the other application's
// window that the harness focuses to switch windows left out).
async function titledWindows() {
  return (await launcher.x11Windows()).filter(
    (window) => window.name !== '' && window.name !== 'Event Tester' && window.width > 1,
  );
}

const authWindowOpen = async () => (await titledWindows()).some((window) => window.name === AUTH_TITLE);
const callbacksWith = (code) =>
  service.requestsTo('GET', '/auth-callback').filter((request) => new URLSearchParams(request.query).get('code') === code);
const sessionFile = () => path.join(appDataDir(launcher, settings), 'session.json');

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

test('sign_in opens the sign-in window of the service\'s sign-in page', { skip }, async () => {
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
});

test('frames of the sign-in page that navigate to the callback, directly or through a redirect, change nothing', { skip }, async () => {
  service.openFrames(
    `${settings.callbackUrl}?code=frame-direct`,
    `${settings.serviceBase}/redirect?to=${encodeURIComponent(`${settings.callbackUrl}?code=frame-redirect`)}`,
  );
  // Both frames load the callback page: their navigations were not held back.
  await waitFor(() => callbacksWith('frame-direct').length === 1 && callbacksWith('frame-redirect').length === 1, {
    what: 'both frames at the callback page',
  });
  await new Promise((resolve) => setTimeout(resolve, 1_000));
  assert.equal(await authWindowOpen(), true);
  assert.deepEqual(service.requestsTo('GET', '/api/auth/google/callback'), []);
  assert.equal(existsSync(sessionFile()), false);
});

test('the top frame at the callback closes the window and stores the session protected', { skip }, async () => {
  service.allowSignIn();
  await waitFor(async () => !(await authWindowOpen()), { timeoutMs: 10_000, what: 'the sign-in window closed' });
  const [exchange] = await waitFor(() => service.requestsTo('GET', '/api/auth/google/callback').length > 0 && service.requestsTo('GET', '/api/auth/google/callback'), {
    what: 'the code exchange',
  });
  const query = new URLSearchParams(exchange.query);
  assert.equal(query.get('code'), service.code);
  assert.equal(query.get('redirect_uri'), settings.callbackUrl);
  // The top frame's callback was held back: the service never saw it.
  assert.deepEqual(callbacksWith(service.code), []);

  await waitFor(() => existsSync(sessionFile()), { what: 'session.json written' });
  const text = await readFile(sessionFile(), 'utf8');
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
  // The main window regaining the X input focus re-reads get_me, at most once per 5 s.
  await waitFor(
    async () => {
      await launcher.refocus();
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
  assert.equal(existsSync(sessionFile()), false);
});

test('a redirect of the top frame to the callback completes a sign-in before the callback is requested', { skip }, async () => {
  const exchanges = service.requestsTo('GET', '/api/auth/google/callback').length;
  assert.deepEqual(await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('sign_in', {});"), { ok: null });
  await waitFor(authWindowOpen, { timeoutMs: 20_000, what: 'the sign-in window open again' });
  service.allowSignIn({ via: 'redirect' });
  await waitFor(async () => !(await authWindowOpen()), { timeoutMs: 10_000, what: 'the sign-in window closed' });
  await waitFor(() => service.requestsTo('GET', '/api/auth/google/callback').length === exchanges + 1, {
    what: 'the second code exchange',
  });
  assert.ok(service.requestsTo('GET', '/redirect').some((request) => request.query.includes('e2e-code')));
  assert.deepEqual(callbacksWith(service.code), []);
  await waitFor(() => existsSync(sessionFile()), { what: 'session.json written again' });
});
