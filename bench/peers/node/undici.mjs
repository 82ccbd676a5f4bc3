// The Node.js peer with undici's request() on an Agent of its own: the client
// performance-minded Node developers pick over fetch. It keeps its connection.
// HTTP/2 is undici's opt-in (BENCH_UNDICI_H2=1): one post at a time on one
// connection, its HTTP/2 took 1.5 to 2 times the CPU per post of its
// HTTP/1.1 here and made fewer posts per second, so HTTP/1.1 is the default.
import { Agent, request } from 'undici';

import { callFailed, run, statusFailed } from './job.mjs';

const agent = new Agent({ allowH2: process.env.BENCH_UNDICI_H2 === '1' });
const headers = { 'content-type': 'application/json' };

await run(async (url, body) => {
  let response;
  try {
    response = await request(url, {
      method: 'POST',
      headers,
      body,
      dispatcher: agent,
      signal: AbortSignal.timeout(5000),
    });
  } catch (error) {
    return callFailed(error);
  }
  // Reading the (small) body lets the agent keep the connection.
  await response.body.dump().catch(() => {});
  return statusFailed(response.statusCode);
});
