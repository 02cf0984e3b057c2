/* Modeloom page state: what the pages share (the program's last answer, the
 * selection, the dialog and countdown shown), and the questions asked of it. */

export const state = {
  displays: [],
  config: null,
  admin: false,
  steamAvailable: false,
  simulated: false, // the displays are the simulated machine's
  simulatedReason: '', // why the program fell back to it ('' when it was asked for)
  hotkeyFailures: [], // the shortcuts the program could not register: [{ shortcut, message }]
  configPath: '',
  version: '', // from the core's answer (appVersion)
  system: '', // the system the program runs on, from the core's answer ("windows", "linux")
  selectedDisplayId: null,
  modeFilter: 'all',
  modeSearch: '',
  activeGame: null,
  pending: null, // the change whose countdown is shown, with its deadline (a Date.now() time)
  pendingEpoch: 0, // counts openings and endings of countdowns
  pendingInterval: null,
  actingOn: null, // the change this page is keeping or reverting right now
  steamGames: null,
  steamPartial: null, // why the Steam list is incomplete ("time", "entries", "stopped"), or null
  iconCache: new Map(),
  activeModal: null,
  savingSettings: false,
  settingsTimer: null,
  connection: 'open' // the bridge's word about its connection (see connection.js)
};

/* ---------- the selected display ---------- */


export function repairSelection() {
  const st = state;
  const displays = st.displays || [];
  if (!displays.length) {
    st.selectedDisplayId = null;
    return;
  }
  const found = displays.some(function (d) { return d.id === st.selectedDisplayId; });
  if (!found) {
    const primary = displays.find(function (d) { return d.isPrimary; });
    st.selectedDisplayId = (primary || displays[0]).id;
  }
}

export function currentDisplay() {
  const displays = state.displays || [];
  return displays.find(function (d) { return d.id === state.selectedDisplayId; }) || displays[0] || null;
}

// The display of that id in the last list, if any.
export function findDisplay(id) {
  return (state.displays || []).find(function (d) { return d.id === id; });
}
