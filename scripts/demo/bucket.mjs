// The demo bucket: s3rver on a fixed loopback port, storing its objects in a folder of the demo.
// Object bodies can be sent at a limited rate so that a human sees the install progress move
// (loopback would deliver several hundred MiB in about a second).
import { Transform } from 'node:stream';

import S3rver from 's3rver';

import { ensurePortFree } from './ports.mjs';

// Passes chunks on no faster than bytesPerSecond, measured from the first chunk.
function rateLimited(bytesPerSecond) {
  let started;
  let passed = 0;
  return new Transform({
    transform(chunk, _encoding, done) {
      started ??= performance.now();
      passed += chunk.length;
      const wait = (passed / bytesPerSecond) * 1000 - (performance.now() - started);
      if (wait > 1) setTimeout(() => done(null, chunk), wait);
      else done(null, chunk);
    },
  });
}

/**
 * Starts s3rver on 127.0.0.1:port with the bucket created.
 *   directory    where s3rver keeps the objects
 *   mibPerSecond rate of object bodies; 0 or undefined for no limit
 *   onRequest    called with (method, path) as each request arrives
 * Resolves with { endpoint, close }.
 */
export async function startBucket({ port, directory, bucket, mibPerSecond, onRequest }) {
  const server = new S3rver({
    address: '127.0.0.1',
    port,
    directory,
    silent: true,
    configureBuckets: [{ name: bucket }],
  });
  // Ahead of s3rver's own middleware, so it sees every request and every finished answer.
  server.middleware.unshift(async (ctx, next) => {
    onRequest?.(ctx.method, ctx.path);
    await next();
    const body = ctx.body;
    if (mibPerSecond > 0 && ctx.method === 'GET' && body && typeof body.pipe === 'function') {
      // Replacing a stream body drops its length: the launcher shows that length as the total.
      const length = ctx.response.length;
      ctx.body = body.pipe(rateLimited(mibPerSecond * 1024 * 1024));
      if (length !== undefined) ctx.length = length;
    }
  });
  // s3rver does not report a port in use to its caller (it ends the process): look first.
  await ensurePortFree(port, 'the demo bucket');
  await server.run();
  // Keep-alive connections of a closing launcher must not hold the close up.
  server.httpServer.keepAliveTimeout = 2_000;
  server.httpServer.requestTimeout = 60_000;
  return {
    endpoint: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.httpServer.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
