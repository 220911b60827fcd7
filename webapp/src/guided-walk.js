// The guided walk: plays the route by itself. At each scene it rests, turns gently towards the
// link it will follow and steps on; a timelapse plays its frames first. The visitor's first
// input (a key, a touch, the mouse, the wheel) ends it. With reduced motion it never turns and
// every change is a cut.
import { timelapseFrames } from './timelapse.js';

const REST_MS = 2200;
const FRAME_MS = 650;
const TURN_DEGREES_PER_SECOND = 50;
const MIN_TURN_MS = 500;
const INPUTS = ['keydown', 'pointerdown', 'wheel', 'touchstart'];

/** Starts the walk; returns stop(reason). `onEnd(reason)` is called once: "end", "input" or "fault". */
export function playWalk(ctx, { ignore = () => false, onEnd }) {
  const { tour, viewer, tourPlugin } = ctx;
  let running = true;
  const timers = new Set();
  const wait = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      resolve();
    }, ms);
    timers.add(timer);
  });

  function stop(reason) {
    if (!running) return;
    running = false;
    for (const timer of timers) clearTimeout(timer);
    for (const type of INPUTS) window.removeEventListener(type, onInput, true);
    viewer.stopAnimation().catch(() => {});
    onEnd(reason);
  }
  function onInput(event) {
    // The walk's own button stops it by its click; any other key there stops it at once.
    const own = event.target instanceof Node && ignore(event.target);
    if (own && (event.type !== 'keydown' || event.key === 'Enter' || event.key === ' ')) return;
    stop('input');
  }
  for (const type of INPUTS) window.addEventListener(type, onInput, { capture: true, passive: true });

  const cut = { effect: 'none', rotation: false, showLoader: false };
  const fade = { effect: 'fade', speed: 350, rotation: false, showLoader: false };

  async function playFrames(scene) {
    const frames = timelapseFrames(tour, tour.stationByKey.get(scene.stationKey));
    if (!frames) return;
    let at = frames.indexOf(scene.id);
    if (at === frames.length - 1) return;
    while (running && at + 1 < frames.length) {
      at += 1;
      const shown = await ctx.switchPerspective(frames[at], {
        timelapse: true, transition: ctx.reducedMotion ? cut : fade,
      });
      if (!shown) return;
      await wait(FRAME_MS);
    }
  }

  async function turnTowards(id) {
    if (ctx.reducedMotion) return;
    let target;
    try {
      target = tourPlugin.getLinkPosition(id);
    } catch {
      return;
    }
    if (!target) return;
    const from = viewer.getPosition();
    const turn = Math.abs(((((target.yaw - from.yaw) * 180) / Math.PI + 540) % 360) - 180);
    const duration = Math.max(MIN_TURN_MS, (turn / TURN_DEGREES_PER_SECOND) * 1000);
    await Promise.resolve(viewer.animate({ yaw: target.yaw, pitch: from.pitch, speed: duration }))
      .catch(() => {});
  }

  (async () => {
    while (running) {
      const scene = tour.sceneById.get(ctx.current());
      if (!scene) break;
      await wait(REST_MS);
      if (!running) break;
      await playFrames(scene);
      if (!running) break;
      const here = tour.sceneById.get(ctx.current());
      if (!here.next) {
        stop('end');
        break;
      }
      await turnTowards(here.next);
      if (!running) break;
      await ctx.follow(here.next);
      if (running && ctx.current() !== here.next) stop('fault');
    }
  })().catch(() => stop('fault'));

  return stop;
}
