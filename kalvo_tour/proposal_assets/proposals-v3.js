/* Proposal report page: proposals by date and session, large viewer, selection of
   proposals and single images, global orderings on a tile map or a relative sketch.
   Plain script without dependencies; everything it needs comes from the data block
   "route-data" and the image files beside the page. */
(() => {
  'use strict';

  const ENDPOINT = '_kalvo-selection';
  const STORAGE_PREFIX = 'kalvo-rundgang-auswahl:';
  const HISTORY_LIMIT = 200;
  const THUMBS_COLLAPSED = 12;
  // Cards drawn before the page first shows (about one screen), then per slice of work in
  // later frames, so that a shoot of any size shows its first screen at once and the page
  // answers clicks while the rest is drawn.
  const FIRST_SCREEN_CARDS = 12;
  const SLICE_MS = 8;
  const LOCATION_STEP_MS = 3200;
  const TILE_SIZE = 256;
  const MAX_ZOOM = 19;
  // A link is drawn only when the walk between its two points is believable on foot.
  const JUMP_MIN_METERS = 25;
  const JUMP_MAX_SPEED = 5;
  const JUMP_MAX_METERS = 5000;

  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------- helpers

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  const numberFormats = new Map();
  function fmt(value, digits = 0) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return '–';
    if (!numberFormats.has(digits)) {
      numberFormats.set(digits, new Intl.NumberFormat('de-DE', {
        minimumFractionDigits: digits, maximumFractionDigits: digits,
      }));
    }
    return numberFormats.get(digits).format(value);
  }

  function plural(count, one, many) {
    return `${fmt(count)} ${count === 1 ? one : many}`;
  }

  function timeOf(text) {
    return typeof text === 'string' && text.length >= 19 ? text.slice(11, 19) : '';
  }

  function fmtDistance(meters) {
    if (typeof meters !== 'number') return '–';
    return meters >= 1000 ? `${fmt(meters / 1000, 2)} km` : `${fmt(meters)} m`;
  }

  function fmtDuration(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
    const total = Math.round(seconds);
    if (total < 60) return `${total} s`;
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    if (hours === 0) return `${minutes} min ${total % 60} s`;
    return `${hours} h ${minutes} min`;
  }

  function weekdayLabel(date, fallback) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
    if (!match) return fallback || date || '';
    const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    const weekday = new Intl.DateTimeFormat('de-DE', { weekday: 'long' }).format(day);
    return `${weekday}, ${fallback || date}`;
  }

  function clockNow() {
    return new Intl.DateTimeFormat('de-DE', {
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    }).format(new Date());
  }

  function savedAtLabel(updatedAt) {
    if (typeof updatedAt !== 'string' || updatedAt.length < 19) return '';
    const date = updatedAt.slice(0, 10).split('-').reverse().join('.');
    return `${date}, ${updatedAt.slice(11, 16)} Uhr`;
  }

  function hasPosition(item) {
    return item && typeof item.latitude === 'number' && typeof item.longitude === 'number';
  }

  function readData() {
    const block = $('route-data');
    if (!block) return null;
    try {
      return JSON.parse(block.textContent || '{}');
    } catch (error) {
      return null;
    }
  }

  // ---------------------------------------------------------------- data index

  function buildIndex(data) {
    const stations = new Map();
    const images = new Map();
    const proposals = new Map();
    const proposalsByScene = new Map();
    for (const station of data.stations || []) {
      stations.set(station.key, station);
      for (const image of station.images || []) {
        images.set(image.sceneId, { ...image, stationKey: station.key });
      }
    }
    for (const proposal of data.proposals || []) {
      proposals.set(proposal.id, proposal);
      for (const image of proposal.images || []) {
        if (!images.has(image.sceneId)) images.set(image.sceneId, image);
      }
      for (const sceneId of proposal.sceneIds || []) {
        if (!proposalsByScene.has(sceneId)) proposalsByScene.set(sceneId, []);
        proposalsByScene.get(sceneId).push(proposal.id);
      }
    }
    return { stations, images, proposals, proposalsByScene };
  }

  // Ids that are in exactly one of the two sets.
  function changedIds(before, after) {
    const changed = [];
    for (const id of before) if (!after.has(id)) changed.push(id);
    for (const id of after) if (!before.has(id)) changed.push(id);
    return changed;
  }

  function proposalImages(proposal, index) {
    if (Array.isArray(proposal.images) && proposal.images.length) return proposal.images;
    return (proposal.sceneIds || []).map((id) => index.images.get(id)).filter(Boolean);
  }

  // ---------------------------------------------------------------- selection

  function endpointUrl() {
    const url = new URL(window.location.href);
    url.hash = '';
    url.search = '';
    if (!url.pathname.endsWith('/') && !/\.[a-z0-9]+$/i.test(url.pathname)) url.pathname += '/';
    return new URL(ENDPOINT, url).href;
  }

  function idList(value) {
    return Array.isArray(value) ? value.filter((id) => typeof id === 'string' && id) : [];
  }

  class SelectionStore {
    constructor(data, onChange, onStatus) {
      this.key = STORAGE_PREFIX + (data.selectionKey || 'ohne-schluessel');
      this.onChange = onChange;
      this.onStatus = onStatus;
      this.mode = 'pending';
      this.history = [];
      this.dirty = false;
      this.saving = false;
      this.pendingSave = false;
      this.updatedAt = null;
      this.apply(data.selection || {});
    }

    apply(selection) {
      this.proposals = new Set(idList(selection.disabledProposals));
      this.images = new Set(idList(selection.disabledImages));
      if (typeof selection.updatedAt === 'string') this.updatedAt = selection.updatedAt;
    }

    snapshot() {
      return { disabledProposals: [...this.proposals], disabledImages: [...this.images] };
    }

    async load() {
      this.onStatus('loading', 'Auswahl wird geladen …');
      let remote = null;
      try {
        const response = await fetch(endpointUrl(), {
          headers: { Accept: 'application/json' }, cache: 'no-store',
        });
        const type = response.headers.get('Content-Type') || '';
        if (response.ok && type.includes('json')) remote = await response.json();
      } catch (error) {
        remote = null;
      }
      if (remote && typeof remote === 'object' && !Array.isArray(remote)) {
        this.mode = 'server';
        if (!this.dirty) this.apply(remote);
        this.onChange();
        if (this.dirty) this.save();
        else this.onStatus('server', this.serverIdleText());
        return;
      }
      this.mode = 'local';
      const stored = this.readLocal();
      if (stored && !this.dirty) this.apply(stored);
      this.onChange();
      if (this.dirty) this.save();
      else this.onStatus('local', this.localIdleText(stored !== null));
    }

    serverIdleText() {
      const saved = savedAtLabel(this.updatedAt);
      return saved
        ? `Auswahl wird in route-selection.json gespeichert · zuletzt ${saved}`
        : 'Auswahl wird in route-selection.json gespeichert';
    }

    localIdleText(found) {
      const lead = 'Kein lokaler Server erreichbar: Die Auswahl wird nur in diesem Browser gespeichert';
      return found ? `${lead} (gespeicherte Auswahl geladen).` : `${lead}.`;
    }

    readLocal() {
      try {
        const text = window.localStorage.getItem(this.key);
        if (!text) return null;
        const value = JSON.parse(text);
        return value && typeof value === 'object' ? value : null;
      } catch (error) {
        return null;
      }
    }

    writeLocal() {
      try {
        const stamp = new Date().toISOString();
        window.localStorage.setItem(this.key, JSON.stringify({
          schemaVersion: 1, ...this.snapshot(), updatedAt: stamp,
        }));
        return true;
      } catch (error) {
        return false;
      }
    }

    change(mutate) {
      const before = this.snapshot();
      mutate();
      const after = this.snapshot();
      if (JSON.stringify(before) === JSON.stringify(after)) return;
      this.history.push(before);
      if (this.history.length > HISTORY_LIMIT) this.history.shift();
      this.dirty = true;
      this.onChange();
      this.save();
    }

    toggleProposal(id) {
      this.change(() => {
        if (this.proposals.has(id)) this.proposals.delete(id);
        else this.proposals.add(id);
      });
    }

    toggleImage(sceneId) {
      this.change(() => {
        if (this.images.has(sceneId)) this.images.delete(sceneId);
        else this.images.add(sceneId);
      });
    }

    reset() {
      this.change(() => {
        this.proposals.clear();
        this.images.clear();
      });
    }

    undo() {
      const previous = this.history.pop();
      if (!previous) return;
      this.apply(previous);
      this.dirty = true;
      this.onChange();
      this.save();
    }

    save() {
      if (this.mode === 'pending') return;
      if (this.mode === 'local') {
        if (this.writeLocal()) {
          this.onStatus('local', `Nur in diesem Browser gespeichert (${clockNow()} Uhr) – kein lokaler Server erreichbar.`);
        } else {
          this.onStatus('error', 'Die Auswahl kann in diesem Browser nicht gespeichert werden.');
        }
        return;
      }
      if (this.saving) {
        this.pendingSave = true;
        return;
      }
      this.post();
    }

    async post() {
      this.saving = true;
      this.pendingSave = false;
      this.onStatus('saving', 'Auswahl wird gespeichert …');
      let failure = null;
      try {
        const response = await fetch(endpointUrl(), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
          body: JSON.stringify(this.snapshot()),
          cache: 'no-store',
        });
        let body = null;
        try {
          body = await response.json();
        } catch (error) {
          body = null;
        }
        if (!response.ok) {
          failure = (body && typeof body.error === 'string' && body.error) || `HTTP ${response.status}`;
        } else if (body && typeof body.updatedAt === 'string') {
          this.updatedAt = body.updatedAt;
        }
      } catch (error) {
        failure = 'Der lokale Server antwortet nicht';
      }
      this.saving = false;
      if (this.pendingSave) {
        this.post();
        return;
      }
      if (failure) {
        const kept = this.writeLocal() ? ' Die Auswahl bleibt vorerst in diesem Browser erhalten.' : '';
        // The server's messages are whole sentences; the status line adds its own full stop.
        this.onStatus('error', `Speichern fehlgeschlagen: ${failure.replace(/\.+$/, '')}.${kept}`);
      } else {
        this.onStatus('server', `Gespeichert um ${clockNow()} Uhr in route-selection.json`);
      }
    }
  }

  // ---------------------------------------------------------------- page

  class ReportPage {
    constructor(data) {
      this.data = data;
      this.index = buildIndex(data);
      this.cards = new Map();
      this.thumbs = new Map();
      // Cards still to be drawn (a generator over the sections), and the drawn selection.
      this.pendingCards = null;
      this.shown = { proposals: new Set(), images: new Set(), summary: null };
      this.store = new SelectionStore(data, () => this.refreshSelection(),
        (state, text) => this.setStatus(state, text));
      this.viewer = new Viewer(this);
      this.map = new RouteMap(this);
    }

    start() {
      this.renderSections();
      this.bindSelectionBar();
      this.map.start();
      this.refreshSelection();
      this.store.load();
      window.addEventListener('hashchange', () => this.followHash());
      this.followHash();
    }

    followHash() {
      let id = '';
      try {
        id = decodeURIComponent(window.location.hash.slice(1));
      } catch (error) {
        return; // a fragment that is no valid percent-encoding names nothing on the page
      }
      if (!id) return;
      const ordering = (this.data.orderings || []).find((item) => item.id === id);
      if (ordering) {
        this.map.show(ordering.id, true);
        return;
      }
      const target = () => document.getElementById(`vorschlag-${id}`) || document.getElementById(id);
      if (this.drawUntil(target)) target().scrollIntoView({ block: 'start' });
    }

    isProposalDisabled(id) {
      return this.store.proposals.has(id);
    }

    isImageDisabled(sceneId) {
      return this.store.images.has(sceneId);
    }

    // An image reaches the tour when one of its proposals is active and the image itself
    // is not greyed out; images outside every proposal never do.
    imageReachesTour(sceneId) {
      if (this.store.images.has(sceneId)) return false;
      const owners = this.index.proposalsByScene.get(sceneId) || [];
      return owners.some((id) => !this.store.proposals.has(id));
    }

    setStatus(state, text) {
      const status = $('save-status');
      if (!status) return;
      status.dataset.state = state;
      status.textContent = text;
    }

    bindSelectionBar() {
      const undo = $('undo-selection');
      const reset = $('reset-selection');
      if (undo) undo.addEventListener('click', () => this.store.undo());
      if (reset) reset.addEventListener('click', () => this.store.reset());
    }

    summaryText() {
      const proposals = [...this.index.proposals.keys()];
      const total = proposals.length;
      const allImages = this.data.stats && typeof this.data.stats.images === 'number'
        ? this.data.stats.images : this.index.images.size;
      const inTour = [...this.index.proposalsByScene.keys()]
        .filter((id) => this.imageReachesTour(id)).length;
      if (total === 0) {
        return `Keine Vorschläge gefunden – von ${plural(allImages, 'Bild', 'Bildern')} gelangt keines in den Rundgang.`;
      }
      const active = proposals.filter((id) => !this.store.proposals.has(id)).length;
      const singles = [...this.store.images].filter((id) => this.index.images.has(id)).length;
      const parts = [active === total
        ? (total === 1 ? 'Der Vorschlag ist ausgewählt' : `Alle ${fmt(total)} Vorschläge ausgewählt`)
        : `${fmt(active)} von ${plural(total, 'Vorschlag', 'Vorschlägen')} ausgewählt`];
      if (singles) parts.push(`${plural(singles, 'Einzelbild', 'Einzelbilder')} ausgegraut`);
      const verb = inTour === 1 ? 'kommt' : 'kommen';
      return `${parts.join(', ')} – ${fmt(inTour)} von ${plural(allImages, 'Bild', 'Bildern')} ${verb} in den Rundgang.`;
    }

    // Brings the page in line with the selection, touching only what changed since the last
    // call: the summary and buttons of the bar, the cards and thumbnails whose state differs.
    refreshSelection() {
      const summaryText = this.summaryText();
      const summary = $('selection-summary');
      if (summary && this.shown.summary !== summaryText) summary.textContent = summaryText;
      this.shown.summary = summaryText;
      const undo = $('undo-selection');
      const undoOff = this.store.history.length === 0;
      if (undo && undo.disabled !== undoOff) undo.disabled = undoOff;
      const reset = $('reset-selection');
      const resetOff = this.store.proposals.size === 0 && this.store.images.size === 0;
      if (reset && reset.disabled !== resetOff) reset.disabled = resetOff;
      const { proposals, images } = this.shown;
      for (const id of changedIds(proposals, this.store.proposals)) {
        const card = this.cards.get(id);
        if (card) this.applyCardState(card, this.store.proposals.has(id));
      }
      for (const sceneId of changedIds(images, this.store.images)) {
        for (const node of this.thumbs.get(sceneId) || []) {
          this.applyThumbState(node, this.store.images.has(sceneId));
        }
      }
      this.shown.proposals = new Set(this.store.proposals);
      this.shown.images = new Set(this.store.images);
      this.viewer.refreshSelection();
    }

    applyCardState(card, disabled) {
      card.root.classList.toggle('is-disabled', disabled);
      const label = disabled ? 'Wieder verwenden' : 'Vorschlag ausgrauen';
      card.toggle.textContent = label;
      card.toggle.setAttribute('aria-label', `${label}: ${card.title}`);
      card.state.textContent = disabled ? 'Ausgegraut' : '';
    }

    applyThumbState(node, disabled) {
      node.root.classList.toggle('is-disabled', disabled);
      node.toggle.setAttribute('aria-pressed', disabled ? 'true' : 'false');
      node.toggle.title = disabled ? 'Bild wieder verwenden' : 'Bild ausgrauen';
    }

    // ------------------------------------------------------------ proposal sections

    renderSections() {
      const host = $('date-sections');
      if (!host) return;
      host.replaceChildren();
      const sections = this.data.dateSections || [];
      if (!sections.length) {
        host.append(el('p', { class: 'empty-note', text: 'Keine Vorschläge gefunden. Ein Aufnahmeort braucht mindestens zwei unterschiedliche Blickwinkel, ein Zeitraffer mindestens zehn gleichartige Bilder mit regelmäßigem Intervall.' }));
        host.dataset.drawn = 'all';
        return;
      }
      host.dataset.drawn = 'partial';
      this.pendingCards = this.cardSteps(host, sections);
      this.drawCards(FIRST_SCREEN_CARDS);
      this.scheduleCards();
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

    // Draws cards until `test` holds or all are drawn (a link to a card further down).
    drawUntil(test) {
      while (!test() && this.drawCards(16));
      return test();
    }

    * renderSession(section, parent) {
      const ids = section.proposalIds || [];
      const proposals = ids.map((id) => this.index.proposals.get(id)).filter(Boolean);
      const counts = [];
      if (section.locationCount) counts.push(plural(section.locationCount, 'Aufnahmeort', 'Aufnahmeorte'));
      if (section.timelapseCount) counts.push(plural(section.timelapseCount, 'Zeitraffer', 'Zeitraffer'));
      const range = [timeOf(section.capturedStart), timeOf(section.capturedEnd)].filter(Boolean).join('–');
      const headingId = `abschnitt-${section.id}`;
      const node = el('section', { class: 'session-group', id: headingId, 'data-section-id': section.id },
        el('header', { class: 'session-head' },
          el('h4', { text: `Aufnahmeabschnitt ${section.session}` }),
          el('p', { class: 'session-meta', text: [range, counts.join(', ')].filter(Boolean).join(' · ') })));
      parent.append(node);
      const kinds = [
        ['location', 'Aufnahmeorte'],
        ['timelapse', 'Zeitraffer'],
      ];
      for (const [kind, label] of kinds) {
        const members = proposals.filter((item) => item.kind === kind);
        if (!members.length) continue;
        const grid = el('div', { class: 'proposal-grid' });
        node.append(el('div', { class: `kind-group kind-${kind}` },
          el('h5', { class: 'kind-heading', text: `${label} (${members.length})` }), grid));
        for (const proposal of members) {
          grid.append(this.renderCard(proposal));
          yield;
        }
      }
    }

    renderCard(proposal) {
      const images = proposalImages(proposal, this.index);
      const isTimelapse = proposal.kind === 'timelapse';
      const title = proposal.title || proposal.id;
      const first = images[0];
      const meta = [proposal.timeLabel, plural(proposal.imageCount ?? images.length, 'Bild', 'Bilder')];
      if (isTimelapse && typeof proposal.averageIntervalSeconds === 'number') {
        meta.push(`Intervall ${fmt(proposal.averageIntervalSeconds, 1)} s`);
      }
      const badge = isTimelapse ? (proposal.asset ? 'GIF' : 'Einzelbilder') : 'Überblendung';
      // The button is named by what it shows, so that its name starts with its visible label:
      // "Groß ansehen", the proposal's title (for screen readers only) and the badge.
      const open = el('button', {
        type: 'button', class: 'card-open',
        onclick: (event) => this.viewer.open(proposal.id, 0, event.currentTarget),
      },
      first ? this.thumbImage(first, '') : el('span', { class: 'thumb-missing', text: 'Kein Vorschaubild' }),
      el('span', { class: 'card-open-label' }, el('span', { class: 'play-icon', 'aria-hidden': 'true' }), 'Groß ansehen'),
      el('span', { class: 'visually-hidden', text: `: ${title}, ` }),
      el('span', { class: 'card-badge', text: badge }));
      const state = el('span', { class: 'card-state', 'aria-hidden': 'true' });
      const toggle = el('button', {
        type: 'button', class: 'card-toggle',
        onclick: () => this.store.toggleProposal(proposal.id),
      });
      const list = el('ul', { class: 'thumb-list', 'aria-label': `Bilder von ${title}` });
      const visible = images.length > THUMBS_COLLAPSED + 2 ? THUMBS_COLLAPSED : images.length;
      images.slice(0, visible).forEach((image, i) => list.append(this.renderThumb(proposal, image, i)));
      let more = null;
      if (visible < images.length) {
        more = el('button', {
          type: 'button', class: 'thumbs-more',
          text: `Alle ${fmt(images.length)} Bilder zeigen`,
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
        'aria-label': `${name} groß ansehen`,
        title: `${name} · ${timeOf(image.capturedAt)}`,
        onclick: (event) => this.viewer.open(proposal.id, position, event.currentTarget, true),
      }, this.thumbImage(image, ''));
      const toggle = el('button', {
        type: 'button', class: 'thumb-toggle',
        'aria-label': `${name} ausgrauen`, 'aria-pressed': 'false',
        onclick: () => this.store.toggleImage(image.sceneId),
      }, el('span', { 'aria-hidden': 'true', text: '×' }));
      const root = el('li', { class: 'thumb', 'data-scene-id': image.sceneId }, open, toggle);
      if (!this.thumbs.has(image.sceneId)) this.thumbs.set(image.sceneId, []);
      const node = { root, toggle };
      this.thumbs.get(image.sceneId).push(node);
      this.applyThumbState(node, this.shown.images.has(image.sceneId));
      return root;
    }
  }

  // ---------------------------------------------------------------- viewer

  class Viewer {
    constructor(page) {
      this.page = page;
      this.dialog = $('proposal-viewer');
      this.token = 0;
      this.frames = [];
      this.current = 0;
      this.playing = false;
      this.timer = null;
      this.proposal = null;
      this.mode = null;
      if (!this.dialog) return;
      this.stage = $('viewer-stage');
      this.controls = $('viewer-controls');
      this.play = $('viewer-play');
      this.caption = $('viewer-caption');
      this.progressWrap = $('viewer-progress-wrap');
      this.progress = $('viewer-progress');
      this.progressLabel = $('viewer-progress-label');
      this.stage.tabIndex = -1;
      this.buildActions();
      $('viewer-close').addEventListener('click', () => this.close());
      $('viewer-previous').addEventListener('click', () => this.step(-1, true));
      $('viewer-next').addEventListener('click', () => this.step(1, true));
      this.play.addEventListener('click', () => this.setPlaying(!this.playing));
      this.dialog.addEventListener('close', () => this.cleanup());
      this.dialog.addEventListener('keydown', (event) => this.onKey(event));
      this.dialog.addEventListener('click', (event) => {
        if (event.target === this.dialog) this.close();
      });
    }

    buildActions() {
      this.proposalToggle = el('button', {
        type: 'button', id: 'viewer-toggle-proposal', class: 'viewer-action', text: 'Vorschlag ausgrauen',
        onclick: () => this.proposal && this.page.store.toggleProposal(this.proposal.id),
      });
      this.imageToggle = el('button', {
        type: 'button', id: 'viewer-toggle-image', class: 'viewer-action', text: 'Dieses Bild ausgrauen',
        onclick: () => {
          const frame = this.frames[this.current];
          if (frame) this.page.store.toggleImage(frame.image.sceneId);
        },
      });
      this.modeToggle = el('button', {
        type: 'button', id: 'viewer-mode', class: 'viewer-action', text: 'Einzelbilder ansehen',
        onclick: () => this.switchMode(),
      });
      this.actions = el('div', { class: 'viewer-actions' },
        this.proposalToggle, this.imageToggle, this.modeToggle);
      this.controls.after(this.actions);
      this.controls.setAttribute('aria-label', 'Bildfolge steuern');
    }

    open(proposalId, startIndex = 0, opener = null, framesFirst = false) {
      if (!this.dialog) return;
      const proposal = this.page.index.proposals.get(proposalId);
      if (!proposal) return;
      this.stopTimer();
      this.proposal = proposal;
      this.opener = opener;
      $('viewer-kind').textContent = [proposal.kindLabel, proposal.dateLabel, proposal.timeLabel,
        proposal.session ? `Abschnitt ${proposal.session}` : ''].filter(Boolean).join(' · ');
      $('viewer-title').textContent = proposal.title || 'Vorschau';
      const gif = proposal.kind === 'timelapse' && proposal.asset && !framesFirst;
      if (!this.dialog.open) {
        if (typeof this.dialog.showModal === 'function') this.dialog.showModal();
        else this.dialog.setAttribute('open', '');
      }
      if (gif) this.showGif();
      else this.showFrames(startIndex);
      this.stage.focus({ preventScroll: true });
    }

    close() {
      if (!this.dialog) return;
      if (typeof this.dialog.close === 'function' && this.dialog.open) this.dialog.close();
      else {
        this.dialog.removeAttribute('open');
        this.cleanup();
      }
    }

    cleanup() {
      this.token += 1;
      this.stopTimer();
      this.playing = false;
      this.frames = [];
      this.mode = null;
      this.stage.replaceChildren();
      if (this.opener && document.contains(this.opener)) this.opener.focus({ preventScroll: true });
      this.opener = null;
      this.proposal = null;
    }

    setProgress(done, total, text) {
      this.progressWrap.hidden = false;
      this.progress.max = 100;
      this.progress.value = total ? Math.round((done / total) * 100) : 0;
      this.progressLabel.textContent = text;
    }

    showGif() {
      const token = ++this.token;
      const proposal = this.proposal;
      this.mode = 'gif';
      this.stopTimer();
      this.frames = [];
      this.controls.hidden = true;
      this.setProgress(0, 1, 'Zeitraffer wird geladen …');
      const img = el('img', {
        class: 'viewer-gif',
        alt: `${proposal.title}: Zeitraffer als animiertes GIF`,
      });
      const info = [plural(proposal.frameCount ?? proposal.imageCount ?? 0, 'Bild', 'Bilder')];
      if (typeof proposal.averageIntervalSeconds === 'number') {
        info.push(`Aufnahmeintervall ${fmt(proposal.averageIntervalSeconds, 1)} s`);
      }
      if (typeof proposal.playbackFps === 'number') {
        info.push(`${fmt(proposal.playbackFps, proposal.playbackFps % 1 ? 1 : 0)} Bilder pro Sekunde`);
      }
      const figure = el('figure', { class: 'viewer-figure' }, img,
        el('figcaption', { class: 'viewer-gif-caption', text: info.join(' · ') }));
      img.addEventListener('load', () => {
        if (token !== this.token) return;
        this.setProgress(1, 1, 'Zeitraffer geladen');
        this.progressWrap.hidden = true;
      });
      img.addEventListener('error', () => {
        if (token !== this.token) return;
        this.progressWrap.hidden = true;
        figure.replaceWith(el('p', { class: 'viewer-error', text: 'Das Zeitraffer-GIF konnte nicht geladen werden. Mit „Einzelbilder ansehen“ lassen sich die Bilder einzeln zeigen.' }));
      });
      img.src = proposal.asset;
      this.stage.replaceChildren(figure);
      this.refreshSelection();
    }

    showFrames(startIndex) {
      const token = ++this.token;
      const proposal = this.proposal;
      const images = proposalImages(proposal, this.page.index);
      this.mode = 'frames';
      this.stopTimer();
      this.playing = false;
      this.frames = [];
      this.current = 0;
      this.controls.hidden = true;
      const holder = el('div', { class: 'viewer-frames' });
      this.stage.replaceChildren(holder);
      const total = images.length;
      if (!total) {
        this.progressWrap.hidden = true;
        this.stage.replaceChildren(el('p', { class: 'viewer-error', text: 'Für diesen Vorschlag gibt es keine Bilder.' }));
        return;
      }
      let done = 0;
      const label = () => `Vorschau wird vorbereitet … ${done} von ${total} Bildern geladen`;
      this.setProgress(0, total, label());
      const fade = proposal.kind === 'timelapse'
        ? Math.min(400, Math.round(this.stepMs() * 0.6)) : 900;
      holder.style.setProperty('--fade-ms', `${fade}ms`);
      const loads = images.map((image) => new Promise((resolve) => {
        const img = new Image();
        img.decoding = 'async';
        img.alt = `${image.file || image.sceneId}, aufgenommen ${timeOf(image.capturedAt)}`;
        img.className = 'viewer-layer';
        const finish = (ok) => {
          if (token !== this.token) return;
          done += 1;
          this.setProgress(done, total, label());
          resolve(ok ? { image, img } : null);
        };
        img.addEventListener('load', () => finish(true), { once: true });
        img.addEventListener('error', () => finish(false), { once: true });
        img.src = image.preview || `previews/${image.sceneId}.jpg`;
      }));
      Promise.all(loads).then((results) => {
        if (token !== this.token) return;
        this.frames = results.filter(Boolean);
        const missing = total - this.frames.length;
        this.progressWrap.hidden = true;
        if (!this.frames.length) {
          this.stage.replaceChildren(el('p', { class: 'viewer-error', text: 'Die großen Vorschauen konnten nicht geladen werden.' }));
          return;
        }
        for (const frame of this.frames) holder.append(frame.img);
        if (missing) {
          this.stage.append(el('p', { class: 'viewer-note', text: `${plural(missing, 'Vorschau fehlt', 'Vorschauen fehlen')} und ${missing === 1 ? 'wird' : 'werden'} übersprungen.` }));
        }
        const start = Math.max(0, this.frames.findIndex((frame) => frame.image === images[startIndex]));
        this.controls.hidden = false;
        this.show(start);
        this.setPlaying(this.frames.length > 1);
      });
      this.refreshSelection();
    }

    stepMs() {
      const proposal = this.proposal;
      if (proposal && proposal.kind === 'timelapse') {
        const fps = typeof proposal.playbackFps === 'number' && proposal.playbackFps > 0 ? proposal.playbackFps : 10;
        return Math.max(120, Math.round(1000 / fps));
      }
      return LOCATION_STEP_MS;
    }

    show(position) {
      if (!this.frames.length) return;
      const count = this.frames.length;
      this.current = ((position % count) + count) % count;
      this.frames.forEach((frame, i) => frame.img.classList.toggle('is-current', i === this.current));
      this.refreshSelection();
    }

    step(delta, manual) {
      if (!this.frames.length) return;
      this.show(this.current + delta);
      if (manual && this.playing) this.schedule();
    }

    setPlaying(playing) {
      this.playing = playing && this.frames.length > 1;
      this.play.textContent = this.playing ? 'Pause' : 'Abspielen';
      this.play.setAttribute('aria-label', this.playing ? 'Pause der Bildfolge' : 'Abspielen der Bildfolge');
      if (this.playing) this.schedule();
      else this.stopTimer();
    }

    schedule() {
      this.stopTimer();
      this.timer = window.setTimeout(() => {
        this.timer = null;
        if (!this.playing) return;
        this.step(1, false);
        this.schedule();
      }, this.stepMs());
    }

    stopTimer() {
      if (this.timer !== null) window.clearTimeout(this.timer);
      this.timer = null;
    }

    switchMode() {
      if (!this.proposal) return;
      if (this.mode === 'gif') this.showFrames(0);
      else if (this.proposal.asset) {
        this.stopTimer();
        this.playing = false;
        this.showGif();
      }
      this.stage.focus({ preventScroll: true });
    }

    onKey(event) {
      if (!this.dialog.open) return;
      const target = event.target;
      const tag = target && target.tagName;
      if (tag === 'SELECT' || tag === 'INPUT' || tag === 'TEXTAREA') return;
      if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        if (this.mode !== 'frames') return;
        event.preventDefault();
        this.step(event.key === 'ArrowLeft' ? -1 : 1, true);
      } else if (event.key === ' ' || event.key === 'Spacebar') {
        if (tag === 'BUTTON' || tag === 'A') return;
        event.preventDefault();
        if (this.mode === 'frames') this.setPlaying(!this.playing);
      }
    }

    refreshSelection() {
      if (!this.dialog || !this.proposal) return;
      const store = this.page.store;
      const proposalOff = store.proposals.has(this.proposal.id);
      this.proposalToggle.textContent = proposalOff ? 'Vorschlag wieder verwenden' : 'Vorschlag ausgrauen';
      this.stage.classList.toggle('proposal-disabled', proposalOff);
      const framesMode = this.mode === 'frames';
      this.imageToggle.hidden = !framesMode || !this.frames.length;
      this.modeToggle.hidden = !(this.proposal.kind === 'timelapse' && this.proposal.asset);
      this.modeToggle.textContent = framesMode ? 'GIF ansehen' : 'Einzelbilder ansehen';
      const frame = framesMode ? this.frames[this.current] : null;
      if (!frame) {
        this.caption.textContent = '';
        return;
      }
      const imageOff = store.images.has(frame.image.sceneId);
      this.imageToggle.textContent = imageOff ? 'Bild wieder verwenden' : 'Dieses Bild ausgrauen';
      this.frames.forEach((item) => item.img.classList.toggle('is-disabled', store.images.has(item.image.sceneId)));
      const parts = [`Bild ${this.current + 1} von ${this.frames.length}`,
        frame.image.file || frame.image.sceneId, timeOf(frame.image.capturedAt)];
      if (imageOff) parts.push('ausgegraut');
      this.caption.textContent = parts.filter(Boolean).join(' · ');
    }
  }

  // ---------------------------------------------------------------- map

  function mercator(latitude, longitude) {
    const clamped = Math.max(-85.05112878, Math.min(85.05112878, latitude));
    const sin = Math.sin((clamped * Math.PI) / 180);
    return {
      x: (longitude + 180) / 360,
      y: 0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI),
    };
  }

  function sessionColor(session) {
    // Per hue the lightness at which white marker numbers keep a contrast of at least 4.5:1,
    // also on a half-transparent marker over a light map.
    const colors = [[190, 26], [28, 30], [142, 24], [265, 42], [345, 38], [52, 23], [220, 38], [100, 23]];
    const [hue, lightness] = colors[((session || 1) - 1) % colors.length];
    return `hsl(${hue} 70% ${lightness}%)`;
  }

  const LINK_COLORS = { hoch: '#0f7a5c', mittel: '#c98a00', 'prüfen': '#c2412d' };

  class RouteMap {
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
        text: RouteMap.optionText(ordering),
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

    // The recommended ordering is marked in the list, unless its title already says so.
    static optionText(ordering) {
      const title = ordering.title || ordering.id;
      return ordering.recommended && !/empfohlen/i.test(title) ? `${title} (empfohlen)` : title;
    }

    renderEmpty() {
      const title = $('route-title');
      if (title) title.textContent = 'Keine Reihenfolge vorhanden';
    }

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
      const facts = [
        plural(ordering.stationCount ?? ordering.stationOrder.length, 'Aufnahmepunkt', 'Aufnahmepunkte'),
        plural(ordering.imageCount ?? 0, 'Bild', 'Bilder'),
        ordering.measuredLinks
          ? `${fmtDistance(ordering.distanceMeters)} Weg (${plural(ordering.measuredLinks, 'gemessene Verbindung', 'gemessene Verbindungen')})`
          : 'Keine GPS-Wegstrecke',
        `Aufnahmedauer ${fmtDuration(ordering.timeSpanSeconds)}`,
        `Verbindungssicherheit ${fmt((ordering.confidence ?? 0) * 100)} %`,
        plural(ordering.uncertainLinks ?? 0, 'unsicherer Übergang', 'unsichere Übergänge'),
        plural(ordering.sessionBreaks ?? 0, 'Abschnittswechsel', 'Abschnittswechsel'),
      ];
      const segments = (ordering.segments || []).map((segment) => {
        const keys = segment.stationOrder || [];
        const shown = keys.slice(0, 10).join(' → ');
        const rest = keys.length > 10 ? ` … (+${keys.length - 10})` : '';
        return el('li', {}, el('strong', { text: `Abschnitt ${segment.number}: ` }), shown + rest);
      });
      const uncertain = (ordering.connections || [])
        .filter((row) => !row.sessionBreak && row.confidenceLabel === 'prüfen')
        .map((row) => el('li', { text: `${row.from} → ${row.to}: ${fmtDuration(row.timeDeltaSeconds)}${typeof row.distanceMeters === 'number' ? `, ${fmtDistance(row.distanceMeters)}` : ''}, Sicherheit ${fmt(row.confidence * 100)} %` }));
      const legend = el('ul', { class: 'map-legend', 'aria-label': 'Legende der Verbindungen' },
        ...Object.entries({ hoch: 'sichere Verbindung', mittel: 'mittlere Sicherheit', 'prüfen': 'bitte prüfen' })
          .map(([label, text]) => el('li', {}, el('span', { class: `legend-line link-${label === 'prüfen' ? 'pruefen' : label}`, 'aria-hidden': 'true' }), text)));
      meta.replaceChildren(el('ul', { class: 'route-facts' }, ...facts.map((text) => el('li', { text }))));
      this.viewToggle = el('button', {
        type: 'button', id: 'map-view-toggle', class: 'map-view-toggle', hidden: true,
        'aria-pressed': this.showAll ? 'true' : 'false',
        onclick: () => this.setShowAll(!this.showAll),
      });
      const children = [
        el('div', { class: 'map-status-row' },
          el('p', { class: 'map-status', id: 'map-status', role: 'status' }), this.viewToggle),
        legend,
      ];
      if (this.overlay) {
        const box = el('input', { type: 'checkbox', id: 'floorplan-toggle', checked: !this.overlay.hidden });
        box.addEventListener('change', () => {
          this.overlay.hidden = !box.checked;
        });
        children.push(el('label', { class: 'floorplan-toggle', for: 'floorplan-toggle' }, box, ' Grundriss einblenden'));
      }
      const details = el('details', { class: 'route-details' },
        el('summary', { text: 'Abschnitte und unsichere Übergänge' }),
        el('ol', { class: 'route-segments' }, ...segments),
        uncertain.length
          ? el('div', {}, el('p', { class: 'muted', text: 'Übergänge mit geringer Sicherheit:' }), el('ul', { class: 'route-uncertain' }, ...uncertain))
          : el('p', { class: 'muted', text: 'Keine unsicheren Übergänge innerhalb der Abschnitte.' }));
      children.push(details);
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
        this.layoutSketch(items, width, height, anchors);
      } else {
        const auto = this.viewFrame(placed, width, height);
        canShowAll = auto.outside.length > 0;
        if (!this.showAll) frame = auto;
        // Stations outside the view take a band along the edge; the rest keeps clear of it.
        const view = this.fitView(frame.view, width, height, frame.outside.length ? 36 : 0);
        for (const item of placed) {
          const p = mercator(item.station.latitude, item.station.longitude);
          anchors.set(item.key, { x: p.x * view.scale - view.left, y: p.y * view.scale - view.top });
        }
        for (const item of frame.outside) {
          outside.set(item.key, RouteMap.rimPoint(anchors.get(item.key), width, height,
            RouteMap.nearestMeters(item, frame.view)));
        }
        this.drawTiles(view, width, height);
      }
      this.wrap.dataset.view = this.showAll && canShowAll ? 'all' : 'auto';
      const inView = new Map([...anchors].filter(([key]) => !outside.has(key)));
      this.placeOverlay(inView, width, height, sketch);
      const markers = this.drawMarkers(items, anchors, outside);
      const display = this.layoutMarkers(markers, width, height, sketch);
      const lines = this.drawLines(display, inView, width, height);
      this.canvas.dataset.lines = String(lines);
      this.updateStatus({
        total: items.length, placed: placed.length, sketch,
        outside: frame.outside.length, suspects: frame.suspects,
        canShowAll,
      });
    }

    // Metres between two stations on a local flat approximation; plenty for a walk.
    static metersBetween(a, b) {
      const lat = ((a.latitude + b.latitude) / 2) * (Math.PI / 180);
      return Math.hypot((a.latitude - b.latitude) * 111320,
        (a.longitude - b.longitude) * 111320 * Math.cos(lat));
    }

    static nearestMeters(item, others) {
      let best = Infinity;
      for (const other of others) {
        if (other !== item) best = Math.min(best, RouteMap.metersBetween(item.station, other.station));
      }
      return best;
    }

    // Which stations the view is fitted to. A lone far-off GPS fix is a classic receiver error
    // and must not shrink the walk to one spot, so it stays outside. A far station is believed
    // when several photos agree on it (two or more images, or a proposal) or when other far
    // stations lie near it: it joins the view as long as the main area keeps at least a third
    // of its size, which a second building next door usually allows. Stations left outside
    // wait at the map's edge, where they can be opened, and "Alle Aufnahmepunkte zeigen"
    // fits the view to every station.
    viewFrame(placed, width, height) {
      const core = RouteMap.withoutOutliers(placed);
      const far = placed.filter((item) => !core.includes(item));
      if (!far.length) return { view: placed, outside: [], suspects: 0 };
      const backed = far.filter((item) => (item.station.imageCount ?? 0) >= 2
        || (item.station.proposalIds || []).length > 0
        || far.some((other) => other !== item && RouteMap.metersBetween(item.station, other.station) <= 100));
      let view = core;
      if (backed.length) {
        const wider = [...core, ...backed];
        const loss = this.fitView(core, width, height).zoom - this.fitView(wider, width, height).zoom;
        if (loss <= Math.log2(3)) view = wider;
      }
      const outside = placed.filter((item) => !view.includes(item));
      return { view, outside, suspects: outside.filter((item) => !backed.includes(item)).length };
    }

    // Where a station outside the view is shown: on the map's inner edge, in its direction
    // from the centre.
    static rimPoint(point, width, height, meters) {
      const cx = width / 2;
      const cy = height / 2;
      const dx = point.x - cx;
      const dy = point.y - cy;
      const margin = 26;
      const tx = dx ? Math.abs((width / 2 - margin) / dx) : Infinity;
      const ty = dy ? Math.abs((height / 2 - margin) / dy) : Infinity;
      const t = Math.min(1, tx, ty);
      return {
        x: cx + dx * t, y: cy + dy * t,
        angle: (Math.atan2(dy, dx) * 180) / Math.PI,
        meters,
      };
    }

    // A single far-off GPS fix must not shrink the whole walk to one spot: points much
    // farther from the median position than the others are left out of the core.
    static withoutOutliers(placed) {
      if (placed.length < 4) return placed;
      const median = (values) => {
        const sorted = [...values].sort((a, b) => a - b);
        const mid = Math.floor(sorted.length / 2);
        return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
      };
      const centre = {
        latitude: median(placed.map((item) => item.station.latitude)),
        longitude: median(placed.map((item) => item.station.longitude)),
      };
      const distances = placed.map((item) => RouteMap.metersBetween(item.station, centre));
      const limit = Math.max(300, 6 * median(distances));
      const core = placed.filter((item, i) => distances[i] <= limit);
      return core.length >= placed.length / 2 ? core : placed;
    }

    fitView(placed, width, height, edge = 0) {
      const projected = placed.map((item) => mercator(item.station.latitude, item.station.longitude));
      const xs = projected.map((p) => p.x);
      const ys = projected.map((p) => p.y);
      const minX = Math.min(...xs);
      const maxX = Math.max(...xs);
      const minY = Math.min(...ys);
      const maxY = Math.max(...ys);
      const pad = Math.min(56, Math.max(24, Math.min(width, height) * 0.12)) + edge;
      // Fractional zoom: tiles of the next lower level are scaled up to fill the gap.
      let zoom = 18;
      const spanX = (maxX - minX) * TILE_SIZE;
      const spanY = (maxY - minY) * TILE_SIZE;
      if (spanX > 0 || spanY > 0) {
        const fit = Math.min(
          spanX > 0 ? Math.max(width - 2 * pad, width / 3) / spanX : Infinity,
          spanY > 0 ? Math.max(height - 2 * pad, height / 3) / spanY : Infinity);
        zoom = Math.max(1, Math.min(MAX_ZOOM, Math.log2(Math.max(fit, 1e-9))));
      }
      const scale = TILE_SIZE * 2 ** zoom;
      const centerX = ((minX + maxX) / 2) * scale;
      const centerY = ((minY + maxY) / 2) * scale;
      const tileZoom = Math.min(MAX_ZOOM, Math.floor(zoom + 1e-9));
      return {
        zoom, tileZoom, tileSize: TILE_SIZE * 2 ** (zoom - tileZoom),
        scale, left: centerX - width / 2, top: centerY - height / 2,
      };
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

    // Without GPS the points are laid out in walking order on a serpentine, so that
    // neighbours in the ordering stay neighbours on screen; distances mean nothing.
    layoutSketch(items, width, height, points) {
      const n = items.length;
      if (!n) return;
      const pad = 40;
      const ratio = (width - 2 * pad) / Math.max(1, height - 2 * pad);
      const columns = Math.max(1, Math.min(n, Math.ceil(Math.sqrt(n * ratio))));
      const rows = Math.max(1, Math.ceil(n / columns));
      const stepX = columns > 1 ? Math.min(180, (width - 2 * pad) / (columns - 1)) : 0;
      const stepY = rows > 1 ? Math.min(130, (height - 2 * pad) / (rows - 1)) : 0;
      const left = (width - stepX * (columns - 1)) / 2;
      const top = (height - stepY * (rows - 1)) / 2;
      items.forEach((item, i) => {
        const row = Math.floor(i / columns);
        let column = i % columns;
        if (row % 2 === 1) column = columns - 1 - column;
        points.set(item.key, { x: left + column * stepX, y: top + row * stepY });
      });
    }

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

    // Markers must never hide one another. Each marker keeps its own spot when that is free;
    // otherwise it takes the nearest free spot on growing rings around it, trying first the
    // side away from the marker it collides with. `entries` hold the anchor and the size of
    // each marker in placing order; the result holds the centres, in the same order.
    static placeRects(entries, bounds, obstacles) {
      const gap = 3;
      const cell = 48;
      const grid = new Map();
      const key = (cx, cy) => (cx + 4096) * 8192 + (cy + 4096);
      const add = (rect) => {
        for (let cx = Math.floor((rect.x - rect.w / 2) / cell); cx <= Math.floor((rect.x + rect.w / 2) / cell); cx += 1) {
          for (let cy = Math.floor((rect.y - rect.h / 2) / cell); cy <= Math.floor((rect.y + rect.h / 2) / cell); cy += 1) {
            const k = key(cx, cy);
            if (!grid.has(k)) grid.set(k, []);
            grid.get(k).push(rect);
          }
        }
      };
      // The rectangle that a marker of size w×h at (x, y) would touch, if any.
      const blocker = (x, y, w, h) => {
        const x0 = Math.floor((x - w / 2 - gap) / cell);
        const x1 = Math.floor((x + w / 2 + gap) / cell);
        const y0 = Math.floor((y - h / 2 - gap) / cell);
        const y1 = Math.floor((y + h / 2 + gap) / cell);
        for (let cx = x0; cx <= x1; cx += 1) {
          for (let cy = y0; cy <= y1; cy += 1) {
            const list = grid.get(key(cx, cy));
            if (!list) continue;
            for (const r of list) {
              if (Math.abs(x - r.x) < (w + r.w) / 2 + gap && Math.abs(y - r.y) < (h + r.h) / 2 + gap) return r;
            }
          }
        }
        return null;
      };
      const inside = (x, y, w, h) => x - w / 2 >= bounds.left && x + w / 2 <= bounds.right
        && y - h / 2 >= bounds.top && y + h / 2 <= bounds.bottom;
      const clamp = (v, lo, hi) => (lo > hi ? (lo + hi) / 2 : Math.min(hi, Math.max(lo, v)));
      // Offsets on a lattice around a marker's spot, grouped in rings of growing distance;
      // made once per lattice step.
      const reach = Math.hypot(bounds.right - bounds.left, bounds.bottom - bounds.top);
      const ringCache = new Map();
      const rings = (size) => {
        const step = Math.max(6, Math.round(size));
        if (!ringCache.has(step)) {
          const groups = [];
          const n = Math.ceil(reach / step);
          for (let i = -n; i <= n; i += 1) {
            for (let j = -n; j <= n; j += 1) {
              const ring = Math.round(Math.hypot(i, j));
              if (ring === 0 || ring > n) continue;
              (groups[ring] ||= []).push([i * step, j * step, Math.atan2(j, i)]);
            }
          }
          ringCache.set(step, groups.filter(Boolean));
        }
        return ringCache.get(step);
      };
      obstacles.forEach(add);
      let full = false;
      return entries.map((entry, index) => {
        const { w, h } = entry;
        const ax = clamp(entry.anchor.x, bounds.left + w / 2, bounds.right - w / 2);
        const ay = clamp(entry.anchor.y, bounds.top + h / 2, bounds.bottom - h / 2);
        const collided = blocker(ax, ay, w, h);
        let spot = collided ? null : { x: ax, y: ay };
        if (!spot) {
          // Markers on the very same spot fan out in turn instead of all to one side.
          const base = ax === collided.x && ay === collided.y
            ? index * 2.39996 : Math.atan2(ay - collided.y, ax - collided.x);
          // Once the map has run out of room, later markers only look near their own spot.
          let budget = full ? 300 : 4000;
          for (const ring of rings(Math.min(w, h) / 3)) {
            let best = null;
            for (const [dx, dy, angle] of ring) {
              const x = ax + dx;
              const y = ay + dy;
              if (!inside(x, y, w, h)) continue;
              budget -= 1;
              if (blocker(x, y, w, h)) continue;
              const turn = Math.abs(((angle - base + 3 * Math.PI) % (2 * Math.PI)) - Math.PI);
              if (!best || turn < best.turn) best = { x, y, turn };
            }
            if (best) {
              spot = best;
              break;
            }
            if (budget <= 0) break;
          }
          if (!spot) full = true;
        }
        const rect = { ...(spot || { x: ax, y: ay }), w, h };
        add(rect);
        return rect;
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
      RouteMap.placeRects(order, bounds, obstacles).forEach((rect, i) => {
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

    static linkDrawable(row) {
      if (!row || row.sessionBreak) return false;
      const meters = row.distanceMeters;
      if (typeof meters !== 'number') return true;
      if (meters > JUMP_MAX_METERS) return false;
      const seconds = Math.max(1, typeof row.timeDeltaSeconds === 'number' ? row.timeDeltaSeconds : 0);
      return !(meters > JUMP_MIN_METERS && meters / seconds > JUMP_MAX_SPEED);
    }

    // Route links join the markers where they are shown; a marker moved aside gets a thin
    // leader to a dot at its true position.
    drawLines(display, anchors, width, height) {
      const ratio = window.devicePixelRatio || 1;
      this.canvas.width = Math.round(width * ratio);
      this.canvas.height = Math.round(height * ratio);
      this.canvas.style.width = `${width}px`;
      this.canvas.style.height = `${height}px`;
      const ctx = this.canvas.getContext('2d');
      if (!ctx) return 0;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      const moved = [...anchors].filter(([key, a]) => {
        const d = display.get(key);
        return d && Math.hypot(d.x - a.x, d.y - a.y) > 3;
      });
      ctx.strokeStyle = 'rgba(16, 37, 42, .55)';
      ctx.lineWidth = 1.25;
      for (const [key, a] of moved) {
        const d = display.get(key);
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(d.x, d.y);
        ctx.stroke();
      }
      let drawn = 0;
      for (const row of this.ordering.connections || []) {
        const from = display.get(row.from);
        const to = display.get(row.to);
        if (!from || !to || !RouteMap.linkDrawable(row)) continue;
        const color = LINK_COLORS[row.confidenceLabel] || LINK_COLORS.mittel;
        ctx.setLineDash(row.confidenceLabel === 'prüfen' ? [7, 6] : []);
        ctx.strokeStyle = 'rgba(255,255,255,0.9)';
        ctx.lineWidth = 7;
        ctx.beginPath();
        ctx.moveTo(from.x, from.y);
        ctx.lineTo(to.x, to.y);
        ctx.stroke();
        ctx.strokeStyle = color;
        ctx.lineWidth = 3.5;
        ctx.stroke();
        ctx.setLineDash([]);
        this.drawArrow(ctx, from, to, color);
        drawn += 1;
      }
      for (const [, a] of moved) {
        ctx.fillStyle = '#fff';
        ctx.beginPath();
        ctx.arc(a.x, a.y, 4, 0, 2 * Math.PI);
        ctx.fill();
        ctx.fillStyle = '#10252a';
        ctx.beginPath();
        ctx.arc(a.x, a.y, 2.5, 0, 2 * Math.PI);
        ctx.fill();
      }
      return drawn;
    }

    drawArrow(ctx, from, to, color) {
      const dx = to.x - from.x;
      const dy = to.y - from.y;
      const length = Math.hypot(dx, dy);
      if (length < 40) return;
      const ux = dx / length;
      const uy = dy / length;
      const mx = from.x + dx * 0.5 + ux * 5;
      const my = from.y + dy * 0.5 + uy * 5;
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.moveTo(mx, my);
      ctx.lineTo(mx - ux * 10 - uy * 6, my - uy * 10 + ux * 6);
      ctx.lineTo(mx - ux * 10 + uy * 6, my - uy * 10 - ux * 6);
      ctx.closePath();
      ctx.fill();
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
        const parts = [`${item.number}. ${item.key}`, timeOf(station.capturedStart),
          `Abschnitt ${station.session}`, plural(station.imageCount ?? 0, 'Bild', 'Bilder')];
        if (far) {
          parts.push(Number.isFinite(far.meters)
            ? `außerhalb des Ausschnitts, ${fmtDistance(far.meters)} vom nächsten Aufnahmepunkt`
            : 'außerhalb des Ausschnitts');
        }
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
            'aria-label': `${text} – ${this.page.index.proposals.get(proposals[0])?.title || 'Vorschlag'} öffnen`,
            onclick: (event) => this.page.viewer.open(proposals[0], 0, event.currentTarget),
          }, arrow);
        } else if (far) {
          // A station outside the view without a proposal leads to the view of all stations.
          node = el('button', {
            ...attrs, type: 'button',
            'aria-label': `${text} – alle Aufnahmepunkte zeigen`,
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
        parts.push('Relative Skizze ohne GPS: Die Punkte stehen in Rundgangsreihenfolge, Abstände sind nicht maßstäblich.');
      } else {
        if (info.placed < info.total) {
          parts.push(`${plural(info.total - info.placed, 'Aufnahmepunkt ohne GPS ist', 'Aufnahmepunkte ohne GPS sind')} nicht eingezeichnet.`);
        }
        if (info.outside) {
          const lead = info.outside === 1
            ? '1 weit entfernter Aufnahmepunkt liegt außerhalb des Ausschnitts und wird am Kartenrand gezeigt'
            : `${fmt(info.outside)} weit entfernte Aufnahmepunkte liegen außerhalb des Ausschnitts und werden am Kartenrand gezeigt`;
          let why = '';
          if (info.suspects === info.outside) why = ' (vermutlich GPS-Ausreißer)';
          else if (info.suspects) why = ` (darunter ${plural(info.suspects, 'vermutlicher GPS-Ausreißer', 'vermutliche GPS-Ausreißer')})`;
          parts.push(`${lead}${why}.`);
        }
        if (this.wrap.classList.contains('tiles-failed')) {
          parts.push('Kartenkacheln nicht erreichbar – Marker und Linien werden ohne Hintergrund gezeigt.');
        }
      }
      status.textContent = parts.join(' ');
      if (this.viewToggle) {
        this.viewToggle.hidden = info.sketch || !info.canShowAll;
        this.viewToggle.textContent = this.showAll ? 'Ausschnitt auf den Hauptbereich' : 'Alle Aufnahmepunkte zeigen';
        this.viewToggle.setAttribute('aria-pressed', this.showAll ? 'true' : 'false');
      }
    }
  }

  // ---------------------------------------------------------------- start

  function start() {
    const data = readData();
    if (!data) {
      const status = $('save-status');
      if (status) status.textContent = 'Die Analysedaten der Seite fehlen oder sind beschädigt.';
      return;
    }
    const page = new ReportPage(data);
    page.start();
    window.kalvoReport = page;
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
