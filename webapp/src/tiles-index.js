// The site's tile sets as the lists and the comparison need them: a scene's small thumbnail and
// its whole image at the base size. Read once (with the viewer's own reader) when a view first
// asks; a site without tile sets simply has none.
import { loadTileSets, tileKey } from './tiles.js';

let loading = null;

/** Resolves to lookup(url) → {thumb, base} for a scene's full-file address, or null. */
export function tileIndex() {
  if (!loading) {
    loading = loadTileSets().then((sets) => (url) => {
      let path = url;
      try {
        path = decodeURIComponent(url);
      } catch {
        // keep the address as it is
      }
      const entry = sets.get(tileKey(path));
      return entry ? { thumb: entry.thumbUrl, base: entry.baseUrl } : null;
    });
  }
  return loading;
}
