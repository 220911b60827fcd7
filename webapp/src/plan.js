// The floor plan beside the panorama: each floor shows only a plan that belongs to it, fitted
// to its frame (and again when maximised), with the current position, its viewing cone and the
// other capture points of the floor.
import { MapPlugin } from '@photo-sphere-viewer/map-plugin';
import { escapeHtml } from './html.js';
import { ICONS } from './dom.js';

const PHONE = window.matchMedia('(max-width: 640px), (max-height: 480px)');
/** Share of the frame the fitted plan fills. */
const FIT = 0.92;

/**
 * The plan each floor may show. A plan image that several floors name is the drawing of one of
 * them only (the earliest): later floors would otherwise show a foreign floor's drawing.
 */
export function ownPlans(tour) {
  const seen = new Set();
  const plans = new Map();
  for (const floor of tour.floors) {
    const url = floor.plan?.url;
    if (!url || seen.has(url)) continue;
    seen.add(url);
    plans.set(floor.key, floor.plan);
  }
  return plans;
}

/** Plan sizes that the document does not give are read from the image itself. */
export async function measurePlans(plans) {
  await Promise.all([...plans.entries()].map(async ([key, plan]) => {
    if (plan.width && plan.height) return;
    try {
      const image = new Image();
      image.src = plan.url;
      await image.decode();
      plan.width = image.naturalWidth;
      plan.height = image.naturalHeight;
    } catch {
      plans.delete(key);
    }
  }));
}

function mapSize() {
  return PHONE.matches ? '150px' : '240px';
}

/** The plugin entry for the viewer's plugin list; null when no floor has a plan. */
export function planPlugin(plans, startPlan) {
  if (plans.size === 0) return null;
  return [MapPlugin, {
    imageUrl: (startPlan || plans.values().next().value).url,
    center: { x: 0, y: 0 },
    static: true,
    shape: 'square',
    size: mapSize(),
    position: 'bottom left',
    pinImage: ICONS.pin,
    pinSize: 22,
    coneColor: '#f2a541',
    coneSize: 64,
    minZoom: 1,
    maxZoom: 400,
    defaultZoom: 100,
    visibleOnLoad: true,
    minimizeOnHotspotClick: true,
    spotStyle: {
      size: 13, color: '#7fd3c7', borderSize: 2, borderColor: '#0a282e',
      hoverColor: '#ffffff', hoverSize: 17, hoverBorderSize: 3, hoverBorderColor: '#0a282e',
    },
    buttons: { north: false },
  }];
}

export function createPlan(viewer, tour, plans, { walk, onSelect, heading, spotStyle = () => null }) {
  const map = plans.size ? viewer.getPlugin(MapPlugin) : null;
  const container = viewer.container;
  const state = { url: null, plan: null, point: null };
  const planPoint = (plan, at) => ({ x: (at.x / 100) * plan.width, y: (at.y / 100) * plan.height });

  /** Zoom and offset that show the whole plan in the plan's frame, the position where it is. */
  function fit() {
    const { plan, point } = state;
    const frame = map?.component?.container;
    if (!plan || !point || !frame) return;
    const width = frame.clientWidth || parseInt(mapSize(), 10);
    const height = frame.clientHeight || width;
    const scale = FIT * Math.min(width / plan.width, height / plan.height);
    map.setCenter(point, true);
    map.setZoom(Math.max(1, Math.min(400, 100 * scale)));
    const offset = map.component.state.offset;
    offset.x = plan.width / 2 - point.x;
    offset.y = plan.height / 2 - point.y;
    map.component.update();
  }

  function markOpen(view) {
    container.classList.toggle('kv-map-open', view === 'normal');
    container.classList.toggle('kv-map-closed', view === 'closed');
  }

  if (map) {
    map.addEventListener('view-changed', ({ view }) => {
      markOpen(view);
      // The frame grows or shrinks with a transition: fit again as it goes and when it ends.
      requestAnimationFrame(fit);
      setTimeout(fit, 400);
    });
    map.component.container.addEventListener('transitionend', () => fit());
    markOpen(PHONE.matches ? 'closed' : 'normal');
    map.addEventListener('select-hotspot', ({ hotspotId }) => {
      const id = hotspotId.startsWith('kv-plan-') ? hotspotId.slice('kv-plan-'.length) : null;
      if (id && tour.sceneById.has(id)) onSelect(id);
    });
    PHONE.addEventListener('change', () => {
      map.setOptions({ size: mapSize() });
      requestAnimationFrame(fit);
    });
    if (PHONE.matches) map.close();
  }

  return {
    /** Shows the plan of the scene's floor, or none when that floor has no plan of its own. */
    update(scene) {
      if (!map) return;
      const plan = plans.get(scene.floorKey) || null;
      if (!plan || !scene.map) {
        map.hide();
        container.classList.remove('kv-map-open', 'kv-map-closed');
        return;
      }
      const point = planPoint(plan, scene.map);
      const hotspots = [];
      const here = walk.spotOf(scene.id);
      for (const station of tour.stations) {
        const first = tour.sceneById.get(station.sceneIds[0]);
        if (first.floorKey !== scene.floorKey || !first.map || walk.spotOf(first.id) === here) continue;
        hotspots.push({
          id: `kv-plan-${first.id}`, ...planPoint(plan, first.map), tooltip: escapeHtml(station.title),
          ...spotStyle(station.key),
        });
      }
      state.plan = plan;
      state.point = point;
      if (plan.url !== state.url) {
        state.url = plan.url;
        map.setImage(plan.url, point);
      }
      map.setHotspots(hotspots);
      map.setOptions({ coneSize: heading(scene.id) === null ? 0 : 64 });
      map.show();
      markOpen(map.component.collapsed ? 'closed' : map.component.maximized ? 'maximized' : 'normal');
      fit();
    },
    floorHasPlan: (key) => plans.has(key),
  };
}
