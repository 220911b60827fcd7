// Loading panoramas and saying when one fails. `panoramaOf` is the one place that turns a scene
// into what the viewer shows (setPanorama and the tour's nodes); everything else asks it.
// Neighbours are fetched ahead only after the first panorama is drawn, one at a time, as files
// off the page's thread; a panorama that fails leaves the current scene on screen with a notice.
import { Cache } from '@photo-sphere-viewer/core';
import { element } from './dom.js';
import { T } from './texts.js';
import { panoramaFile, scenePanorama, sceneThumb } from './tiles.js';

/** Decoded panoramas kept for going back: the current scene, its neighbours and a little more. */
const CACHED_PANORAMAS = 6;

let tiles = { sets: new Map(), limit: Infinity, made: new Map() };

/**
 * The site's tile sets and this device's texture limit, set before the first scene is made;
 * a scene without a thumbnail of its own gets its set's.
 */
export function useTiles(scenes, sets, limit) {
  tiles = { sets, limit, made: new Map() };
  for (const scene of scenes) scene.thumbnail ||= sceneThumb(scene.url, sets);
}

/** What the viewer is given to show `scene`: its tile set, or its full file without tiles. */
export function panoramaOf(scene) {
  if (!tiles.made.has(scene.url)) tiles.made.set(scene.url, scenePanorama(scene.url, tiles.sets, tiles.limit));
  return tiles.made.get(scene.url);
}

/** The small picture of a scene for lists, or null (the list then shows a plain tile). */
export function thumbnailOf(scene) {
  return scene.thumbnail || null;
}

/** The file fetched ahead for `scene` (the one the viewer asks for first when it is shown). */
export function prefetchUrlOf(scene) {
  return panoramaFile(panoramaOf(scene)) || null;
}

/** A file fetched ahead that has not arrived after this long is given up. */
const FETCH_AHEAD_LIMIT_MS = 30_000;

/**
 * Fetches a file in a worker; resolves with its Blob. Null when workers are not available.
 * A worker that fails (its script not found, a message it cannot read) rejects everything that
 * waits on it and is done with: `broken()` then tells the caller to fetch on the page. A file
 * the worker does not answer within the time limit is given up as well.
 */
function workerFetcher() {
  let worker;
  try {
    worker = new Worker(new URL('./prefetch-worker.js', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  const waiting = new Map();
  let next = 0;
  let failure = null;
  const settle = (id) => {
    const entry = waiting.get(id);
    waiting.delete(id);
    if (entry) clearTimeout(entry.timer);
    return entry;
  };
  const fail = (message) => {
    if (failure) return;
    failure = new Error(message);
    worker.terminate();
    for (const id of [...waiting.keys()]) settle(id).reject(failure);
  };
  worker.addEventListener('message', ({ data }) => {
    const done = settle(data?.id);
    if (data?.blob) done?.resolve(data.blob);
    else done?.reject(new Error(data?.error || 'no file'));
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    fail('prefetch worker failed');
  });
  worker.addEventListener('messageerror', () => fail('prefetch worker sent an unreadable message'));
  const fetcher = (url) => new Promise((resolve, reject) => {
    if (failure) {
      reject(failure);
      return;
    }
    next += 1;
    const id = next;
    const timer = setTimeout(() => settle(id)?.reject(new Error('prefetch timed out')), FETCH_AHEAD_LIMIT_MS);
    waiting.set(id, { resolve, reject, timer });
    worker.postMessage({ id, url: new URL(url, document.baseURI).href });
  });
  fetcher.broken = () => failure !== null;
  return fetcher;
}

/** Fetches a file on the page itself, given up after the time limit. */
async function pageFetch(url) {
  const response = await fetch(url, { signal: AbortSignal.timeout(FETCH_AHEAD_LIMIT_MS) });
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
  return response.blob();
}

export function createLoading(viewer) {
  Cache.maxItems = CACHED_PANORAMAS;
  const loader = viewer.textureLoader;
  // A transfer cut off halfway (a busy browser can stall a large panorama until the server
  // gives up) is tried once more; an answer of the server or a cancelled load is final.
  const loadFile = loader.loadFile.bind(loader);
  loader.loadFile = (url, onProgress, cacheKey) => loadFile(url, onProgress, cacheKey).catch((error) => {
    if (error?.name === 'AbortError' || error?.response) throw error;
    return loadFile(url, onProgress, cacheKey);
  });

  let fetcher;
  let drawn = false;
  const queue = [];
  // Fetches under way (url -> promise); what has arrived is the cache's to know, so a file it
  // has let go of is fetched again when it is wanted again.
  const fetching = new Map();
  let busy = false;

  function fetchAhead(url) {
    if (fetching.has(url)) return fetching.get(url);
    if (Cache.get(url, url)) return Promise.resolve();
    const promise = fetchFile(url)
      .then((blob) => {
        Cache.add(url, url, blob);
        // The cache keeps CACHED_PANORAMAS files now, not only at its next round a minute on.
        Cache.purge();
      })
      .catch(() => {})
      .finally(() => { fetching.delete(url); });
    fetching.set(url, promise);
    return promise;
  }

  /** In the worker while it works; on the page when there is none or it failed. */
  function fetchFile(url) {
    if (fetcher === undefined) fetcher = workerFetcher();
    if (!fetcher || fetcher.broken()) return pageFetch(url);
    return fetcher(url).catch((error) => {
      if (fetcher.broken()) return pageFetch(url);
      throw error;
    });
  }

  function pump() {
    if (!drawn || busy || queue.length === 0) return;
    busy = true;
    const url = queue.shift();
    fetchAhead(url).finally(() => {
      busy = false;
      pump();
    });
  }

  // ------------------------------------------------------------------ notice
  let notice = null;
  function closeNotice() {
    notice?.remove();
    notice = null;
  }

  return {
    /** The first panorama is on screen: from now on neighbours may be fetched. */
    firstDrawn() {
      if (drawn) return;
      drawn = true;
      // One frame later, so that the browser has shown the panorama before it reads more.
      requestAnimationFrame(() => setTimeout(pump, 0));
    },
    /** Replaces the waiting list by these scenes (nearest first). */
    prefetch(scenes) {
      queue.length = 0;
      for (const scene of scenes) {
        const url = scene && prefetchUrlOf(scene);
        if (url && !fetching.has(url) && !Cache.get(url, url) && !queue.includes(url)) queue.push(url);
      }
      pump();
    },
    /** Fetches these scenes at once (frames of a timelapse that is playing). */
    fetchNow(scenes) {
      return Promise.all(scenes.map((scene) => {
        const url = scene && prefetchUrlOf(scene);
        return url ? fetchAhead(url) : null;
      }));
    },
    /** A notice over the scene that stays on screen: closable, with a retry. */
    showFailure(text, retry) {
      closeNotice();
      const retryButton = element('button', {
        type: 'button', class: 'kv-notice-retry', id: 'kv-notice-retry', text: T.retry,
        onclick: () => { closeNotice(); retry(); },
      });
      notice = element('div', {
        class: 'kv-notice psv--capture-event', id: 'kv-notice', role: 'alert',
      }, [
        element('p', { text }),
        element('div', { class: 'kv-notice-actions' }, [
          retryButton,
          element('button', {
            type: 'button', class: 'kv-notice-close', id: 'kv-notice-close', text: T.close,
            onclick: closeNotice,
          }),
        ]),
      ]);
      viewer.container.append(notice);
    },
    closeNotice,
  };
}
