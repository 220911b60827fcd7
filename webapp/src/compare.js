// Before and after at one spot: two frames of a timelapse (a building site over months) shown
// at the same view, one on each side of a divider that the visitor drags with mouse, finger or
// keys. Both dates are named; either can be chosen from the frames of the capture point.
import { element } from './dom.js';
import { formatDate } from './model.js';
import { FEATURE_TEXTS as T } from './texts.js';
import { tileIndex } from './tiles.js';
import './compare.css';

const MAX_CANVAS = 2048;

function loadImage(url) {
  const image = new Image();
  image.decoding = 'async';
  image.src = url;
  return image.decode().then(() => image);
}

/**
 * Draws the part of an equirectangular `image` that a viewer looking at `yaw` (degrees right of
 * the photo's centre) and `pitch` with a horizontal field `fov` sees, as a flat crop.
 */
function drawView(canvas, image, yaw, pitch, fov) {
  const ratio = Math.min(window.devicePixelRatio || 1, 2);
  const width = Math.max(1, Math.min(MAX_CANVAS, Math.round(canvas.clientWidth * ratio)));
  const height = Math.max(1, Math.min(MAX_CANVAS, Math.round(canvas.clientHeight * ratio)));
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  const W = image.naturalWidth;
  const H = image.naturalHeight;
  const cropW = Math.min(W, (fov / 360) * W);
  const cropH = Math.min(H, cropW * (height / width));
  const cx = (((0.5 + yaw / 360) % 1) + 1) % 1 * W;
  const cy = (0.5 - pitch / 180) * H;
  const sy = Math.max(0, Math.min(H - cropH, cy - cropH / 2));
  let sx = cx - cropW / 2;
  sx = ((sx % W) + W) % W;
  const first = Math.min(cropW, W - sx);
  context.drawImage(image, sx, sy, first, cropH, 0, 0, (first / cropW) * width, height);
  if (first < cropW) {
    context.drawImage(image, 0, sy, cropW - first, cropH, (first / cropW) * width, 0,
      ((cropW - first) / cropW) * width, height);
  }
}

