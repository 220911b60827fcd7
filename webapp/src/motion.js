// The phone's motion sensors turn the view once the visitor turns them on: one button in the
// bar, offered only on an HTTPS page of a device that has the sensors. Where the browser asks
// for permission it is asked on that tap; a refusal is said, and dragging keeps working.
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
  const node = () => viewer?.container.querySelector('.kv-motion-button');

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
    if (gyroscope.isEnabled()) {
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
    } catch {
      notify(T.motionUnavailable);
    }
  }

  return {
    button,
    attach(v, plugin) {
      viewer = v;
      gyroscope = plugin;
      gyroscope.addEventListener('gyroscope-updated', ({ gyroscopeEnabled }) => show(gyroscopeEnabled));
      gyroscope.isSupported().then((supported) => {
        if (!supported) return;
        button.visible = true;
        viewer.navbar.getButton('kv-motion', false)?.show();
        show(gyroscope.isEnabled());
      });
    },
    relabel: () => show(Boolean(gyroscope?.isEnabled())),
  };
}
