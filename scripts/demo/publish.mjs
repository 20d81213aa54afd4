// Publishes a version of the demo application as its latest one, in the running demo bucket:
//
//   node scripts/demo/publish.mjs 1.1.0
import { publishVersion } from './seed.mjs';
import { readBuildSettings } from './settings.mjs';

const version = process.argv[2];
if (!version) {
  console.error('usage: node scripts/demo/publish.mjs VERSION');
  process.exit(2);
}
try {
  const settings = readBuildSettings();
  await publishVersion({ settings, endpoint: settings.bucketEndpoint, version });
  console.log(`published ${settings.appId} ${version} as the latest version`);
} catch (error) {
  const hint = error.code === 'ECONNREFUSED' ? ' (is the demo running? start it with: bash scripts/demo.sh)' : '';
  console.error(`publish: ${error.message}${hint}`);
  process.exit(1);
}
