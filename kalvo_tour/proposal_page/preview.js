// The large preview: the dialog "proposal-viewer" shows a proposal as its timelapse GIF or as
// its previews, which a player steps through with soft transitions (previous, play or pause,
// next; arrow keys and the space bar), and greys out the proposal or the image shown.

import { proposalImages } from './data.js';
import { $, el } from './dom.js';
import { timeOf } from './format.js';
import { PREVIEW_TEXTS as TEXTS } from './texts.js';

const LOCATION_STEP_MS = 3200;

/**
 * The preview of `page` (its index and selection store). Without the dialog on the page every
 * call does nothing. A load that a later open, mode switch or close overtook is dropped: each
 * display carries a token, and only the latest one's results are shown.
 */
export class Preview {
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
      type: 'button', id: 'viewer-toggle-proposal', class: 'viewer-action', text: TEXTS.proposalToggle(false),
      onclick: () => this.proposal && this.page.store.toggleProposal(this.proposal.id),
    });
    this.imageToggle = el('button', {
      type: 'button', id: 'viewer-toggle-image', class: 'viewer-action', text: TEXTS.imageToggle(false),
      onclick: () => {
        const frame = this.frames[this.current];
        if (frame) this.page.store.toggleImage(frame.image.sceneId);
      },
    });
    this.modeToggle = el('button', {
      type: 'button', id: 'viewer-mode', class: 'viewer-action', text: TEXTS.modeToggle(false),
      onclick: () => this.switchMode(),
    });
    this.actions = el('div', { class: 'viewer-actions' },
      this.proposalToggle, this.imageToggle, this.modeToggle);
    this.controls.after(this.actions);
    this.controls.setAttribute('aria-label', TEXTS.controls);
  }

  /** Opens proposal `proposalId`: a timelapse with a GIF as the GIF unless `framesFirst`,
   *  else its previews from `startIndex` on. Focus returns to `opener` on close. */
  open(proposalId, startIndex = 0, opener = null, framesFirst = false) {
    if (!this.dialog) return;
    const proposal = this.page.index.proposals.get(proposalId);
    if (!proposal) return;
    this.stopTimer();
    this.proposal = proposal;
    this.opener = opener;
    $('viewer-kind').textContent = [proposal.kindLabel, proposal.dateLabel, proposal.timeLabel,
      proposal.session ? TEXTS.session(proposal.session) : ''].filter(Boolean).join(' · ');
    $('viewer-title').textContent = proposal.title || TEXTS.untitled;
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
    this.setProgress(0, 1, TEXTS.gifLoading);
    const img = el('img', {
      class: 'viewer-gif',
      alt: TEXTS.gifAlt(proposal.title),
    });
    const info = [TEXTS.frames(proposal.frameCount ?? proposal.imageCount ?? 0)];
    if (typeof proposal.averageIntervalSeconds === 'number') {
      info.push(TEXTS.interval(proposal.averageIntervalSeconds));
    }
    if (typeof proposal.playbackFps === 'number') {
      info.push(TEXTS.fps(proposal.playbackFps));
    }
    const figure = el('figure', { class: 'viewer-figure' }, img,
      el('figcaption', { class: 'viewer-gif-caption', text: info.join(' · ') }));
    img.addEventListener('load', () => {
      if (token !== this.token) return;
      this.setProgress(1, 1, TEXTS.gifLoaded);
      this.progressWrap.hidden = true;
    });
    img.addEventListener('error', () => {
      if (token !== this.token) return;
      this.progressWrap.hidden = true;
      figure.replaceWith(el('p', { class: 'viewer-error', text: TEXTS.gifFailed }));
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
      this.stage.replaceChildren(el('p', { class: 'viewer-error', text: TEXTS.noImages }));
      return;
    }
    let done = 0;
    const label = () => TEXTS.preparing(done, total);
    this.setProgress(0, total, label());
    const fade = proposal.kind === 'timelapse'
      ? Math.min(400, Math.round(this.stepMs() * 0.6)) : 900;
    holder.style.setProperty('--fade-ms', `${fade}ms`);
    const loads = images.map((image) => new Promise((resolve) => {
      const img = new Image();
      img.decoding = 'async';
      img.alt = TEXTS.frameAlt(image.file || image.sceneId, timeOf(image.capturedAt));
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
        this.stage.replaceChildren(el('p', { class: 'viewer-error', text: TEXTS.previewsFailed }));
        return;
      }
      for (const frame of this.frames) holder.append(frame.img);
      if (missing) {
        this.stage.append(el('p', { class: 'viewer-note', text: TEXTS.previewsMissing(missing) }));
      }
      const start = Math.max(0, this.frames.findIndex((frame) => frame.image === images[startIndex]));
      this.controls.hidden = false;
      this.show(start);
      this.setPlaying(this.frames.length > 1);
    });
    this.refreshSelection();
  }

  /** How long a frame stays: a timelapse's at its playback rate (10 a second without one),
   *  never shorter than 120 ms; a location's previews LOCATION_STEP_MS each. */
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
    this.play.textContent = TEXTS.play(this.playing);
    this.play.setAttribute('aria-label', TEXTS.playName(this.playing));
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

  /** Brings the toggles, the greyed-out frames and the caption in line with the selection. */
  refreshSelection() {
    if (!this.dialog || !this.proposal) return;
    const store = this.page.store;
    const proposalOff = store.proposals.has(this.proposal.id);
    this.proposalToggle.textContent = TEXTS.proposalToggle(proposalOff);
    this.stage.classList.toggle('proposal-disabled', proposalOff);
    const framesMode = this.mode === 'frames';
    this.imageToggle.hidden = !framesMode || !this.frames.length;
    this.modeToggle.hidden = !(this.proposal.kind === 'timelapse' && this.proposal.asset);
    this.modeToggle.textContent = TEXTS.modeToggle(framesMode);
    const frame = framesMode ? this.frames[this.current] : null;
    if (!frame) {
      this.caption.textContent = '';
      return;
    }
    const imageOff = store.images.has(frame.image.sceneId);
    this.imageToggle.textContent = TEXTS.imageToggle(imageOff);
    this.frames.forEach((item) => item.img.classList.toggle('is-disabled', store.images.has(item.image.sceneId)));
    const parts = [TEXTS.position(this.current + 1, this.frames.length),
      frame.image.file || frame.image.sceneId, timeOf(frame.image.capturedAt)];
    if (imageOff) parts.push(TEXTS.imageDisabled);
    this.caption.textContent = parts.filter(Boolean).join(' · ');
  }
}
