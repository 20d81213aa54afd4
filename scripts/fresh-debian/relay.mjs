// The fresh Debian root's only way out, for its package clients (apt and npm) while its tests run in
// a network namespace of their own (their fixed loopback ports then meet nothing of this machine's).
//
//   node relay.mjs proxy SOCKET        on this machine: an HTTP proxy (plain requests and CONNECT,
//                                      ports 80 and 443 only) listening on the unix socket SOCKET
//   node relay.mjs bridge PORT SOCKET  in the namespace: 127.0.0.1:PORT passed on to SOCKET
import http from 'node:http';
import net from 'node:net';

const IDLE_MS = 120_000;
const [mode, ...args] = process.argv.slice(2);

function allowedPort(port) {
  return port === 80 || port === 443;
}

// Each side's end is passed on by pipe() after what is still buffered for it; only a failure or an
// idle side tears both down at once (destroying on a normal close would drop the last bytes).
function splice(a, b) {
  for (const [from, to] of [[a, b], [b, a]]) {
    from.setTimeout(IDLE_MS, () => {
      from.destroy();
      to.destroy();
    });
    from.on('error', () => to.destroy());
    from.on('close', (hadError) => hadError && to.destroy());
  }
  a.pipe(b);
  b.pipe(a);
}

if (mode === 'proxy') {
  const [socket] = args;
  // Node's server would end a tunnel after its header time-out (it never sees a finished request in
  // one): the idle time-out of each side bounds them instead.
  const server = http.createServer({ requestTimeout: 0, headersTimeout: 0 }, (request, response) => {
    let target;
    try {
      target = new URL(request.url);
    } catch {
      response.writeHead(400).end();
      return;
    }
    const port = Number(target.port || 80);
    if (target.protocol !== 'http:' || !allowedPort(port)) {
      response.writeHead(403).end();
      return;
    }
    const upstream = http.request(
      { host: target.hostname, port, path: target.pathname + target.search, method: request.method, headers: request.headers, timeout: IDLE_MS },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      },
    );
    upstream.on('timeout', () => upstream.destroy(new Error('no answer')));
    upstream.on('error', () => (response.headersSent ? response.destroy() : response.writeHead(502).end()));
    request.pipe(upstream);
  });
  server.on('connect', (request, client, head) => {
    const [host, portText] = request.url.split(/:(?=\d+$)/);
    const port = Number(portText);
    if (!allowedPort(port)) {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = net.connect({ host, port, timeout: IDLE_MS }, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      splice(client, upstream);
    });
    upstream.on('timeout', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  server.listen(socket);
} else if (mode === 'bridge') {
  const [port, socket] = args;
  net
    .createServer((client) => {
      const upstream = net.connect(socket);
      splice(client, upstream);
    })
    .listen(Number(port), '127.0.0.1');
} else {
  console.error('usage: node relay.mjs proxy SOCKET | bridge PORT SOCKET');
  process.exit(2);
}
