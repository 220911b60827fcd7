// The walk of the viewer outside the browser: the route order scene by scene, spots told apart
// by GPS inside one capture point, links with bearings and labels, the timelapse rule and the
// spreading of arrows that lie close together.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { buildTour } from '../../webapp/src/model.js';
import { labelOffset } from '../../webapp/src/labels.js';
import { createWalk, spreadDirections } from '../../webapp/src/walk.js';
import { ORIGIN, chain, offset } from './viewer-fixtures.mjs';

const gps = (p, heading = 0) => ({ latitude: p.latitude, longitude: p.longitude, directionDegrees: heading });
const at = (minutes, seconds = 0) => `2024-01-21T10:${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;

/** One capture point whose photos are `rows` of [id, position, heading, time]. */
function onePoint(rows, extra = {}) {
  const scenes = chain(rows.map(([id, p, heading, time]) => ({
    id, file: `${id}.JPG`, station: 'punkt-001', gps: p ? gps(p, heading) : null, capturedAt: time,
  })));
  return buildTour({
    version: 1, startScene: rows[0][0], scenes,
    stations: [{ key: 'punkt-001', number: 1, title: 'Aufnahmepunkt 1', sceneIds: rows.map((r) => r[0]) }],
    ...extra,
  });
}

describe('the walk through a tour', () => {
  it('steps scene by scene; spots of a capture point apart by GPS are linked by bearing', () => {
    const east = offset(ORIGIN, 90, 6);
    const north = offset(east, 0, 5);
    const tour = onePoint([
      ['a', ORIGIN, 90, at(0)], ['b', offset(ORIGIN, 45, 1), 200, at(1)], // one spot, GPS noise
      ['c', east, 0, at(2)], ['d', north, 0, at(3)], ['e', null, null, at(4)], // e without GPS
    ]);
    const walk = createWalk(tour);
    assert.deepEqual(walk.order, ['a', 'b', 'c', 'd', 'e']);
    assert.deepEqual([walk.next('a'), walk.previous('a'), walk.next('e')], ['b', null, null]);
    assert.deepEqual(walk.spots.map((s) => s.sceneIds), [['a', 'b'], ['c'], ['d', 'e']]);
    assert.deepEqual(walk.links('a').map((l) => l.target), ['c'],
      'the next perspective at the same spot is the switcher\'s; the arrow leads to the next spot');
    const fromB = walk.links('b');
    assert.deepEqual(fromB.map((l) => [l.target, l.label]), [['c', 'Weiter: Aufnahmepunkt 1, Standort 2']]);
    assert.ok(Math.abs(fromB[0].bearing - 90) < 6, `bearing ${fromB[0].bearing}`);
    const fromC = walk.links('c');
    assert.deepEqual(fromC.map((l) => l.target), ['b', 'd']);
    assert.deepEqual(walk.links('e').map((l) => l.target), ['c'], 'back to the spot the walk came from');
    assert.ok(Math.abs(fromC[1].bearing) < 1 || Math.abs(fromC[1].bearing - 360) < 1, `bearing ${fromC[1].bearing}`);
    assert.equal(walk.targetName('e'), 'Aufnahmepunkt 1, Standort 3, Perspektive 2');
    assert.ok(fromB.every((l) => l.yaw === null), 'an automatic tour\'s fixed hotspot yaw is no direction');
  });

  it('finds a timelapse only in ten steady frames of one direction, and only where the analysis found one', () => {
    const frames = (n, gap, jitter = () => 0, heading = () => 180) => Array.from({ length: n }, (_, i) => [
      `f${i}`, ORIGIN, heading(i), at(Math.floor((i * gap + jitter(i)) / 60), (i * gap + jitter(i)) % 60)]);
    const cases = [
      ['ten frames 15 s apart', frames(10, 15), {}, true],
      ['nine frames', frames(9, 15), {}, false],
      ['uneven moments', frames(12, 15, (i) => (i % 3) * 9), {}, false],
      ['turned between frames', frames(10, 15, () => 0, (i) => i * 40), {}, false],
      ['analysis found none', frames(10, 15), { routeAnalysis: { timelapseProposalCount: 0 } }, false],
    ];
    for (const [name, rows, extra, expected] of cases) {
      const walk = createWalk(onePoint(rows, extra));
      assert.equal(walk.spots.length, 1, name);
      assert.equal(walk.spots[0].timelapse, expected, name);
    }
  });

  it('spreads arrows closer than 40 degrees and leaves others alone', () => {
    const gap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);
    const cases = [
      [[10, 20], 40], [[350, 5, 15], 40], [[0, 90, 180], 90], [[0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 36],
    ];
    for (const [yaws, least] of cases) {
      const out = spreadDirections(yaws);
      for (let i = 0; i < out.length; i += 1) {
        for (let j = i + 1; j < out.length; j += 1) {
          assert.ok(gap(out[i], out[j]) >= least - 0.5, `${yaws} → ${out.map((v) => v.toFixed(1))}`);
        }
      }
    }
    assert.deepEqual(spreadDirections([0, 90, 180]), [0, 90, 180]);
  });

  it('moves an arrow label clear of the panels: above its arrow, over a panel, or beside it', () => {
    const box = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });
    const screen = box(0, 0, 400, 800);
    const plan = box(10, 560, 150, 150);
    const dock = box(270, 670, 110, 44);
    // [case, label, arrow, panels, expected offset]
    const cases = [
      ['clear where it is', box(200, 300, 120, 20), box(235, 240, 50, 50), [plan, dock], { dx: 0, dy: 0 }],
      ['under the plan: above its arrow', box(40, 600, 120, 20), box(75, 500, 50, 50), [plan], { dx: 0, dy: -124 }],
      ['its arrow under the plan too: above the plan', box(20, 620, 120, 20), box(55, 565, 50, 50), [plan], { dx: 0, dy: -84 }],
      ['no room above or below the dock: beside it', box(230, 690, 60, 20), box(235, 640, 50, 50),
        [dock, box(0, 0, 400, 668), box(0, 720, 400, 80)], { dx: -24, dy: 0 }],
    ];
    for (const [name, label, arrow, panels, expected] of cases) {
      assert.deepEqual(labelOffset(label, arrow, panels, screen), expected, name);
    }
  });
});
