// Loading panoramas and saying when one fails. `panoramaOf` is the one place that turns a scene
// into what the viewer shows (setPanorama and the tour's nodes); everything else asks it.
// Neighbours are fetched ahead only after the first panorama is drawn, one at a time, as files
// off the page's thread; a panorama that fails leaves the current scene on screen with a notice.
import { Cache } from '@photo-sphere-viewer/core';
import { element } from './dom.js';

/** Decoded panoramas kept for going back: the current scene, its neighbours and a little more. */
const CACHED_PANORAMAS = 6;

/** What the viewer is given to show `scene`. */
export function panoramaOf(scene) {
  return scene.url;
}

/** The file fetched ahead for `scene` (the one the viewer asks for first when it is shown). */
export function prefetchUrlOf(scene) {
  const panorama = panoramaOf(scene);
  return typeof panorama === 'string' ? panorama : null;
}

/** Fetches a file in a worker; resolves with its Blob. Null when workers are not available. */
function workerFetcher() {
  let worker;
  try {
    worker = new Worker(new URL('./prefetch-worker.js', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  const waiting = new Map();
  let next = 0;
  worker.onmessage = ({ data }) => {
    const done = waiting.get(data.id);
    waiting.delete(data.id);
    if (data.blob) done?.resolve(data.blob);
    else done?.reject(new Error(data.error));
  };
  return (url) => new Promise((resolve, reject) => {
    next += 1;
    waiting.set(next, { resolve, reject });
    worker.postMessage({ id: next, url: new URL(url, document.baseURI).href });
  });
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
  const known = new Map(); // url -> promise of the fetch ahead
  let busy = false;

  function fetchAhead(url) {
    if (known.has(url)) return known.get(url);
    if (Cache.get(url, url)) return Promise.resolve();
    if (fetcher === undefined) fetcher = workerFetcher();
    const promise = (fetcher ? fetcher(url) : loadFile(url, undefined, url))
      .then((blob) => { Cache.add(url, url, blob); })
      .catch(() => { known.delete(url); });
    known.set(url, promise);
    return promise;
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
        if (url && !known.has(url) && !queue.includes(url)) queue.push(url);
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
    /** A German notice over the scene that stays on screen: closable, with a retry. */
    showFailure(text, retry) {
      closeNotice();
      const retryButton = element('button', {
        type: 'button', class: 'kv-notice-retry', id: 'kv-notice-retry', text: 'Erneut versuchen',
        onclick: () => { closeNotice(); retry(); },
      });
      notice = element('div', {
        class: 'kv-notice psv--capture-event', id: 'kv-notice', role: 'alert',
      }, [
        element('p', { text }),
        element('div', { class: 'kv-notice-actions' }, [
          retryButton,
          element('button', {
            type: 'button', class: 'kv-notice-close', id: 'kv-notice-close', text: 'Schließen',
            onclick: closeNotice,
          }),
        ]),
      ]);
      viewer.container.append(notice);
    },
    closeNotice,
  };
}
