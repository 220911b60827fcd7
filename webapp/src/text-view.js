// The tour as text: every public scene in the order "Weiter" takes (the walk's), with its
// thumbnail, title, floor and capture time, and each of its links in words; further perspectives
// of a spot stand indented under its first. Over the panorama view it is a dialog whose
// links open the panorama at that scene; in a browser without WebGL it is the page itself.
import { element } from './dom.js';
import { formatDate } from './model.js';
import { linkWords } from './route-words.js';
import { createWalk } from './walk.js';
import { FEATURE_TEXTS as T } from './texts.js';
import { tileIndex } from './tiles.js';
import './text-view.css';

const entryId = (tour, id) => `kv-text-${tour.scenes.findIndex((s) => s.id === id) + 1}`;

/** The list itself: every scene of the walk, each with its ways on in words. */
function renderList(tour, walk, { current, visited, panorama }) {
  const list = element('ol', { class: 'kv-text-list' });
  const images = new Map();
  let previousSpot = null;
  for (const id of walk.order) {
    const scene = tour.sceneById.get(id);
    const spot = walk.spotOf(id);
    const member = spot !== null && spot === previousSpot;
    previousSpot = spot;
    const station = tour.stationByKey.get(scene.stationKey);
    const floor = tour.floors.find((f) => f.key === scene.floorKey);
    const title = station?.title || scene.title;
    const heading = element('h3', { class: 'kv-text-title' });
    const name = scene.perspectiveCount > 1
      ? `${title}, ${T.perspective(scene.perspective, scene.perspectiveCount)}` : title;
    if (panorama) {
      heading.append(element('a', {
        href: `#szene=${encodeURIComponent(scene.id)}`, dataset: { scene: scene.id }, text: name,
      }));
    } else {
      heading.textContent = name;
    }
    const meta = element('p', { class: 'kv-text-meta' });
    const facts = [];
    if (floor) facts.push([T.textFloor, floor.title]);
    if (scene.capturedAt) facts.push([T.textTime, formatDate(scene.capturedAt), scene.capturedAt]);
    facts.forEach(([label, value, datetime], i) => {
      if (i > 0) meta.append(' · ');
      meta.append(`${label}: `);
      meta.append(datetime ? element('time', { datetime, text: value }) : value);
    });
    if (scene.id === current) meta.append(element('strong', { class: 'kv-text-badge', text: T.textCurrent }));
    else if (visited(scene.id)) meta.append(element('span', { class: 'kv-text-badge kv-text-seen', text: T.visited }));

    const links = element('ul', { class: 'kv-text-links', 'aria-label': `${T.textLinks}: ${name}` });
    // Back first, then on: the order a reader expects whatever the document's order.
    const ways = walk.links(scene.id).sort((a, b) => Number(a.forward) - Number(b.forward));
    for (const link of ways) {
      links.append(element('li', {}, [element('a', {
        href: `#szene=${encodeURIComponent(link.target)}`,
        dataset: { scene: link.target, follow: '1' },
        text: linkWords(tour, walk, scene.id, link),
      })]));
    }
    const body = element('div', { class: 'kv-text-body' }, [heading, meta]);
    if (ways.length) body.append(links);
    else body.append(element('p', { class: 'kv-text-meta', text: T.textNoLinks }));
    if (!panorama) {
      body.append(element('p', { class: 'kv-text-file' }, [element('a', {
        href: scene.url, target: '_blank', rel: 'noopener', text: T.textPanoramaFile,
      })]));
    }
    const image = element('img', {
      class: 'kv-text-thumb', alt: '', width: '160', height: '80', loading: 'lazy', decoding: 'async',
    });
    if (scene.thumbnail) image.src = scene.thumbnail;
    else image.hidden = true;
    images.set(scene, image);
    list.append(element('li', {
      class: member ? 'kv-text-item kv-text-member' : 'kv-text-item', id: entryId(tour, scene.id), tabindex: '-1',
      dataset: { scene: scene.id }, 'aria-current': scene.id === current ? 'location' : null,
    }, [element('div', { class: 'kv-text-frame' }, [image]), body]));
  }
  // The tile sets' own small thumbnails, where the site has them.
  tileIndex().then((lookup) => {
    for (const [scene, image] of images) {
      const thumb = lookup(scene.url)?.thumb;
      if (!thumb) continue;
      image.src = thumb;
      image.hidden = false;
    }
  });
  return list;
}

function intro(tour) {
  return element('p', { class: 'kv-text-lead', text: T.textLead(tour.scenes.length, tour.stations.length) });
}

/** Over the panorama view: a dialog; a link closes it and shows the scene it names. */
export function openTextView(ctx, { onClose }) {
  const { tour } = ctx;
  const titleId = 'kv-text-heading';
  const close = element('button', { type: 'button', class: 'kv-text-close', text: T.textClose });
  const dialog = element('section', {
    class: 'kv-textview', id: 'kv-textview', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId,
  }, [
    element('header', { class: 'kv-text-header' }, [
      element('div', {}, [
        element('h2', { id: titleId, tabindex: '-1', text: T.textTitle }),
        element('p', { class: 'kv-text-tour', text: tour.title }),
      ]),
      close,
    ]),
    intro(tour),
    renderList(tour, ctx.walk, { current: ctx.current(), visited: ctx.progress.isVisitedScene, panorama: true }),
  ]);
  const opener = document.activeElement;
  ctx.container.inert = true;
  document.body.append(dialog);
  const current = dialog.querySelector(`#${entryId(tour, ctx.current())} a`);
  (current || dialog.querySelector('h2')).focus({ preventScroll: true });
  current?.closest('li')?.scrollIntoView({ block: 'center' });

  let open = true;
  function finish(goTo) {
    if (!open) return;
    open = false;
    dialog.remove();
    ctx.container.inert = false;
    dialog.removeEventListener('keydown', onKey);
    if (goTo) ctx.goTo(goTo);
    onClose();
    if (goTo && opener instanceof HTMLElement) opener.blur();
  }
  function onKey(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      finish(null);
    }
    // The dialog owns the keyboard while it is open.
    e.stopPropagation();
  }
  dialog.addEventListener('keydown', onKey);
  close.addEventListener('click', () => finish(null));
  dialog.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[data-scene]') : null;
    if (!link) return;
    e.preventDefault();
    finish(link.dataset.scene);
  });
  return { close: () => finish(null) };
}

/** In place of the panorama view (no WebGL): the page itself, with a note why. */
export function showTextOnly(root, tour, { visited = () => false, landmark = true } = {}) {
  const titleId = 'kv-text-heading';
  const page = element(landmark ? 'main' : 'section', { class: 'kv-textview kv-textview-page', id: 'kv-textview', 'aria-labelledby': titleId }, [
    element('header', { class: 'kv-text-header' }, [
      element('div', {}, [
        element('h1', { id: titleId, text: tour.title }),
        element('p', { class: 'kv-text-tour', text: T.textTitle }),
      ]),
    ]),
    element('p', { class: 'kv-text-note', role: 'note', text: T.textNoWebgl }),
    intro(tour),
    renderList(tour, createWalk(tour), { current: null, visited, panorama: false }),
  ]);
  root.replaceChildren(page);
  // A link in words goes to the entry of the scene it names.
  page.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[data-follow]') : null;
    if (!link) return;
    e.preventDefault();
    const entry = document.getElementById(entryId(tour, link.dataset.scene));
    if (!entry) return;
    entry.scrollIntoView({ block: 'start' });
    entry.focus({ preventScroll: true });
  });
  return page;
}
