// The visitor's panel about the tour: its title and description, how to move around (by touch
// on touch screens), the language, a button that copies the address of the current view and a
// ready snippet to embed the tour in another page.
import { element } from './dom.js';
import { escapeHtml } from './html.js';
import { T } from './texts.js';

/** Each language by its own name. */
const LANGUAGE_NAMES = [['de', 'Deutsch'], ['en', 'English']];
/** The size an embedded tour gets unless the page styles it otherwise. */
const EMBED_WIDTH = 960;
const EMBED_HEIGHT = 540;

function movingHtml(touch) {
  const rows = touch ? T.movingTouch : T.movingDesktop;
  return `<h3>${escapeHtml(T.movingTitle)}</h3><dl class="kv-keys">${rows
    .map(([how, what]) => `<dt>${escapeHtml(how)}</dt><dd>${escapeHtml(what)}</dd>`).join('')}</dl>`;
}

/**
 * The snippet that shows the tour in another page: the tour's address as it is hosted (without
 * a scene, which the frame's own address may add), a sensible size, full screen and the motion
 * sensors allowed.
 */
export function embedSnippet(address, title) {
  const url = new URL(address);
  url.hash = '';
  return `<iframe src="${escapeHtml(url.href)}" title="${escapeHtml(title)}" width="${EMBED_WIDTH}" `
    + `height="${EMBED_HEIGHT}" style="border: 0; max-width: 100%;" `
    + 'allow="fullscreen; gyroscope; accelerometer; xr-spatial-tracking" allowfullscreen loading="lazy"></iframe>';
}

export function infoHtml(tour, { touch, language, address }) {
  let html = `<div class="kv-panel kv-info"><h2>${escapeHtml(tour.title)}</h2>`;
  if (tour.info.description) html += `<p class="kv-lead">${escapeHtml(tour.info.description)}</p>`;
  html += `<h3 id="kv-language-title">${escapeHtml(T.languageTitle)}</h3>`
    + '<p class="kv-languages" role="group" aria-labelledby="kv-language-title">'
    + LANGUAGE_NAMES.map(([code, name]) => `<button type="button" class="kv-language psv--capture-event" `
      + `data-language="${code}" lang="${code}" aria-pressed="${code === language}">${name}</button>`).join(' ')
    + '</p>';
  html += movingHtml(touch);
  html += `<h3>${escapeHtml(T.shareTitle)}</h3>`
    + `<p><button type="button" class="kv-button-link psv--capture-event" id="kv-copy-link">${escapeHtml(T.copyLink)}</button> `
    + '<span class="kv-muted" id="kv-copy-state" role="status"></span></p>';
  html += `<h3>${escapeHtml(T.embedTitle)}</h3><p>${escapeHtml(T.embedLead)}</p>`
    + `<textarea class="kv-embed-code psv--capture-event" id="kv-embed-code" readonly rows="4" spellcheck="false" `
    + `aria-label="${escapeHtml(T.embedCode)}">${escapeHtml(embedSnippet(address, tour.title))}</textarea>`
    + `<p><button type="button" class="kv-button-link psv--capture-event" id="kv-copy-embed">${escapeHtml(T.copyCode)}</button> `
    + '<span class="kv-muted" id="kv-embed-state" role="status"></span></p>';
  return `${html}</div>`;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard interface (a page over plain http on another device): the old way.
    const field = element('textarea', { readonly: '', style: 'position: fixed; opacity: 0' });
    field.value = text;
    document.body.append(field);
    field.select();
    let done = false;
    try {
      done = document.execCommand('copy');
    } catch {
      done = false;
    }
    field.remove();
    return done;
  }
}

export function createInfo(viewer, tour, { touch, phone, address, language, choose }) {
  function show() {
    viewer.panel.show({
      id: 'kv-info', width: phone() ? '100%' : '400px',
      content: infoHtml(tour, { touch, language: language(), address: address() }),
    });
    const root = viewer.panel.container;
    root.querySelector('#kv-copy-link')?.addEventListener('click', async () => {
      const ok = await copyText(address());
      root.querySelector('#kv-copy-state').textContent = ok ? T.linkCopied : T.linkShown(address());
    });
    const code = root.querySelector('#kv-embed-code');
    root.querySelector('#kv-copy-embed')?.addEventListener('click', async () => {
      const ok = await copyText(code.value);
      root.querySelector('#kv-embed-state').textContent = ok ? T.codeCopied : T.codeShown;
      if (!ok) code.select();
    });
    for (const button of root.querySelectorAll('.kv-language[data-language]')) {
      button.addEventListener('click', () => choose(button.dataset.language));
    }
  }
  const visible = () => viewer.panel.isVisible('kv-info');
  return {
    toggle: () => (visible() ? viewer.panel.hide('kv-info') : show()),
    hide: () => { if (visible()) viewer.panel.hide('kv-info'); },
    /** Draws the panel again in the language now in use, where it is open. */
    relabel() {
      if (!visible()) return;
      const focused = document.activeElement?.dataset?.language;
      show();
      if (focused) viewer.panel.container.querySelector(`.kv-language[data-language="${focused}"]`)?.focus();
    },
  };
}
