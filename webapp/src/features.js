// What the tour adds to the panorama viewer for visitors: where they are ("Punkt 7 von 23"),
// what they have seen, where they stopped last time, the scene change said aloud, arrows that
// follow on Enter and Space, and the buttons of the views that load their code when opened
// (the tour as text, the route sketch, the guided walk, before and after, the headset).
import { element } from './dom.js';
import { emit, hook } from './hook.js';
import { parseFragment } from './model.js';
import { createProgress } from './progress.js';
import { FEATURE_TEXTS as T } from './texts.js';
import './features.css';

/** The address as the page was opened, before the viewer writes its own fragment. */
const OPENED_WITH_SCENE = Boolean(parseFragment(location.hash).scene);
export const REDUCED_MOTION = window.matchMedia('(prefers-reduced-motion: reduce)');

const ICONS = {
  text: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 6h14M5 10h14M5 14h10M5 18h12" '
    + 'stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>',
  sketch: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 19 L10 9 L15 14 L20 5" fill="none" '
    + 'stroke="currentColor" stroke-width="2" stroke-linejoin="round"/><circle cx="4" cy="19" r="2" '
    + 'fill="currentColor"/><circle cx="10" cy="9" r="2" fill="currentColor"/><circle cx="15" cy="14" '
    + 'r="2" fill="currentColor"/><circle cx="20" cy="5" r="2" fill="currentColor"/></svg>',
  walk: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M7 5v14l11-7z" fill="currentColor"/></svg>',
  stop: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="6" y="6" width="12" height="12" rx="2" '
    + 'fill="currentColor"/></svg>',
  compare: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="5" width="18" height="14" rx="2" '
    + 'fill="none" stroke="currentColor" stroke-width="2"/><path d="M12 3v18" stroke="currentColor" '
    + 'stroke-width="2"/></svg>',
  headset: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 8h16a1 1 0 0 1 1 1v6a1 1 0 0 1-1 1h-4.5'
    + 'l-2-2.5h-3L8.5 16H4a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z" fill="none" stroke="currentColor" stroke-width="2" '
    + 'stroke-linejoin="round"/></svg>',
};

function button(id, icon, label, onclick) {
  const node = element('button', { type: 'button', id, class: 'kv-tool', html: icon, onclick });
  node.append(element('span', { class: 'kv-tool-label', text: label }));
  return node;
}

/** The visible text of a tool button, which is also its whole accessible name. */
function setLabel(node, label) {
  node.querySelector('.kv-tool-label').textContent = label;
}

/** A text announced by screen readers at every screen size; lives outside the viewer. */
function liveRegion() {
  let region = document.getElementById('kv-announce');
  if (!region) {
    region = element('div', { id: 'kv-announce', class: 'kv-sr-only', role: 'status', 'aria-live': 'polite' });
    document.body.append(region);
  }
  return region;
}

/**
 * Attaches the tour's own views to a running viewer. `api` is what the viewer offers:
 * {viewer, tour, walk, container, header, tourPlugin, goTo(id), follow(id),
 *  switchPerspective(id, options), current(), heading(id), floorHasPlan(floorKey),
 *  linksOf(id) (the arrows as placed on screen), showView(id, view)}.
 * Returns {planSpot(stationKey)}: extra style for a plan spot (visited points look different).
 */
