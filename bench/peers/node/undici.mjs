// The Node.js peer with undici's request() on an Agent of its own: the client
// performance-minded Node developers pick over fetch. It keeps its connection
// and speaks HTTP/2 where the server offers it over TLS, as the worker does.
import { Agent, request } from 'undici';

import { callFailed, run, statusFailed } from './job.mjs';

const agent = new Agent({ allowH2: true });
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
