// The overview of all scenes, grouped by capture point. Nothing of it exists until a visitor
// opens it; then its items are made in small batches as they scroll into view, so a tour of
// thousands of scenes opens as quickly as a small one. Closed, it is out of the Tab order.
// Pictures: the small image of a scene's tile set where the site has one (loading.js sets it
// once the tile index is read), else a plain tile.
import { element } from './dom.js';
import { thumbnailOf } from './loading.js';
import { T, formatNumber } from './texts.js';

const BATCH = 40;
export function createGallery(viewer, tour, { onSelect, current }) {
  let panel = null;
  let list = null;
  let made = 0;
  let observer = null;
  let opener = null;
  const rows = [];
  for (const station of tour.stations) {
    station.sceneIds.forEach((id, i) => rows.push({ id, station, first: i === 0, index: i }));
  }

  function item({ id, station, first, index }) {
    const scene = tour.sceneById.get(id);
    const name = first ? station.title : T.perspectiveLabel + ` ${index + 1}`;
    const label = station.title + (station.sceneIds.length > 1
      ? `, ${T.perspective(index + 1, station.sceneIds.length)}` : '');
    const src = thumbnailOf(scene);
    const picture = src
      ? element('img', { src, alt: '', loading: 'lazy', width: '176', height: '88' })
      : element('span', { class: 'kv-gallery-blank', 'aria-hidden': 'true' });
    const button = element('button', {
      type: 'button',
      class: `kv-gallery-item${first ? ' kv-group-start' : ' kv-group-member'}`,
      'aria-label': label,
      dataset: { scene: id },
      onclick: () => {
        close();
        onSelect(id);
      },
    }, [picture, element('span', { class: 'kv-gallery-name', text: name })]);
    if (first && station.sceneIds.length > 1) {
      button.append(element('span', { class: 'kv-group-count', text: T.perspectiveCount(formatNumber(station.sceneIds.length)) }));
    }
    return element('li', {}, [button]);
  }

  function more() {
    const end = Math.min(rows.length, made + BATCH);
    const part = document.createDocumentFragment();
    for (; made < end; made += 1) part.append(item(rows[made]));
    list.append(part);
    if (made >= rows.length) observer?.disconnect();
  }

  function build() {
    list = element('ul', { class: 'kv-gallery-list' });
    const sentinel = element('li', { class: 'kv-gallery-end', 'aria-hidden': 'true' });
    panel = element('section', {
      class: 'kv-gallery psv--capture-event', id: 'kv-gallery', 'aria-label': T.galleryTitle, hidden: '',
    }, [
      element('div', { class: 'kv-gallery-head' }, [
        element('h2', { text: T.galleryTitle }),
        element('button', { type: 'button', class: 'kv-gallery-close', id: 'kv-gallery-close', text: T.close, onclick: () => close() }),
      ]),
      list,
    ]);
    panel.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') close();
    });
    viewer.container.append(panel);
    more();
    list.append(sentinel);
    observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      more();
      list.append(sentinel);
    }, { root: list, rootMargin: '400px' });
    observer.observe(sentinel);
  }

  function open() {
    opener = document.activeElement;
    if (!panel) build();
    panel.hidden = false;
    viewer.container.classList.add('kv-gallery-open');
    const shown = panel.querySelector(`[data-scene="${CSS.escape(current() || '')}"]`);
    (shown || panel.querySelector('.kv-gallery-item'))?.focus();
  }

  function close() {
    if (!panel || panel.hidden) return;
    panel.hidden = true;
    viewer.container.classList.remove('kv-gallery-open');
    if (opener && document.contains(opener)) opener.focus();
  }

  /** Made again in the language now in use: at once when it is open, else when next opened. */
  function relabel() {
    if (!panel) return;
    const wasOpen = !panel.hidden;
    observer?.disconnect();
    panel.remove();
    panel = null;
    made = 0;
    if (wasOpen) {
      const back = opener;
      open();
      opener = back;
    }
  }

  return {
    relabel,
    toggle: () => (panel && !panel.hidden ? close() : open()),
    close,
    isOpen: () => Boolean(panel && !panel.hidden),
  };
}
