// The address fragment ("#szene=…&blick=yaw,pitch&zoom=…"): the view the tour opens with, kept
// up to date while the visitor looks around, and followed when it is changed by hand.
import { formatFragment, parseFragment } from './model.js';

const DEFAULT_ZOOM = 50;
/** The address follows the view this long after it stops moving. */
const WRITE_DELAY_MS = 300;

/** The scene and view to open with: the address fragment's, else the document's start. */
export function startView(tour) {
  const wanted = parseFragment(location.hash);
  const named = wanted.scene ? tour.sceneById.get(wanted.scene) : null;
  const scene = named || tour.sceneById.get(tour.startSceneId);
  return {
    sceneId: scene.id,
    yaw: named && wanted.yaw !== null ? wanted.yaw : scene.heading ?? 0,
    pitch: named && wanted.pitch !== null ? wanted.pitch : 0,
    zoom: named && wanted.zoom !== null ? wanted.zoom : DEFAULT_ZOOM,
    unknown: wanted.scene && !named ? wanted.scene : null,
    centre: !(named && wanted.yaw !== null),
  };
}

/**
 * Keeps the address in step with the view. `current()` is the scene shown, `view()` its view
 * in degrees, `busy()` whether a scene is loading; `look(view)` turns the current scene,
 * `open(id, view)` shows another, `startOf(scene)` is the view a scene opens with, and
 * `unknown(id)` says that the address names no scene of the tour.
 */
export function createFragment(viewer, tour, { current, view, busy, look, open, startOf, unknown }) {
  let timer = null;
  let written = null;

  function write() {
    clearTimeout(timer);
    timer = null;
    if (!current() || busy()) return;
    const fragment = formatFragment({ scene: current(), ...view() });
    if (fragment === written) return;
    written = fragment;
    history.replaceState(history.state, '', fragment);
  }

  function schedule() {
    if (timer === null) timer = setTimeout(write, WRITE_DELAY_MS);
  }
  viewer.addEventListener('position-updated', schedule);
  viewer.addEventListener('zoom-updated', schedule);

  window.addEventListener('hashchange', (event) => {
    // The address as it was changed: a fragment written meanwhile must not hide it.
    const hash = new URL(event.newURL).hash;
    if (hash === written) return;
    clearTimeout(timer);
    timer = null;
    const wanted = parseFragment(hash);
    const scene = tour.sceneById.get(wanted.scene || current());
    if (!scene) {
      unknown(wanted.scene);
      return;
    }
    const here = scene.id === current();
    const base = here ? view() : startOf(scene);
    const next = { yaw: wanted.yaw ?? base.yaw, pitch: wanted.pitch ?? base.pitch, zoom: wanted.zoom ?? base.zoom };
    if (here) look(next);
    else open(scene.id, next);
  });

  return { write };
}