export function attachFeatures(api) {
  const { tour, walk, container } = api;
  // Our controls sit below the title; a viewer without that header still gets them.
  const header = api.header || api.viewer.container;
  const progress = createProgress(tour, walk);
  const region = liveRegion();
  const views = {}; // opened views by name, each {close(), update?(scene)}
  const state = { walk: null };

  // ------------------------------------------------------------ motion
  // Every change of panorama passes here: with reduced motion it is a cut, whoever asked for it.
  const changes = [];
  const setPanorama = api.viewer.setPanorama.bind(api.viewer);
  api.viewer.setPanorama = (panorama, options = {}) => {
    const used = REDUCED_MOTION.matches ? { ...options, transition: false } : options;
    changes.push({ animated: used.transition !== false, rotation: Boolean(used.transition?.rotation) });
    if (changes.length > 100) changes.shift();
    return setPanorama(panorama, used);
  };

  // ------------------------------------------------------------ controls
  const progressLine = element('p', { class: 'kv-progress', id: 'kv-progress' });
  const tools = element('div', { class: 'kv-tools', role: 'group', 'aria-label': T.tools });
  const textButton = button('kv-text-button', ICONS.text, T.textButton, () => openText());
  const sketchButton = button('kv-sketch-button', ICONS.sketch, T.sketchButton, () => toggleSketch());
  sketchButton.setAttribute('aria-expanded', 'false');
  const walkButton = button('kv-walk-button', ICONS.walk, T.walkButton, () => toggleWalk());
  walkButton.setAttribute('aria-pressed', 'false');
  const compareButton = button('kv-compare-button', ICONS.compare, T.compareButton, () => openCompare());
  tools.append(textButton, sketchButton, walkButton, compareButton);
  header.append(progressLine, tools);
  // Keys typed on our own controls stay there (the viewer would turn or zoom).
  tools.addEventListener('keydown', (e) => {
    if (e.key !== 'PageUp' && e.key !== 'PageDown') e.stopPropagation();
  });

  // ------------------------------------------------------------ arrows by keyboard
  container.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const arrow = e.target instanceof Element ? e.target.closest('.kv-arrow[data-target]') : null;
    if (!arrow) return;
    e.preventDefault();
    e.stopPropagation();
    api.follow(arrow.dataset.target);
  }, true);

  // ------------------------------------------------------------ resume
  let resume = null;
  function offerResume() {
    const id = progress.resumeScene;
    if (OPENED_WITH_SCENE || !id || id === api.current()) return;
    showResume(id);
  }
  function showResume(id) {
    resume = element('div', {
      class: 'kv-resume psv--capture-event', id: 'kv-resume', role: 'region', 'aria-label': T.resumeButton,
      onkeydown: (e) => e.stopPropagation(),
    }, [
      element('p', { text: T.resumeLead(walk.targetName(id)) }),
      element('button', {
        type: 'button', class: 'kv-resume-go', text: T.resumeButton,
        onclick: () => {
          closeResume();
          api.goTo(id);
        },
      }),
      element('button', {
        type: 'button', class: 'kv-resume-close', 'aria-label': T.resumeClose,
        html: '<span aria-hidden="true">×</span>', onclick: closeResume,
      }),
    ]);
    container.append(resume);
  }
  function closeResume() {
    resume?.remove();
    resume = null;
  }

  // ------------------------------------------------------------ scene shown
  let firstShown = true;
  function sceneShown(id) {
    const scene = tour.sceneById.get(id);
    if (!scene) return;
    progress.shown(id);
    const { at, count } = progress.position(scene);
    progressLine.textContent = T.progress(at, count);
    const floor = tour.floors.find((f) => f.key === scene.floorKey);
    const station = tour.stationByKey.get(scene.stationKey);
    const parts = [];
    if (scene.perspectiveCount > 1) parts.push(T.perspective(scene.perspective, scene.perspectiveCount));
    if (floor && tour.floors.length > 1) parts.push(floor.title);
    parts.push(T.progress(at, count));
    region.textContent = T.announce(station?.title || scene.title, parts);
    markGallery();
    compareButton.hidden = !walk.spotOf(id)?.timelapse;
    sketchButton.hidden = !sketchPossible(scene);
    if (sketchButton.hidden && views.sketch) views.sketch.close();
    for (const view of Object.values(views)) view.update?.(scene);
    if (firstShown) {
      firstShown = false;
      offerResume();
      offerHeadset();
    } else if (resume && id !== progress.resumeScene) {
      closeResume();
    }
    emit('progress', { scene: id, at, count });
  }
  api.tourPlugin.addEventListener('node-changed', ({ node }) => sceneShown(node.id));

  /** Seen scenes carry a mark in the overview of all scenes, also in items made later. */
  function markGallery(root = container) {
    for (const item of root.querySelectorAll('.kv-gallery-item[data-scene]')) {
      const seen = progress.isVisitedScene(item.dataset.scene);
      item.classList.toggle('kv-visited', seen);
      if (seen && !item.querySelector('.kv-visited-mark')) {
        item.append(element('span', { class: 'kv-visited-mark', 'aria-hidden': 'true', text: '✓' }));
        const label = item.getAttribute('aria-label');
        if (label) item.setAttribute('aria-label', `${label}, ${T.visited}`);
      }
    }
  }
  // The overview is made when first opened and fills up while it scrolls: watch only it.
  const items = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) if (node instanceof Element) markGallery(node);
    }
  });
  const panels = new MutationObserver(() => watchGallery());
  function watchGallery() {
    const gallery = api.viewer.container.querySelector('#kv-gallery');
    if (!gallery) {
      panels.observe(api.viewer.container, { childList: true });
      return;
    }
    panels.disconnect();
    markGallery(gallery);
    items.observe(gallery, { childList: true, subtree: true });
  }
  panels.observe(api.viewer.container, { childList: true });

  // ------------------------------------------------------------ views loaded when opened
  /** Runs `open(module)` on the module behind a view, loaded on the first use. */
  function load(loader, open) {
    return loader().then(open).catch((error) => {
      emit('fault', { message: String(error?.stack || error) });
    });
  }

  /**
   * Opens the view `name` once: while its code loads, the pending load stands in `views`, so a
   * second click finds it open, and closing it then (`cancelled` says so) opens nothing later.
   */
  function openView(name, loader, open, cancelled = () => {}) {
    if (views[name]) return;
    const pending = {
      close() {
        if (views[name] === pending) delete views[name];
        cancelled();
      },
    };
    views[name] = pending;
    load(loader, (module) => {
      if (views[name] === pending) views[name] = open(module);
    }).then(() => {
      if (views[name] === pending) pending.close();
    });
  }
  const context = () => ({ ...api, progress, reducedMotion: REDUCED_MOTION.matches, announce });
  function announce(text) {
    region.textContent = text;
  }

  function openText() {
    stopWalk();
    openView('text', () => import('./text-view.js'), ({ openTextView }) => openTextView(context(), {
      onClose() {
        delete views.text;
        textButton.focus();
      },
    }));
  }

  function sketchPossible(scene) {
    if (api.floorHasPlan(scene.floorKey)) return false;
    const located = walk.spots.filter((spot) => spot.position
      && tour.stationByKey.get(spot.stationKey)?.floorKey === scene.floorKey);
    return located.length >= 2;
  }

  function toggleSketch() {
    if (views.sketch) {
      views.sketch.close();
      return;
    }
    sketchButton.setAttribute('aria-expanded', 'true');
    const closed = () => sketchButton.setAttribute('aria-expanded', 'false');
    openView('sketch', () => import('./route-sketch.js'), ({ openRouteSketch }) => {
      const sketch = openRouteSketch(context(), {
        onClose() {
          delete views.sketch;
          closed();
        },
      });
      sketch.update(tour.sceneById.get(api.current()));
      return sketch;
    }, closed);
  }

  // The walk ends at the visitor's first input: a key, a touch, the mouse, the wheel. Its own
  // button ends it by its click (a key other than Enter or Space on it ends it at once).
  const INPUTS = ['keydown', 'pointerdown', 'wheel', 'touchstart'];
  function onInput(event) {
    const own = event.target instanceof Node && walkButton.contains(event.target);
    if (own && (event.type !== 'keydown' || event.key === 'Enter' || event.key === ' ')) return;
    stopWalk();
  }

  function toggleWalk() {
    if (state.walk) {
      stopWalk();
      return;
    }
    closeResume();
    walkButton.setAttribute('aria-pressed', 'true');
    setLabel(walkButton, T.walkStop);
    walkButton.querySelector('svg').outerHTML = ICONS.stop;
    const walk = { stopped: false, stop: null };
    state.walk = walk;
    for (const type of INPUTS) window.addEventListener(type, onInput, { capture: true, passive: true });
    load(() => import('./guided-walk.js'), ({ playWalk }) => {
      if (walk.stopped) return;
      announce(T.walkStarted);
      walk.stop = playWalk(context(), {
        onEnd(reason) {
          if (state.walk !== walk) return;
          announce(reason === 'end' ? T.walkEnded : T.walkStopped);
          resetWalk();
          emit('walk-ended', { reason, scene: api.current() });
        },
      });
      emit('walk-started', { scene: api.current() });
    });
  }
  function stopWalk() {
    const walk = state.walk;
    if (!walk) return;
    walk.stopped = true;
    if (walk.stop) {
      walk.stop('input');
    } else {
      resetWalk();
      emit('walk-ended', { reason: 'input', scene: api.current() });
    }
  }
  function resetWalk() {
    state.walk = null;
    for (const type of INPUTS) window.removeEventListener(type, onInput, true);
    walkButton.setAttribute('aria-pressed', 'false');
    setLabel(walkButton, T.walkButton);
    walkButton.querySelector('svg').outerHTML = ICONS.walk;
  }

  // ------------------------------------------------------------ headset
  // Offered only where the browser has an immersive session, asked once the first scene is on
  // screen (nothing of it before the first panorama); its code loads on entering. Inside a frame
  // whose page does not grant the headset ("xr-spatial-tracking"), the browser is not even asked:
  // it would only report a violation of the page's permissions.
  function offerHeadset() {
    const policy = document.permissionsPolicy || document.featurePolicy;
    if (policy?.allowsFeature && !policy.allowsFeature('xr-spatial-tracking')) return;
    navigator.xr?.isSessionSupported?.('immersive-vr').then((supported) => {
      if (supported) tools.append(button('kv-vr-button', ICONS.headset, T.vr.enter, () => openHeadset()));
    }, () => {});
  }

  function openHeadset() {
    if (views.vr) return;
    stopWalk();
    // Asked for within the click: the browser grants a session only to the visitor's gesture.
    const session = navigator.xr.requestSession('immersive-vr', { optionalFeatures: ['local-floor'] });
    session.catch(() => {}); // a refusal is said by the view once its code is there
    openView('vr', () => import('./vr.js'), ({ openHeadset: open }) => open(context(), session, {
      onClose() {
        if (views.vr) delete views.vr;
      },
    }), () => session.then((granted) => granted.end().catch(() => {}), () => {}));
  }

  function openCompare() {
    stopWalk();
    const spot = walk.spotOf(api.current());
    if (!spot?.timelapse) return;
    openView('compare', () => import('./compare.js'), ({ openCompare: open }) => open(context(), spot.sceneIds, {
      onClose() {
        delete views.compare;
        compareButton.focus();
      },
    }));
  }

  /** Tells the tour's own controls again in the language now in use. */
  function relabel() {
    // What was said aloud stays said; nothing of the other language is left to be read again.
    region.textContent = '';
    tools.setAttribute('aria-label', T.tools);
    setLabel(textButton, T.textButton);
    setLabel(sketchButton, T.sketchButton);
    setLabel(walkButton, state.walk ? T.walkStop : T.walkButton);
    setLabel(compareButton, T.compareButton);
    const headsetButton = tools.querySelector('.kv-vr-button');
    if (headsetButton) setLabel(headsetButton, T.vr.enter);
    const scene = tour.sceneById.get(api.current());
    if (scene) {
      const { at, count } = progress.position(scene);
      progressLine.textContent = T.progress(at, count);
    }
    if (resume) {
      const id = progress.resumeScene;
      closeResume();
      showResume(id);
    }
    // The overview is made anew in the new language: its marks follow it there.
    items.disconnect();
    watchGallery();
    for (const view of Object.values(views)) view.relabel?.(scene);
  }

  hook.features = {
    progress: () => ({ key: progress.key, text: progressLine.textContent }),
    walking: () => Boolean(state.walk),
    changes: () => changes.slice(),
  };

  return {
    relabel,
    planSpot: (stationKey) => (progress.isVisitedStation(stationKey)
      ? { color: '#f2a541' } : {}),
    isVisitedStation: progress.isVisitedStation,
  };
}
