// The guided walk: plays the route by itself, scene by scene as "Weiter" goes. At each scene it
// rests, turns gently towards the arrow it will follow and steps on; a timelapse plays its
// frames at their own pace. The visitor's first input ends it (the caller listens for it and
// calls the returned stop). With reduced motion it never turns and
// every change is a cut.

const REST_MS = 2200;
const FRAME_MS = 650;
const TURN_DEGREES_PER_SECOND = 50;
const MIN_TURN_MS = 500;

/** Starts the walk; returns stop(reason). `onEnd(reason)` is called once: "end", "input" or "fault". */
export function playWalk(ctx, { onEnd }) {
  const { walk, viewer, tourPlugin } = ctx;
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
    viewer.stopAnimation().catch(() => {});
    onEnd(reason);
  }
  const cut = { effect: 'none', rotation: false, showLoader: false };
  const fade = { effect: 'fade', speed: 350, rotation: false, showLoader: false };

  /** A timelapse plays its frames at their pace; the walk goes on from the last one. */
  async function playFrames(id) {
    const spot = walk.spotOf(id);
    if (!spot?.timelapse) return;
    const frames = spot.sceneIds;
    let at = frames.indexOf(id);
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
      await wait(REST_MS);
      if (!running) break;
      await playFrames(ctx.current());
      if (!running) break;
      const next = walk.next(ctx.current());
      if (!next) {
        stop('end');
        break;
      }
      await turnTowards(next);
      if (!running) break;
      await ctx.follow(next);
      if (running && ctx.current() !== next) stop('fault');
    }
  })().catch(() => stop('fault'));

  return stop;
}
