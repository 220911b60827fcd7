// HTML of the caption and the scene description. Every text from the document
// is escaped here: titles, file names and reasons come from photo folders and manifests.
import { formatDate } from './model.js';
import { T, formatNumber } from './texts.js';

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

export function floorTitle(tour, scene) {
  return tour.floors.find((f) => f.key === scene.floorKey)?.title || '';
}

/** The parts of a scene's caption: title, capture point, "p von q", floor, date. */
export function captionParts(tour, scene) {
  const parts = [];
  const station = tour.stationByKey.get(scene.stationKey);
  if (station && station.title !== scene.title) parts.push(station.title);
  if (scene.perspectiveCount > 1) {
    parts.push(T.perspective(scene.perspective, scene.perspectiveCount));
  }
  const floor = floorTitle(tour, scene);
  if (floor) parts.push(floor);
  const date = formatDate(scene.capturedAt);
  if (date) parts.push(date);
  return { title: scene.title, meta: parts };
}

export function captionHtml(tour, scene) {
  const { title, meta } = captionParts(tour, scene);
  const rest = meta.map((p) => `<span class="kv-caption-part">${escapeHtml(p)}</span>`).join('');
  return `<span class="kv-caption"><strong>${escapeHtml(title)}</strong>${rest}</span>`;
}

export function descriptionHtml(tour, scene) {
  const rows = [];
  const station = tour.stationByKey.get(scene.stationKey);
  if (station) rows.push([T.factStation, T.factStationValue(station.title, station.number, tour.stations.length)]);
  if (scene.perspectiveCount > 1) rows.push([T.factPerspective, T.factPerspectiveValue(scene.perspective, scene.perspectiveCount)]);
  const floor = floorTitle(tour, scene);
  if (floor) rows.push([T.factFloor, floor]);
  const date = formatDate(scene.capturedAt);
  if (date) rows.push([T.factTaken, date]);
  if (scene.gps?.heading !== null && scene.gps?.heading !== undefined) {
    rows.push([T.factHeading, T.factHeadingValue(formatNumber(scene.gps.heading))]);
  }
  let html = `<div class="kv-panel"><h2>${escapeHtml(scene.title)}</h2>`;
  if (scene.detail) html += `<p class="kv-lead">${escapeHtml(scene.detail)}</p>`;
  if (scene.description) html += `<p>${escapeHtml(scene.description)}</p>`;
  html += '<dl class="kv-facts">';
  for (const [key, value] of rows) html += `<dt>${escapeHtml(key)}</dt><dd>${escapeHtml(value)}</dd>`;
  html += '</dl>';
  return `${html}</div>`;
}
