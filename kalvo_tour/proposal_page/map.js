// The orderings on the map: the choice in "ordering-select", the ordering's text beside the
// map, and the map itself in "route-map-wrap" — tiles from `mapTiles` (or a relative sketch
// without GPS), the floor plan laid over it, the markers in walking order and the links on the
// canvas. The geometry lives in map-geometry.js, the canvas in map-lines.js.

import { hasPosition } from './data.js';
import { $, el } from './dom.js';
import { fmtDistance, timeOf } from './format.js';
import { drawLines } from './map-lines.js';
import {
  fitView, layoutSketch, mercator, nearestMeters, placeRects, rimPoint, viewFrame,
} from './map-geometry.js';
import { routeDetails, routeFacts, routeLegend } from './route-details.js';
import { MAP_TEXTS as TEXTS } from './texts.js';

function sessionColor(session) {
  // Per hue the lightness at which white marker numbers keep a contrast of at least 4.5:1,
  // also on a half-transparent marker over a light map.
  const colors = [[190, 26], [28, 30], [142, 24], [265, 42], [345, 38], [52, 23], [220, 38], [100, 23]];
  const [hue, lightness] = colors[((session || 1) - 1) % colors.length];
  return `hsl(${hue} 70% ${lightness}%)`;
}

/**
 * The map of `page` (its data, index and preview). Drawing waits for the next frame and
 * happens again whenever the map's size, the ordering, the view or the floor plan changes.
 * The map's element tells tests what it shows: `data-ordering`, `data-mode` (gps or sketch),
 * `data-view` (auto or all), and the canvas's `data-lines` (links drawn).
 */
export class RouteMap {
  constructor(page) {
    this.page = page;
    this.wrap = $('route-map-wrap');
    this.tiles = $('osm-tiles');
    this.canvas = $('route-map');
    this.markers = $('map-markers');
    this.select = $('ordering-select');
    this.disclosure = $('ordering-disclosure');
    this.overlay = this.wrap ? this.wrap.querySelector('.floorplan-overlay') : null;
    this.ordering = null;
    this.showAll = false;
    this.frame = 0;
    this.tileKey = '';
  }

  start() {
    const orderings = this.page.data.orderings || [];
    if (!this.select) return;
    this.select.replaceChildren(...orderings.map((ordering) => el('option', {
      value: ordering.id,
      text: TEXTS.option(ordering.title || ordering.id, ordering.recommended),
    })));
    this.select.addEventListener('change', () => this.show(this.select.value, false));
    if (this.disclosure) {
      this.disclosure.addEventListener('toggle', () => this.requestDraw());
    }
    if (this.wrap && 'ResizeObserver' in window) {
      new ResizeObserver(() => this.requestDraw()).observe(this.wrap);
    } else {
      window.addEventListener('resize', () => this.requestDraw());
    }
    if (this.overlay) {
      this.overlay.addEventListener('load', () => this.requestDraw());
      this.overlay.addEventListener('error', () => this.overlay.classList.add('is-broken'));
    }
    const preferred = this.page.data.recommendedStrategy;
    const first = orderings.find((item) => item.id === preferred) || orderings[0];
    if (first) this.show(first.id, false);
    else this.renderEmpty();
  }

  renderEmpty() {
    const title = $('route-title');
    if (title) title.textContent = TEXTS.noOrdering;
  }

  /** Shows ordering `id`; `reveal` opens the orderings' disclosure and scrolls to it. */
  show(id, reveal) {
    const ordering = (this.page.data.orderings || []).find((item) => item.id === id);
    if (!ordering) return;
    this.ordering = ordering;
    if (this.select && this.select.value !== id) this.select.value = id;
    if (this.wrap) this.wrap.dataset.ordering = id;
    this.renderText();
    this.requestDraw();
    if (reveal && this.disclosure) {
      this.disclosure.open = true;
      this.disclosure.scrollIntoView({ block: 'start' });
    }
  }

