// The phone's motion sensors turn the view once the visitor turns them on: one button in the
// bar, offered only on an HTTPS page of a device that has the sensors. Where the browser asks
// for permission it is asked on that tap; a refusal is said. A finger still turns the view: the
// viewer stops the sensors when a drag begins, and they take over again from where the finger
// left the view once it is lifted (likewise after a change of scene or a key).
import { T } from './texts.js';

const ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="7" y="2.5" width="10" height="19" rx="2.5" '
  + 'fill="none" stroke="currentColor" stroke-width="2"/><path d="M2.5 9.5a9 9 0 0 0 0 5M21.5 9.5a9 9 0 0 1 0 5" '
  + 'fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/></svg>';

/** Whether this page may use the motion sensors at all: only over HTTPS. */
export function motionAllowed(win = window) {
  return win.location?.protocol === 'https:';
}

/**
 * The bar's button for the viewer's gyroscope plugin; null where the page may not use the
 * sensors. `notify(text)` tells the visitor what happened. Call `attach(viewer, gyroscope)` once
 * the viewer exists and `relabel()` after a change of language.
 */
export function createMotion({ notify }) {
  if (!motionAllowed()) return null;
  let gyroscope = null;
  const button = {
    id: 'kv-motion',
    className: 'kv-motion-button',
    title: T.motionOn,
    content: ICON,
    visible: false,
    onClick: () => toggle(),
  };
  let viewer = null;
  let wanted = false; // the visitor turned the sensors on and not off again
  let pressed = false; // a finger or button is down on the page
  const node = () => viewer?.container.querySelector('.kv-motion-button');

  function resume() {
    if (!wanted || pressed || !gyroscope || gyroscope.isEnabled()) return;
    gyroscope.start().catch(() => { wanted = false; });
  }

  function show(enabled) {
    const element = node();
    button.title = enabled ? T.motionOff : T.motionOn;
    if (!element) return;
    element.title = button.title;
    element.setAttribute('aria-label', button.title);
    element.setAttribute('aria-pressed', String(enabled));
  }

  async function toggle() {
    if (!gyroscope) return;
    if (gyroscope.isEnabled() || wanted) {
      wanted = false;
      gyroscope.stop();
      return;
    }
    const Orientation = window.DeviceOrientationEvent;
    if (typeof Orientation?.requestPermission === 'function') {
      let answer = 'denied';
      try {
        answer = await Orientation.requestPermission();
      } catch {
        answer = 'denied';
      }
      if (answer !== 'granted') {
        notify(T.motionRefused);
        return;
      }
    }
    try {
      await gyroscope.start();
      wanted = true;
    } catch {
      notify(T.motionUnavailable);
    }
  }

  return {
    button,
    attach(v, plugin) {
      viewer = v;
      gyroscope = plugin;
      gyroscope.addEventListener('gyroscope-updated', ({ gyroscopeEnabled }) => {
        show(gyroscopeEnabled || wanted);
        if (!gyroscopeEnabled && wanted) setTimeout(resume, 0);
      });
      const down = () => { pressed = true; };
      const up = () => {
        pressed = false;
        resume();
      };
      for (const type of ['pointerdown', 'touchstart']) window.addEventListener(type, down, { capture: true, passive: true });
      for (const type of ['pointerup', 'pointercancel', 'touchend', 'touchcancel']) {
        window.addEventListener(type, up, { capture: true, passive: true });
      }
      gyroscope.isSupported().then((supported) => {
        if (!supported) return;
        button.visible = true;
        viewer.navbar.getButton('kv-motion', false)?.show();
        show(gyroscope.isEnabled() || wanted);
      });
    },
    relabel: () => show(Boolean(gyroscope?.isEnabled()) || wanted),
  };
}
