// Saving the selection: which proposals and single images are greyed out, with undo. The
// local server's endpoint "_kalvo-selection" beside the page holds it (read once at the start,
// written after every change, one request at a time); without the server the browser's local
// storage does, under a key of the shoot's image folder (`selectionKey`).

import { clockNow, savedAtLabel } from './format.js';
import { SELECTION_TEXTS as TEXTS } from './texts.js';

const ENDPOINT = '_kalvo-selection';
const STORAGE_PREFIX = 'kalvo-rundgang-auswahl:';
const HISTORY_LIMIT = 200;

/** The endpoint's address: the page's folder followed by "_kalvo-selection". */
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

/**
 * The selection as two sets, `proposals` and `images` (the greyed-out ids). `onChange()` runs
 * after every change of the sets, `onStatus(state, text)` whenever the status line changes
 * (state: pending, loading, server, local, saving or error). Changes made before `load()` has
 * answered win over what it finds and are saved once it knows where.
 */
export class SelectionStore {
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
    this.onStatus('loading', TEXTS.loading);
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
      else this.onStatus('server', TEXTS.onServer(savedAtLabel(this.updatedAt)));
      return;
    }
    this.mode = 'local';
    const stored = this.readLocal();
    if (stored && !this.dirty) this.apply(stored);
    this.onChange();
    if (this.dirty) this.save();
    else this.onStatus('local', TEXTS.localOnly(stored !== null));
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
      if (this.writeLocal()) this.onStatus('local', TEXTS.savedLocally(clockNow()));
      else this.onStatus('error', TEXTS.localFailed);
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
    this.onStatus('saving', TEXTS.saving);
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
        failure = (body && typeof body.error === 'string' && body.error) || TEXTS.httpStatus(response.status);
      } else if (body && typeof body.updatedAt === 'string') {
        this.updatedAt = body.updatedAt;
      }
    } catch (error) {
      failure = TEXTS.serverSilent;
    }
    this.saving = false;
    if (this.pendingSave) {
      this.post();
      return;
    }
    if (failure) {
      const kept = this.writeLocal();
      this.onStatus('error', TEXTS.saveFailed(failure, kept));
    } else {
      this.onStatus('server', TEXTS.savedOnServer(clockNow()));
    }
  }
}
