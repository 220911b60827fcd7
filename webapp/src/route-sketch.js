// A sketch of the route where the tour has no plan: drawn here as SVG from the capture points'
// GPS positions (nothing is fetched), one floor at a time: the points, the route line, a north
// arrow, a scale bar in metres and the current position with its view cone. A point is a
// button that goes there.
import { element, svgElement as svg } from './dom.js';
import { FEATURE_TEXTS as T } from './texts.js';
import './route-sketch.css';

const WIDTH = 320;
const HEIGHT = 260;
const PAD = 30;
const METERS_PER_DEGREE = 111320;
const NICE = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000];

/**
 * The places of a floor with a position, in route order: one per spot of the walk (a capture
 * point whose perspectives stand apart has several, numbered "4.1", "4.2").
 */
export function sketchPoints(tour, walk, floorKey) {
  const points = [];
  for (const spot of walk.spots) {
    const station = tour.stationByKey.get(spot.stationKey);
    if (!spot.position || station?.floorKey !== floorKey) continue;
    const several = spot.count > 1;
    points.push({
      spot,
      station,
      latitude: spot.position.latitude,
      longitude: spot.position.longitude,
      title: several ? `${station.title}, ${T.spot(spot.number)}` : station.title,
      number: several ? `${station.number}.${spot.number}` : String(station.number),
    });
  }
  return points;
}

/** Flat metres east/north around the points' middle; fits them into the sketch's frame. */
function layout(points) {
  const lat0 = points.reduce((s, p) => s + p.latitude, 0) / points.length;
  const lon0 = points.reduce((s, p) => s + p.longitude, 0) / points.length;
  const cos = Math.cos((lat0 * Math.PI) / 180);
  const local = points.map((p) => ({
    ...p,
    east: (p.longitude - lon0) * METERS_PER_DEGREE * cos,
    north: (p.latitude - lat0) * METERS_PER_DEGREE,
  }));
  const span = (values) => Math.max(4, Math.max(...values) - Math.min(...values));
  const east = local.map((p) => p.east);
  const north = local.map((p) => p.north);
  const scale = Math.min((WIDTH - 2 * PAD) / span(east), (HEIGHT - 2 * PAD - 16) / span(north));
  const midEast = (Math.max(...east) + Math.min(...east)) / 2;
  const midNorth = (Math.max(...north) + Math.min(...north)) / 2;
  for (const p of local) {
    p.x = WIDTH / 2 + (p.east - midEast) * scale;
    p.y = (HEIGHT - 16) / 2 - (p.north - midNorth) * scale;
  }
  return { points: local, scale };
}

function scaleBar(scale) {
  const want = (WIDTH * 0.28) / scale;
  const meters = NICE.reduce((best, n) => (n <= want ? n : best), NICE[0]);
  const length = meters * scale;
  const x = 14;
  const y = HEIGHT - 14;
  return svg('g', { class: 'kv-sketch-scale', 'aria-hidden': 'true' }, [
    svg('path', { d: `M${x} ${y - 5} V${y} H${x + length} V${y - 5}`, fill: 'none' }),
    Object.assign(svg('text', { x: x + length + 6, y: y + 1 }), { textContent: T.sketchScale(meters) }),
  ]);
}

function northArrow() {
  const x = WIDTH - 22;
  return svg('g', { class: 'kv-sketch-north', 'aria-hidden': 'true' }, [
    svg('path', { d: `M${x} 10 L${x + 7} 30 L${x} 25 L${x - 7} 30 Z` }),
    Object.assign(svg('text', { x, y: 44, 'text-anchor': 'middle' }), { textContent: 'N' }),
  ]);
}

/** The view cone: `yaw` in compass degrees, `fov` its width. */
function cone(x, y, yaw, fov) {
  const r = 46;
  const a = ((yaw - fov / 2 - 90) * Math.PI) / 180;
  const b = ((yaw + fov / 2 - 90) * Math.PI) / 180;
  return svg('path', {
    class: 'kv-sketch-cone',
    d: `M${x} ${y} L${x + r * Math.cos(a)} ${y + r * Math.sin(a)} A${r} ${r} 0 0 1 `
      + `${x + r * Math.cos(b)} ${y + r * Math.sin(b)} Z`,
  });
}

