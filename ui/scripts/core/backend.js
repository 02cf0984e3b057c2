/* Modeloom page back end: the shell's window.__MODELOOM_BRIDGE__ as the pages use it.
 *
 * The shell provides it in its own script, "bridge.js", which the page's head loads first
 * (so the connection to the program opens while the rest of the page loads):
 *   invoke(name, args)     -> Promise of the command's JSON answer, rejected with the message
 *   listen(event, handler) -> Promise of an unlisten function; handler(payload)
 *   window: { minimize(), toggleMaximize(), close(), startDragging() }
 * Every page script comes after it: this module waits for the shell's script (the same
 * module the head started) before it reads the object. */

import { tp } from '../text.js';

try {
  await import('../../bridge.js');
} catch (e) {
  // No script from the shell (the page was opened as a plain file or web page).
}

const bridge = window.__MODELOOM_BRIDGE__;
// False when the page was opened outside the application: nothing of the interface starts.
export const bridgeOk = !!bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function';
// "browser" in a browser tab, "window" in the program's own window: the stylesheet
// hides the window buttons a tab cannot act on.
export const shellKind = bridgeOk && typeof bridge.shell === 'string' ? bridge.shell : '';
if (shellKind) document.documentElement.setAttribute('data-shell', shellKind);

/* ---------- back-end channels ---------- */

// The bridge's own words about its connection, in the page's language.
const BRIDGE_LOST = 'The connection to Modeloom was lost';
function bridgeError(e) {
  if (e === BRIDGE_LOST || (e && e.message === BRIDGE_LOST)) throw tp('Связь с Modeloom потеряна', BRIDGE_LOST);
  throw e;
}

// A call the program never answers gives up after a generous time with a clear
// message. Never cut: the EDID commands (a write and the adapter's restart, which
// has no time limit of its own) and the file picker (it waits for the user); the
// Steam scan gets longer. window.__MODELOOM_CALL_TIMEOUTS__ (set before the page
// loads: { default: ms, <command>: ms, 0 = no limit }) changes the times, for tests.
const callTimeouts = {
  default: 60000,
  list_steam_games: 300000,
  create_custom_mode: 0,
  delete_custom_mode: 0,
  reset_display_edid: 0,
  pick_exe: 0
};
(function () {
  const given = window.__MODELOOM_CALL_TIMEOUTS__;
  if (!given || typeof given !== 'object') return;
  Object.keys(given).forEach(function (k) {
    if (typeof given[k] === 'number' && given[k] >= 0) callTimeouts[k] = given[k];
  });
})();
function callTimeout(name) {
  return Object.prototype.hasOwnProperty.call(callTimeouts, name) ? callTimeouts[name] : callTimeouts['default'];
}
function noAnswerMessage() {
  const ru = 'Modeloom не ответил на запрос. Попробуйте ещё раз.';
  const en = 'Modeloom did not answer the request. Please try again.';
  return tp(ru, en);
}

export function invoke(name, args) {
  let call;
  try {
    call = Promise.resolve(bridge.invoke(name, args || {})).catch(bridgeError);
  } catch (e) {
    return Promise.reject(e).catch(bridgeError);
  }
  const limit = callTimeout(String(name));
  if (!(limit > 0)) return call;
  return new Promise(function (resolve, reject) {
    const timer = setTimeout(function () { reject(noAnswerMessage()); }, limit);
    call.then(function (v) { clearTimeout(timer); resolve(v); },
      function (e) { clearTimeout(timer); reject(e); });
  });
}

// A shell may hand the handler the payload itself or an event record { event, payload }.
export function listen(event, handler) {
  try {
    return Promise.resolve(bridge.listen(event, function (e) {
      const isRecord = e !== null && typeof e === 'object' && !Array.isArray(e) &&
        Object.prototype.hasOwnProperty.call(e, 'payload') && e.event === event;
      handler(isRecord ? e.payload : e);
    }));
  } catch (e) {
    return Promise.reject(e);
  }
}

function windowOp(name) {
  return function () {
    try {
      const w = bridge.window;
      if (!w || typeof w[name] !== 'function') return Promise.resolve();
      return Promise.resolve(w[name]()).catch(function () {});
    } catch (e) {
      return Promise.resolve();
    }
  };
}
export const appWindow = {
  minimize: windowOp('minimize'),
  toggleMaximize: windowOp('toggleMaximize'),
  close: windowOp('close'),
  startDragging: windowOp('startDragging')
};

