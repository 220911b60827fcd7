// Progress through the tour and the memory of a visit: which capture points were seen and where
// the visitor stopped. Kept in this browser's localStorage under a key of the tour's own; nothing
// leaves the browser, and a broken or foreign entry is ignored, never trusted.
import { GERMAN } from './texts.js';

const PREFIX = 'kalvo-rundgang:';
const MAX_VISITED = 5000;

/**
 * FNV-1a of the tour's title and scene ids: the same tour in the same browser finds its entry
 * (a tour without a title of its own counts with the German name the viewer gives it, in any
 * language).
 */
export function tourKey(tour) {
  let h = 0x811c9dc5;
  const title = tour.ownTitle ? GERMAN.texts.defaultTitle : tour.title;
  const text = [title, ...tour.scenes.map((s) => s.id)].join('\u0000');
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `${PREFIX}${h.toString(16).padStart(8, '0')}`;
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null; // storage switched off: the tour works, it just forgets
  }
}

/** `walk` gives the places of the route: its spots, in route order. */
export function createProgress(tour, walk) {
  const key = tourKey(tour);
  const spotIndex = new Map(walk.spots.map((s, i) => [s, i]));
  const visited = new Set();
  let last = null;
  const saved = read();
  if (saved) {
    for (const id of saved.visited) if (tour.sceneById.has(id)) visited.add(id);
    if (tour.sceneById.has(saved.last)) last = saved.last;
  }
  const previousLast = last;

  function read() {
    try {
      const raw = storage()?.getItem(key);
      if (!raw) return null;
      const value = JSON.parse(raw);
      if (!value || typeof value !== 'object') return null;
      return {
        last: typeof value.last === 'string' ? value.last : null,
        visited: Array.isArray(value.visited) ? value.visited.filter((v) => typeof v === 'string') : [],
      };
    } catch {
      return null;
    }
  }

  function write() {
    try {
      storage()?.setItem(key, JSON.stringify({ last, visited: [...visited].slice(-MAX_VISITED) }));
    } catch {
      // full or refused: keep going without memory
    }
  }

  return {
    key,
    /** The scene where the last visit ended, as read at start; null on a first visit. */
    resumeScene: previousLast,
    /** Marks a scene as seen and remembers it as the place to come back to. */
    shown(sceneId) {
      last = sceneId;
      visited.add(sceneId);
      write();
    },
    isVisitedScene: (id) => visited.has(id),
    isVisitedStation(key_) {
      const station = tour.stationByKey.get(key_);
      return Boolean(station?.sceneIds.some((id) => visited.has(id)));
    },
    isVisitedSpot: (spot) => spot.sceneIds.some((id) => visited.has(id)),
    /** {at, count}: the place of the scene's spot on the route, from 1. */
    position(scene) {
      return { at: (spotIndex.get(walk.spotOf(scene.id)) ?? 0) + 1, count: walk.spots.length };
    },
  };
}
