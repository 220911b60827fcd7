// The report page: wires the selection store, the proposal cards, the large preview and the
// map to the page's data, keeps the selection bar in line with the selection and follows the
// address fragment (an ordering's id shows that ordering, any other id scrolls to its card or
// section).

import { ProposalCards } from './cards.js';
import { buildIndex } from './data.js';
import { $ } from './dom.js';
import { RouteMap } from './map.js';
import { Preview } from './preview.js';
import { SelectionStore } from './selection.js';
import { PAGE_TEXTS as TEXTS } from './texts.js';

export class ReportPage {
  constructor(data) {
    this.data = data;
    this.index = buildIndex(data);
    this.cards = new ProposalCards(this);
    // The summary as last drawn.
    this.shownSummary = null;
    this.store = new SelectionStore(data, () => this.refreshSelection(),
      (state, text) => this.setStatus(state, text));
    this.viewer = new Preview(this);
    this.map = new RouteMap(this);
  }

  start() {
    this.cards.render();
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
    if (this.cards.drawUntil(target)) target().scrollIntoView({ block: 'start' });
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
    const allImages = this.data.stats && typeof this.data.stats.images === 'number'
      ? this.data.stats.images : this.index.images.size;
    return TEXTS.summary({
      total: proposals.length,
      active: proposals.filter((id) => !this.store.proposals.has(id)).length,
      singles: [...this.store.images].filter((id) => this.index.images.has(id)).length,
      inTour: [...this.index.proposalsByScene.keys()].filter((id) => this.imageReachesTour(id)).length,
      allImages,
    });
  }

  // Brings the page in line with the selection, touching only what changed since the last
  // call: the summary and buttons of the bar, the cards and thumbnails whose state differs.
  refreshSelection() {
    const summaryText = this.summaryText();
    const summary = $('selection-summary');
    if (summary && this.shownSummary !== summaryText) summary.textContent = summaryText;
    this.shownSummary = summaryText;
    const undo = $('undo-selection');
    const undoOff = this.store.history.length === 0;
    if (undo && undo.disabled !== undoOff) undo.disabled = undoOff;
    const reset = $('reset-selection');
    const resetOff = this.store.proposals.size === 0 && this.store.images.size === 0;
    if (reset && reset.disabled !== resetOff) reset.disabled = resetOff;
    this.cards.refresh(this.store);
    this.viewer.refreshSelection();
  }
}
