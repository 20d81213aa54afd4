// The fake of the maker's web service that the C++ tests, the end-to-end tests and the demo all
// talk to, on 127.0.0.1 (HTTP, or HTTPS with a test certificate). It records every request.
//
//   GET  /api/auth/google/generate?callback_uri=U  302 to /signin?callback_uri=U
//   GET  /signin?callback_uri=U                    the sign-in page (signInPage):
//                                                    'script'  navigates at once to U?code=<code>
//                                                    'gated'   reports its size and what it can reach
//                                                              to /signin/shown, opens the frames
//                                                              the test asks for (openFrames), and
//                                                              once the test calls allowSignIn()
//                                                              navigates to U?code=<code>, directly
//                                                              or through /redirect
//                                                    'form'    asks for an e-mail address and posts
//                                                              it to /api/auth/google/authorize
//   POST /api/auth/google/authorize                a form's e-mail address: a new single-use code
//                                                  (5 minutes) for that user, 302 to U?code=...
//   GET  /redirect?to=U                            302 to U
//   GET  /api/auth/google/callback?code=C&...      C is <code> or an unused code of the form: a
//                                                  session (<sessionId> for <code>, a new one else),
//                                                  302 to redirect_uri with the "session_id" cookie;
//                                                  another code: 401, no cookie
//   GET  /api/user/me                              a session cookie: 200 with its user; else 401
//   POST /api/auth/signout                         200, the session ends, the cookie is cleared
//   POST /api/log/usage                            a JSON body: 200; else 400 (either kept in
//                                                  usageLogs, the latter as its text)
//   GET  /auth-callback                            200 (a launcher never loads it)
//   anything else                                  404
//
// With callbackUrl, codes go to that callback page only: another callback_uri or redirect_uri is
// refused. With alwaysSignedIn, <sessionId> is a session from the start and never ends, as if a
// sign-in had happened before.
//
// A test can set an answer of its own for a path (compared without the query): answer(path,
// spec), where spec can misbehave on purpose (see writeAnswer). A hostile service is this one with
// hostile answers: an endless body, an answer that never comes, a body cut short, control
// characters in a header.
//
// Run as a program (the C++ tests' FakeService does), it prints {"base":..,"control":..} as its
// first line and serves until its standard input ends or SIGTERM; the control address takes
//   GET /requests  DELETE /requests  PUT /answers?path=P (spec as JSON)  DELETE /answers?path=P
//   PUT /state ({"code":..,"sessionId":..})
// The texts of requests and answers cross the control interface in hex, byte for byte.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HEAD_LIMIT = 64 * 1024;
const BODY_LIMIT = 1024 * 1024;
const IDLE_LIMIT_MS = 30_000;
const CODE_LIFETIME_MS = 5 * 60_000;
const ENDLESS_LENGTH = 1099511627776;
const DEFAULT_EMAIL = 'demo.user@vorlenix.test';

const REASONS = {
  200: 'OK', 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other',
  307: 'Temporary Redirect', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
  404: 'Not Found', 500: 'Internal Server Error', 503: 'Service Unavailable',
};

export const SIGN_IN_PAGES = {
  script: ({ code }) =>
    '<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>' +
    '<p id="status">Signing in&hellip;</p><script>' +
    "const callback = new URLSearchParams(location.search).get('callback_uri');" +
    `location.href = callback + '?code=' + encodeURIComponent(${JSON.stringify(code)});` +
    '</script></body></html>',
  gated: () => `<!doctype html>
<html lang="en">
<head><meta charset="UTF-8"><title>Fake sign-in</title></head>
<body>
<h1>Fake sign-in</h1>
<script>
  const callback = new URLSearchParams(location.search).get('callback_uri');
  // What a page of another origin can reach in the sign-in window: no bridge, no new windows.
  const report = {
    width: window.innerWidth,
    height: window.innerHeight,
    href: location.href,
    bridge: typeof window.__VORLENIX_BRIDGE__,
    popupRefused: window.open('/signin/popup') === null,
  };
  fetch('/signin/shown', { method: 'POST', body: JSON.stringify(report) });
  // The test looks at the window first, then lets the page go on to the callback.
  const poll = async () => {
    const answer = await fetch('/signin/proceed').then((r) => r.json(), () => ({}));
    for (const src of answer.frames ?? []) {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.appendChild(frame);
    }
    if (!answer.code) return setTimeout(poll, 100);
    const target = callback + '?code=' + encodeURIComponent(answer.code);
    location.href = answer.via === 'redirect' ? '/redirect?to=' + encodeURIComponent(target) : target;
  };
  poll();
</script>
</body>
</html>`,
  form: ({ callbackUri }) => `<!doctype html>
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
`,
};

