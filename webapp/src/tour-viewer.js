// The tour in the panorama viewer: wires the viewer's plugins to the walk (walk.js), loading and
// notices (loading.js), the plan (plan.js), the controls (controls.js), the overview of all
// scenes (gallery.js), the visitor's panel (info.js) and the address fragment (fragment.js).
import { SYSTEM, Viewer } from '@photo-sphere-viewer/core';
import { AutorotatePlugin } from '@photo-sphere-viewer/autorotate-plugin';
import { CompassPlugin } from '@photo-sphere-viewer/compass-plugin';
import { GyroscopePlugin } from '@photo-sphere-viewer/gyroscope-plugin';
import { VirtualTourPlugin } from '@photo-sphere-viewer/virtual-tour-plugin';
import { TOUCH, arrowElement, createControls } from './controls.js';
import { ICONS } from './dom.js';
import { attachFeatures } from './features.js';
import { createGallery } from './gallery.js';
import { emit, hook } from './hook.js';
import { captionHtml, descriptionHtml, escapeHtml } from './html.js';
import { language, onLanguage, setLanguage } from './i18n.js';
import { createInfo } from './info.js';
import { keepLabelsClear } from './labels.js';
import { createLoading, panoramaOf, thumbnailOf, useTiles } from './loading.js';
import { createFragment, startView } from './fragment.js';
import { localizeTour, normalizeDegrees } from './model.js';
import { createMotion } from './motion.js';
import { createPlan, measurePlans, ownPlans, planPlugin } from './plan.js';
import { T, VIEWER_LANG } from './texts.js';
import { TourTilesAdapter, applyTextureLimit, siteTileSets } from './tiles.js';
import { createWalk, spreadDirections } from './walk.js';

const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;
/** A step fades straight to the next panorama; a timelapse frame follows faster. */
const STEP_TRANSITION = { effect: 'fade', speed: 450, rotation: false, showLoader: true };
const FRAME_TRANSITION = { effect: 'fade', speed: 250, rotation: false, showLoader: false };
/** Arrows stand a little below the horizon, upright, so that their labels read. */
const ARROW_PITCH = -18 * RAD;
/** Each timelapse frame stays this long on screen. */
const TIMELAPSE_DWELL_MS = 650;
/** Frames of a playing timelapse fetched ahead of the one shown. */
const TIMELAPSE_AHEAD = 3;
const PHONE = window.matchMedia('(max-width: 640px), (max-height: 480px)');

/** Whether the browser can show the panorama; asks the viewer's own test (one context). */
const finiteOr = (value, fallback) => (Number.isFinite(value) ? value : fallback);

/**
 * The viewer's pose values that show a photo's horizon level, from the camera's GPano pitch
 * (the picture centre's elevation) and roll (positive: the horizon turns counter-clockwise in
 * the picture). The viewer takes both with GPano's signs: a generated picture of known tilt
 * stands level with them, and twice as tilted with the roll turned round (browser test
 * "tilted horizon").
 */
export function levelling({ pitch, roll }) {
  return { posePitch: pitch, poseRoll: roll };
}

export function canShowPanoramas() {
  try {
    SYSTEM.load();
    return true;
  } catch {
    return false;
  }
}