export function openRouteSketch(ctx, { onClose }) {
  const { tour, viewer } = ctx;
  const titleId = 'kv-sketch-title';
  const title = element('h2', { id: titleId });
  const close = element('button', {
    type: 'button', class: 'kv-sketch-close', 'aria-label': T.sketchClose, html: '<span aria-hidden="true">×</span>',
  });
  const drawing = element('div', { class: 'kv-sketch-drawing' });
  const note = element('p', { class: 'kv-sketch-note', text: T.sketchNote });
  const panel = element('section', { class: 'kv-sketch psv--capture-event', id: 'kv-sketch', 'aria-labelledby': titleId }, [
    element('div', { class: 'kv-sketch-head' }, [title, close]),
    drawing,
    note,
  ]);
  ctx.container.append(panel);
  ctx.container.classList.add('kv-sketch-open');

  let floorKey;
  let placed = null; // {points, scale, marker}
  let frame = 0;

  function draw(scene) {
    const floor = tour.floors.find((f) => f.key === scene.floorKey);
    title.textContent = T.sketchTitle(floor && tour.floors.length > 1 ? floor.title : '');
    floorKey = scene.floorKey;
    const { points, scale } = layout(sketchPoints(tour, ctx.walk, floorKey));
    const route = svg('polyline', {
      class: 'kv-sketch-route', points: points.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' '),
    });
    const marker = svg('g', { class: 'kv-sketch-here', 'aria-hidden': 'true' });
    const here = ctx.walk.spotOf(scene.id);
    const spots = points.map((p) => {
      const current = p.spot === here;
      const seen = ctx.progress.isVisitedSpot(p.spot);
      return svg('g', {
        class: `kv-sketch-point${seen ? ' kv-sketch-seen' : ''}${current ? ' kv-sketch-current' : ''}`,
        role: 'button',
        tabindex: '0',
        'aria-label': T.sketchPoint(p.number, p.title, seen, current),
        'aria-current': current ? 'location' : null,
        'data-station': p.station.key,
        'data-scene': p.spot.sceneIds[0],
        transform: `translate(${p.x.toFixed(1)} ${p.y.toFixed(1)})`,
      }, [
        svg('circle', { r: p.number.length > 2 ? 14 : 11 }),
        Object.assign(svg('text', { 'text-anchor': 'middle', y: 4 }), { textContent: p.number }),
      ]);
    });
    const image = svg('svg', {
      viewBox: `0 0 ${WIDTH} ${HEIGHT}`, class: 'kv-sketch-svg', 'data-floor': floorKey ?? '',
    }, [
      svg('rect', { class: 'kv-sketch-paper', width: WIDTH, height: HEIGHT, rx: 10 }),
      route, marker, ...spots, northArrow(), scaleBar(scale),
    ]);
    const hadFocus = drawing.contains(document.activeElement);
    drawing.replaceChildren(image);
    if (hadFocus) image.querySelector('.kv-sketch-current')?.focus();
    placed = { points, marker };
    drawMarker();
  }

  function drawMarker() {
    frame = 0;
    if (!placed) return;
    const id = ctx.current();
    const spot = ctx.walk.spotOf(id);
    const at = placed.points.find((p) => p.spot === spot);
    placed.marker.replaceChildren();
    if (!at) return;
    if (ctx.heading(id) !== null) {
      const yaw = (viewer.getPosition().yaw * 180) / Math.PI;
      const fov = Math.max(30, Math.min(100, viewer.state?.hFov ?? 70));
      placed.marker.append(cone(at.x, at.y, yaw, fov));
    }
    placed.marker.append(svg('circle', { class: 'kv-sketch-ring', cx: at.x, cy: at.y, r: 16 }));
  }
  const onTurn = () => {
    if (!frame) frame = requestAnimationFrame(drawMarker);
  };
  viewer.addEventListener('position-updated', onTurn);
  viewer.addEventListener('zoom-updated', onTurn);

  function activate(target) {
    const spot = target instanceof Element ? target.closest('.kv-sketch-point') : null;
    if (!spot) return;
    const id = spot.getAttribute('data-scene');
    if (id && id !== ctx.current()) ctx.goTo(id);
  }
  drawing.addEventListener('click', (e) => activate(e.target));
  panel.addEventListener('keydown', (e) => {
    if ((e.key === 'Enter' || e.key === ' ') && e.target instanceof Element && e.target.closest('.kv-sketch-point')) {
      e.preventDefault();
      activate(e.target);
    }
    if (e.key === 'Escape') finish();
    if (e.key !== 'PageUp' && e.key !== 'PageDown') e.stopPropagation();
  });
  close.addEventListener('click', () => finish());

  function finish() {
    if (!panel.isConnected) return;
    viewer.removeEventListener('position-updated', onTurn);
    viewer.removeEventListener('zoom-updated', onTurn);
    cancelAnimationFrame(frame);
    panel.remove();
    ctx.container.classList.remove('kv-sketch-open');
    onClose();
  }

  return {
    update(scene) {
      if (scene) draw(scene);
    },
    relabel(scene) {
      close.setAttribute('aria-label', T.sketchClose);
      note.textContent = T.sketchNote;
      if (scene) draw(scene);
    },
    close: finish,
  };
}
