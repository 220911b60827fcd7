// Fetches panoramas ahead of time off the page's thread: while the page decodes the current
// panorama it reads nothing, and a large transfer it stalls long enough is ended by the server.
// A file that has not arrived in time is given up (the page gives up waiting for it as well).
const LIMIT_MS = 30_000;

self.onmessage = async ({ data: { id, url } }) => {
  try {
    const response = await fetch(url, { signal: AbortSignal.timeout(LIMIT_MS) });
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
    self.postMessage({ id, blob: await response.blob() });
  } catch (error) {
    self.postMessage({ id, error: String(error?.message || error) });
  }
};
