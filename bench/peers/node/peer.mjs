// The Node.js peer with the built-in fetch and its keep-alive pool.
import { callFailed, run, statusFailed } from './job.mjs';

await run(async (url, body) => {
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      signal: AbortSignal.timeout(5000),
    });
  } catch (error) {
    return callFailed(error);
  }
  // Reading the (small) body lets the pool keep the connection.
  await response.arrayBuffer().catch(() => {});
  return statusFailed(response.status);
});
