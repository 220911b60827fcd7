// The map's geometry, pure: the Web Mercator view fitted to the stations (far-off GPS fixes
// left at the edge), the sketch's serpentine without GPS, the placing of markers so that none
// hides another, and which links are drawn. Stations come as items { key, station } whose
// station carries latitude and longitude; positions are in CSS pixels of the map.

export const TILE_SIZE = 256;
export const MAX_ZOOM = 19;
const JUMP_MIN_METERS = 25;
const JUMP_MAX_SPEED = 5;
const JUMP_MAX_METERS = 5000;

// Web Mercator position of a point as fractions of the world (0..1, y down).
export function mercator(latitude, longitude) {
  const clamped = Math.max(-85.05112878, Math.min(85.05112878, latitude));
  const sin = Math.sin((clamped * Math.PI) / 180);
  return {
    x: (longitude + 180) / 360,
    y: 0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI),
  };
}

// Metres between two stations on a local flat approximation; plenty for a walk.
export function metersBetween(a, b) {
  const lat = ((a.latitude + b.latitude) / 2) * (Math.PI / 180);
  return Math.hypot((a.latitude - b.latitude) * 111320,
    (a.longitude - b.longitude) * 111320 * Math.cos(lat));
}

// Metres from a station to the nearest of `others`; Infinity when there is none.
export function nearestMeters(item, others) {
  let best = Infinity;
  for (const other of others) {
    if (other !== item) best = Math.min(best, metersBetween(item.station, other.station));
  }
  return best;
}

// Which stations the view is fitted to. A lone far-off GPS fix is a classic receiver error
// and must not shrink the walk to one spot, so it stays outside. A far station is believed
// when several photos agree on it (two or more images, or a proposal) or when other far
// stations lie near it: it joins the view as long as the main area keeps at least a third
// of its size, which a second building next door usually allows. Stations left outside
// wait at the map's edge, where they can be opened, and "Alle Aufnahmepunkte zeigen"
// fits the view to every station. Returns the items of the view, those outside it and how
// many of those are suspected GPS outliers (not backed by photos or neighbours).
export function viewFrame(placed, width, height) {
  const core = withoutOutliers(placed);
  const far = placed.filter((item) => !core.includes(item));
  if (!far.length) return { view: placed, outside: [], suspects: 0 };
  const backed = far.filter((item) => (item.station.imageCount ?? 0) >= 2
    || (item.station.proposalIds || []).length > 0
    || far.some((other) => other !== item && metersBetween(item.station, other.station) <= 100));
  let view = core;
  if (backed.length) {
    const wider = [...core, ...backed];
    const loss = fitView(core, width, height).zoom - fitView(wider, width, height).zoom;
    if (loss <= Math.log2(3)) view = wider;
  }
  const outside = placed.filter((item) => !view.includes(item));
  return { view, outside, suspects: outside.filter((item) => !backed.includes(item)).length };
}

// Where a station outside the view is shown: on the map's inner edge, in its direction
// from the centre.
export function rimPoint(point, width, height, meters) {
  const cx = width / 2;
  const cy = height / 2;
  const dx = point.x - cx;
  const dy = point.y - cy;
  const margin = 26;
  const tx = dx ? Math.abs((width / 2 - margin) / dx) : Infinity;
  const ty = dy ? Math.abs((height / 2 - margin) / dy) : Infinity;
  const t = Math.min(1, tx, ty);
  return {
    x: cx + dx * t, y: cy + dy * t,
    angle: (Math.atan2(dy, dx) * 180) / Math.PI,
    meters,
  };
}

// A single far-off GPS fix must not shrink the whole walk to one spot: points much
// farther from the median position than the others are left out of the core.
export function withoutOutliers(placed) {
  if (placed.length < 4) return placed;
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const centre = {
    latitude: median(placed.map((item) => item.station.latitude)),
    longitude: median(placed.map((item) => item.station.longitude)),
  };
  const distances = placed.map((item) => metersBetween(item.station, centre));
  const limit = Math.max(300, 6 * median(distances));
  const core = placed.filter((item, i) => distances[i] <= limit);
  return core.length >= placed.length / 2 ? core : placed;
}

