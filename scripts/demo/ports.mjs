// The demo's peers listen on fixed loopback ports, which the demo, its walkthrough and the start-up
// benchmark share: each checks them before it starts anything, so that one started beside another
// says which port is taken instead of failing half-way.
import net from 'node:net';

/** Resolves when nothing listens on 127.0.0.1:port; else fails naming the port and what needs it. */
export function ensurePortFree(port, what) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', (error) => {
      if (error.code !== 'EADDRINUSE') return reject(error);
      reject(
        new Error(
          `port ${port} (${what}) is taken by another program: ` +
            'is a demo, its walkthrough or the start-up benchmark already running?',
        ),
      );
    });
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve()));
  });
}
