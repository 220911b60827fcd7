// The proposal cards: sections by date and session, a card per proposal with its thumbnails,
// and their grey-out state. Cards are drawn in page order, about one screen before the page
// first shows, the rest in short slices of later frames, so that a shoot of any size shows its
// first screen at once and the page answers clicks while the rest is drawn.

import { proposalImages } from './data.js';
import { $, el } from './dom.js';
import { timeOf, weekdayLabel } from './format.js';
import { CARD_TEXTS as TEXTS } from './texts.js';

const THUMBS_COLLAPSED = 12;
const FIRST_SCREEN_CARDS = 12;
const SLICE_MS = 8;

// Ids that are in exactly one of the two sets.
function changedIds(before, after) {
  const changed = [];
  for (const id of before) if (!after.has(id)) changed.push(id);
  for (const id of after) if (!before.has(id)) changed.push(id);
  return changed;
}

/**
 * The cards of `page` (its data, index, selection store and preview) in "date-sections", which
 * carries `data-drawn` "partial" while cards are still to come and "all" once every card is
 * drawn.
 */
export class ProposalCards {
  constructor(page) {
    this.page = page;
    this.cards = new Map();
    this.thumbs = new Map();
    // Cards still to be drawn (a generator over the sections), and the drawn selection.
    this.pendingCards = null;
    this.shown = { proposals: new Set(), images: new Set() };
  }

  render() {
    const host = $('date-sections');
    if (!host) return;
    host.replaceChildren();
    const sections = this.page.data.dateSections || [];
    if (!sections.length) {
      host.append(el('p', { class: 'empty-note', text: TEXTS.none }));
      host.dataset.drawn = 'all';
      return;
    }
    host.dataset.drawn = 'partial';
    this.pendingCards = this.cardSteps(host, sections);
    this.drawCards(FIRST_SCREEN_CARDS);
    this.scheduleCards();
  }

  /** Brings the drawn cards and thumbnails in line with the store's sets, touching only those
   *  whose state changed since the last call. */
  refresh(store) {
    const { proposals, images } = this.shown;
    for (const id of changedIds(proposals, store.proposals)) {
      const card = this.cards.get(id);
      if (card) this.applyCardState(card, store.proposals.has(id));
    }
    for (const sceneId of changedIds(images, store.images)) {
      for (const node of this.thumbs.get(sceneId) || []) {
        this.applyThumbState(node, store.images.has(sceneId));
      }
    }
    this.shown.proposals = new Set(store.proposals);
    this.shown.images = new Set(store.images);
  }

  /** Draws cards until `test` holds or all are drawn (a link to a card further down). */
  drawUntil(test) {
    while (!test() && this.drawCards(16));
    return test();
  }

  applyCardState(card, disabled) {
    card.root.classList.toggle('is-disabled', disabled);
    const label = TEXTS.toggle(disabled);
    card.toggle.textContent = label;
    card.toggle.setAttribute('aria-label', TEXTS.toggleName(label, card.title));
    card.state.textContent = disabled ? TEXTS.disabledState : '';
  }

  applyThumbState(node, disabled) {
    node.root.classList.toggle('is-disabled', disabled);
    node.toggle.setAttribute('aria-pressed', disabled ? 'true' : 'false');
    node.toggle.title = TEXTS.thumbToggleTitle(disabled);
  }

  // Draws the groups and cards in page order, one card per step.
  * cardSteps(host, sections) {
    let dateGroup = null;
    let currentDate = null;
    for (const section of sections) {
      if (section.date !== currentDate || !dateGroup) {
        currentDate = section.date;
        dateGroup = el('section', { class: 'date-group', 'aria-label': section.dateLabel || section.date },
          el('h3', { class: 'date-heading', text: weekdayLabel(section.date, section.dateLabel) }));
        host.append(dateGroup);
      }
      yield* this.renderSession(section, dateGroup);
    }
  }

  // Draws up to `count` cards; false once all are drawn.
  drawCards(count) {
    if (!this.pendingCards) return false;
    for (let i = 0; i < count; i += 1) {
      if (this.pendingCards.next().done) {
        this.pendingCards = null;
        $('date-sections').dataset.drawn = 'all';
        return false;
      }
    }
    return true;
  }

  scheduleCards() {
    if (!this.pendingCards) return;
    const slice = () => {
      const until = performance.now() + SLICE_MS;
      while (performance.now() < until && this.drawCards(4));
      if (this.pendingCards) setTimeout(slice, 0);
    };
    requestAnimationFrame(() => setTimeout(slice, 0));
  }