// The Web Mercator view that fits `placed` into a width×height map with a padding that grows
// by `edge`: a fractional zoom (at most MAX_ZOOM, 18 for a single point), the tile level and
// the size its tiles are drawn at, the scale and the top left corner in world pixels.
export function fitView(placed, width, height, edge = 0) {
  const projected = placed.map((item) => mercator(item.station.latitude, item.station.longitude));
  const xs = projected.map((p) => p.x);
  const ys = projected.map((p) => p.y);
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const minY = Math.min(...ys);
  const maxY = Math.max(...ys);
  const pad = Math.min(56, Math.max(24, Math.min(width, height) * 0.12)) + edge;
  // Fractional zoom: tiles of the next lower level are scaled up to fill the gap.
  let zoom = 18;
  const spanX = (maxX - minX) * TILE_SIZE;
  const spanY = (maxY - minY) * TILE_SIZE;
  if (spanX > 0 || spanY > 0) {
    const fit = Math.min(
      spanX > 0 ? Math.max(width - 2 * pad, width / 3) / spanX : Infinity,
      spanY > 0 ? Math.max(height - 2 * pad, height / 3) / spanY : Infinity);
    zoom = Math.max(1, Math.min(MAX_ZOOM, Math.log2(Math.max(fit, 1e-9))));
  }
  const scale = TILE_SIZE * 2 ** zoom;
  const centerX = ((minX + maxX) / 2) * scale;
  const centerY = ((minY + maxY) / 2) * scale;
  const tileZoom = Math.min(MAX_ZOOM, Math.floor(zoom + 1e-9));
  return {
    zoom, tileZoom, tileSize: TILE_SIZE * 2 ** (zoom - tileZoom),
    scale, left: centerX - width / 2, top: centerY - height / 2,
  };
}

// Without GPS the points are laid out in walking order on a serpentine, so that
// neighbours in the ordering stay neighbours on screen; distances mean nothing.
export function layoutSketch(items, width, height, points) {
  const n = items.length;
  if (!n) return;
  const pad = 40;
  const ratio = (width - 2 * pad) / Math.max(1, height - 2 * pad);
  const columns = Math.max(1, Math.min(n, Math.ceil(Math.sqrt(n * ratio))));
  const rows = Math.max(1, Math.ceil(n / columns));
  const stepX = columns > 1 ? Math.min(180, (width - 2 * pad) / (columns - 1)) : 0;
  const stepY = rows > 1 ? Math.min(130, (height - 2 * pad) / (rows - 1)) : 0;
  const left = (width - stepX * (columns - 1)) / 2;
  const top = (height - stepY * (rows - 1)) / 2;
  items.forEach((item, i) => {
    const row = Math.floor(i / columns);
    let column = i % columns;
    if (row % 2 === 1) column = columns - 1 - column;
    points.set(item.key, { x: left + column * stepX, y: top + row * stepY });
  });
}

