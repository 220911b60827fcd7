// Fetches panoramas ahead of time off the page's thread: while the page decodes the current
// panorama it reads nothing, and a large transfer it stalls long enough is ended by the server.
self.onmessage = async ({ data: { id, url } }) => {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
    self.postMessage({ id, blob: await response.blob() });
  } catch (error) {
    self.postMessage({ id, error: String(error?.message || error) });
  }
};
