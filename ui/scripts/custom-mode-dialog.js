/* Modeloom create-resolution dialog: a size and a rate for a display, checked on the
 * page (whole numbers, ranges, the EDID's pixel-clock limit) before the program
 * writes the mode, and a profile made for it on request. */

import { reloadState } from './app.js';
import { invoke } from './core/backend.js';
import { withBusy } from './core/busy.js';
import { pendingFromResult, showPendingModal } from './core/countdown.js';
import { closeModal, openModal } from './core/dialogs.js';
import { button, el, field } from './core/dom.js';
import { aspect, errorMessage, modeText, shortMonitor } from './core/format.js';
import { icon } from './core/icons.js';
import { currentDisplay, findDisplay, state } from './core/state.js';
import { toast } from './core/toasts.js';
import { hz, t, tp } from './text.js';

function fail(e) { toast('error', errorMessage(e)); }

// The page's quick estimate of the pixel clock in MHz.
// Sizes are whole pixels and the refresh whole hertz: what the program takes.
function SIZE_WHOLE() { return tp('Ширина и высота — целые числа пикселей', 'Width and height are whole numbers of pixels'); }
function REFRESH_WHOLE() {
  return tp('Частота — целое число герц, например 60 вместо 59.94', 'The refresh rate is a whole number of hertz, for example 60 instead of 59.94');
}
function wholeNumbersProblem(W, H, R) {
  if ((Number.isFinite(W) && !Number.isInteger(W)) || (Number.isFinite(H) && !Number.isInteger(H))) return SIZE_WHOLE();
  if (Number.isFinite(R) && !Number.isInteger(R)) return REFRESH_WHOLE();
  return '';
}

export function estimateClock(width, height, refresh) {
  const blank = refresh > 120 ? 80 : 160;
  return (width + blank) * (height + 41) * refresh / 1000000;
}

