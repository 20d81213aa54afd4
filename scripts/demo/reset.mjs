// Publishes the first version of the demo application as its latest again in the demo bucket's
// folder, while no demo runs (scripts/demo.sh reset): the bucket keeps what "publish-1.1.0" did
// from one run to the next, and its generated files take a while to make again.
//
//   node scripts/demo/reset.mjs
import { stat } from 'node:fs/promises';
import path from 'node:path';

import { startBucket } from './bucket.mjs';
import { FIRST_LATEST, metaKey, publishVersion } from './seed.mjs';
import { DEMO_DATA_DIR, readBuildSettings } from './settings.mjs';

const directory = path.join(DEMO_DATA_DIR, 'bucket');
try {
  if (!(await stat(directory).then((found) => found.isDirectory(), () => false))) {
    console.log('reset: the demo bucket is empty; nothing to publish');
    process.exit(0);
  }
  const settings = readBuildSettings();
  const bucket = await startBucket({ port: settings.bucketPort, directory, bucket: settings.bucket });
  try {
    const key = metaKey(settings);
    const meta = await fetch(`${bucket.endpoint}/${settings.bucket}/${key}`, { signal: AbortSignal.timeout(10_000) });
    await meta.arrayBuffer();
    if (meta.status === 404) {
      // A bucket whose seeding never finished has no metadata yet: the next start writes it.
      console.log(`reset: the demo bucket has no ${key} yet; nothing to publish`);
    } else {
      await publishVersion({ settings, endpoint: bucket.endpoint, version: FIRST_LATEST });
      console.log(`reset: published ${settings.appId} ${FIRST_LATEST} as the latest version again`);
    }
  } finally {
    await bucket.close();
  }
} catch (error) {
  console.error(`reset: ${error.message}`);
  process.exit(1);
}
