// The text beside the map: an ordering's facts, the legend of the link colours, and its
// sections and uncertain links. Pure element builders over one ordering of the data.

import { el } from './dom.js';
import { MAP_TEXTS as TEXTS } from './texts.js';

/** The list of an ordering's facts (stations, images, walk, duration, confidence …). */
export function routeFacts(ordering) {
  return el('ul', { class: 'route-facts' }, ...TEXTS.facts(ordering).map((text) => el('li', { text })));
}

/** The legend of the three confidence labels and their lines. */
export function routeLegend() {
  return el('ul', { class: 'map-legend', 'aria-label': TEXTS.legend },
    ...Object.entries(TEXTS.legendLines)
      .map(([label, text]) => el('li', {}, el('span', { class: `legend-line link-${label === 'prüfen' ? 'pruefen' : label}`, 'aria-hidden': 'true' }), text)));
}

/** A disclosure with the ordering's sections (their first ten stations) and the links to
 *  check within a section. */
export function routeDetails(ordering) {
  const segments = (ordering.segments || []).map((segment) => {
    const keys = segment.stationOrder || [];
    const shown = keys.slice(0, 10).join(' → ');
    const rest = keys.length > 10 ? ` … (+${keys.length - 10})` : '';
    return el('li', {}, el('strong', { text: TEXTS.segment(segment.number) }), shown + rest);
  });
  const uncertain = (ordering.connections || [])
    .filter((row) => !row.sessionBreak && row.confidenceLabel === 'prüfen')
    .map((row) => el('li', { text: TEXTS.uncertainLink(row) }));
  return el('details', { class: 'route-details' },
    el('summary', { text: TEXTS.details }),
    el('ol', { class: 'route-segments' }, ...segments),
    uncertain.length
      ? el('div', {}, el('p', { class: 'muted', text: TEXTS.uncertainLead }), el('ul', { class: 'route-uncertain' }, ...uncertain))
      : el('p', { class: 'muted', text: TEXTS.noUncertain }));
}
