// Arrow labels that stay clear of the tour's own panels (the plan, the dock, the title, the
// navigation bar): a label that would slide under one moves above its arrow or sideways. The
// choice of place is a pure function of rectangles, so it can be checked outside a browser.

/** Gap between a moved label and what it avoids (pixels). */
const GAP = 4;
/** Panels of the page that a label must not slide under. */
const PANELS = [
  '.psv-map', '.psv-navbar', '.psv-compass', '.kv-header > *', '.kv-dock > *', '#kv-notice',
  '#kv-resume', '#kv-sketch',
];

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const moved = (r, dx, dy) => ({ left: r.left + dx, right: r.right + dx, top: r.top + dy, bottom: r.bottom + dy });

/**
 * Where a label goes: `{dx, dy}` from its usual place below its arrow, so that it overlaps none
 * of `panels` (all rectangles with left, right, top, bottom). Tried in turn: where it is, above
 * the arrow, above or below each panel it meets, then beside one (with the label below or above
 * its arrow); a label moved stays inside `bounds` in the direction it moved. The first place
 * that is clear wins, else the one that covers least.
 */
export function labelOffset(label, arrow, panels, bounds) {
  const above = arrow.top - GAP - label.bottom;
  const candidates = [[0, 0], [0, above]];
  const meets = panels.filter((panel) => overlaps(label, panel) || overlaps(moved(label, 0, above), panel));
  for (const panel of meets) {
    candidates.push([0, panel.top - GAP - label.bottom], [0, panel.bottom + GAP - label.top]);
  }
  for (const dy of [0, above]) {
    for (const panel of meets) {
      candidates.push([panel.right + GAP - label.left, dy], [panel.left - GAP - label.right, dy]);
    }
  }
  const across = (r) => r.left >= bounds.left && r.right <= bounds.right;
  const within = (r) => r.top >= bounds.top && r.bottom <= bounds.bottom;
  const covered = (r) => panels.reduce((sum, p) => sum + (overlaps(r, p)
    ? (Math.min(r.right, p.right) - Math.max(r.left, p.left)) * (Math.min(r.bottom, p.bottom) - Math.max(r.top, p.top))
    : 0), 0);
  let best = null;
  for (const [dx, dy] of candidates) {
    const place = moved(label, dx, dy);
    if ((dx !== 0 && !across(place)) || (dy !== 0 && !within(place))) continue;
    const cover = covered(place);
    if (cover === 0) return { dx, dy };
    if (!best || cover < best.cover) best = { dx, dy, cover };
  }
  return { dx: best.dx, dy: best.dy };
}

/** Keeps the labels of the viewer's arrows clear of the panels, after every frame it draws. */
export function keepLabelsClear(viewer) {
  const container = viewer.container;
  const rect = (node) => {
    const r = node.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  viewer.addEventListener('render', () => {
    const labels = container.querySelectorAll('.kv-arrow-label');
    if (labels.length === 0) return;
    const panels = [];
    for (const node of container.querySelectorAll(PANELS.join(','))) {
      if (node.hidden || node.offsetParent === null) continue;
      const r = rect(node);
      if (r.right > r.left && r.bottom > r.top) panels.push(r);
    }
    const bounds = rect(container);
    for (const label of labels) {
      const arrow = label.parentElement;
      if (!arrow || arrow.offsetParent === null) continue;
      label.style.translate = '';
      if (panels.length === 0) continue;
      const { dx, dy } = labelOffset(rect(label), rect(arrow), panels, bounds);
      if (dx !== 0 || dy !== 0) label.style.translate = `${Math.round(dx)}px ${Math.round(dy)}px`;
    }
  });
}
