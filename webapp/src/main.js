// Start of the tour viewer: checks WebGL, loads tour-data.json beside the page (and nothing
// else before the first panorama), and either shows the tour or a German message that says what
// is wrong and what to do.
import '@photo-sphere-viewer/core/index.css';
import '@photo-sphere-viewer/virtual-tour-plugin/index.css';
import '@photo-sphere-viewer/map-plugin/index.css';
import '@photo-sphere-viewer/compass-plugin/index.css';
import './style.css';
import logoUrl from './logo.svg';
import { element } from './dom.js';
import { emit, hook, setError } from './hook.js';
import { escapeHtml } from './html.js';
import { startLanguage } from './i18n.js';
import { TourDataError, buildTour, localizeTour, parseTourData } from './model.js';
import { T } from './texts.js';
import { siteTileSets } from './tiles.js';
import { canShowPanoramas, createTourViewer } from './tour-viewer.js';

const DATA_FILE = 'tour-data.json';
/** The program as its user has it (the installation writes its installed name into the page). */
const PROGRAM = escapeHtml(document.querySelector('meta[name="kalvo-program"]')?.content || 'kalvo_tour_app');

/** Replaces the start screen by a message; `html` parts are trusted, `detail` is escaped. */
export function showError(kind, { text, detail } = {}) {
  const message = T.messages[kind];
  const start = document.getElementById('kv-start');
  start.hidden = false;
  start.setAttribute('role', 'alert');
  start.innerHTML = `<div class="kv-message" data-error="${kind}">`
    + `<img class="kv-message-logo" src="${logoUrl}" alt="" width="48" height="48">`
    + `<h1>${message.title}</h1>`
    + `<p>${text ? escapeHtml(text) : message.text(DATA_FILE, PROGRAM)}</p>`
    + (detail ? `<p class="kv-detail">${escapeHtml(detail)}</p>` : '')
    + '</div>';
  document.getElementById('kv-viewer').hidden = true;
  setError(kind, text || message.title);
}

async function loadDocument() {
  let response;
  try {
    response = await fetch(DATA_FILE, { cache: 'no-cache' });
  } catch (error) {
    showError('unreadable', { detail: error.message });
    return null;
  }
  if (!response.ok) {
    showError(response.status === 404 ? 'missing' : 'unreadable',
      { detail: T.serverAnswer(`${response.status} ${response.statusText}`.trim()) });
    return null;
  }
  try {
    return parseTourData(await response.text());
  } catch (error) {
    if (!(error instanceof TourDataError)) throw error;
    showError('invalid', { text: error.message, detail: error.detail });
    return null;
  }
}

async function boot() {
  if (location.protocol === 'file:') return;
  startLanguage();
  document.getElementById('kv-viewer').setAttribute('aria-label', T.viewerLabel);
  const waiting = document.querySelector('#kv-start p');
  if (waiting) waiting.textContent = T.startLoading;
  if (!canShowPanoramas()) {
    await showTextInstead();
    return;
  }
  // The tile index is read while the tour data arrives: the first panorama waits for both.
  const tileSets = siteTileSets();
  const doc = await loadDocument();
  if (!doc) return;
  let tour;
  try {
    tour = localizeTour(buildTour(doc));
  } catch (error) {
    if (!(error instanceof TourDataError)) throw error;
    showError('invalid', { text: error.message, detail: error.detail });
    return;
  }
  document.title = tour.title;
  createTourViewer(document.getElementById('kv-viewer'), tour, {
    tileSets,
    onViewer() {
      document.getElementById('kv-start').hidden = true;
    },
    onStartFailed() {
      showError('panorama');
    },
    onFault(error) {
      showError('fault', { detail: error?.message || String(error) });
    },
  });
}

/**
 * Without WebGL the tour is shown as text, with a note why; without a readable document the
 * WebGL message stays what the visitor sees.
 */
async function showTextInstead() {
  let tour = null;
  try {
    const response = await fetch(DATA_FILE, { cache: 'no-cache' });
    if (response.ok) tour = localizeTour(buildTour(parseTourData(await response.text())));
  } catch {
    tour = null;
  }
  if (!tour) {
    showError('webgl');
    return;
  }
  document.title = tour.title;
  const { showTextOnly } = await import('./text-view.js');
  document.getElementById('kv-start').hidden = true;
  document.getElementById('kv-viewer').hidden = true;
  const root = element('div', { id: 'kv-text-page' });
  const main = document.querySelector('main');
  (main || document.body).append(root);
  showTextOnly(root, tour, { landmark: !main });
  hook.state = 'text';
  emit('text-view', { scenes: tour.scenes.length });
}

boot().catch((error) => {
  // A fault of the viewer itself: still a message, never a blank page.
  if (hook.state !== 'error') showError('fault', { detail: error?.message || String(error) });
  emit('fault', { message: String(error?.stack || error) });
});
