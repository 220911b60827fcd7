// The viewer's own controls over the panorama: title and floors at the top, "Zurück" and
// "Weiter" with the perspectives of the current spot at the bottom, the arrows on the floor.
// All of them work by tap on touch screens (they opt out of the panorama's event capture), the
// slider by drag; on touch screens the arrows show their labels, elsewhere on hover and focus.
import { captionParts, escapeHtml } from './html.js';
import { ICONS, element } from './dom.js';
import { T } from './texts.js';

export const TOUCH = window.matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0;
/** Up to this many perspectives get a button each; more get a slider. */
const PERSPECTIVE_BUTTONS = 8;

export function createControls(viewer, tour, walk, actions) {
  const container = viewer.container;
  container.classList.toggle('kv-touch', TOUCH);

  // ---------------------------------------------------------------- header: title and floors
  // The scene line stands in for the caption where the bar has no room for it (phones).
  const sceneLine = element('p', { class: 'kv-scene-line', id: 'kv-scene-line', 'aria-live': 'polite' });
  const header = element('header', { class: 'kv-header psv--capture-event' }, [
    element('h1', { class: 'kv-title', text: tour.title }),
    sceneLine,
  ]);
  const floorButtons = new Map();
  let floorList = null;
  if (tour.floors.length > 1) {
    const list = element('nav', { class: 'kv-floors', id: 'kv-floors', 'aria-label': T.floors });
    floorList = list;
    for (const floor of tour.floors) {
      const button = element('button', {
        type: 'button',
        class: 'kv-floor',
        title: floor.title,
        'aria-label': T.floorNamed(floor.title),
        dataset: { floor: floor.key },
        html: `<span class="kv-floor-long">${escapeHtml(floor.title)}</span>`
          + `<span class="kv-floor-short" aria-hidden="true">${escapeHtml(floor.short)}</span>`,
        onclick: () => actions.goToFloor(floor),
      });
      floorButtons.set(floor.key, button);
      list.append(button);
    }
    header.append(list);
  }
  container.append(header);

  // ---------------------------------------------------------------- dock
  const backWord = element('span', { text: T.back });
  const nextWord = element('span', { text: T.next });
  const backButton = element('button', {
    type: 'button', class: 'kv-step', id: 'kv-back', 'aria-label': T.back,
    html: ICONS.back, onclick: () => actions.step('previous'),
  }, [backWord]);
  const nextButton = element('button', {
    type: 'button', class: 'kv-step', id: 'kv-next', 'aria-label': T.next,
    onclick: () => actions.step('next'),
  }, [nextWord]);
  nextButton.insertAdjacentHTML('beforeend', ICONS.next);
  const perspectives = element('div', {
    class: 'kv-perspectives', id: 'kv-perspectives', role: 'group', 'aria-label': T.perspectives,
  });
  const dock = element('div', { class: 'kv-dock psv--capture-event' }, [backButton, perspectives, nextButton]);
  // Keys typed on the dock's own controls stay there, but for stepping.
  dock.addEventListener('keydown', (e) => {
    if (e.key !== 'PageUp' && e.key !== 'PageDown') e.stopPropagation();
  });
  container.append(dock);

  let rendered = null; // {spot, playing, slider, count} of what the group shows
  let dragging = false;

  function renderPerspectives(scene, playing) {
    const spot = walk.spotOf(scene.id);
    const ids = spot?.sceneIds || [scene.id];
    // The slider of the same spot only moves: rebuilding it would end a drag.
    if (rendered?.slider && rendered.spot === spot && rendered.playing === playing) {
      const at = ids.indexOf(scene.id);
      if (!dragging) rendered.slider.value = String(at + 1);
      rendered.count.textContent = `${Number(rendered.slider.value)} / ${ids.length}`;
      return;
    }
    rendered = { spot, playing, slider: null, count: null };
    perspectives.replaceChildren();
    perspectives.hidden = ids.length < 2;
    if (ids.length < 2) return;
    const at = ids.indexOf(scene.id);
    perspectives.append(element('span', { class: 'kv-perspectives-label', text: T.perspectiveLabel }));
    if (ids.length <= PERSPECTIVE_BUTTONS) {
      ids.forEach((id, i) => {
        perspectives.append(element('button', {
          type: 'button',
          class: 'kv-perspective',
          'aria-label': T.perspective(i + 1, ids.length),
          'aria-pressed': String(id === scene.id),
          dataset: { scene: id },
          text: String(i + 1),
          onclick: () => actions.perspective(id),
        }));
      });
    } else {
      const count = element('span', { class: 'kv-perspective-count', text: `${at + 1} / ${ids.length}` });
      const slider = element('input', {
        type: 'range', min: '1', max: String(ids.length), value: String(at + 1), step: '1',
        class: 'kv-perspective-slider', id: 'kv-perspective-slider', 'aria-label': T.perspectiveLabel,
        'aria-valuetext': T.perspective(at + 1, ids.length),
      });
      // The panorama follows the thumb while it is dragged.
      slider.addEventListener('input', () => {
        const i = Number(slider.value) - 1;
        count.textContent = `${i + 1} / ${ids.length}`;
        slider.setAttribute('aria-valuetext', T.perspective(i + 1, ids.length));
        actions.perspective(ids[i]);
      });
      const release = () => { dragging = false; };
      slider.addEventListener('pointerdown', () => { dragging = true; });
      slider.addEventListener('touchstart', () => { dragging = true; }, { passive: true });
      for (const type of ['pointerup', 'pointercancel', 'touchend', 'change']) slider.addEventListener(type, release);
      rendered.slider = slider;
      rendered.count = count;
      perspectives.append(slider, count);
    }
    if (spot?.timelapse) {
      const label = playing ? T.stopTimelapse : T.playTimelapse;
      perspectives.append(element('button', {
        type: 'button',
        class: 'kv-play',
        id: 'kv-play',
        'aria-label': label,
        title: label,
        'aria-pressed': String(playing),
        html: playing ? ICONS.pause : ICONS.play,
        onclick: () => (playing ? actions.stop() : actions.play(spot)),
      }));
    }
  }

  function stepLabel(button, word, target) {
    const name = target ? walk.targetName(target) : '';
    button.setAttribute('aria-label', name ? `${word}: ${name}` : word);
    button.title = name ? `${word}: ${name}` : word;
  }

  return {
    update(scene, { playing = false } = {}) {
      const { title, meta } = captionParts(tour, scene);
      sceneLine.textContent = [title, ...meta].join(' · ');
      const back = walk.previous(scene.id);
      const next = walk.next(scene.id);
      backButton.disabled = !back;
      nextButton.disabled = !next;
      backButton.hidden = !back && !next;
      nextButton.hidden = !back && !next;
      stepLabel(backButton, T.back, back);
      stepLabel(nextButton, T.next, next);
      renderPerspectives(scene, playing);
      for (const [key, button] of floorButtons) button.setAttribute('aria-pressed', String(key === scene.floorKey));
    },
    /** Redraws the perspectives (the play button's state). */
    refreshPerspectives(scene, playing) {
      renderPerspectives(scene, playing);
    },
    /** Tells everything again in the language now in use. */
    relabel(scene, { playing = false } = {}) {
      backWord.textContent = T.back;
      nextWord.textContent = T.next;
      perspectives.setAttribute('aria-label', T.perspectives);
      floorList?.setAttribute('aria-label', T.floors);
      for (const floor of tour.floors) floorButtons.get(floor.key)?.setAttribute('aria-label', T.floorNamed(floor.title));
      rendered = null;
      if (scene) this.update(scene, { playing });
    },
  };
}

/**
 * The arrow of a link: a button that says where it leads. The panorama itself handles its clicks
 * and taps (it knows which arrow lies under a touch), so it keeps the panorama's event capture.
 */
export function arrowElement(link) {
  const label = link.data.link.label;
  const button = element('button', {
    class: 'psv-virtual-tour-arrow kv-arrow',
    type: 'button',
    'aria-label': label,
    dataset: { target: link.nodeId, direction: link.data.link.forward ? 'weiter' : 'zurueck' },
    html: `${ICONS.arrow}<span class="kv-arrow-label">${escapeHtml(label)}</span>`,
  });
  button.classList.remove('psv--capture-event');
  return button;
}