  renderText() {
    const ordering = this.ordering;
    const title = $('route-title');
    if (title) title.textContent = ordering.title || ordering.id;
    const description = $('route-description');
    if (description) description.textContent = ordering.description || '';
    const meta = $('route-meta');
    if (!meta) return;
    meta.replaceChildren(routeFacts(ordering));
    this.viewToggle = el('button', {
      type: 'button', id: 'map-view-toggle', class: 'map-view-toggle', hidden: true,
      'aria-pressed': this.showAll ? 'true' : 'false',
      onclick: () => this.setShowAll(!this.showAll),
    });
    const children = [
      el('div', { class: 'map-status-row' },
        el('p', { class: 'map-status', id: 'map-status', role: 'status' }), this.viewToggle),
      routeLegend(),
    ];
    if (this.overlay) {
      const box = el('input', { type: 'checkbox', id: 'floorplan-toggle', checked: !this.overlay.hidden });
      box.addEventListener('change', () => {
        this.overlay.hidden = !box.checked;
      });
      children.push(el('label', { class: 'floorplan-toggle', for: 'floorplan-toggle' }, box, TEXTS.floorplanToggle));
    }
    children.push(routeDetails(ordering));
    if (!this.extras) {
      this.extras = el('div', { class: 'map-extras' });
      if (this.wrap) this.wrap.after(this.extras);
      else meta.after(this.extras);
    }
    this.extras.replaceChildren(...children);
  }