const CALLBACK_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Signed in</title></head>
<body style="font-family: sans-serif; padding: 32px">Signed in. You can close this window.</body></html>
`;

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The user of a form sign-in: the same address gives the same user.
function formUser(email, since) {
  const digest = createHash('sha256').update(email).digest('hex');
  return {
    uniqueId: `demo-${digest.slice(0, 12)}`,
    email,
    stripeCustomerId: `cus_demo${digest.slice(12, 22)}`,
    createdAt: since,
    updatedAt: since,
  };
}

function cookieValue(header, name) {
  for (const part of (header ?? '').split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return undefined;
}

function headerOf(record, name) {
  const wanted = name.toLowerCase();
  return record.headers.find(([key]) => key.toLowerCase() === wanted)?.[1];
}

// Reads requests off one connection, as they come; resolves with null at the end of the
// connection or on a request it cannot read.
function requestReader(socket) {
  let pending = Buffer.alloc(0);
  let ended = false;
  let wake;
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    wake?.();
  });
  const finish = () => {
    ended = true;
    wake?.();
  };
  socket.on('end', finish);
  socket.on('close', finish);
  socket.on('error', finish);
  const more = () =>
    new Promise((resolve) => {
      wake = () => {
        wake = undefined;
        resolve();
      };
    });
  return async () => {
    let headEnd;
    while ((headEnd = pending.indexOf('\r\n\r\n')) < 0) {
      if (ended || pending.length > HEAD_LIMIT) return null;
      await more();
    }
    const head = pending.subarray(0, headEnd).toString('latin1');
    pending = pending.subarray(headEnd + 4);
    const [requestLine, ...lines] = head.split('\r\n');
    const [method, target, version] = requestLine.split(' ');
    if (!method || !target || !version) return null;
    const headers = [];
    for (const line of lines) {
      const colon = line.indexOf(':');
      if (colon > 0) headers.push([line.slice(0, colon), line.slice(colon + 1).replace(/^[ \t]+/, '')]);
    }
    const question = target.indexOf('?');
    const record = {
      method,
      target,
      path: question < 0 ? target : target.slice(0, question),
      query: question < 0 ? '' : target.slice(question + 1),
      headers,
      body: Buffer.alloc(0),
    };
    const length = Number(headerOf(record, 'content-length') ?? 0);
    if (!Number.isSafeInteger(length) || length < 0 || length > BODY_LIMIT) return null;
    while (pending.length < length) {
      if (ended) return null;
      await more();
    }
    record.body = pending.subarray(0, length);
    pending = pending.subarray(length);
    record.closes = /close/i.test(headerOf(record, 'connection') ?? '');
    return record;
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function writeAll(socket, bytes) {
  if (socket.destroyed) return Promise.resolve(false);
  return new Promise((resolve) => {
    if (socket.write(bytes)) return resolve(!socket.destroyed);
    const done = (ok) => {
      socket.off('drain', drained);
      socket.off('close', closed);
      resolve(ok);
    };
    const drained = () => done(true);
    const closed = () => done(false);
    socket.once('drain', drained);
    socket.once('close', closed);
  });
}

/**
 * Writes one answer. spec: status, headers ([name, value] pairs), body (Buffer or text), and the
 * misbehaviours: delayMs (wait first), neverAnswer (hold the connection without a byte until the
 * service stops), raw (these bytes in place of an HTTP answer, then close), omitContentLength (the
 * body ends when the connection closes), cutAfter (send this many body bytes, Content-Length
 * whole, then close), chunkSize with chunkDelayMs (trickle the body), endlessBody (Content-Length
 * states a terabyte on a connection kept open, and the body, or "x", is sent over and over until
 * the client goes), repeatBody (the body again and again, then close), chunked (each piece one
 * chunk), statedLength (the Content-Length sent). Resolves with whether the connection goes on.
 */
async function writeAnswer(socket, request, spec, stopped) {
  if (spec.delayMs > 0) {
    const until = Date.now() + spec.delayMs;
    while (!stopped() && Date.now() < until) await sleep(Math.min(10, until - Date.now()));
  }
  if (spec.neverAnswer) return 'hold';
  if (spec.raw !== undefined) {
    await writeAll(socket, Buffer.from(spec.raw));
    return false;
  }
  const body = Buffer.from(spec.body ?? '');
  let head = `HTTP/1.1 ${spec.status ?? 200} ${REASONS[spec.status ?? 200] ?? 'Status'}\r\n`;
  for (const [name, value] of spec.headers ?? []) head += `${name}: ${value}\r\n`;
  const closes = Boolean(spec.omitContentLength || spec.cutAfter !== undefined || spec.endlessBody || spec.repeatBody);
  if (spec.chunked) head += 'Transfer-Encoding: chunked\r\n';
  else if (spec.endlessBody) head += `Content-Length: ${ENDLESS_LENGTH}\r\n`;
  else if (!spec.omitContentLength) head += `Content-Length: ${spec.statedLength ?? body.length}\r\n`;
  if ((closes && !spec.endlessBody) || request.closes) head += 'Connection: close\r\n'; // endless: as if to keep it open
  head += '\r\n';
  let sent = request.method === 'HEAD' ? Buffer.alloc(0) : body;
  if (spec.cutAfter !== undefined) sent = sent.subarray(0, spec.cutAfter);

  let ok = await writeAll(socket, Buffer.from(head, 'latin1'));
  // Each piece as one chunk of the chunked coding; the last chunk only once the body has ended.
  const send = (piece) => {
    if (!spec.chunked) return writeAll(socket, piece);
    if (piece.length === 0) return Promise.resolve(true);
    return writeAll(socket, Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]));
  };
  if (ok && spec.endlessBody) {
    const unit = body.length > 0 ? body : Buffer.from('x');
    const block = Buffer.concat(Array(Math.ceil((64 * 1024) / unit.length)).fill(unit));
    while (ok && !stopped()) ok = await send(block);
  } else {
    do {
      if (ok && spec.chunkSize > 0) {
        for (let at = 0; ok && at < sent.length && !stopped(); at += spec.chunkSize) {
          ok = await send(sent.subarray(at, at + spec.chunkSize));
          await sleep(spec.chunkDelayMs ?? 0);
        }
      } else if (ok) {
        ok = await send(sent);
      }
    } while (ok && spec.repeatBody && sent.length > 0 && !stopped());
    if (ok && spec.chunked && !spec.repeatBody) ok = await writeAll(socket, Buffer.from('0\r\n\r\n'));
  }
  return ok && !closes && !request.closes;
}

const jsonAnswer = (status, value, headers = []) => ({
  status,
  headers: [['Content-Type', 'application/json'], ['Cache-Control', 'no-store'], ...headers],
  body: JSON.stringify(value),
});
const textAnswer = (status, type, text, headers = []) => ({
  status,
  headers: [['Content-Type', type], ['Cache-Control', 'no-store'], ...headers],
  body: text,
});
const htmlAnswer = (text) => textAnswer(200, 'text/html; charset=utf-8', text);
const redirect = (location, headers = []) => ({ status: 302, headers: [['Location', location], ...headers], body: '' });

/**
 * Starts the service. Options: host and port (default 127.0.0.1 and a free port); tls
 * ({ cert, key } PEM files: HTTPS for "localhost"); code, sessionId and user (the sign-in that
 * <code> stands for); alwaysSignedIn; signInPage ('script', 'gated' or 'form'); callbackUrl;
 * log (one line per sign-in, sign-out and usage report).
 */
export async function startFakeService(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const since = new Date().toISOString();
  const state = {
    code: options.code,
    sessionId: options.sessionId,
    user: options.user,
    proceed: null,
    frames: [],
  };
  const log = options.log ?? (() => {});
  const signInPage = SIGN_IN_PAGES[options.signInPage ?? 'script'];
  if (!signInPage) throw new Error(`no sign-in page "${options.signInPage}"`);
  const codes = new Map(); // code of the form -> { user, expires }
  const sessions = new Map(); // session id -> user
  const answers = new Map(); // path -> answer spec of the test
  const records = [];
  const usageLogs = [];
  const signInShown = [];
  const sockets = new Set();
  let stopping = false;
  let base;

  const sessionUser = (record) => {
    const id = cookieValue(headerOf(record, 'cookie'), 'session_id');
    if (id === undefined) return undefined;
    if (options.alwaysSignedIn && id === state.sessionId) return state.user;
    return sessions.get(id);
  };
  const knownCallback = (uri) => options.callbackUrl === undefined || uri === options.callbackUrl;

  const route = (record) => {
    const query = new URLSearchParams(record.query);
    switch (`${record.method} ${record.path}`) {
      case 'GET /api/auth/google/generate': {
        const callback = query.get('callback_uri') ?? '';
        // Codes go to the launcher's own callback page only, never to a page a link names.
        if (!knownCallback(callback)) return textAnswer(400, 'text/plain', 'unknown callback_uri\n');
        return redirect(`/signin?callback_uri=${encodeURIComponent(callback)}`);
      }
      case 'GET /signin': {
        const callbackUri = query.get('callback_uri') ?? '';
        if (!knownCallback(callbackUri)) return textAnswer(400, 'text/plain', 'unknown callback_uri\n');
        return htmlAnswer(signInPage({ code: state.code ?? '', callbackUri }));
      }
      case 'POST /signin/shown':
        try {
          signInShown.push(JSON.parse(record.body.toString('utf8')));
        } catch {
          return textAnswer(400, 'text/plain', 'not JSON\n');
        }
        return { status: 204, headers: [], body: '' };
      case 'GET /signin/proceed': {
        const answer = { frames: state.frames.splice(0), ...(state.proceed ?? {}) };
        state.proceed = null;
        return jsonAnswer(200, answer);
      }
      case 'GET /redirect':
        return redirect(query.get('to') ?? '/');
      case 'POST /api/auth/google/authorize': {
        const form = new URLSearchParams(record.body.toString('utf8'));
        const email = (form.get('email') ?? '').trim();
        const callback = form.get('callback_uri') ?? '';
        if (!knownCallback(callback)) return textAnswer(400, 'text/plain', 'unknown callback_uri\n');
        if (email === '') return textAnswer(400, 'text/plain', 'an e-mail address is needed\n');
        const code = randomBytes(16).toString('base64url');
        codes.set(code, { user: formUser(email, since), expires: Date.now() + CODE_LIFETIME_MS });
        const target = new URL(callback);
        target.searchParams.set('code', code);
        return redirect(target.href);
      }
      case 'GET /api/auth/google/callback': {
        const code = query.get('code');
        const redirectUri = query.get('redirect_uri');
        let sessionId;
        let user;
        if (code !== null && state.code !== undefined && code === state.code) {
          sessionId = state.sessionId;
          user = state.user;
        } else if (code !== null && codes.has(code)) {
          const grant = codes.get(code);
          codes.delete(code);
          if (grant.expires >= Date.now()) {
            sessionId = randomBytes(32).toString('hex');
            user = grant.user;
          }
        }
        if (!user || (options.callbackUrl !== undefined && redirectUri !== options.callbackUrl)) {
          return jsonAnswer(401, { error: 'invalid code' });
        }
        sessions.set(sessionId, user);
        log(`signed in: ${user.email}`);
        return redirect(redirectUri ?? '/', [['Set-Cookie', `session_id=${sessionId}; Path=/; HttpOnly; SameSite=Lax`]]);
      }
      case 'GET /api/user/me': {
        const user = sessionUser(record);
        return user ? jsonAnswer(200, user) : jsonAnswer(401, { error: 'unauthorized' });
      }
      case 'POST /api/auth/signout': {
        const id = cookieValue(headerOf(record, 'cookie'), 'session_id');
        const user = sessions.get(id);
        sessions.delete(id);
        if (user) log(`signed out: ${user.email}`);
        return jsonAnswer(200, {}, [['Set-Cookie', 'session_id=; Path=/; Max-Age=0']]);
      }
      case 'POST /api/log/usage': {
        const text = record.body.toString('utf8');
        let report;
        try {
          report = JSON.parse(text);
        } catch {
          usageLogs.push(text);
          return jsonAnswer(400, { error: 'not JSON' });
        }
        usageLogs.push(report);
        log(`usage report: type=${report?.type} productId=${report?.productId} id=${report?.id}`);
        return jsonAnswer(200, { ok: true });
      }
      case 'GET /auth-callback':
        return htmlAnswer(CALLBACK_PAGE);
      default:
        return jsonAnswer(404, { error: 'not found' });
    }
  };

  const serve = async (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.setNoDelay(true);
    const next = requestReader(socket);
    for (;;) {
      socket.setTimeout(IDLE_LIMIT_MS, () => socket.destroy());
      const record = await next();
      socket.setTimeout(0);
      if (!record || stopping) break;
      records.push(record);
      let spec = answers.get(record.path);
      try {
        spec ??= route(record);
      } catch {
        spec = jsonAnswer(400, { error: 'bad request' });
      }
      const goesOn = await writeAnswer(socket, record, spec, () => stopping || socket.destroyed);
      if (goesOn === 'hold') return; // closed when the service stops
      if (!goesOn) break;
    }
    socket.end();
  };

  // Half-open: a client that ends its side after the request still gets the answer.
  const server = options.tls
    ? tls.createServer({ allowHalfOpen: true, cert: readFileSync(options.tls.cert), key: readFileSync(options.tls.key) }, serve)
    : net.createServer({ allowHalfOpen: true }, serve);
  server.on('tlsClientError', () => {});
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const port = server.address().port;
  base = options.tls ? `https://localhost:${port}` : `http://${host}:${port}`;

  return {
    baseUrl: base,
    callbackUrl: `${base}/auth-callback`,
    get code() {
      return state.code;
    },
    get sessionId() {
      return state.sessionId;
    },
    get user() {
      return state.user;
    },
    // Every request as it came: method, target, path, query (without "?"), headers as
    // [name, value] pairs, body (a Buffer).
    records,
    usageLogs,
    signInShown,
    clearRecords: () => {
      records.length = 0;
    },
    setState: ({ code, sessionId }) => {
      if (code !== undefined) state.code = code;
      if (sessionId !== undefined) state.sessionId = sessionId;
    },
    // Answers every request to path with spec (see writeAnswer) until restore(path).
    answer: (pathName, spec) => answers.set(pathName, spec),
    restore: (pathName) => answers.delete(pathName),
    // Lets the next poll of a gated sign-in page go on to the callback with the code: via
    // "direct" or "redirect" (through the service's /redirect).
    allowSignIn: ({ via = 'direct' } = {}) => {
      state.proceed = { code: state.code, via };
    },
    // Frames (their URLs) that the next poll of a gated sign-in page opens.
    openFrames: (...urls) => {
      state.frames.push(...urls);
    },
    close: () =>
      new Promise((resolve) => {
        stopping = true;
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      }),
  };
}

