// A fake of the maker's web service for the end-to-end tests, on the loopback address and port
// that the test build's SERVICE_BASE names. It records every request it gets.
//
//   GET  /api/auth/google/generate?callback_uri=U  302 to /signin?callback_uri=U
//   GET  /signin?callback_uri=U                    the sign-in page: it reports its size and what
//                                                  it can reach to /signin/shown, opens the frames
//                                                  that the test asks for (service.openFrames), and
//                                                  once the test calls service.allowSignIn() (each
//                                                  call lets one page go on) navigates its top
//                                                  frame to U + "?code=" + code, directly or
//                                                  through /redirect
//   GET  /redirect?to=U                            302 to U
//   GET  /api/auth/google/callback?code=C&...      C == code: 302 to redirect_uri with the
//                                                  "session_id" cookie; another code: 401
//   GET  /api/user/me                              the session cookie: 200 with user; else 401
//   POST /api/auth/signout                         200, the session ends
//   POST /api/log/usage                            200; the JSON body is kept in usageLogs
//   anything else                                  404
import http from 'node:http';

const SIGN_IN_PAGE = `<!doctype html>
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
</html>`;

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function cookieValue(header, name) {
  for (const part of (header ?? '').split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return undefined;
}

// serviceBase is "http://127.0.0.1:<port>", as the build's SERVICE_BASE.
export async function startFakeService(serviceBase) {
  const { hostname, port } = new URL(serviceBase);
  const state = {
    code: 'e2e-code+/&=1',
    sessionId: 'e2e-session-7c1d9a4b2f',
    user: {
      uniqueId: 'user-0001',
      email: 'tester@example.com',
      stripeCustomerId: 'cus_e2e',
      createdAt: '2024-01-02T03:04:05Z',
      updatedAt: '2024-06-07T08:09:10Z',
    },
    signedIn: false,
    proceed: null,
    frames: [],
  };
  const requests = [];
  const usageLogs = [];
  const signInShown = [];

  const handle = async (request, response) => {
    const url = new URL(request.url, serviceBase);
    const body = await readBody(request);
    requests.push({ method: request.method, path: url.pathname, query: url.search, headers: request.headers, body });
    const send = (status, headers = {}, text = '') => {
      response.writeHead(status, headers);
      response.end(text);
    };
    const route = `${request.method} ${url.pathname}`;
    switch (route) {
      case 'GET /api/auth/google/generate': {
        const callback = url.searchParams.get('callback_uri') ?? '';
        return send(302, { location: `/signin?callback_uri=${encodeURIComponent(callback)}` });
      }
      case 'GET /signin':
        return send(200, { 'content-type': 'text/html; charset=utf-8' }, SIGN_IN_PAGE);
      case 'POST /signin/shown':
        signInShown.push(JSON.parse(body));
        return send(204);
      case 'GET /signin/proceed': {
        const answer = { frames: state.frames.splice(0), ...(state.proceed ?? {}) };
        state.proceed = null;
        return send(200, { 'content-type': 'application/json' }, JSON.stringify(answer));
      }
      case 'GET /redirect':
        return send(302, { location: url.searchParams.get('to') ?? '/' });
      case 'GET /api/auth/google/callback': {
        if (url.searchParams.get('code') !== state.code) return send(401, { 'content-type': 'application/json' }, '{"error":"bad code"}');
        state.signedIn = true;
        return send(302, {
          location: url.searchParams.get('redirect_uri') ?? '/',
          'set-cookie': `session_id=${state.sessionId}; Path=/; HttpOnly; SameSite=Lax`,
        });
      }
      case 'GET /api/user/me':
        if (state.signedIn && cookieValue(request.headers.cookie, 'session_id') === state.sessionId) {
          return send(200, { 'content-type': 'application/json' }, JSON.stringify(state.user));
        }
        return send(401, { 'content-type': 'application/json' }, '{"error":"unauthorized"}');
      case 'POST /api/auth/signout':
        state.signedIn = false;
        return send(200, { 'set-cookie': 'session_id=; Max-Age=0; Path=/' });
      case 'POST /api/log/usage':
        try {
          usageLogs.push(JSON.parse(body));
        } catch {
          usageLogs.push(body);
        }
        return send(200);
      default:
        return send(404);
    }
  };

  const server = http.createServer((request, response) => {
    handle(request, response).catch(() => {
      if (!response.headersSent) response.writeHead(500);
      response.end();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', (error) =>
      reject(new Error(`the fake web service cannot listen on ${hostname}:${port}: ${error.message}`)),
    );
    server.listen(Number(port), hostname, resolve);
  });

  return {
    baseUrl: serviceBase,
    callbackUrl: `${serviceBase}/auth-callback`,
    code: state.code,
    sessionId: state.sessionId,
    user: state.user,
    requests,
    usageLogs,
    signInShown,
    requestsTo: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    // Lets the next poll of a sign-in page go on to the callback with the code: via "direct" or
    // "redirect" (through the service's /redirect).
    allowSignIn: ({ via = 'direct' } = {}) => {
      state.proceed = { code: state.code, via };
    },
    // Frames (their URLs) that the next poll of a sign-in page opens.
    openFrames: (...urls) => {
      state.frames.push(...urls);
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
