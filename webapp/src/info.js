// The visitor's panel about the tour: its title and description, how to move around (by touch
// on touch screens) and a button that copies the address of the current view.
import { element } from './dom.js';
import { escapeHtml } from './html.js';

function movingHtml(touch) {
  const rows = touch
    ? [
      ['Wischen', 'umsehen'],
      ['Mit zwei Fingern auseinander- oder zusammenziehen', 'zoomen'],
      ['„Weiter“ und „Zurück“ antippen', 'zum nächsten oder vorigen Standort gehen'],
      ['Pfeile am Boden antippen', 'in ihre Richtung weitergehen'],
      ['Übersicht in der unteren Leiste', 'eine Szene direkt wählen'],
    ]
    : [
      ['Ziehen oder Pfeiltasten', 'umsehen'],
      ['Mausrad, + und −', 'zoomen'],
      ['„Weiter“ / „Zurück“, Bild ↓ / Bild ↑', 'zum nächsten oder vorigen Standort gehen'],
      ['Pfeile am Boden', 'in ihre Richtung weitergehen'],
      ['Übersicht in der unteren Leiste', 'eine Szene direkt wählen'],
    ];
  return `<h3>So bewegen Sie sich</h3><dl class="kv-keys">${rows
    .map(([how, what]) => `<dt>${escapeHtml(how)}</dt><dd>${escapeHtml(what)}</dd>`).join('')}</dl>`;
}

export function infoHtml(tour, { touch }) {
  let html = `<div class="kv-panel kv-info"><h2>${escapeHtml(tour.title)}</h2>`;
  if (tour.info.description) html += `<p class="kv-lead">${escapeHtml(tour.info.description)}</p>`;
  html += movingHtml(touch);
  html += '<h3>Diese Ansicht teilen</h3>'
    + '<p><button type="button" class="kv-button-link psv--capture-event" id="kv-copy-link">Link kopieren</button> '
    + '<span class="kv-muted" id="kv-copy-state" role="status"></span></p>';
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

export function createInfo(viewer, tour, { touch, phone, address }) {
  function toggle() {
    if (viewer.panel.isVisible('kv-info')) {
      viewer.panel.hide('kv-info');
      return;
    }
    viewer.panel.show({ id: 'kv-info', width: phone() ? '100%' : '400px', content: infoHtml(tour, { touch }) });
    const button = viewer.panel.container.querySelector('#kv-copy-link');
    const state = viewer.panel.container.querySelector('#kv-copy-state');
    button?.addEventListener('click', async () => {
      const ok = await copyText(address());
      state.textContent = ok ? 'Link kopiert.' : `Link: ${address()}`;
    });
  }
  return {
    toggle,
    hide: () => { if (viewer.panel.isVisible('kv-info')) viewer.panel.hide('kv-info'); },
  };
}
