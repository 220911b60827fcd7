// The site's tile index (panorama-tiles.json), read once when a view needs a thumbnail or a
// smaller whole image of a panorama. A site without one, or a broken one, simply has none.
import { siteUrl } from './model.js';

let loading = null;

function entryUrls(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const folder = siteUrl(entry.folder);
  if (!folder) return null;
  const inside = (name) => {
    const url = typeof name === 'string' ? siteUrl(name) : null;
    return url ? `${folder}/${url}` : null;
  };
  return { thumb: inside(entry.thumb), base: inside(entry.base) };
}

/** Resolves to a Map from a panorama's site path (as the viewer resolves it) to {thumb, base}. */
export function tileIndex() {
  if (!loading) {
    loading = fetch('panorama-tiles.json')
      .then((r) => (r.ok ? r.json() : null))
      .then((doc) => {
        const found = new Map();
        const scenes = doc && typeof doc.scenes === 'object' && !Array.isArray(doc.scenes) ? doc.scenes : {};
        for (const [path, entry] of Object.entries(scenes)) {
          const urls = entryUrls(entry);
          const key = siteUrl(path);
          if (urls && key) found.set(key, urls);
        }
        return found;
      })
      .catch(() => new Map());
  }
  return loading;
}