  requestDraw() {
    if (this.frame) return;
    this.frame = window.requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  stationsOf(ordering) {
    return (ordering.stationOrder || [])
      .map((key, i) => ({ key, number: i + 1, station: this.page.index.stations.get(key) }))
      .filter((item) => item.station);
  }

  draw() {
    if (!this.wrap || !this.canvas || !this.ordering) return;
    const width = this.wrap.clientWidth;
    const height = this.wrap.clientHeight;
    if (!width || !height) return;
    const items = this.stationsOf(this.ordering);
    const placed = items.filter((item) => hasPosition(item.station));
    const sketch = placed.length === 0;
    this.wrap.classList.toggle('is-sketch', sketch);
    this.wrap.dataset.mode = sketch ? 'sketch' : 'gps';
    const anchors = new Map();
    const outside = new Map();
    let frame = { view: placed, outside: [], suspects: 0 };
    let canShowAll = false;
    if (sketch) {
      this.clearTiles();
      layoutSketch(items, width, height, anchors);
    } else {
      const auto = viewFrame(placed, width, height);
      canShowAll = auto.outside.length > 0;
      if (!this.showAll) frame = auto;
      // Stations outside the view take a band along the edge; the rest keeps clear of it.
      const view = fitView(frame.view, width, height, frame.outside.length ? 36 : 0);
      for (const item of placed) {
        const p = mercator(item.station.latitude, item.station.longitude);
        anchors.set(item.key, { x: p.x * view.scale - view.left, y: p.y * view.scale - view.top });
      }
      for (const item of frame.outside) {
        outside.set(item.key, rimPoint(anchors.get(item.key), width, height,
          nearestMeters(item, frame.view)));
      }
      this.drawTiles(view, width, height);
    }
    this.wrap.dataset.view = this.showAll && canShowAll ? 'all' : 'auto';
    const inView = new Map([...anchors].filter(([key]) => !outside.has(key)));
    this.placeOverlay(inView, width, height, sketch);
    const markers = this.drawMarkers(items, anchors, outside);
    const display = this.layoutMarkers(markers, width, height, sketch);
    const lines = drawLines(this.canvas, this.ordering, display, inView, width, height);
    this.canvas.dataset.lines = String(lines);
    this.updateStatus({
      total: items.length, placed: placed.length, sketch,
      outside: frame.outside.length, suspects: frame.suspects,
      canShowAll,
    });
  }

  /** Which of `placed` the view is fitted to (see map-geometry.js). */
  viewFrame(placed, width, height) {
    return viewFrame(placed, width, height);
  }

  clearTiles() {
    this.tileKey = '';
    this.wrap.classList.remove('tiles-failed');
    if (this.tiles) this.tiles.replaceChildren();
  }

  tileUrl(z, x, y) {
    const template = (this.page.data.mapTiles && this.page.data.mapTiles.urlTemplate) || '';
    if (!template) return '';
    return template.replace('{s}', 'a').replace('{z}', z).replace('{x}', x).replace('{y}', y);
  }

  drawTiles(view, width, height) {
    if (!this.tiles) return;
    const count = 2 ** view.tileZoom;
    const size = view.tileSize;
    const firstX = Math.floor(view.left / size);
    const lastX = Math.floor((view.left + width) / size);
    const firstY = Math.max(0, Math.floor(view.top / size));
    const lastY = Math.min(count - 1, Math.floor((view.top + height) / size));
    const key = [view.zoom.toFixed(4), Math.round(view.left), Math.round(view.top), width, height].join('/');
    if (key === this.tileKey) return;
    this.tileKey = key;
    const tiles = [];
    let failed = 0;
    let total = 0;
    const side = Math.ceil(size * 100) / 100 + 0.5;
    for (let ty = firstY; ty <= lastY; ty += 1) {
      for (let tx = firstX; tx <= lastX; tx += 1) {
        const wrapped = ((tx % count) + count) % count;
        const url = this.tileUrl(view.tileZoom, wrapped, ty);
        if (!url) continue;
        total += 1;
        const img = el('img', {
          class: 'osm-tile', alt: '', draggable: 'false', decoding: 'async',
          style: `left:${(tx * size - view.left).toFixed(2)}px;top:${(ty * size - view.top).toFixed(2)}px;width:${side}px;height:${side}px`,
        });
        img.addEventListener('error', () => {
          img.classList.add('is-missing');
          failed += 1;
          if (failed === total && this.tileKey === key) {
            this.wrap.classList.add('tiles-failed');
            this.updateStatus();
          }
        }, { once: true });
        img.src = url;
        tiles.push(img);
      }
    }
    this.wrap.classList.toggle('tiles-failed', total === 0);
    this.tiles.replaceChildren(...tiles);
  }

  // The floor plan keeps its aspect ratio: over the stations in view on a map, over the whole
  // area on a sketch.
  placeOverlay(points, width, height, sketch) {
    const overlay = this.overlay;
    const plan = this.page.data.floorplan;
    if (!overlay) return;
    const ratio = plan && plan.width && plan.height
      ? plan.width / plan.height
      : (overlay.naturalWidth && overlay.naturalHeight ? overlay.naturalWidth / overlay.naturalHeight : 1.4);
    let box = { left: 12, top: 12, width: width - 24, height: height - 24 };
    if (!sketch && points.size) {
      const xs = [...points.values()].map((p) => p.x);
      const ys = [...points.values()].map((p) => p.y);
      const cx = (Math.min(...xs) + Math.max(...xs)) / 2;
      const cy = (Math.min(...ys) + Math.max(...ys)) / 2;
      const w = Math.min(width, Math.max(width * 0.55, Math.max(...xs) - Math.min(...xs) + 80));
      const h = Math.min(height, Math.max(height * 0.55, Math.max(...ys) - Math.min(...ys) + 80));
      box = { left: cx - w / 2, top: cy - h / 2, width: w, height: h };
    }
    let w = box.width;
    let h = w / ratio;
    if (h > box.height) {
      h = box.height;
      w = h * ratio;
    }
    Object.assign(overlay.style, {
      left: `${Math.round(box.left + (box.width - w) / 2)}px`,
      top: `${Math.round(box.top + (box.height - h) / 2)}px`,
      width: `${Math.round(w)}px`,
      height: `${Math.round(h)}px`,
    });
  }

  // Measures the markers and moves them apart where they would overlap; returns the centre
  // of every marker by station key. Stations outside the view sit on the edge and are placed
  // first, so that they keep pointing the right way.
  layoutMarkers(entries, width, height, sketch) {
    const display = new Map();
    if (!entries.length) return display;
    const measure = () => entries.map((entry) => {
      const box = entry.node.getBoundingClientRect();
      return { ...entry, w: box.width, h: box.height };
    });
    this.wrap.classList.remove('is-crowded');
    let sized = measure();
    const area = sized.reduce((sum, entry) => sum + (entry.w + 3) * (entry.h + 3), 0);
    if (area > 0.3 * width * height) {
      this.wrap.classList.add('is-crowded');
      sized = measure();
    }
    const obstacles = [];
    const attribution = this.wrap.querySelector('.osm-attribution');
    if (!sketch && attribution && attribution.offsetWidth) {
      obstacles.push({
        x: attribution.offsetLeft + attribution.offsetWidth / 2,
        y: attribution.offsetTop + attribution.offsetHeight / 2,
        w: attribution.offsetWidth, h: attribution.offsetHeight,
      });
    }
    if (sketch) obstacles.push({ x: 72, y: 20, w: 132, h: 28 }); // the "Relative Skizze" label
    const order = [...sized.filter((entry) => entry.outside), ...sized.filter((entry) => !entry.outside)];
    const bounds = { left: 2, top: 2, right: width - 2, bottom: height - 2 };
    placeRects(order, bounds, obstacles).forEach((rect, i) => {
      const entry = order[i];
      entry.node.style.left = `${rect.x.toFixed(1)}px`;
      entry.node.style.top = `${rect.y.toFixed(1)}px`;
      if (entry.outside) {
        // The arrow starts where the ray towards the station leaves the marker's box.
        const angle = (entry.outside.angle * Math.PI) / 180;
        const reach = Math.min(Math.abs(rect.w / 2 / Math.cos(angle)) || Infinity,
          Math.abs(rect.h / 2 / Math.sin(angle)) || Infinity);
        entry.node.style.setProperty('--arrow-reach', `${reach.toFixed(1)}px`);
      }
      display.set(entry.key, { x: rect.x, y: rect.y });
    });
    return display;
  }

  drawMarkers(items, anchors, outside) {
    if (!this.markers) return [];
    const entries = [];
    for (const item of items) {
      const anchor = anchors.get(item.key);
      if (!anchor) continue;
      const station = item.station;
      const proposals = station.proposalIds || [];
      const far = outside.get(item.key);
      const parts = TEXTS.markerParts(item.number, item.key, timeOf(station.capturedStart),
        station.session, station.imageCount ?? 0);
      if (far) parts.push(TEXTS.outside(far.meters));
      const text = parts.join(' · ');
      const attrs = {
        class: far ? 'map-marker is-outside' : 'map-marker', title: text,
        style: `--marker-color:${sessionColor(station.session)}`,
        'data-station': item.key,
        text: String(item.number),
      };
      const arrow = far ? [
        Number.isFinite(far.meters) ? el('span', { class: 'map-marker-distance', text: fmtDistance(far.meters) }) : null,
        el('span', { class: 'map-marker-arrow', 'aria-hidden': 'true', style: `--arrow-angle:${far.angle.toFixed(1)}deg` }),
      ] : null;
      let node;
      if (proposals.length) {
        node = el('button', {
          ...attrs, type: 'button',
          'aria-label': TEXTS.openProposal(text, this.page.index.proposals.get(proposals[0])?.title),
          onclick: (event) => this.page.viewer.open(proposals[0], 0, event.currentTarget),
        }, arrow);
      } else if (far) {
        // A station outside the view without a proposal leads to the view of all stations.
        node = el('button', {
          ...attrs, type: 'button',
          'aria-label': TEXTS.showAllStations(text),
          onclick: () => this.setShowAll(true),
        }, arrow);
      } else {
        node = el('span', { ...attrs, role: 'img', 'aria-label': text, class: 'map-marker is-plain' });
      }
      entries.push({ key: item.key, node, anchor: far || anchor, outside: far || null });
    }
    this.markers.replaceChildren(...entries.map((entry) => entry.node));
    return entries;
  }

  setShowAll(showAll) {
    this.showAll = showAll;
    this.requestDraw();
    if (this.viewToggle) this.viewToggle.focus({ preventScroll: true });
  }

  updateStatus(next) {
    const status = $('map-status');
    if (!status) return;
    if (next) this.lastStatus = next;
    const info = this.lastStatus || { total: 0, placed: 0, sketch: false, outside: 0, suspects: 0 };
    const parts = [];
    if (info.sketch) {
      parts.push(TEXTS.sketch);
    } else {
      if (info.placed < info.total) {
        parts.push(TEXTS.withoutGps(info.total - info.placed));
      }
      if (info.outside) parts.push(TEXTS.outsideView(info.outside, info.suspects));
      if (this.wrap.classList.contains('tiles-failed')) {
        parts.push(TEXTS.tilesFailed);
      }
    }
    status.textContent = parts.join(' ');
    if (this.viewToggle) {
      this.viewToggle.hidden = info.sketch || !info.canShowAll;
      this.viewToggle.textContent = TEXTS.viewToggle(this.showAll);
      this.viewToggle.setAttribute('aria-pressed', this.showAll ? 'true' : 'false');
    }
  }
}
