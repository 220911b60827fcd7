// HTML of the caption, the scene description and the info panel. Every text from the document
// is escaped here: titles, file names and reasons come from photo folders and manifests.
import { germanDate } from './model.js';

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

const number = (value, digits = 0) => value.toLocaleString('de-DE', {
  minimumFractionDigits: digits, maximumFractionDigits: digits,
});

function plural(count, one, many) {
  return `${number(count)} ${count === 1 ? one : many}`;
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
    parts.push(`Perspektive ${scene.perspective} von ${scene.perspectiveCount}`);
  }
  const floor = floorTitle(tour, scene);
  if (floor) parts.push(floor);
  const date = germanDate(scene.capturedAt);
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
  if (station) rows.push(['Aufnahmepunkt', `${station.title} (${station.number} von ${tour.stations.length})`]);
  if (scene.perspectiveCount > 1) rows.push(['Perspektive', `${scene.perspective} von ${scene.perspectiveCount}`]);
  const floor = floorTitle(tour, scene);
  if (floor) rows.push(['Ebene', floor]);
  const date = germanDate(scene.capturedAt);
  if (date) rows.push(['Aufgenommen', date]);
  if (scene.file) rows.push(['Datei', scene.file]);
  if (scene.gps?.heading !== null && scene.gps?.heading !== undefined) {
    rows.push(['Kamerarichtung', `${number(scene.gps.heading)}° (Kompass)`]);
  }
  let html = `<div class="kv-panel"><h2>${escapeHtml(scene.title)}</h2>`;
  if (scene.detail) html += `<p class="kv-lead">${escapeHtml(scene.detail)}</p>`;
  if (scene.description) html += `<p>${escapeHtml(scene.description)}</p>`;
  html += '<dl class="kv-facts">';
  for (const [key, value] of rows) html += `<dt>${escapeHtml(key)}</dt><dd>${escapeHtml(value)}</dd>`;
  html += '</dl>';
  if (scene.warnings.length > 0) {
    html += '<h3>Hinweise zur Aufnahme</h3><ul class="kv-warnings">';
    for (const warning of scene.warnings) html += `<li>${escapeHtml(warning)}</li>`;
    html += '</ul>';
  }
  return `${html}</div>`;
}

function routeHtml(route) {
  if (!route) return '';
  const facts = [];
  if (route.stationCount !== null) facts.push(plural(route.stationCount, 'Aufnahmepunkt', 'Aufnahmepunkte'));
  if (route.imageCount !== null) facts.push(plural(route.imageCount, 'Bild', 'Bilder'));
  if (route.distanceMeters) facts.push(`etwa ${number(route.distanceMeters)} m Weg`);
  if (route.confidence !== null) facts.push(`Verlässlichkeit der Übergänge ${number(route.confidence * 100)} %`);
  if (route.uncertainLinks !== null) {
    facts.push(route.uncertainLinks === 0 ? 'keine unsicheren Übergänge'
      : plural(route.uncertainLinks, 'unsicherer Übergang', 'unsichere Übergänge'));
  }
  let html = '<h3>Reihenfolge</h3>';
  html += `<p class="kv-route"><strong>${escapeHtml(route.title)}</strong></p>`;
  if (facts.length) html += `<p class="kv-muted">${escapeHtml(facts.join(' · '))}</p>`;
  if (route.recommended) html += `<p class="kv-muted">Empfohlen war: ${escapeHtml(route.recommended)}</p>`;
  return html;
}

/**
 * The info panel: title, the tour's size, the chosen route order, the proposal page (when the
 * site has one), the photos left out, and how to move around.
 */
export function infoHtml(tour, { proposalPage }) {
  const { info } = tour;
  const floorsShown = tour.floors.length;
  const facts = [
    plural(tour.stations.length, 'Aufnahmepunkt', 'Aufnahmepunkte'),
    plural(tour.scenes.length, 'Panorama', 'Panoramen'),
  ];
  if (floorsShown > 1) facts.push(plural(floorsShown, 'Ebene', 'Ebenen'));
  let html = `<div class="kv-panel kv-info"><h2>${escapeHtml(tour.title)}</h2>`;
  html += `<p class="kv-lead">${escapeHtml(facts.join(' · '))}</p>`;
  if (info.profile) html += `<p class="kv-muted">Projektprofil: ${escapeHtml(info.profile)}</p>`;
  html += routeHtml(info.route);
  if (proposalPage) {
    html += `<p><a class="kv-button-link" id="kv-proposal-link" href="${escapeHtml(proposalPage)}" `
      + 'target="_blank" rel="noopener">Rundgangsvorschläge öffnen</a></p>';
  }
  const excluded = info.excluded.length;
  html += '<h3>Nicht im Rundgang</h3>';
  if (excluded === 0) {
    html += '<p class="kv-muted" id="kv-excluded">Alle geprüften Fotos sind im Rundgang.</p>';
  } else {
    html += `<p id="kv-excluded">${excluded === 1 ? 'Ein Foto wurde' : `${number(excluded)} Fotos wurden`}`
      + ' nicht in den Rundgang übernommen.</p>';
    html += '<details><summary>Liste anzeigen</summary><ul class="kv-excluded">';
    for (const row of info.excluded.slice(0, 500)) {
      html += `<li><span>${escapeHtml(row.file)}</span> <span class="kv-muted">${escapeHtml(row.reason)}</span></li>`;
    }
    if (excluded > 500) html += `<li class="kv-muted">… und ${number(excluded - 500)} weitere</li>`;
    html += '</ul></details>';
  }
  html += '<h3>Bedienung</h3><dl class="kv-keys">'
    + '<dt>Ziehen oder Pfeiltasten</dt><dd>umsehen</dd>'
    + '<dt>Mausrad, + und −</dt><dd>zoomen</dd>'
    + '<dt>Bild ↑ / Bild ↓</dt><dd>voriger / nächster Aufnahmepunkt</dd>'
    + '<dt>Pfeile am Boden</dt><dd>zum verbundenen Aufnahmepunkt gehen</dd>'
    + '</dl>';
  const generated = germanDate(info.generatedAt);
  if (generated) html += `<p class="kv-muted kv-small">Erzeugt am ${escapeHtml(generated)}.</p>`;
  return `${html}</div>`;
}
