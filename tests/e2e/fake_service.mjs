// The fake web service of the end-to-end tests (tests/support/fake_service.mjs) on the loopback
// address and port that the test build's SERVICE_BASE names, with the gated sign-in page: it
// reports what it can reach to signInShown and goes on to the callback once the test calls
// allowSignIn(). Requests read back here have the shape of Node's own: query with its "?",
// header names in lower case, the body as text.
import { startFakeService as startService } from '../support/fake_service.mjs';

function nodeShaped(record) {
  const headers = {};
  for (const [name, value] of record.headers) {
    const key = name.toLowerCase();
    headers[key] = key in headers ? `${headers[key]}${key === 'cookie' ? '; ' : ', '}${value}` : value;
  }
  return {
    method: record.method,
    path: record.path,
    query: record.query === '' ? '' : `?${record.query}`,
    headers,
    body: record.body.toString('utf8'),
  };
}

// serviceBase is "http://127.0.0.1:<port>", as the build's SERVICE_BASE.
export async function startFakeService(serviceBase) {
  const { hostname, port } = new URL(serviceBase);
  const service = await startService({
    host: hostname,
    port: Number(port),
    signInPage: 'gated',
    code: 'e2e-code+/&=1',
    sessionId: 'e2e-session-7c1d9a4b2f',
    user: {
      uniqueId: 'user-0001',
      email: 'tester@example.com',
      stripeCustomerId: 'cus_e2e',
      createdAt: '2024-01-02T03:04:05Z',
      updatedAt: '2024-06-07T08:09:10Z',
    },
  }).catch((error) => {
    throw new Error(`the fake web service cannot listen on ${hostname}:${port}: ${error.message}`);
  });
  const requests = () => service.records.map(nodeShaped);
  return {
    baseUrl: serviceBase,
    callbackUrl: `${serviceBase}/auth-callback`,
    code: service.code,
    sessionId: service.sessionId,
    user: service.user,
    get requests() {
      return requests();
    },
    usageLogs: service.usageLogs,
    signInShown: service.signInShown,
    requestsTo: (method, path) => requests().filter((r) => r.method === method && r.path === path),
    allowSignIn: service.allowSignIn,
    openFrames: service.openFrames,
    close: service.close,
  };
}