export function createTourViewer(container, tour, { onViewer, onStartFailed, onFault, tileSets = null }) {
  const walk = createWalk(tour);
  const plans = ownPlans(tour);
  const startup = startView(tour);
  const ready = Promise.all([measurePlans(plans), tileSets || siteTileSets()]).then(([, tileSets]) => {
    useTiles(tour.scenes, tileSets, applyTextureLimit());
    return build();
  });
  ready.catch(onFault);
  return { walk, ready };

  function build() {
    const state = {
      currentId: null,
      // The start scene looks at the photo's centre unless the address names a direction.
      centreOnLoad: startup.centre ? { id: startup.sceneId, position: null } : null,
      heading: new Map(), // heading applied to each scene's panorama, null when none is known
      playing: null,
      loading: null, // the scene asked for and not yet shown
      firstShown: false,
    };
    const headingOf = (id) => (state.heading.has(id) ? state.heading.get(id)
      : tour.sceneById.get(id)?.heading ?? null);

    // ---------------------------------------------------------------- nodes
    const nodes = new Map();

    /**
     * The links drawn in the panorama: only those whose direction is known (a bearing with a
     * heading, or a direction drawn by hand in a curated tour), spread where they lie close.
     */
    function placedLinks(id, heading) {
      const placed = [];
      for (const link of walk.links(id)) {
        let yaw = null;
        let placement = 'none';
        if (link.bearing !== null && heading !== null) {
          yaw = link.bearing;
          placement = 'bearing';
        } else if (link.yaw !== null) {
          yaw = normalizeDegrees(link.yaw + (heading ?? 0));
          placement = 'document';
        }
        if (yaw !== null) placed.push({ link, yaw, placement });
      }
      const spread = spreadDirections(placed.map((p) => p.yaw));
      return placed.map((p, i) => ({
        nodeId: p.link.target,
        position: { yaw: spread[i] * RAD, pitch: ARROW_PITCH },
        data: { link: p.link, placement: p.placement },
      }));
    }

    function nodeFor(id) {
      if (nodes.has(id)) return nodes.get(id);
      const scene = tour.sceneById.get(id);
      const node = {
        id,
        panorama: panoramaOf(scene),
        name: escapeHtml(tour.stationByKey.get(scene.stationKey)?.title || scene.title),
        caption: captionHtml(tour, scene),
        description: descriptionHtml(tour, scene),
        links: placedLinks(id, scene.heading),
        // The one pose of this panorama: what the document states, else (older documents) its
        // camera direction and the photo's own GPano block. Returning all three overrides what
        // the viewer read from the photo, so each applies once.
        panoData: (image, xmp) => {
          const own = scene.heading;
          const fromPhoto = !scene.pose && Number.isFinite(xmp?.poseHeading) ? normalizeDegrees(xmp.poseHeading) : null;
          const heading = own ?? fromPhoto;
          const tilt = scene.pose ?? { pitch: finiteOr(xmp?.posePitch, 0), roll: finiteOr(xmp?.poseRoll, 0) };
          state.heading.set(id, heading);
          node.links.splice(0, node.links.length, ...placedLinks(id, heading));
          // Only the photo knew its heading: a view meant for the photo's centre turns with it.
          const centre = state.centreOnLoad;
          if (own === null && fromPhoto !== null && centre?.id === id) {
            if (centre.position) centre.position.yaw = fromPhoto * RAD;
            else viewer.rotate({ yaw: fromPhoto * RAD, pitch: viewer.getPosition().pitch });
          }
          state.centreOnLoad = null;
          return { poseHeading: heading ?? 0, ...levelling(tilt) };
        },
        data: { sceneId: id },
      };
      nodes.set(id, node);
      return node;
    }

    // ---------------------------------------------------------------- viewer
    const startScene = tour.sceneById.get(startup.sceneId);
    const galleryButton = {
      id: 'kv-gallery-button', title: VIEWER_LANG.gallery, className: 'kv-gallery-button',
      content: ICONS.grid, onClick: () => gallery.toggle(),
    };
    const infoButton = {
      id: 'info', title: VIEWER_LANG.info, className: 'kv-info-button', content: ICONS.info,
      onClick: () => info.toggle(),
    };
    // The motion sensors' button stands in the bar only on an HTTPS page (see motion.js).
    const motion = createMotion({
      notify: (text) => viewer.notification.show({ content: escapeHtml(text), timeout: 6000 }),
    });
    const plugins = [
      [AutorotatePlugin, { autostartDelay: null, autostartOnIdle: false, autorotateSpeed: '1.5rpm', autorotatePitch: 0 }],
      [GyroscopePlugin, { touchmove: true, roll: false }],
      [CompassPlugin, {
        size: PHONE.matches ? '76px' : '96px',
        position: 'top right',
        coneColor: 'rgba(242, 165, 65, 0.55)',
        hotspotColor: 'rgba(127, 211, 199, 0.95)',
        navigationColor: 'rgba(127, 211, 199, 0.25)',
      }],
    ];
    const mapEntry = planPlugin(plans, plans.get(startScene.floorKey));
    if (mapEntry) plugins.push(mapEntry);
    plugins.push([VirtualTourPlugin, {
      positionMode: 'manual',
      renderMode: '2d',
      // Nodes are made when first needed: a tour of thousands of scenes starts as fast as one.
      dataMode: 'server',
      getNode: (id) => {
        if (!tour.sceneById.has(id)) throw new Error(`unknown scene ${id}`);
        return nodeFor(id);
      },
      startNodeId: startup.sceneId,
      preload: false,
      transitionOptions: STEP_TRANSITION,
      linksOnCompass: true,
      showLinkTooltip: true,
      getLinkTooltip: (content, link) => linkTooltip(link),
      arrowStyle: { element: arrowElement, size: { width: 60, height: 60 } },
    }]);

    const viewer = new Viewer({
      container,
      adapter: TourTilesAdapter,
      plugins,
      lang: { ...VIEWER_LANG },
      loadingTxt: VIEWER_LANG.loading,
      defaultYaw: startup.yaw * RAD,
      defaultPitch: startup.pitch * RAD,
      defaultZoomLvl: startup.zoom,
      minFov: 25,
      maxFov: 100,
      keyboard: 'always',
      keyboardActions: {
        ArrowUp: 'ROTATE_UP',
        ArrowDown: 'ROTATE_DOWN',
        ArrowLeft: 'ROTATE_LEFT',
        ArrowRight: 'ROTATE_RIGHT',
        '+': 'ZOOM_IN',
        '-': 'ZOOM_OUT',
        PageUp: () => step('previous'),
        PageDown: () => step('next'),
      },
      navbar: ['zoom', 'autorotate', 'caption', galleryButton, ...(motion ? [motion.button] : []), 'description', infoButton, 'fullscreen'],
      canvasBackground: '#0a282e',
    });
    // From here the viewer's own loader shows how far the first panorama has come.
    onViewer();
    motion?.attach(viewer, viewer.getPlugin(GyroscopePlugin));
    const tourPlugin = viewer.getPlugin(VirtualTourPlugin);
    const compass = viewer.getPlugin(CompassPlugin);
    const autorotate = viewer.getPlugin(AutorotatePlugin);
    const loading = createLoading(viewer);
    keepLabelsClear(viewer);
    const controls = createControls(viewer, tour, walk, {
      step,
      perspective: (id) => switchPerspective(id),
      goToFloor: (floor) => {
        const first = tour.sceneById.get(floor.firstSceneId);
        if (first) goTo(first.id, initialView(first));
      },
      play: (spot) => playSpot(spot),
      stop: () => stopPlaying(),
    });
    let features = null; // the tour's own views: progress, text, sketch, guided walk, comparison
    const plan = createPlan(viewer, tour, plans, {
      walk,
      heading: headingOf,
      spotStyle: (stationKey) => features?.planSpot(stationKey),
      onSelect: (id) => goTo(id, initialView(tour.sceneById.get(id))),
    });
    const gallery = createGallery(viewer, tour, {
      current: () => state.currentId,
      onSelect: (id) => goTo(id, initialView(tour.sceneById.get(id))),
    });
    const info = createInfo(viewer, tour, {
      touch: TOUCH,
      phone: () => PHONE.matches,
      address: () => location.href,
      language,
      choose: setLanguage,
    });

    // A panorama that fails keeps the scene on screen: the viewer's error cover goes, the
    // current scene gets its arrows and caption back, and a notice offers to try again. Every
    // change of scene passes here (the plugin's own arrows call it too), so `state.loading`
    // names the scene on its way until it is shown or given up.
    const setCurrentNode = tourPlugin.setCurrentNode.bind(tourPlugin);
    tourPlugin.setCurrentNode = (id, options, fromLink) => {
      state.loading = id;
      const settled = () => {
        if (state.loading === id) state.loading = null;
      };
      return setCurrentNode(id, options, fromLink).then((shown) => {
        settled();
        return shown;
      }, (error) => {
        settled();
        failed(id, error, () => tourPlugin.setCurrentNode(id, options, fromLink));
        return false;
      });
    };

    function failed(id, error, retry) {
      if (!state.firstShown) {
        onStartFailed(error);
        return;
      }
      viewer.hideError();
      viewer.loader.hide();
      const current = tourPlugin.getCurrentNode();
      if (current) {
        viewer.navbar.setCaption(current.caption);
        // The plugin took the arrows down before it tried; the scene still shown gets them back.
        tourPlugin.__renderLinks?.(current);
      }
      const name = walk.targetName(id);
      loading.showFailure(T.panoramaFailed(name), retry);
      emit('panorama-failed', { scene: id });
    }

    /** A look ahead where the arrow leads: the scene's small picture and its caption (the arrow
     * itself carries the label). */
    function linkTooltip(link) {
      const target = tour.sceneById.get(link.nodeId);
      if (!target) return '';
      const thumb = thumbnailOf(target);
      return (thumb ? `<img src="${escapeHtml(thumb)}" alt="" width="160" height="80">` : '')
        + `<p>${captionHtml(tour, target)}</p>`;
    }

    // ---------------------------------------------------------------- navigation
    const toRad = (view) => ({ yaw: view.yaw * RAD, pitch: view.pitch * RAD });

    /** Looking at the photo's centre; `centre` lets a heading found in the photo itself correct it. */
    function initialView(scene) {
      return { yaw: scene.heading ?? 0, pitch: 0, zoom: viewer.getZoomLevel(), centre: true };
    }

    function currentView() {
      const position = viewer.getPosition();
      return { yaw: position.yaw * DEG, pitch: position.pitch * DEG, zoom: viewer.getZoomLevel() };
    }

    /** Shows a scene from a view given in its own frame. */
    function goTo(id, view, options = {}) {
      if (!options.timelapse) stopPlaying();
      if (!tour.sceneById.has(id)) return Promise.resolve(false);
      loading.closeNotice();
      state.centreOnLoad = view.centre ? { id, position: toRad(view) } : null;
      return tourPlugin.setCurrentNode(id, {
        rotateTo: toRad(view),
        zoomTo: view.zoom,
        ...(options.transition || {}),
      });
    }

    /** Whether two scenes' views are measured alike: both from north, or both from the photo. */
    function sameFrame(from, to) {
      return (headingOf(from) === null) === (headingOf(to) === null);
    }

    /** To a scene keeping the way one looks where both panoramas are turned alike. */
    function lookOn(id, options = {}) {
      const to = tour.sceneById.get(id);
      if (!to || id === state.currentId) return Promise.resolve(true);
      const view = state.currentId && sameFrame(state.currentId, id) ? currentView() : initialView(to);
      return goTo(id, view, options);
    }

    /** One scene on along the route (or back): through the perspectives, then to the next spot. */
    function step(direction) {
      const target = direction === 'next' ? walk.next(state.currentId) : walk.previous(state.currentId);
      if (!target) return Promise.resolve(false);
      return follow(target);
    }

    /** To `target`: where an arrow leads there, as the arrow would, looking the way one walks. */
    function follow(target) {
      const node = nodes.get(state.currentId);
      const link = node?.links.find((l) => l.nodeId === target);
      if (link) {
        stopPlaying();
        loading.closeNotice();
        state.centreOnLoad = null;
        return tourPlugin.setCurrentNode(target, null, link);
      }
      return lookOn(target);
    }

    function switchPerspective(id, options = {}) {
      return lookOn(id, options);
    }

    // ---------------------------------------------------------------- timelapse
    async function playSpot(spot) {
      const run = { spot };
      state.playing = run;
      autorotate.stop();
      controls.refreshPerspectives(tour.sceneById.get(state.currentId), true);
      const frames = spot.sceneIds;
      let index = frames.indexOf(state.currentId);
      if (index < 0 || index === frames.length - 1) index = -1;
      const ahead = (from) => loading.fetchNow(frames.slice(from, from + TIMELAPSE_AHEAD)
        .map((id) => tour.sceneById.get(id)));
      await ahead(index + 1);
      while (state.playing === run && index + 1 < frames.length) {
        index += 1;
        const started = performance.now();
        const fetched = ahead(index + 1);
        if (frames[index] !== state.currentId) {
          const shown = await switchPerspective(frames[index], { timelapse: true, transition: FRAME_TRANSITION });
          if (!shown) break;
        }
        // The designed pace: each frame stays its dwell time from when it was asked for.
        const left = TIMELAPSE_DWELL_MS - (performance.now() - started);
        await Promise.all([fetched, new Promise((resolve) => setTimeout(resolve, Math.max(0, left)))]);
      }
      if (state.playing === run) stopPlaying();
    }

    function stopPlaying() {
      if (!state.playing) return;
      state.playing = null;
      const scene = tour.sceneById.get(state.currentId);
      if (scene) controls.refreshPerspectives(scene, false);
    }

    // ---------------------------------------------------------------- address fragment
    const fragment = createFragment(viewer, tour, {
      current: () => state.currentId,
      view: currentView,
      busy: () => state.loading !== null,
      look: (view) => {
        viewer.rotate(toRad(view));
        viewer.zoom(view.zoom);
      },
      open: (id, view) => goTo(id, view),
      startOf: (scene) => initialView(scene),
      unknown: (id) => notifyUnknown(id),
    });

    function notifyUnknown(id) {
      viewer.notification.show({
        content: escapeHtml(T.unknownScene(id)),
        timeout: 5000,
      });
    }

    // ---------------------------------------------------------------- scene shown
    tourPlugin.addEventListener('node-changed', ({ node }) => {
      const scene = tour.sceneById.get(node.id);
      state.currentId = node.id;
      if (state.loading === node.id) state.loading = null;
      hook.scene = node.id;
      hook.shownScenes += 1;
      if (!state.heading.has(scene.id)) state.heading.set(scene.id, scene.heading);
      const heading = state.heading.get(scene.id);
      if (heading === null) compass.hide();
      else compass.show();
      plan.update(scene);
      controls.update(scene, { playing: Boolean(state.playing) });
      info.hide();
      fragment.write();
      if (!state.firstShown) {
        state.firstShown = true;
        hook.state = 'ready';
        if (startup.unknown) notifyUnknown(startup.unknown);
        loading.firstDrawn();
      }
      // Fetched ahead: the next scenes along the route first, then the way back, then the
      // other arrows' targets. A playing timelapse fetches its own frames.
      if (!state.playing) {
        const around = [walk.next(node.id), walk.previous(node.id), ...node.links.map((l) => l.nodeId)];
        loading.prefetch(around.filter(Boolean).map((id) => tour.sceneById.get(id)));
      }
      emit('scene-shown', { scene: node.id, heading });
    });
    viewer.addEventListener('panorama-loaded', () => emit('panorama-loaded'));
    // The start panorama is asked for while the viewer is made, before the wrapper above: its
    // failure is said by the start page, and the rejected load behind it is no further fault.
    let failedLoad = null;
    viewer.addEventListener('panorama-error', ({ error }) => {
      failedLoad = error;
      if (!state.firstShown) onStartFailed();
    });
    window.addEventListener('unhandledrejection', (event) => {
      if (event.reason && event.reason === failedLoad) event.preventDefault();
    });

    hook.view = () => {
      if (!state.currentId) return null;
      const view = currentView();
      return { scene: state.currentId, ...view, yaw: normalizeDegrees(view.yaw) };
    };
    hook.links = () => {
      const node = nodes.get(state.currentId);
      if (!node) return [];
      const placed = node.links.map((link) => {
        const position = tourPlugin.getLinkPosition(link.nodeId);
        return {
          target: link.nodeId,
          label: link.data.link.label,
          yaw: normalizeDegrees(position.yaw * DEG),
          placement: link.data.placement,
        };
      });
      const unplaced = walk.links(state.currentId)
        .filter((l) => !placed.some((p) => p.target === l.target))
        .map((l) => ({ target: l.target, label: l.label, yaw: null, placement: 'none' }));
      return [...placed, ...unplaced];
    };
    hook.walk = () => walk.order;

    features = attachFeatures({
      viewer, tour, walk, container, tourPlugin, follow, switchPerspective,
      header: container.querySelector('.kv-header'),
      goTo: (id) => (tour.sceneById.has(id) ? goTo(id, initialView(tour.sceneById.get(id))) : Promise.resolve(false)),
      current: () => state.currentId,
      heading: headingOf,
      floorHasPlan: plan.floorHasPlan,
      // The headset view: a scene's arrows where the screen puts them, and its way back to the
      // screen at the scene and direction last seen there.
      linksOf: (id) => placedLinks(id, headingOf(id)),
      showView: (id, view) => {
        if (id !== state.currentId) return goTo(id, view);
        viewer.rotate(toRad(view));
        return Promise.resolve(true);
      },
    });

    // ---------------------------------------------------------------- language
    // A change of language tells everything again where it stands: nothing reloads, the scene
    // and the view stay.
    let shownLang = { ...VIEWER_LANG };
    onLanguage(() => {
      localizeTour(tour);
      document.title = tour.title;
      container.setAttribute('aria-label', T.viewerLabel);
      galleryButton.title = VIEWER_LANG.gallery;
      infoButton.title = VIEWER_LANG.info;
      for (const [id, node] of nodes) {
        const scene = tour.sceneById.get(id);
        node.name = escapeHtml(tour.stationByKey.get(scene.stationKey)?.title || scene.title);
        node.caption = captionHtml(tour, scene);
        node.description = descriptionHtml(tour, scene);
        node.links.splice(0, node.links.length, ...placedLinks(id, headingOf(id)));
      }
      if (viewer.panel.isVisible('description')) viewer.panel.hide('description');
      const current = nodes.get(state.currentId);
      motion?.relabel();
      viewer.setOptions({
        lang: { ...VIEWER_LANG },
        loadingTxt: VIEWER_LANG.loading,
        ...(current ? { caption: current.caption, description: current.description } : {}),
      });
      motion?.relabel();
      // What the library drew itself and keeps (the plan's buttons) is named again.
      const keys = new Map(Object.entries(shownLang).map(([key, text]) => [text, key]));
      for (const node of container.querySelectorAll('[title]')) {
        const key = keys.get(node.getAttribute('title'));
        if (key) node.setAttribute('title', VIEWER_LANG[key]);
      }
      shownLang = { ...VIEWER_LANG };
      for (const arrow of container.querySelectorAll('.kv-arrow[data-target]')) {
        const link = current?.links.find((l) => l.nodeId === arrow.dataset.target)?.data.link;
        if (!link) continue;
        arrow.setAttribute('aria-label', link.label);
        const label = arrow.querySelector('.kv-arrow-label');
        if (label) label.textContent = link.label;
      }
      const scene = tour.sceneById.get(state.currentId);
      controls.relabel(scene, { playing: Boolean(state.playing) });
      if (scene) plan.update(scene);
      gallery.relabel();
      info.relabel();
      features.relabel();
      loading.closeNotice();
      emit('language', { language: language() });
    });

    return {
      goTo: (id) => goTo(id, initialView(tour.sceneById.get(id))),
      step,
      current: () => state.currentId,
    };
  }
}
