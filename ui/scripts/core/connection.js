/* Modeloom page connection: the banner shown while the program cannot be reached, the
 * page kept from input meanwhile, and the whole state read again once it is back. */

import { reloadState } from '../app.js';
import { dropUnsavedChanges } from '../settings.js';
import { tp } from '../text.js';
import { appendKids, el } from './dom.js';
import { icon } from './icons.js';
import { state } from './state.js';
import { toast } from './toasts.js';

// The bridge reports its connection with a window event "modeloom-connection"
// (detail.state: "open"; "lost" when the program stopped answering; "ended" when the
// program closed in order; "refused" when it did not accept this page). While it is
// not open, a banner says so and the page takes no input; when it is open again, the
// whole state is read anew.
// [Russian, English] pairs of the banner's title and line.
const BANNER = {
  lost: [['Нет связи с Modeloom', 'No connection to Modeloom'],
    ['Программа не отвечает. Страница подключится снова сама, как только программа станет доступна; до тех пор ничего изменить нельзя.',
      'The program is not answering. The page reconnects on its own as soon as the program is back; until then nothing can be changed.']],
  ended: [['Modeloom закрыт', 'Modeloom has been closed'],
    ['Программа завершила работу. Запустите Modeloom снова, чтобы продолжить.', 'The program has ended. Start Modeloom again to continue.']],
  // A program started again has a key of its own: it does not know the pages the earlier
  // start opened, and no reload of this tab brings them together.
  refused: [['Страница отключена от Modeloom', 'This page is disconnected from Modeloom'],
    ['Эта страница открыта прежним запуском Modeloom, а новый запуск программы её не знает. ' +
      'Чтобы вернуться, выберите «Открыть Modeloom» в меню значка в трее, запустите Modeloom снова ' +
      'или откройте адрес, который программа напечатала при запуске.',
    'This page was opened by an earlier start of Modeloom, and a new start of the program does not know it. ' +
      'To get back, choose "Open Modeloom" in the tray icon\'s menu, start Modeloom again, ' +
      'or open the address the program printed when it started.']]
};

// The title and line of the banner for a connection state, in the page's language.
export function connectionTexts(now) {
  const texts = BANNER[now] || BANNER.lost;
  return [tp(texts[0][0], texts[0][1]), tp(texts[1][0], texts[1][1])];
}

export function drawConnectionBanner() {
  const now = state.connection;
  let banner = document.getElementById('connection-banner');
  if (now === 'open') {
    if (banner) banner.remove();
    return;
  }
  const texts = connectionTexts(now);
  if (!banner) {
    banner = el('div', { id: 'connection-banner', class: 'connection-banner', role: 'alert' });
    document.body.appendChild(banner);
  }
  banner.setAttribute('data-state', now);
  // Through appendKids, which leaves a missing part out (replaceChildren() would write a
  // null as the text "null").
  banner.replaceChildren();
  appendKids(banner, [icon(now === 'lost' ? 'refresh' : 'power', 'banner-icon'),
    el('div', { class: 'banner-texts' },
      el('strong', { id: 'connection-title', text: texts[0] }),
      el('span', { id: 'connection-text', text: texts[1] })),
    now === 'lost' ? el('span', { class: 'connection-spinner', 'aria-hidden': 'true' }) : null]);
}

export function setConnection(next) {
  const st = state;
  const was = st.connection;
  if (next !== 'open' && next !== 'ended' && next !== 'refused') next = 'lost';
  // A program that ended stays ended for this page until it answers again.
  if (next === 'lost' && (was === 'ended' || was === 'refused')) return;
  if (next === was) return;
  st.connection = next;
  const app = document.getElementById('app');
  const modals = document.getElementById('modal-root');
  document.documentElement.classList.toggle('is-offline', next !== 'open');
  drawConnectionBanner();
  if (next !== 'open') {
    if (app) app.setAttribute('inert', '');
    if (modals) modals.setAttribute('inert', '');
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    // Nothing changed on the page may stay without the program's word.
    dropUnsavedChanges();
    return;
  }
  if (modals) modals.removeAttribute('inert');
  if (app && !st.activeModal) app.removeAttribute('inert');
  if (st.config) {
    reloadState().then(function (ok) {
      if (ok) toast('success', tp('Связь с Modeloom восстановлена', 'The connection to Modeloom is back'));
    });
  }
}

export function watchConnection() {
  window.addEventListener('modeloom-connection', function (e) {
    setConnection(e && e.detail && e.detail.state);
  });
  // What the bridge reported before this page listened (a refusal can come first).
  const early = window.__MODELOOM_CONNECTION__;
  if (early === 'refused' || early === 'ended' || early === 'lost') setConnection(early);
}