export function openCustomModeModal() {
  const displays = state.displays || [];
  if (!displays.length) {
    toast('error', t('Нет подключённых дисплеев'));
    return null;
  }
  if (state.customModes === false) {
    // Said before anything is filled in: this desktop makes no custom resolutions.
    return openModal({
      title: t('Создать разрешение'),
      size: 'lg',
      kind: 'custom',
      body: el('div', { class: 'warn-box', id: 'custom-unavailable' }, icon('alert', 'warn-icon'),
        el('div', { class: 'warn-text', text: t('На этом рабочем столе пользовательские разрешения недоступны: его композитор предлагает только режимы, которые сообщает монитор. Выберите один из них в списке режимов.') })),
      footer: [button({ class: 'btn btn-primary', 'data-modal-close': '' }, null, t('Закрыть'))]
    });
  }
  const start = currentDisplay() || displays[0];
  const dispSel = el('select', { id: 'custom-display', class: 'select' }, displays.map(function (d) {
    return el('option', { value: d.id, selected: d.id === start.id, text: d.name + ' · ' + shortMonitor(d.monitorId) });
  }));
  const w = el('input', { type: 'number', id: 'custom-width', class: 'input mono', min: '320', max: '4095', step: '1', inputmode: 'numeric' });
  const h = el('input', { type: 'number', id: 'custom-height', class: 'input mono', min: '200', max: '4095', step: '1', inputmode: 'numeric' });
  const r = el('input', { type: 'number', id: 'custom-refresh', class: 'input mono', min: '24', max: '480', step: '1', inputmode: 'numeric' });
  const name = el('input', { type: 'text', id: 'custom-name', class: 'input', autocomplete: 'off', maxlength: '120', placeholder: t('Необязательно') });
  const estimate = el('div', { id: 'custom-estimate', class: 'preview-box mono' });
  const check = el('input', { type: 'checkbox', id: 'custom-create-profile', checked: true });
  const submit = button({ id: 'custom-submit', class: 'btn btn-primary' }, 'spark', t('Создать разрешение'));
  const cancel = button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, t('Отмена'));

  function preset() {
    const d = findDisplay(dispSel.value) || start;
    w.value = String(d.width);
    h.value = String(d.height);
    r.value = String(Math.max(Number(d.refresh) || 0, 60));
  }

  function updateEstimate() {
    const W = Number(w.value), H = Number(h.value), R = Number(r.value);
    if (!w.value || !h.value || !r.value || !W || !H || !R) {
      estimate.textContent = t('Введите размер и частоту');
      estimate.classList.add('is-empty');
      return;
    }
    const whole = wholeNumbersProblem(W, H, R);
    if (whole) {
      estimate.textContent = whole;
      estimate.classList.add('is-empty');
      return;
    }
    const clock = estimateClock(W, H, R);
    let text = W + '×' + H + ' @ ' + R + ' ' + hz() + ' · ' + aspect(W, H) + ' · ' +
      t('пиксельклок ≈') + ' ' + clock.toFixed(1) + ' ' + t('МГц');
    const over = clock > 655.35;
    if (over) text += ' · ' + t('превышает лимит EDID 655.35 МГц');
    estimate.textContent = text;
    estimate.classList.toggle('is-empty', over);
  }

  preset();
  updateEstimate();
  [w, h, r].forEach(function (i) { i.addEventListener('input', updateEstimate); });
  dispSel.addEventListener('change', function () { preset(); updateEstimate(); });

  const ref = openModal({
    title: t('Создать разрешение'),
    desc: t('Modeloom добавит CVT-RB тайминг в EDID монитора. После записи видеодрайвер будет перезапущен — экран может моргнуть.'),
    size: 'lg',
    kind: 'custom',
    body: el('div', { class: 'form-stack' },
      el('div', { class: 'warn-box' }, icon('alert', 'warn-icon'),
        el('div', { class: 'warn-text', text: t('Для записи EDID нужны права администратора. Если изображение после применения пропадёт, режим откатится автоматически.') })),
      el('div', { class: 'form-grid form-grid-3' },
        field(t('Дисплей'), dispSel, 'span-3'),
        field(t('Ширина'), w),
        field(t('Высота'), h),
        field(t('Частота, Гц'), r),
        field(t('Имя профиля'), name, 'span-3'),
        el('div', { class: 'field span-3' }, el('span', { class: 'field-label', text: t('Оценка тайминга') }), estimate)),
      el('label', { class: 'check-row' }, check, el('span', { class: 'check-box', 'aria-hidden': 'true' }),
        el('span', { text: t('Также создать профиль для нового режима') }))),
    footer: [cancel, submit]
  });

  submit.addEventListener('click', function () {
    const W = Number(w.value), H = Number(h.value), R = Number(r.value);
    const displayId = dispSel.value;
    // A field the browser cannot read as a number (59,94) is refused like a fraction.
    const unread = [w, h, r].some(function (i) { return i.validity && i.validity.badInput; });
    const whole = unread ? (r.validity && r.validity.badInput ? REFRESH_WHOLE() : SIZE_WHOLE()) : wholeNumbersProblem(W, H, R);
    if (whole) {
      toast('error', whole);
      return;
    }
    if (!w.value || !h.value || !Number.isFinite(W) || !Number.isFinite(H) || W < 320 || W > 4095 || H < 200 || H > 4095) {
      toast('error', t('Размер должен быть в диапазоне 320…4095 × 200…4095'));
      return;
    }
    if (!r.value || !Number.isFinite(R) || R < 24 || R > 480) {
      toast('error', t('Частота должна быть в диапазоне 24…480 Гц'));
      return;
    }
    if (estimateClock(W, H, R) > 655.35) {
      toast('error', t('Пиксельклок превышает лимит EDID. Уменьшите разрешение или частоту.'));
      return;
    }
    const profileName = name.value.trim() || modeText(W, H, R);
    const withProfile = check.checked;
    withBusy(submit, async function () {
      toast('info', t('Записываем EDID и перезапускаем драйвер…'), 3200);
      let res;
      try {
        res = await invoke('create_custom_mode', { displayId: displayId, width: W, height: H, refresh: R });
      } catch (err) { fail(err); return; }
      if (withProfile) {
        try {
          state.config = await invoke('create_profile', { name: profileName, displayId: displayId, width: W, height: H, refresh: R });
        } catch (err) {
          const msg = errorMessage(err);
          toast('warning', tp('Режим создан, но профиль не добавлен: ' + msg, 'The mode was created, but the profile was not added: ' + msg));
        }
      }
      if (res && res.warning) toast('warning', res.warning);
      if (state.activeModal === ref) closeModal();
      // The countdown first, under this page's own label; the state reloaded next
      // finds the same change and leaves the dialog as it is.
      if (res && res.apply && res.apply.needsConfirmation && res.apply.pendingId != null) {
        showPendingModal(pendingFromResult(res.apply, t('Кастомный режим')));
      }
      await reloadState();
      toast('success', tp('Разрешение ' + W + '×' + H + ' @ ' + R + ' Гц добавлено', 'Resolution ' + W + '×' + H + ' @ ' + R + ' Hz added'));
    });
  });
  return ref;
}