// The control interface of a service run as a program.
function startControl(service) {
  const fromHex = (text) => Buffer.from(text ?? '', 'hex');
  const hex = (text) => Buffer.from(text, 'latin1').toString('hex');
  const specOf = (json) => ({
    ...json,
    headers: (json.headers ?? []).map(([name, value]) => [fromHex(name).toString('latin1'), fromHex(value).toString('latin1')]),
    body: fromHex(json.body),
    raw: json.raw === undefined ? undefined : fromHex(json.raw),
  });
  const recordOf = (record) => ({
    method: hex(record.method),
    target: hex(record.target),
    path: hex(record.path),
    query: hex(record.query),
    headers: record.headers.map(([name, value]) => [hex(name), hex(value)]),
    body: record.body.toString('hex'),
  });
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const url = new URL(request.url, 'http://127.0.0.1');
      const send = (status, value) => {
        response.writeHead(status, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(value ?? {}));
      };
      try {
        const body = chunks.length > 0 ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
        switch (`${request.method} ${url.pathname}`) {
          case 'GET /requests':
            return send(200, service.records.map(recordOf));
          case 'DELETE /requests':
            service.clearRecords();
            return send(200);
          case 'PUT /answers':
            service.answer(url.searchParams.get('path'), specOf(body));
            return send(200);
          case 'DELETE /answers':
            service.restore(url.searchParams.get('path'));
            return send(200);
          case 'PUT /state':
            service.setState(body);
            return send(200);
          default:
            return send(404, { error: 'not found' });
        }
      } catch (error) {
        return send(400, { error: error.message });
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const { values } = parseArgs({
    options: {
      'tls-cert': { type: 'string' },
      'tls-key': { type: 'string' },
      code: { type: 'string' },
      'session-id': { type: 'string' },
      user: { type: 'string' },
      'always-signed-in': { type: 'boolean', default: false },
      'sign-in-page': { type: 'string', default: 'script' },
    },
  });
  const service = await startFakeService({
    tls: values['tls-cert'] ? { cert: values['tls-cert'], key: values['tls-key'] } : undefined,
    code: values.code,
    sessionId: values['session-id'],
    user: values.user ? JSON.parse(values.user) : undefined,
    alwaysSignedIn: values['always-signed-in'],
    signInPage: values['sign-in-page'],
  });
  const control = await startControl(service);
  let stopping;
  const shutdown = () => {
    stopping ??= Promise.all([service.close(), new Promise((resolve) => control.close(resolve))]).then(() => process.exit(0));
    control.closeAllConnections();
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
  process.stdout.write(`${JSON.stringify({ base: service.baseUrl, control: `http://127.0.0.1:${control.address().port}` })}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`fake service: ${error.message}`);
    process.exit(1);
  });
}