export function openCompare(ctx, frames, { onClose }) {
  const { tour, viewer } = ctx;
  const scenes = frames.map((id) => tour.sceneById.get(id)).filter(Boolean);
  const current = ctx.current();
  const position = viewer.getPosition();
  const viewYaw = (position.yaw * 180) / Math.PI;
  const viewPitch = (position.pitch * 180) / Math.PI;
  const fov = Math.max(40, Math.min(110, viewer.state?.hFov ?? 90));
  const headingOf = (id) => ctx.heading(id) ?? tour.sceneById.get(id)?.gps?.heading ?? null;
  const currentHeading = headingOf(current);
  /** The view of the current scene, turned into the frame of scene `id`. */
  const yawFor = (id) => {
    const own = headingOf(id);
    return currentHeading === null || own === null ? viewYaw : viewYaw - own;
  };

  const state = {
    before: scenes[0].id,
    after: scenes[scenes.length - 1].id,
    split: 50,
    images: new Map(),
  };

  const titleId = 'kv-compare-title';
  const select = (label, key) => {
    const node = element('select', { class: 'kv-compare-select', id: `kv-compare-${key}` });
    for (const scene of scenes) {
      const option = element('option', { value: scene.id, text: formatDate(scene.capturedAt) || scene.title });
      option.selected = scene.id === state[key];
      node.append(option);
    }
    node.addEventListener('change', () => {
      state[key] = node.value;
      render();
    });
    return element('label', { class: 'kv-compare-choice', for: `kv-compare-${key}` }, [
      element('span', { text: label }), node,
    ]);
  };
  const beforeCanvas = element('canvas', { class: 'kv-compare-before', 'aria-hidden': 'true' });
  const afterCanvas = element('canvas', { class: 'kv-compare-after', 'aria-hidden': 'true' });
  const beforeLabel = element('p', { class: 'kv-compare-date kv-compare-date-before', id: 'kv-compare-date-before' });
  const afterLabel = element('p', { class: 'kv-compare-date kv-compare-date-after', id: 'kv-compare-date-after' });
  const divider = element('div', {
    class: 'kv-compare-divider', role: 'slider', tabindex: '0', 'aria-label': T.compareDivider,
    'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-orientation': 'horizontal',
  }, [element('span', { class: 'kv-compare-grip', 'aria-hidden': 'true' })]);
  const status = element('p', { class: 'kv-compare-status', role: 'status', text: T.compareLoading });
  const stage = element('div', { class: 'kv-compare-stage' }, [beforeCanvas, afterCanvas, beforeLabel, afterLabel, divider]);
  const close = element('button', { type: 'button', class: 'kv-compare-close', text: T.compareClose });
  const dialog = element('section', {
    class: 'kv-compare', id: 'kv-compare', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId,
  }, [
    element('header', { class: 'kv-compare-header' }, [
      element('h2', { id: titleId, text: T.compareTitle }),
      close,
    ]),
    element('div', { class: 'kv-compare-choices' }, [select(T.compareBefore, 'before'), select(T.compareAfter, 'after')]),
    stage,
    status,
  ]);

  const opener = document.activeElement;
  ctx.container.inert = true;
  document.body.append(dialog);
  divider.focus({ preventScroll: true });

  function setSplit(value) {
    state.split = Math.max(0, Math.min(100, value));
    const percent = Math.round(state.split);
    stage.style.setProperty('--kv-split', `${state.split}%`);
    divider.setAttribute('aria-valuenow', String(percent));
    divider.setAttribute('aria-valuetext', T.compareValue(percent));
  }
  setSplit(50);

  const urls = tileIndex().then((lookup) => (id) => {
    const scene = tour.sceneById.get(id);
    return lookup(scene.url)?.base || scene.url;
  });
  function image(id) {
    if (!state.images.has(id)) state.images.set(id, urls.then((url) => loadImage(url(id))));
    return state.images.get(id);
  }

  let drawn = 0;
  async function render() {
    const ticket = ++drawn;
    const dateOf = (id) => formatDate(tour.sceneById.get(id)?.capturedAt) || '';
    beforeLabel.textContent = `${T.compareBefore}: ${dateOf(state.before)}`;
    afterLabel.textContent = `${T.compareAfter}: ${dateOf(state.after)}`;
    try {
      const [a, b] = await Promise.all([image(state.before), image(state.after)]);
      if (ticket !== drawn || !dialog.isConnected) return;
      drawView(beforeCanvas, a, yawFor(state.before), viewPitch, fov);
      drawView(afterCanvas, b, yawFor(state.after), viewPitch, fov);
      status.textContent = '';
      dialog.dataset.ready = 'true';
    } catch {
      if (ticket === drawn) status.textContent = T.compareFailed;
    }
  }
  render();
  const onResize = () => render();
  window.addEventListener('resize', onResize);

  // Dragging: mouse, pen and touch alike through pointer events.
  let dragging = null;
  const fromPointer = (event) => {
    const box = stage.getBoundingClientRect();
    setSplit(((event.clientX - box.left) / box.width) * 100);
  };
  stage.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    dragging = event.pointerId;
    stage.setPointerCapture(event.pointerId);
    fromPointer(event);
    divider.focus({ preventScroll: true });
    event.preventDefault();
  });
  stage.addEventListener('pointermove', (event) => {
    if (dragging === event.pointerId) fromPointer(event);
  });
  const endDrag = (event) => {
    if (dragging !== event.pointerId) return;
    dragging = null;
  };
  stage.addEventListener('pointerup', endDrag);
  stage.addEventListener('pointercancel', endDrag);
  divider.addEventListener('keydown', (event) => {
    const steps = { ArrowLeft: -5, ArrowDown: -5, ArrowRight: 5, ArrowUp: 5, PageDown: -20, PageUp: 20 };
    if (event.key in steps) setSplit(state.split + steps[event.key]);
    else if (event.key === 'Home') setSplit(0);
    else if (event.key === 'End') setSplit(100);
    else return;
    event.preventDefault();
  });

  let open = true;
  function finish() {
    if (!open) return;
    open = false;
    window.removeEventListener('resize', onResize);
    dialog.removeEventListener('keydown', onKey);
    dialog.remove();
    ctx.container.inert = false;
    onClose();
    if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
  }
  function onKey(event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      finish();
    }
    event.stopPropagation();
  }
  dialog.addEventListener('keydown', onKey);
  close.addEventListener('click', finish);
  return { close: finish };
}
