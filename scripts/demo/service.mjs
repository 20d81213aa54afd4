// The demo web service on 127.0.0.1: a sign-in page that hands a code to the launcher's callback
// page, the code exchange that sets the "session_id" cookie, the user query, the sign-out and the
// usage log, which it prints so the user sees the launcher's reports arrive. Sessions live in
// memory only: a restarted demo service knows none of them.
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';

const CODE_LIFETIME_MS = 5 * 60_000;
const BODY_LIMIT = 16 * 1024;
const DEFAULT_EMAIL = 'demo.user@vorlenix.test';

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function signInPage(callbackUri) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Sign in (demo)</title>
<style>
  body { font-family: sans-serif; margin: 0; padding: 32px 24px; background: #f3f6fa; color: #1b2a3a; }
  h1 { font-size: 22px; margin: 0 0 8px; }
  p { font-size: 14px; color: #4a5a6a; }
  label { display: block; font-size: 14px; margin: 24px 0 6px; }
  input { width: 100%; box-sizing: border-box; padding: 8px; font-size: 15px; border: 1px solid #b8c4d0; border-radius: 6px; }
  button { margin-top: 20px; width: 100%; padding: 10px; font-size: 15px; border: 0; border-radius: 6px; background: #1c7ed6; color: white; cursor: pointer; }
</style>
</head>
<body>
<h1>Sign in to Vorlenix</h1>
<p>Demo sign-in page of the local demo service: no password, no account of any real service.</p>
<form method="post" action="/api/auth/google/authorize">
  <input type="hidden" name="callback_uri" value="${escapeHtml(callbackUri)}">
  <label for="email">E-mail address</label>
  <input id="email" name="email" type="email" value="${DEFAULT_EMAIL}" required autofocus>
  <button id="sign-in" type="submit">Sign in</button>
</form>
</body>
</html>
`;
}

const CALLBACK_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Signed in</title></head>
<body style="font-family: sans-serif; padding: 32px">Signed in. You can close this window.</body></html>
`;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let length = 0;
    req.on('data', (part) => {
      length += part.length;
      if (length > BODY_LIMIT) {
        reject(new Error('body too large'));
        req.destroy();
      } else {
        parts.push(part);
      }
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function sessionIdOf(req) {
  for (const pair of (req.headers.cookie ?? '').split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0 && pair.slice(0, eq).trim() === 'session_id') return pair.slice(eq + 1).trim();
  }
  return undefined;
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

const sendJson = (res, status, value, headers) =>
  send(res, status, 'application/json', JSON.stringify(value), headers);

function demoUser(email, since) {
  const digest = createHash('sha256').update(email).digest('hex');
  return {
    uniqueId: `demo-${digest.slice(0, 12)}`,
    email,
    stripeCustomerId: `cus_demo${digest.slice(12, 22)}`,
    createdAt: since,
    updatedAt: since,
  };
}

/**
 * Starts the demo service on 127.0.0.1:port. callbackUrl is the only callback page it hands
 * codes to. log receives one line per sign-in, sign-out and usage report.
 * Resolves with { url, close }.
 */
export async function startService({ port, callbackUrl, log = console.log }) {
  const codes = new Map(); // code -> { email, expires }
  const sessions = new Map(); // session id -> User
  const since = new Date().toISOString();

  const routes = {
    'GET /api/auth/google/generate': (req, res, url) => {
      const callbackUri = url.searchParams.get('callback_uri');
      // Codes go to the launcher's own callback page only, never to a page a link names.
      if (callbackUri !== callbackUrl) return send(res, 400, 'text/plain', 'unknown callback_uri\n');
      send(res, 200, 'text/html; charset=utf-8', signInPage(callbackUri));
    },
    'POST /api/auth/google/authorize': async (req, res) => {
      const form = new URLSearchParams(await readBody(req));
      const email = (form.get('email') ?? '').trim();
      if (form.get('callback_uri') !== callbackUrl) return send(res, 400, 'text/plain', 'unknown callback_uri\n');
      if (email === '') return send(res, 400, 'text/plain', 'an e-mail address is needed\n');
      const code = randomBytes(16).toString('base64url');
      codes.set(code, { email, expires: Date.now() + CODE_LIFETIME_MS });
      const target = new URL(callbackUrl);
      target.searchParams.set('code', code);
      send(res, 302, 'text/plain', 'to the callback page\n', { Location: target.href });
    },
    'GET /auth-callback': (req, res) => send(res, 200, 'text/html; charset=utf-8', CALLBACK_PAGE),
    'GET /api/auth/google/callback': (req, res, url) => {
      const code = url.searchParams.get('code') ?? '';
      const grant = codes.get(code);
      codes.delete(code);
      if (!grant || grant.expires < Date.now() || url.searchParams.get('redirect_uri') !== callbackUrl) {
        return sendJson(res, 400, { error: 'invalid or expired code' });
      }
      const sessionId = randomBytes(32).toString('hex');
      const user = demoUser(grant.email, since);
      sessions.set(sessionId, user);
      log(`signed in: ${user.email}`);
      sendJson(res, 200, { ok: true }, { 'Set-Cookie': `session_id=${sessionId}; Path=/; HttpOnly; SameSite=Lax` });
    },
    'GET /api/user/me': (req, res) => {
      const user = sessions.get(sessionIdOf(req));
      if (!user) return sendJson(res, 401, { error: 'not signed in' });
      sendJson(res, 200, user);
    },
    'POST /api/auth/signout': (req, res) => {
      const id = sessionIdOf(req);
      const user = sessions.get(id);
      sessions.delete(id);
      if (user) log(`signed out: ${user.email}`);
      sendJson(res, 200, {}, { 'Set-Cookie': 'session_id=; Path=/; Max-Age=0' });
    },
    'POST /api/log/usage': async (req, res) => {
      const text = await readBody(req);
      let report;
      try {
        report = JSON.parse(text);
      } catch {
        return sendJson(res, 400, { error: 'not JSON' });
      }
      log(`usage report: type=${report.type} productId=${report.productId} id=${report.id}`);
      sendJson(res, 200, {});
    },
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = routes[`${req.method} ${url.pathname}`];
    try {
      if (route) await route(req, res, url);
      else send(res, 404, 'text/plain', 'not found\n');
    } catch (error) {
      if (!res.headersSent) send(res, 400, 'text/plain', `${error.message}\n`);
    }
  });
  server.requestTimeout = 10_000;
  server.headersTimeout = 10_000;
  server.keepAliveTimeout = 2_000;

  await new Promise((resolve, reject) => {
    server.once('error', (error) =>
      reject(error.code === 'EADDRINUSE' ? new Error(`port ${port} is in use: is another demo still running?`) : error),
    );
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