  * renderSession(section, parent) {
    const ids = section.proposalIds || [];
    const proposals = ids.map((id) => this.page.index.proposals.get(id)).filter(Boolean);
    const counts = [];
    if (section.locationCount) counts.push(TEXTS.locations(section.locationCount));
    if (section.timelapseCount) counts.push(TEXTS.timelapses(section.timelapseCount));
    const range = [timeOf(section.capturedStart), timeOf(section.capturedEnd)].filter(Boolean).join('–');
    const headingId = `abschnitt-${section.id}`;
    const node = el('section', { class: 'session-group', id: headingId, 'data-section-id': section.id },
      el('header', { class: 'session-head' },
        el('h4', { text: TEXTS.session(section.session) }),
        el('p', { class: 'session-meta', text: [range, counts.join(', ')].filter(Boolean).join(' · ') })));
    parent.append(node);
    for (const kind of ['location', 'timelapse']) {
      const members = proposals.filter((item) => item.kind === kind);
      if (!members.length) continue;
      const grid = el('div', { class: 'proposal-grid' });
      node.append(el('div', { class: `kind-group kind-${kind}` },
        el('h5', { class: 'kind-heading', text: TEXTS.kindHeading(TEXTS.kinds[kind], members.length) }), grid));
      for (const proposal of members) {
        grid.append(this.renderCard(proposal));
        yield;
      }
    }
  }

  renderCard(proposal) {
    const images = proposalImages(proposal, this.page.index);
    const isTimelapse = proposal.kind === 'timelapse';
    const title = proposal.title || proposal.id;
    const first = images[0];
    const meta = [proposal.timeLabel, TEXTS.images(proposal.imageCount ?? images.length)];
    if (isTimelapse && typeof proposal.averageIntervalSeconds === 'number') {
      meta.push(TEXTS.interval(proposal.averageIntervalSeconds));
    }
    const badge = isTimelapse ? (proposal.asset ? TEXTS.badgeGif : TEXTS.badgeFrames) : TEXTS.badgeFade;
    const open = el('button', {
      type: 'button', class: 'card-open',
      onclick: (event) => this.page.viewer.open(proposal.id, 0, event.currentTarget),
    },
    first ? this.thumbImage(first, '') : el('span', { class: 'thumb-missing', text: TEXTS.noThumbnail }),
    el('span', { class: 'card-open-label' }, el('span', { class: 'play-icon', 'aria-hidden': 'true' }), TEXTS.open),
    el('span', { class: 'visually-hidden', text: TEXTS.openTitle(title) }),
    el('span', { class: 'card-badge', text: badge }));
    const state = el('span', { class: 'card-state', 'aria-hidden': 'true' });
    const toggle = el('button', {
      type: 'button', class: 'card-toggle',
      onclick: () => this.page.store.toggleProposal(proposal.id),
    });
    const list = el('ul', { class: 'thumb-list', 'aria-label': TEXTS.thumbList(title) });
    const visible = images.length > THUMBS_COLLAPSED + 2 ? THUMBS_COLLAPSED : images.length;
    images.slice(0, visible).forEach((image, i) => list.append(this.renderThumb(proposal, image, i)));
    let more = null;
    if (visible < images.length) {
      more = el('button', {
        type: 'button', class: 'thumbs-more',
        text: TEXTS.showAll(images.length),
        onclick: () => {
          images.slice(visible).forEach((image, i) => list.append(this.renderThumb(proposal, image, visible + i)));
          more.remove();
        },
      });
    }
    const root = el('article', {
      class: `proposal-card kind-${proposal.kind || 'location'}`,
      id: `vorschlag-${proposal.id}`, 'data-proposal-id': proposal.id,
      'aria-label': title,
    },
    el('div', { class: 'card-head' },
      el('div', {},
        el('p', { class: 'eyebrow', text: `${proposal.kindLabel || ''} · ${proposal.stationKey || ''}` }),
        el('h6', { class: 'card-title', text: title }),
        el('p', { class: 'card-meta', text: meta.filter(Boolean).join(' · ') })),
      state),
    open, list, more,
    el('div', { class: 'card-actions' }, toggle));
    const card = { root, toggle, state, title };
    this.cards.set(proposal.id, card);
    this.applyCardState(card, this.shown.proposals.has(proposal.id));
    return root;
  }

  thumbImage(image, alt) {
    const img = el('img', {
      src: image.thumbnail || `thumbnails/${image.sceneId}.jpg`, alt,
      width: 520, height: 260, loading: 'lazy', decoding: 'async',
    });
    img.addEventListener('error', () => img.classList.add('is-broken'), { once: true });
    return img;
  }

  renderThumb(proposal, image, position) {
    const name = image.file || image.sceneId;
    const open = el('button', {
      type: 'button', class: 'thumb-open',
      'aria-label': TEXTS.thumbOpen(name),
      title: `${name} · ${timeOf(image.capturedAt)}`,
      onclick: (event) => this.page.viewer.open(proposal.id, position, event.currentTarget, true),
    }, this.thumbImage(image, ''));
    const toggle = el('button', {
      type: 'button', class: 'thumb-toggle',
      'aria-label': TEXTS.thumbToggle(name), 'aria-pressed': 'false',
      onclick: () => this.page.store.toggleImage(image.sceneId),
    }, el('span', { 'aria-hidden': 'true', text: '×' }));
    const root = el('li', { class: 'thumb', 'data-scene-id': image.sceneId }, open, toggle);
    if (!this.thumbs.has(image.sceneId)) this.thumbs.set(image.sceneId, []);
    const node = { root, toggle };
    this.thumbs.get(image.sceneId).push(node);
    this.applyThumbState(node, this.shown.images.has(image.sceneId));
    return root;
  }
}
