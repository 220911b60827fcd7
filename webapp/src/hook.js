// The viewer's state for scripts that drive the page (the browser tests, the benchmark):
// window.__kalvoViewer and the data attributes of <html>, plus a "kalvo-viewer" event on window
// for every change. Read-only: nothing here changes what the viewer shows.
const root = document.documentElement;

export const hook = {
  state: 'loading',
  error: null,
  scene: null,
  shownScenes: 0,
  events: [],
  view: () => null,
  links: () => [],
};
window.__kalvoViewer = hook;

export function emit(type, detail = {}) {
  const entry = { type, at: performance.now(), ...detail };
  hook.events.push(entry);
  if (hook.events.length > 200) hook.events.splice(0, hook.events.length - 200);
  root.dataset.kalvoState = hook.state;
  if (hook.scene) root.dataset.kalvoScene = hook.scene;
  window.dispatchEvent(new CustomEvent('kalvo-viewer', { detail: entry }));
}

export function setError(kind, message) {
  hook.state = 'error';
  hook.error = { kind, message };
  root.dataset.kalvoError = kind;
  emit('error', { kind, message });
}
