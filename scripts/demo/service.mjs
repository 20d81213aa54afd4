// The demo web service on 127.0.0.1: the tests' fake service (tests/support/fake_service.mjs)
// with its sign-in form, which hands a code to the launcher's callback page only. The code
// exchange sets the "session_id" cookie; sign-ins, sign-outs and usage reports are printed so the
// user sees the launcher's reports arrive. Sessions live in memory only: a restarted demo service
// knows none of them.
import { startFakeService } from '../../tests/support/fake_service.mjs';

/**
 * Starts the demo service on 127.0.0.1:port. callbackUrl is the only callback page it hands
 * codes to. log receives one line per sign-in, sign-out and usage report.
 * Resolves with { url, close }.
 */
export async function startService({ port, callbackUrl, log = console.log }) {
  const service = await startFakeService({ port, callbackUrl, signInPage: 'form', log }).catch((error) => {
    throw error.code === 'EADDRINUSE' ? new Error(`port ${port} is in use: is another demo still running?`) : error;
  });
  return { url: service.baseUrl, close: service.close };
}
