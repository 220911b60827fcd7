// Panoramas for the headset, made off the page's thread: a scene's full file decoded at the
// headset's texture width, or the tiles of one level drawn over the set's base image, handed
// back as one picture ready to upload. The page's frames never wait for a decode.
const LIMIT_MS = 30_000;
/** Tiles fetched at once. */
const PARALLEL = 6;

async function fetchBlob(url) {
  const response = await fetch(url, { signal: AbortSignal.timeout(LIMIT_MS) });
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
  return response.blob();
}

/** The pixel size a JPEG (its frame header) or PNG (IHDR) states, or null. */
function imageSize(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 24 && view.getUint32(0) === 0x89504e47) {
    return { width: view.getUint32(16), height: view.getUint32(20) };
  }
  if (bytes.length < 4 || view.getUint16(0) !== 0xffd8) return null;
  let at = 2;
  while (at + 9 <= bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    const length = view.getUint16(at + 2);
    // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { width: view.getUint16(at + 7), height: view.getUint16(at + 5) };
    }
    if (marker === 0xda || length < 2) return null;
    at += 2 + length;
  }
  return null;
}

/** A full file no wider than `limit`: scaled while it is decoded when its header tells the size. */
async function fromFile({ url, limit }) {
  const blob = await fetchBlob(url);
  const size = imageSize(new Uint8Array(await blob.slice(0, 256 * 1024).arrayBuffer()));
  if (size && size.width > 0 && size.height > 0) {
    const width = Math.min(limit, size.width);
    const height = Math.max(1, Math.round((size.height * width) / size.width));
    return createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: 'high' });
  }
  const full = await createImageBitmap(blob);
  if (full.width <= limit) return full;
  const scaled = await createImageBitmap(full, {
    resizeWidth: limit, resizeHeight: Math.max(1, Math.round((full.height * limit) / full.width)), resizeQuality: 'high',
  });
  full.close();
  return scaled;
}

/**
 * One level of a tile set as one picture: the base image stretched underneath, so that a tile
 * that fails leaves the base's coarser picture there instead of a hole.
 */
async function fromTiles({ baseUrl, tiles, width, height, cols, rows }) {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  const base = await createImageBitmap(await fetchBlob(baseUrl));
  context.drawImage(base, 0, 0, width, height);
  base.close();
  const tileWidth = width / cols;
  const tileHeight = height / rows;
  let next = 0;
  async function worker() {
    while (next < tiles.length) {
      const { col, row, url } = tiles[next];
      next += 1;
      try {
        const tile = await createImageBitmap(await fetchBlob(url));
        context.drawImage(tile, col * tileWidth, row * tileHeight, tileWidth, tileHeight);
        tile.close();
      } catch {
        // The base shows there.
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(PARALLEL, tiles.length) }, worker));
  return canvas.transferToImageBitmap();
}

self.onmessage = async ({ data }) => {
  try {
    const bitmap = data.tiles ? await fromTiles(data) : await fromFile(data);
    self.postMessage({ id: data.id, bitmap }, [bitmap]);
  } catch (error) {
    self.postMessage({ id: data.id, error: String(error?.message || error) });
  }
};
