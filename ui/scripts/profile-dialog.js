/* Modeloom new-profile dialog: a name, a display and one of its modes (size, then
 * rate, exact where the display says so), and HDR where the display can switch it. */

import { renderAll } from './app.js';
import { invoke } from './core/backend.js';
import { withBusy } from './core/busy.js';
import { closeModal, openModal } from './core/dialogs.js';
import { button, el, field } from './core/dom.js';
import { aspect, errorMessage, modeText, rateText } from './core/format.js';
import { currentDisplay, findDisplay, state } from './core/state.js';
import { toast } from './core/toasts.js';
import { hz, t, tp } from './text.js';

function fail(e) { toast('error', errorMessage(e)); }

export function openProfileModal(display, mode) {
  const displays = state.displays || [];
  if (!displays.length) {
    toast('error', t('Нет подключённых дисплеев'));
    return null;
  }
  const start = display || currentDisplay() || displays[0];
  const wanted = mode || { width: start.width, height: start.height, refresh: start.refresh, refreshMilli: start.refreshMilli };

  const name = el('input', { type: 'text', id: 'profile-name', class: 'input', autocomplete: 'off', maxlength: '120',
    placeholder: t('Например, CS2 4:3 или Рабочий 144 Гц') });
  const dispSel = el('select', { id: 'profile-display', class: 'select' }, displays.map(function (d) {
    return el('option', { value: d.id, selected: d.id === start.id, text: d.name + ' · ' + modeText(d.width, d.height, d.refresh, d.refreshMilli) });
  }));
  const resSel = el('select', { id: 'profile-resolution', class: 'select' });
  const hzSel = el('select', { id: 'profile-refresh', class: 'select' });
  const preview = el('div', { id: 'profile-preview', class: 'preview-box mono' });
  // HDR with the profile, offered where the display can switch it.
  const hdrSel = el('select', { id: 'profile-hdr', class: 'select' },
    el('option', { value: '', selected: true, text: tp('Не менять', 'Leave as is') }),
    el('option', { value: 'on', text: tp('Включить', 'On') }),
    el('option', { value: 'off', text: tp('Выключить', 'Off') }));
  const hdrField = field('HDR', hdrSel, 'span-2');
  const submit = button({ id: 'profile-submit', class: 'btn btn-primary' }, 'plus', t('Создать профиль'));
  const cancel = button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, t('Отмена'));

  function sizeOf(value) {
    const m = /^(\d+)x(\d+)$/.exec(value || '');
    return m ? { width: Number(m[1]), height: Number(m[2]) } : { width: 0, height: 0 };
  }
  function currentDisplayOfDialog() { return findDisplay(dispSel.value) || start; }

  // A rate of the list: its whole hertz and, where known, its exact millihertz; the
  // option's value is "60" or "59:59940".
  function rateKey(refresh, milli) { return milli ? refresh + ':' + milli : String(refresh); }
  function rateOf(value) {
    const m = /^(\d+)(?::(\d+))?$/.exec(value || '');
    return m ? { refresh: Number(m[1]), refreshMilli: m[2] ? Number(m[2]) : undefined } : { refresh: 0 };
  }

  function fillRefresh(want) {
    const d = currentDisplayOfDialog();
    const size = sizeOf(resSel.value);
    const rates = [];
    const keys = [];
    function add(refresh, milli) {
      const key = rateKey(refresh, milli);
      if (keys.indexOf(key) < 0) { keys.push(key); rates.push({ refresh: refresh, refreshMilli: milli, key: key }); }
    }
    (d.modes || []).forEach(function (m) {
      if (m.width === size.width && m.height === size.height) add(m.refresh, m.refreshMilli);
    });
    rates.sort(function (a, b) { return b.refresh - a.refresh || (b.refreshMilli || 0) - (a.refreshMilli || 0); });
    const wants = want && want.width === size.width && want.height === size.height && want.refresh != null;
    let wantKey = wants ? rateKey(Number(want.refresh), want.refreshMilli ? Number(want.refreshMilli) : undefined) : null;
    if (wants && keys.indexOf(wantKey) < 0) {
      // The current mode may lack its exact rate in the list (or be missing from it).
      const whole = rates.filter(function (r) { return r.refresh === Number(want.refresh); });
      if (whole.length === 1 && !want.refreshMilli) wantKey = whole[0].key;
      else { rates.unshift({ refresh: Number(want.refresh), refreshMilli: want.refreshMilli, key: wantKey }); keys.unshift(wantKey); }
    }
    if (!rates.length) rates.push({ refresh: d.refresh, refreshMilli: d.refreshMilli, key: rateKey(d.refresh, d.refreshMilli) });
    const pick = wants ? wantKey : rates[0].key;
    hzSel.replaceChildren.apply(hzSel, rates.map(function (r) {
      return el('option', { value: r.key, selected: r.key === pick, text: rateText(r.refresh, r.refreshMilli) + ' ' + hz() });
    }));
    updatePreview();
  }

  function fillResolutions(want) {
    const d = currentDisplayOfDialog();
    const sizes = [];
    const seen = new Set();
    (d.modes || []).forEach(function (m) {
      const key = m.width + 'x' + m.height;
      if (!seen.has(key)) { seen.add(key); sizes.push({ width: m.width, height: m.height }); }
    });
    if (want && want.width && !seen.has(want.width + 'x' + want.height)) sizes.push({ width: Number(want.width), height: Number(want.height) });
    sizes.sort(function (a, b) { return b.width - a.width || b.height - a.height; });
    const pickKey = want && want.width ? want.width + 'x' + want.height : (sizes[0] ? sizes[0].width + 'x' + sizes[0].height : '');
    resSel.replaceChildren.apply(resSel, sizes.map(function (s) {
      const key = s.width + 'x' + s.height;
      return el('option', { value: key, selected: key === pickKey, text: s.width + '×' + s.height });
    }));
    fillRefresh(want);
  }

  function updatePreview() {
    const size = sizeOf(resSel.value);
    const r = rateOf(hzSel.value);
    preview.textContent = size.width + '×' + size.height + ' @ ' + rateText(r.refresh, r.refreshMilli) + ' ' + hz() + ' · ' + aspect(size.width, size.height);
  }

  function showHdr() {
    const d = currentDisplayOfDialog();
    const can = !!(d && d.hdr && d.hdr.supported);
    hdrField.hidden = !can;
    if (!can) hdrSel.value = '';
  }
  dispSel.addEventListener('change', function () { fillResolutions(null); showHdr(); });
  resSel.addEventListener('change', function () { fillRefresh(null); });
  hzSel.addEventListener('change', updatePreview);
  name.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); submit.click(); }
  });

  fillResolutions(wanted);
  showHdr();

  const ref = openModal({
    title: t('Новый профиль'),
    desc: t('Профиль запоминает разрешение и частоту. Его можно применять из трея, по горячей клавише и при запуске игры.'),
    size: 'lg',
    kind: 'profile',
    body: el('div', { class: 'form-grid' },
      field(t('Название'), name, 'span-2'),
      field(t('Дисплей'), dispSel, 'span-2'),
      field(t('Разрешение'), resSel),
      field(t('Частота'), hzSel),
      hdrField,
      el('div', { class: 'field span-2' }, el('span', { class: 'field-label', text: t('Предпросмотр') }), preview)),
    footer: [cancel, submit]
  });

  submit.addEventListener('click', function () {
    withBusy(submit, async function () {
      const size = sizeOf(resSel.value);
      const args = {
        name: name.value.trim(),
        displayId: dispSel.value,
        width: size.width,
        height: size.height,
        refresh: rateOf(hzSel.value).refresh
      };
      const exact = rateOf(hzSel.value).refreshMilli;
      if (exact) args.refreshMilli = exact;
      if (!hdrField.hidden && hdrSel.value) args.hdr = hdrSel.value;
      try {
        state.config = await invoke('create_profile', args);
      } catch (err) { fail(err); return; }
      if (state.activeModal === ref) closeModal();
      renderAll();
      toast('success', t('Профиль создан'));
    });
  });
  return ref;
}