// Markers must never hide one another. Each marker keeps its own spot when that is free;
// otherwise it takes the nearest free spot on growing rings around it, trying first the
// side away from the marker it collides with. `entries` hold the anchor and the size of
// each marker in placing order; the result holds the centres, in the same order.
export function placeRects(entries, bounds, obstacles) {
  const gap = 3;
  const cell = 48;
  const grid = new Map();
  const key = (cx, cy) => (cx + 4096) * 8192 + (cy + 4096);
  const add = (rect) => {
    for (let cx = Math.floor((rect.x - rect.w / 2) / cell); cx <= Math.floor((rect.x + rect.w / 2) / cell); cx += 1) {
      for (let cy = Math.floor((rect.y - rect.h / 2) / cell); cy <= Math.floor((rect.y + rect.h / 2) / cell); cy += 1) {
        const k = key(cx, cy);
        if (!grid.has(k)) grid.set(k, []);
        grid.get(k).push(rect);
      }
    }
  };
  // The rectangle that a marker of size w×h at (x, y) would touch, if any.
  const blocker = (x, y, w, h) => {
    const x0 = Math.floor((x - w / 2 - gap) / cell);
    const x1 = Math.floor((x + w / 2 + gap) / cell);
    const y0 = Math.floor((y - h / 2 - gap) / cell);
    const y1 = Math.floor((y + h / 2 + gap) / cell);
    for (let cx = x0; cx <= x1; cx += 1) {
      for (let cy = y0; cy <= y1; cy += 1) {
        const list = grid.get(key(cx, cy));
        if (!list) continue;
        for (const r of list) {
          if (Math.abs(x - r.x) < (w + r.w) / 2 + gap && Math.abs(y - r.y) < (h + r.h) / 2 + gap) return r;
        }
      }
    }
    return null;
  };
  const inside = (x, y, w, h) => x - w / 2 >= bounds.left && x + w / 2 <= bounds.right
    && y - h / 2 >= bounds.top && y + h / 2 <= bounds.bottom;
  const clamp = (v, lo, hi) => (lo > hi ? (lo + hi) / 2 : Math.min(hi, Math.max(lo, v)));
  // Offsets on a lattice around a marker's spot, grouped in rings of growing distance;
  // made once per lattice step.
  const reach = Math.hypot(bounds.right - bounds.left, bounds.bottom - bounds.top);
  const ringCache = new Map();
  const rings = (size) => {
    const step = Math.max(6, Math.round(size));
    if (!ringCache.has(step)) {
      const groups = [];
      const n = Math.ceil(reach / step);
      for (let i = -n; i <= n; i += 1) {
        for (let j = -n; j <= n; j += 1) {
          const ring = Math.round(Math.hypot(i, j));
          if (ring === 0 || ring > n) continue;
          (groups[ring] ||= []).push([i * step, j * step, Math.atan2(j, i)]);
        }
      }
      ringCache.set(step, groups.filter(Boolean));
    }
    return ringCache.get(step);
  };
  obstacles.forEach(add);
  let full = false;
  return entries.map((entry, index) => {
    const { w, h } = entry;
    const ax = clamp(entry.anchor.x, bounds.left + w / 2, bounds.right - w / 2);
    const ay = clamp(entry.anchor.y, bounds.top + h / 2, bounds.bottom - h / 2);
    const collided = blocker(ax, ay, w, h);
    let spot = collided ? null : { x: ax, y: ay };
    if (!spot) {
      // Markers on the very same spot fan out in turn instead of all to one side.
      const base = ax === collided.x && ay === collided.y
        ? index * 2.39996 : Math.atan2(ay - collided.y, ax - collided.x);
      // Once the map has run out of room, later markers only look near their own spot.
      let budget = full ? 300 : 4000;
      for (const ring of rings(Math.min(w, h) / 3)) {
        let best = null;
        for (const [dx, dy, angle] of ring) {
          const x = ax + dx;
          const y = ay + dy;
          if (!inside(x, y, w, h)) continue;
          budget -= 1;
          if (blocker(x, y, w, h)) continue;
          const turn = Math.abs(((angle - base + 3 * Math.PI) % (2 * Math.PI)) - Math.PI);
          if (!best || turn < best.turn) best = { x, y, turn };
        }
        if (best) {
          spot = best;
          break;
        }
        if (budget <= 0) break;
      }
      if (!spot) full = true;
    }
    const rect = { ...(spot || { x: ax, y: ay }), w, h };
    add(rect);
    return rect;
  });
}

// A link is drawn only when the walk between its two points is believable on foot, and never
// across a session break.
export function linkDrawable(row) {
  if (!row || row.sessionBreak) return false;
  const meters = row.distanceMeters;
  if (typeof meters !== 'number') return true;
  if (meters > JUMP_MAX_METERS) return false;
  const seconds = Math.max(1, typeof row.timeDeltaSeconds === 'number' ? row.timeDeltaSeconds : 0);
  return !(meters > JUMP_MIN_METERS && meters / seconds > JUMP_MAX_SPEED);
}
