// The tour in the panorama viewer: one node per public scene, links along the route, plan view,
// gallery, perspective switcher, address fragment and keyboard.
import { Cache, EquirectangularAdapter, Viewer } from '@photo-sphere-viewer/core';
import { AutorotatePlugin } from '@photo-sphere-viewer/autorotate-plugin';
import { CompassPlugin } from '@photo-sphere-viewer/compass-plugin';
import { GalleryPlugin } from '@photo-sphere-viewer/gallery-plugin';
import { GyroscopePlugin } from '@photo-sphere-viewer/gyroscope-plugin';
import { MapPlugin } from '@photo-sphere-viewer/map-plugin';
import { MarkersPlugin } from '@photo-sphere-viewer/markers-plugin';
import { VirtualTourPlugin } from '@photo-sphere-viewer/virtual-tour-plugin';
import { attachFeatures } from './features.js';
import { emit, hook } from './hook.js';
import { captionHtml, captionParts, descriptionHtml, escapeHtml, infoHtml } from './html.js';
import { formatFragment, linkDirection, normalizeDegrees, parseFragment } from './model.js';
import { VIEWER_LANG } from './texts.js';

const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;
const DEFAULT_ZOOM = 50;
/** A GPano block lies in the JPEG header; no need to read a 30 MB panorama as text for it. */
const XMP_SCAN_BYTES = 256 * 1024;
/** Decoded panoramas kept for going back: the current scene, its neighbours and a little more. */
const CACHED_PANORAMAS = 5;
const TIMELAPSE_DWELL_MS = 650;
const PHONE = window.matchMedia('(max-width: 640px), (max-height: 480px)');

class HeaderXmpAdapter extends EquirectangularAdapter {
  loadXMP(blob) {
    return super.loadXMP(blob.slice(0, XMP_SCAN_BYTES));
  }
}

const ICONS = {
  info: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 18 L11 8 L17 14" fill="none" '
    + 'stroke="currentColor" stroke-width="2" stroke-linejoin="round" stroke-dasharray="3 2"/>'
    + '<circle cx="5" cy="18" r="2.6" fill="currentColor"/><circle cx="11" cy="8" r="2.6" '
    + 'fill="currentColor"/><circle cx="19" cy="15" r="3" fill="none" stroke="currentColor" '
    + 'stroke-width="2"/></svg>',
  arrow: '<svg viewBox="0 0 100 100" aria-hidden="true"><circle cx="50" cy="50" r="46" '
    + 'fill="rgba(10,40,46,.55)" stroke="rgba(255,255,255,.9)" stroke-width="4"/>'
    + '<path d="M50 22 L74 58 L58 58 L58 78 L42 78 L42 58 L26 58 Z" fill="#fff"/></svg>',
  back: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M15 5l-7 7 7 7" fill="none" '
    + 'stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  next: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M9 5l7 7-7 7" fill="none" '
    + 'stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  play: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M8 5v14l11-7z" fill="currentColor"/></svg>',
  pause: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="6" y="5" width="4" height="14" rx="1" '
    + 'fill="currentColor"/><rect x="14" y="5" width="4" height="14" rx="1" fill="currentColor"/></svg>',
  pin: '<svg viewBox="0 0 100 100" xmlns="http://www.w3.org/2000/svg"><circle cx="50" cy="50" r="34" '
    + 'fill="#ffffff"/><circle cx="50" cy="50" r="24" fill="#f2a541"/></svg>',
};

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'html') node.innerHTML = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'text') node.textContent = value;
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

/** Plan sizes that the document does not give are read from the image itself. */
async function measurePlans(tour) {
  await Promise.all(tour.floors.map(async (floor) => {
    const plan = floor.plan;
    if (!plan || (plan.width && plan.height)) return;
    try {
      const image = new Image();
      image.src = plan.url;
      await image.decode();
      plan.width = image.naturalWidth;
      plan.height = image.naturalHeight;
    } catch {
      floor.plan = null;
    }
  }));
}

