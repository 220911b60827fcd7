// Small helpers for the viewer's own elements: one way to make an element (HTML or SVG), and the
// icons.
// Every control made here opts out of the panorama's event capture, so that a tap on a touch
// screen reaches it (the panorama cancels touches that end inside its area otherwise).
const CONTROLS = new Set(['button', 'input', 'a', 'select', 'details', 'summary']);

export const ICONS = {
  info: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 18 L11 8 L17 14" fill="none" '
    + 'stroke="currentColor" stroke-width="2" stroke-linejoin="round" stroke-dasharray="3 2"/>'
    + '<circle cx="5" cy="18" r="2.6" fill="currentColor"/><circle cx="11" cy="8" r="2.6" '
    + 'fill="currentColor"/><circle cx="19" cy="15" r="3" fill="none" stroke="currentColor" '
    + 'stroke-width="2"/></svg>',
  arrow: '<svg viewBox="0 0 100 100" aria-hidden="true"><circle cx="50" cy="50" r="46" '
    + 'fill="rgba(10,40,46,.55)" stroke="rgba(255,255,255,.9)" stroke-width="4"/>'
    + '<path d="M50 22 L74 58 L58 58 L58 78 L42 78 L42 58 L26 58 Z" fill="#fff"/></svg>',
  back: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M15 5l-7 7 7 7" fill="none" '
    + 'stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  next: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M9 5l7 7-7 7" fill="none" '
    + 'stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  play: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M8 5v14l11-7z" fill="currentColor"/></svg>',
  pause: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="6" y="5" width="4" height="14" rx="1" '
    + 'fill="currentColor"/><rect x="14" y="5" width="4" height="14" rx="1" fill="currentColor"/></svg>',
  grid: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="5" width="8" height="6" rx="1.5" '
    + 'fill="currentColor"/><rect x="13" y="5" width="8" height="6" rx="1.5" fill="currentColor"/>'
    + '<rect x="3" y="13" width="8" height="6" rx="1.5" fill="currentColor"/><rect x="13" y="13" '
    + 'width="8" height="6" rx="1.5" fill="currentColor"/></svg>',
  pin: '<svg viewBox="0 0 100 100" xmlns="http://www.w3.org/2000/svg"><circle cx="50" cy="50" r="34" '
    + 'fill="#ffffff"/><circle cx="50" cy="50" r="24" fill="#f2a541"/></svg>',
};

export function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'html') node.innerHTML = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'text') node.textContent = value;
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
  }
  if (CONTROLS.has(tag)) node.classList.add('psv--capture-event');
  for (const child of children) if (child) node.append(child);
  return node;
}

const SVG = 'http://www.w3.org/2000/svg';

/** An SVG element with attributes (null and undefined are left out) and children. */
export function svgElement(tag, attrs = {}, children = []) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) if (value !== null && value !== undefined) node.setAttribute(key, value);
  for (const child of children) if (child) node.append(child);
  return node;
}
