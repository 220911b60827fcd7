// The map's canvas: route links between the markers where they are shown, coloured by their
// confidence with an arrow in the walking direction, and a thin leader from a marker moved
// aside to a dot at its true position.

import { linkDrawable } from './map-geometry.js';

const LINK_COLORS = { hoch: '#0f7a5c', mittel: '#c98a00', 'prüfen': '#c2412d' };

/**
 * Draws `ordering`'s links on `canvas` (sized to width×height CSS pixels at the device's pixel
 * ratio). `display` holds the shown centre of each marker, `anchors` the true positions of the
 * stations in view, both by station key. Returns the number of links drawn.
 */
export function drawLines(canvas, ordering, display, anchors, width, height) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const ctx = canvas.getContext('2d');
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
  for (const row of ordering.connections || []) {
    const from = display.get(row.from);
    const to = display.get(row.to);
    if (!from || !to || !linkDrawable(row)) continue;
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
    drawArrow(ctx, from, to, color);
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

// An arrow head halfway along a link that is long enough to carry one.
function drawArrow(ctx, from, to, color) {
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