export function createTourViewer(container, tour, { onViewer, onStartFailed, onFault }) {
  const state = {
    currentId: null,
    // The start scene looks at the photo's centre unless the address names a direction.
    centreOnLoad: null,
    heading: new Map(), // heading applied to each scene's panorama, null when none is known
    planUrl: null,
    playing: null,
    proposalPage: null,
    firstShown: false,
  };
  const startup = startView(tour);
  const mapMode = tour.hasPlan;
  const ready = (mapMode ? measurePlans(tour) : Promise.resolve()).then(build);
  ready.catch(onFault);
  return {
    useReport(report) {
      ready.then((built) => built.useReport(report), () => {});
    },
  };

  function build() {
    const floorOf = (scene) => tour.floors.find((f) => f.key === scene.floorKey) || null;
    const planFor = (scene) => {
      const floor = floorOf(scene);
      return floor?.plan && scene.map ? floor.plan : null;
    };
    const planPoint = (plan, map) => ({ x: (map.x / 100) * plan.width, y: (map.y / 100) * plan.height });

    // ---------------------------------------------------------------- nodes
    const nodes = tour.scenes.map((scene) => {
      const node = {
        id: scene.id,
        panorama: scene.url,
        name: escapeHtml(tour.stationByKey.get(scene.stationKey)?.title || scene.title),
        caption: captionHtml(tour, scene),
        description: descriptionHtml(tour, scene),
        thumbnail: scene.thumbnail || undefined,
        links: scene.links.map((link) => ({ nodeId: link.target, position: { yaw: 0, pitch: 0 }, data: { link } })),
        // The one heading of this panorama: the document's camera direction, else the photo's
        // own GPano heading. Returning it overrides the photo's value, so it applies once.
        panoData: (image, xmp) => {
          const own = scene.gps?.heading ?? null;
          const fromPhoto = Number.isFinite(xmp?.poseHeading) ? normalizeDegrees(xmp.poseHeading) : null;
          const heading = own ?? fromPhoto;
          state.heading.set(scene.id, heading);
          placeLinks(node, heading);
          // Only the photo knew its heading: a view meant for the photo's centre turns with it.
          const centre = state.centreOnLoad;
          if (own === null && fromPhoto !== null && centre?.id === scene.id) {
            if (centre.position) centre.position.yaw = fromPhoto * RAD;
            else viewer.rotate({ yaw: fromPhoto * RAD, pitch: viewer.getPosition().pitch });
          }
          state.centreOnLoad = null;
          return heading === null ? {} : { poseHeading: heading };
        },
        map: false,
        data: { sceneId: scene.id },
      };
      const plan = planFor(scene);
      if (plan) node.map = planPoint(plan, scene.map);
      placeLinks(node, scene.gps?.heading ?? null);
      return node;
    });
    const nodeById = new Map(nodes.map((n) => [n.id, n]));
    let features = null; // the tour's own views (progress, text, sketch, walk, comparison)

    function placeLinks(node, heading) {
      for (const link of node.links) {
        const direction = linkDirection(link.data.link, heading);
        // Arrows lie on the floor whatever their pitch; a level position keeps the view level
        // when the viewer turns towards a link before following it.
        link.position = { yaw: direction.yaw * RAD, pitch: 0 };
        link.data.placement = direction.placement;
      }
    }

    // ---------------------------------------------------------------- viewer
    const startPlan = mapMode ? planFor(tour.sceneById.get(startup.sceneId))
      || tour.floors.find((f) => f.plan)?.plan : null;
    const infoButton = {
      id: 'info',
      title: 'info',
      className: 'kv-info-button',
      content: ICONS.info,
      onClick: () => toggleInfo(),
    };
    const plugins = [
      [MarkersPlugin, {}],
      [AutorotatePlugin, { autostartDelay: null, autostartOnIdle: false, autorotateSpeed: '1.5rpm', autorotatePitch: 0 }],
      [GyroscopePlugin, { touchmove: true, roll: false }],
      [CompassPlugin, {
        size: PHONE.matches ? '76px' : '96px',
        position: 'top right',
        coneColor: 'rgba(242, 165, 65, 0.55)',
        hotspotColor: 'rgba(127, 211, 199, 0.95)',
        navigationColor: 'rgba(127, 211, 199, 0.25)',
      }],
      [GalleryPlugin, { thumbnailSize: { width: 176, height: 88 }, hideOnClick: true, visibleOnLoad: false }],
    ];
    if (mapMode) {
      plugins.push([MapPlugin, {
        static: true,
        shape: 'square',
        size: mapSize(),
        position: 'bottom left',
        pinImage: ICONS.pin,
        pinSize: 22,
        coneColor: '#f2a541',
        coneSize: 64,
        minZoom: 2,
        maxZoom: 400,
        defaultZoom: fitZoom(startPlan),
        visibleOnLoad: true,
        minimizeOnHotspotClick: true,
        spotStyle: {
          size: 13, color: '#7fd3c7', borderSize: 2, borderColor: '#0a282e',
          hoverColor: '#ffffff', hoverSize: 17, hoverBorderSize: 3, hoverBorderColor: '#0a282e',
        },
        buttons: { north: false },
      }]);
    }
    plugins.push([VirtualTourPlugin, {
      positionMode: 'manual',
      renderMode: '3d',
      nodes,
      startNodeId: startup.sceneId,
      preload: true,
      transitionOptions: { showLoader: true, speed: '20rpm', effect: 'fade', rotation: true },
      linksOnCompass: true,
      showLinkTooltip: true,
      getLinkTooltip: (content, link, node) => linkTooltip(link, node),
      arrowStyle: { element: arrowElement, size: { width: 72, height: 72 } },
      arrowsPosition: { minPitch: 0.35, linkOverlapAngle: Math.PI / 6 },
      ...(mapMode ? { map: { imageUrl: startPlan.url, recenter: true } } : {}),
    }]);

    Cache.maxItems = CACHED_PANORAMAS;
    if (startup.centre) state.centreOnLoad = { id: startup.sceneId, position: null };
    const viewer = new Viewer({
      container,
      adapter: HeaderXmpAdapter,
      plugins,
      lang: VIEWER_LANG,
      loadingTxt: 'Lädt …',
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
      navbar: ['zoom', 'autorotate', 'caption', 'gallery', 'gyroscope', 'description', infoButton, 'fullscreen'],
      canvasBackground: '#0a282e',
    });
    // From here the viewer's own loader shows how far the first panorama has come.
    onViewer();
    const tourPlugin = viewer.getPlugin(VirtualTourPlugin);
    const gallery = viewer.getPlugin(GalleryPlugin);
    const compass = viewer.getPlugin(CompassPlugin);
    const autorotate = viewer.getPlugin(AutorotatePlugin);
    const map = mapMode ? viewer.getPlugin(MapPlugin) : null;

    // Neighbours are fetched ahead as files only, off the page's thread; decoding waits until
    // they are shown, and the viewer finds them in its file cache.
    const loader = viewer.textureLoader;
    const prefetch = prefetcher();
    loader.preloadPanorama = (panorama) => (prefetch
      ? prefetch(panorama).then((blob) => Cache.add(panorama, panorama, blob))
      : loader.loadFile(panorama, undefined, panorama));
    // A transfer cut off halfway (a busy browser can stall a large panorama until the server
    // gives up) is tried once more; an answer of the server or a cancelled load is final.
    const loadFile = loader.loadFile.bind(loader);
    loader.loadFile = (url, onProgress, cacheKey) => loadFile(url, onProgress, cacheKey).catch((error) => {
      if (error?.name === 'AbortError' || error?.response) throw error;
      return loadFile(url, onProgress, cacheKey);
    });

    // ---------------------------------------------------------------- links
    function arrowElement(link) {
      const target = tour.sceneById.get(link.nodeId);
      const button = element('button', {
        class: 'psv-virtual-tour-arrow kv-arrow',
        type: 'button',
        'aria-label': `${link.data.link.label}: ${target?.title || link.nodeId}`,
        dataset: { target: link.nodeId, direction: link.data.link.forward ? 'weiter' : 'zurueck' },
        html: ICONS.arrow,
      });
      return button;
    }

    function linkTooltip(link, node) {
      const target = tour.sceneById.get(node.id);
      const thumb = target?.thumbnail ? `<img src="${escapeHtml(target.thumbnail)}" alt="">` : '';
      const label = link.data?.link?.label || 'Weiter';
      return `${thumb}<h3>${escapeHtml(label)}</h3><p>${node.caption}</p>`;
    }

    // ---------------------------------------------------------------- navigation
    const toRad = (view) => ({ yaw: view.yaw * RAD, pitch: view.pitch * RAD });

    /** Looking at the photo's centre; `centre` lets a heading found in the photo itself correct it. */
    function initialView(scene) {
      return { yaw: scene.gps?.heading ?? 0, pitch: 0, zoom: viewer.getZoomLevel(), centre: true };
    }

    function currentView() {
      const position = viewer.getPosition();
      return { yaw: position.yaw * DEG, pitch: position.pitch * DEG, zoom: viewer.getZoomLevel() };
    }

    /** Shows a scene from a view given in its own frame; `keep` keeps looking the same way. */
    function goTo(id, view, options = {}) {
      if (!options.timelapse) stopPlaying();
      if (!nodeById.has(id)) return Promise.resolve(false);
      const rotateTo = toRad(view);
      state.centreOnLoad = view.centre ? { id, position: rotateTo } : null;
      return tourPlugin.setCurrentNode(id, {
        rotateTo,
        zoomTo: view.zoom,
        ...options.transition,
      }).catch(() => false);
    }

    /** Follows the current scene's link to `id` as a click on its arrow would. */
    function follow(id) {
      stopPlaying();
      state.centreOnLoad = null;
      const node = nodeById.get(state.currentId);
      const link = node?.links.find((l) => l.nodeId === id);
      return tourPlugin.setCurrentNode(id, null, link).catch(() => false);
    }

    function step(direction) {
      const scene = tour.sceneById.get(state.currentId);
      const target = scene?.[direction];
      if (target) follow(target);
    }

    /** Whether two scenes' views are measured alike: both from north, or both from the photo. */
    function sameFrame(from, to) {
      const known = (scene) => (state.heading.get(scene.id) ?? scene.gps?.heading ?? null) !== null;
      return known(from) === known(to);
    }

    function switchPerspective(id, options = {}) {
      const from = tour.sceneById.get(state.currentId);
      const to = tour.sceneById.get(id);
      if (!to || id === state.currentId) return Promise.resolve(true);
      const view = from && sameFrame(from, to) ? currentView() : initialView(to);
      return goTo(id, view, options);
    }

    // ---------------------------------------------------------------- header: title and floors
    // The scene line stands in for the caption where the bar has no room for it (phones).
    const sceneLine = element('p', { class: 'kv-scene-line', id: 'kv-scene-line', 'aria-live': 'polite' });
    const header = element('header', { class: 'kv-header' }, [
      element('h1', { class: 'kv-title', text: tour.title }),
      sceneLine,
    ]);
    const floorButtons = new Map();
    if (mapMode && tour.floors.length > 0) {
      const list = element('nav', { class: 'kv-floors', id: 'kv-floors', 'aria-label': 'Ebenen' });
      for (const floor of tour.floors) {
        const button = element('button', {
          type: 'button',
          class: 'kv-floor',
          title: floor.title,
          'aria-label': `Ebene ${floor.title}`,
          dataset: { floor: floor.key },
          text: floor.short,
          onclick: () => {
            const first = tour.sceneById.get(floor.firstSceneId);
            if (first) goTo(first.id, initialView(first));
          },
        });
        floorButtons.set(floor.key, button);
        list.append(button);
      }
      header.append(list);
    }
    viewer.container.append(header);

    // ---------------------------------------------------------------- dock: back, perspectives, next
    const backButton = element('button', {
      type: 'button', class: 'kv-step', id: 'kv-back', 'aria-label': 'Zurück',
      html: `${ICONS.back}<span>Zurück</span>`, onclick: () => step('previous'),
    });
    const nextButton = element('button', {
      type: 'button', class: 'kv-step', id: 'kv-next', 'aria-label': 'Weiter',
      html: `<span>Weiter</span>${ICONS.next}`, onclick: () => step('next'),
    });
    const perspectives = element('div', {
      class: 'kv-perspectives', id: 'kv-perspectives', role: 'group', 'aria-label': 'Perspektiven',
    });
    const dock = element('div', { class: 'kv-dock' }, [backButton, perspectives, nextButton]);
    // Keys typed on the dock's own controls stay there.
    dock.addEventListener('keydown', (e) => {
      if (e.key !== 'PageUp' && e.key !== 'PageDown') e.stopPropagation();
    });
    viewer.container.append(dock);

    function renderPerspectives(scene) {
      perspectives.replaceChildren();
      const station = tour.stationByKey.get(scene.stationKey);
      const ids = station?.sceneIds || [scene.id];
      perspectives.hidden = ids.length < 2;
      if (ids.length < 2) return;
      perspectives.append(element('span', { class: 'kv-perspectives-label', text: 'Perspektive' }));
      if (ids.length <= 8) {
        ids.forEach((id, i) => {
          perspectives.append(element('button', {
            type: 'button',
            class: 'kv-perspective',
            'aria-label': `Perspektive ${i + 1} von ${ids.length}`,
            'aria-pressed': String(id === scene.id),
            dataset: { scene: id },
            text: String(i + 1),
            onclick: () => switchPerspective(id),
          }));
        });
      } else {
        const at = ids.indexOf(scene.id);
        const slider = element('input', {
          type: 'range', min: '1', max: String(ids.length), value: String(at + 1), step: '1',
          class: 'kv-perspective-slider', 'aria-label': 'Perspektive',
          'aria-valuetext': `Perspektive ${at + 1} von ${ids.length}`,
        });
        slider.addEventListener('change', () => switchPerspective(ids[Number(slider.value) - 1]));
        perspectives.append(slider, element('span', {
          class: 'kv-perspective-count', text: `${at + 1} / ${ids.length}`,
        }));
      }
      if (ids.length >= 3) {
        const playing = state.playing?.stationKey === scene.stationKey;
        perspectives.append(element('button', {
          type: 'button',
          class: 'kv-play',
          id: 'kv-play',
          'aria-label': playing ? 'Zeitraffer anhalten' : 'Als Zeitraffer abspielen',
          title: playing ? 'Zeitraffer anhalten' : 'Als Zeitraffer abspielen',
          'aria-pressed': String(playing),
          html: playing ? ICONS.pause : ICONS.play,
          onclick: () => (playing ? stopPlaying() : playStation(scene.stationKey)),
        }));
      }
    }

    // ---------------------------------------------------------------- timelapse
    async function playStation(stationKey) {
      const station = tour.stationByKey.get(stationKey);
      if (!station) return;
      const run = { stationKey };
      state.playing = run;
      autorotate.stop();
      renderPerspectives(tour.sceneById.get(state.currentId));
      let index = station.sceneIds.indexOf(state.currentId);
      if (index < 0 || index === station.sceneIds.length - 1) index = -1;
      while (state.playing === run && index + 1 < station.sceneIds.length) {
        index += 1;
        const id = station.sceneIds[index];
        const following = station.sceneIds[index + 1];
        if (following) {
          const url = nodeById.get(following).panorama;
          viewer.textureLoader.loadFile(url, undefined, url).catch(() => {});
        }
        if (id !== state.currentId) {
          const shown = await switchPerspective(id, {
            timelapse: true,
            transition: { effect: 'fade', speed: 350, rotation: false, showLoader: false },
          });
          if (!shown) break;
        }
        await new Promise((resolve) => setTimeout(resolve, TIMELAPSE_DWELL_MS));
      }
      if (state.playing === run) stopPlaying();
    }

    function stopPlaying() {
      if (!state.playing) return;
      state.playing = null;
      const scene = tour.sceneById.get(state.currentId);
      if (scene) renderPerspectives(scene);
    }

    // ---------------------------------------------------------------- plan
    /** The plan follows the current position; most of the floor stays in view around it. */
    function fitZoom(plan) {
      if (!plan?.width || !plan?.height) return 100;
      const size = parseInt(mapSize(), 10);
      return Math.max(2, Math.min(100, (100 * size * 0.8) / Math.max(plan.width, plan.height)));
    }

    function mapSize() {
      return PHONE.matches ? '150px' : '240px';
    }

    function updateMap(scene) {
      if (!map) return;
      const plan = planFor(scene);
      if (!plan) {
        map.hide();
        container.classList.remove('kv-map-open', 'kv-map-closed');
        return;
      }
      container.classList.toggle('kv-map-open', !map.component.collapsed && !map.component.maximized);
      container.classList.toggle('kv-map-closed', map.component.collapsed);
      const hotspots = [];
      for (const station of tour.stations) {
        const first = tour.sceneById.get(station.sceneIds[0]);
        if (first.floorKey !== scene.floorKey || !first.map || station.key === scene.stationKey) continue;
        hotspots.push({
          id: `kv-plan-${first.id}`, ...planPoint(plan, first.map), tooltip: escapeHtml(station.title),
          ...features?.planSpot(station.key),
        });
      }
      if (plan.url !== state.planUrl) {
        state.planUrl = plan.url;
        map.setImage(plan.url);
        map.setZoom(fitZoom(plan));
      }
      map.setHotspots(hotspots);
      map.setOptions({ coneSize: state.heading.get(scene.id) === null ? 0 : 64 });
      map.show();
    }

    if (map) {
      const mapView = (view) => {
        container.classList.toggle('kv-map-open', view === 'normal');
        container.classList.toggle('kv-map-closed', view === 'closed');
      };
      map.addEventListener('view-changed', ({ view }) => mapView(view));
      mapView(PHONE.matches ? 'closed' : 'normal');
      map.addEventListener('select-hotspot', ({ hotspotId }) => {
        const id = hotspotId.startsWith('kv-plan-') ? hotspotId.slice('kv-plan-'.length) : null;
        const scene = id && tour.sceneById.get(id);
        if (scene) goTo(scene.id, initialView(scene));
      });
      PHONE.addEventListener('change', () => map.setOptions({ size: mapSize() }));
      if (PHONE.matches) map.close();
    }

    // ---------------------------------------------------------------- gallery grouped by capture point
    function galleryItems() {
      const items = [];
      for (const station of tour.stations) {
        station.sceneIds.forEach((id, i) => {
          const scene = tour.sceneById.get(id);
          const name = i === 0 ? station.title : `Perspektive ${i + 1}`;
          items.push({ id, panorama: scene.url, thumbnail: scene.thumbnail || undefined, name: escapeHtml(name) });
        });
      }
      return items;
    }

    function renderGallery() {
      gallery.setItems(galleryItems(), (id) => {
        const scene = tour.sceneById.get(id);
        if (scene) goTo(id, initialView(scene));
      });
      // Groups: the first picture of each capture point opens a group; the others follow close.
      const groupStart = new Set(tour.stations.map((s) => s.sceneIds[0]));
      const perspectiveCount = new Map(tour.stations.map((s) => [s.sceneIds[0], s.sceneIds.length]));
      for (const item of viewer.container.querySelectorAll('.psv-gallery-item')) {
        const id = item.dataset.psvGalleryItem;
        const scene = tour.sceneById.get(id);
        if (!scene) continue;
        item.classList.toggle('kv-group-start', groupStart.has(id));
        item.classList.toggle('kv-group-member', !groupStart.has(id));
        item.setAttribute('aria-label', `${tour.stationByKey.get(scene.stationKey)?.title || scene.title}`
          + (scene.perspectiveCount > 1 ? `, Perspektive ${scene.perspective} von ${scene.perspectiveCount}` : ''));
        if (groupStart.has(id) && perspectiveCount.get(id) > 1) {
          item.append(element('span', { class: 'kv-group-count', text: `${perspectiveCount.get(id)} Perspektiven` }));
        }
      }
    }
    renderGallery();
    gallery.addEventListener('show-gallery', () => container.classList.add('kv-gallery-open'));
    gallery.addEventListener('hide-gallery', () => container.classList.remove('kv-gallery-open'));

    // ---------------------------------------------------------------- info panel
    function toggleInfo() {
      if (viewer.panel.isVisible('kv-info')) {
        viewer.panel.hide('kv-info');
        return;
      }
      viewer.panel.show({ id: 'kv-info', width: PHONE.matches ? '100%' : '400px', content: infoHtml(tour, state) });
    }

    // ---------------------------------------------------------------- address fragment
    let fragmentTimer = null;
    let writtenFragment = null;
    function writeFragment() {
      clearTimeout(fragmentTimer);
      fragmentTimer = null;
      if (!state.currentId || tourPlugin.state?.loadingNode) return;
      const view = currentView();
      const fragment = formatFragment({ scene: state.currentId, ...view });
      if (fragment === writtenFragment) return;
      writtenFragment = fragment;
      history.replaceState(history.state, '', fragment);
    }
    function scheduleFragment() {
      if (fragmentTimer === null) fragmentTimer = setTimeout(writeFragment, 300);
    }
    viewer.addEventListener('position-updated', scheduleFragment);
    viewer.addEventListener('zoom-updated', scheduleFragment);
    window.addEventListener('hashchange', (event) => {
      // The address as it was changed: a fragment written meanwhile must not hide it.
      const hash = new URL(event.newURL).hash;
      if (hash === writtenFragment) return;
      clearTimeout(fragmentTimer);
      fragmentTimer = null;
      const wanted = parseFragment(hash);
      const scene = wanted.scene ? tour.sceneById.get(wanted.scene) : tour.sceneById.get(state.currentId);
      if (!scene) {
        notifyUnknown(wanted.scene);
        return;
      }
      const base = scene.id === state.currentId ? currentView() : initialView(scene);
      const view = {
        yaw: wanted.yaw ?? base.yaw,
        pitch: wanted.pitch ?? base.pitch,
        zoom: wanted.zoom ?? base.zoom,
      };
      if (scene.id === state.currentId) {
        viewer.rotate(toRad(view));
        viewer.zoom(view.zoom);
      } else {
        goTo(scene.id, view);
      }
    });

    function notifyUnknown(id) {
      viewer.notification.show({
        content: `Die Szene „${escapeHtml(id)}“ gehört nicht zu diesem Rundgang.`,
        timeout: 5000,
      });
    }

    // ---------------------------------------------------------------- scene shown
    function updateControls(scene) {
      const { title, meta } = captionParts(tour, scene);
      sceneLine.textContent = [title, ...meta.filter((p) => !p.startsWith('Perspektive'))].join(' · ');
      backButton.disabled = !scene.previous;
      nextButton.disabled = !scene.next;
      backButton.hidden = !scene.previous && !scene.next;
      nextButton.hidden = !scene.previous && !scene.next;
      renderPerspectives(scene);
      for (const [key, button] of floorButtons) button.setAttribute('aria-pressed', String(key === scene.floorKey));
    }

    tourPlugin.addEventListener('node-changed', ({ node }) => {
      const scene = tour.sceneById.get(node.id);
      state.currentId = node.id;
      hook.scene = node.id;
      hook.shownScenes += 1;
      if (!state.heading.has(scene.id)) state.heading.set(scene.id, scene.gps?.heading ?? null);
      const heading = state.heading.get(scene.id);
      if (heading === null) compass.hide();
      else compass.show();
      updateMap(scene);
      updateControls(scene);
      if (viewer.panel.isVisible('kv-info')) viewer.panel.hide('kv-info');
      writeFragment();
      if (!state.firstShown) {
        state.firstShown = true;
        hook.state = 'ready';
        if (startup.unknown) notifyUnknown(startup.unknown);
      }
      emit('scene-shown', { scene: node.id, heading });
    });
    viewer.addEventListener('panorama-loaded', () => emit('panorama-loaded'));
    // A panorama that fails is said on screen (the viewer's message, or the start page's);
    // the rejected load behind it is no further fault of the page.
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
      const node = nodeById.get(state.currentId);
      if (!node) return [];
      return node.links.map((link) => {
        const position = tourPlugin.getLinkPosition(link.nodeId);
        return {
          target: link.nodeId,
          label: link.data.link.label,
          yaw: normalizeDegrees(position.yaw * DEG),
          placement: link.data.placement,
        };
      });
    };

    features = attachFeatures({
      viewer, tour, container, header, tourPlugin, gallery, follow, switchPerspective,
      goTo: (id) => (tour.sceneById.has(id) ? goTo(id, initialView(tour.sceneById.get(id))) : Promise.resolve(false)),
      current: () => state.currentId,
      heading: (id) => state.heading.get(id) ?? null,
    });

    return {
      useReport({ thumbnails, proposalPage }) {
        state.proposalPage = proposalPage;
        let changed = false;
        for (const scene of tour.scenes) {
          const url = thumbnails.get(scene.id);
          if (url && !scene.thumbnail) {
            scene.thumbnail = url;
            nodeById.get(scene.id).thumbnail = url;
            changed = true;
          }
        }
        if (changed) renderGallery();
      },
    };
  }
}

/** Fetches a panorama in a worker; resolves with its Blob. Null when workers are not available. */
function prefetcher() {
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

/** The scene and view to open with: the address fragment's, else the document's start. */
function startView(tour) {
  const wanted = parseFragment(location.hash);
  const named = wanted.scene ? tour.sceneById.get(wanted.scene) : null;
  const scene = named || tour.sceneById.get(tour.startSceneId);
  return {
    sceneId: scene.id,
    yaw: named && wanted.yaw !== null ? wanted.yaw : scene.gps?.heading ?? 0,
    pitch: named && wanted.pitch !== null ? wanted.pitch : 0,
    zoom: named && wanted.zoom !== null ? wanted.zoom : DEFAULT_ZOOM,
    unknown: wanted.scene && !named ? wanted.scene : null,
    centre: !(named && wanted.yaw !== null),
  };
}
