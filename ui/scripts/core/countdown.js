/* Modeloom page countdown: a display change waiting for confirmation, its dialog with
 * the seconds left, keeping or reverting it, and the end of it announced from elsewhere. */

import { recheckPending, refreshDisplays, reloadState, renderAll } from '../app.js';
import { t, tp } from '../text.js';
import { invoke } from './backend.js';
import { withBusy } from './busy.js';
import { closeModal, openModal } from './dialogs.js';
import { el } from './dom.js';
import { errorMessage, modeLabel, rateText } from './format.js';
import { icon } from './icons.js';
import { state } from './state.js';
import { toast } from './toasts.js';

export function pendingFromResult(result, label) {
  const r = result || {};
  const mode = r.mode || {};
  return {
    pendingId: r.pendingId,
    seconds: r.seconds || 10,
    displayId: mode.displayId || '',
    width: mode.width || 0,
    height: mode.height || 0,
    refresh: mode.refresh || 0,
    refreshMilli: mode.refreshMilli,
    label: label || t('Новый режим'),
    previous: r.previous || null
  };
}

export function handleApplyResult(result, label) {
  if (!result) return;
  if (result.needsConfirmation && result.pendingId != null) {
    showPendingModal(pendingFromResult(result, label));
  } else if (result.applied) {
    toast('success', t('Режим уже активен'));
  }
}

// After "Keep mode" the back end has stored the new desktop mode in the configuration,
// so the whole state is reloaded (not only the display list) to show it.
function afterPendingAction(confirmed) {
  if (confirmed) return reloadState();
  return Promise.resolve(refreshDisplays()).then(function () {
    renderAll();
  });
}

function sameId(a, b) { return a != null && b != null && String(a) === String(b); }

// The change whose countdown is shown has ended (kept, reverted or rolled back, here or
// from elsewhere): its dialog closes. With an id, only when it is that change.
// True when the shown change was the one ended.
export function endPending(pendingId) {
  const st = state;
  if (!st.pending) return false;
  if (pendingId != null && st.pending.pendingId != null && !sameId(st.pending.pendingId, pendingId)) return false;
  st.pending = null;
  st.pendingEpoch++;
  if (st.activeModal && st.activeModal.kind === 'pending') closeModal();
  return true;
}

// Opens the countdown of a change waiting for confirmation. data.seconds is the whole
// countdown; data.remainingMs, when given, what is left of it (a change that started
// before this page loaded). Asked again for the change already shown, it only re-times it.
export function showPendingModal(data) {
  if (!data || data.pendingId == null) return;
  const st = state;

  let total = Number(data.seconds) || 10;
  if (total < 1) total = 1;
  const leftMs = data.remainingMs == null || data.remainingMs === '' ? NaN : Number(data.remainingMs);
  const left = isFinite(leftMs) ? Math.min(total, Math.max(0, leftMs / 1000)) : total;

  if (st.pending && sameId(st.pending.pendingId, data.pendingId) && st.activeModal && st.activeModal.kind === 'pending') {
    if (isFinite(leftMs)) st.pending.deadline = Date.now() + left * 1000;
    return st.activeModal;
  }

  const width = Number(data.width) || 0;
  const height = Number(data.height) || 0;
  const refresh = Number(data.refresh) || 0;
  const prev = data.previous;
  const prevLine = prev && prev.width
    ? tp('Прежний режим: ' + prev.width + '×' + prev.height + ' @ ' + rateText(prev.refresh, prev.refreshMilli) + ' Гц',
            'Previous mode: ' + prev.width + '×' + prev.height + ' @ ' + rateText(prev.refresh, prev.refreshMilli) + ' Hz')
    : t('Прежний режим будет восстановлен автоматически.');
  const leftWhole = Math.ceil(left);

  closeModal(true);
  st.pending = Object.assign({}, data, { deadline: Date.now() + left * 1000 });
  st.pendingEpoch++;

  const R = 32;
  const ring = el('div', { class: 'countdown-ring', id: 'pending-ring' });
  ring.innerHTML =
    '<svg viewBox="0 0 76 76" width="76" height="76" aria-hidden="true">' +
    '<circle class="ring-track" cx="38" cy="38" r="' + R + '"/>' +
    '<circle class="ring-fill" cx="38" cy="38" r="' + R + '" pathLength="100" transform="rotate(-90 38 38)"/></svg>';
  const number = el('span', { class: 'countdown-number', id: 'pending-seconds', text: String(leftWhole) });
  ring.appendChild(number);
  const fill = ring.querySelector('.ring-fill');

  const revert = el('button', { type: 'button', class: 'btn btn-ghost', id: 'pending-revert', 'data-modal-safe': '' },
    el('span', { class: 'btn-label', text: t('Вернуть') }));
  const keep = el('button', { type: 'button', class: 'btn btn-primary', id: 'pending-confirm' },
    icon('check'), el('span', { class: 'btn-label', text: t('Оставить режим') }));

  const body = el('div', { class: 'pending-body' },
    el('div', { class: 'pending-top' }, ring,
      el('div', { class: 'pending-info' },
        el('div', { class: 'pending-label', id: 'pending-label', text: data.label || t('Новый режим') }),
        el('div', { class: 'pending-mode mono', id: 'pending-mode', text: modeLabel(width, height, refresh, data.refreshMilli) }),
        el('div', { class: 'pending-prev', id: 'pending-prev', text: prevLine }))),
    el('div', { class: 'warn-box' }, icon('alert', 'warn-icon'),
      el('div', { class: 'warn-text', id: 'pending-warning', text: tp(
        'Если изображение пропало, ничего не нажимайте — через ' + leftWhole + ' с режим откатится сам.',
        'If the image goes blank, do not press anything — the mode will revert automatically in ' + leftWhole + 's.') })));

  const ref = openModal({
    title: t('Подтвердите режим'),
    size: 'sm',
    locked: true,
    hideClose: true,
    kind: 'pending',
    body: body,
    footer: [revert, keep]
  });
  ref.dialog.setAttribute('data-pending-id', String(data.pendingId));

  const pendingId = data.pendingId;
  const shown = st.pending;
  let ranOut = false;
  function tick() {
    const remaining = Math.max(0, (shown.deadline - Date.now()) / 1000);
    const share = Math.min(100, Math.max(0, (remaining / total) * 100)).toFixed(1);
    fill.setAttribute('stroke-dasharray', share + ' 100');
    ring.setAttribute('data-share', share);
    number.textContent = String(Math.ceil(remaining));
    if (remaining <= 0 && !ranOut) {
      ranOut = true;
      if (st.pendingInterval) clearInterval(st.pendingInterval);
      st.pendingInterval = null;
      // The core ends the change at this moment; should its word not come, ask it.
      setTimeout(function () {
        if (st.pending === shown) recheckPending();
      }, 2000);
    }
  }
  tick();
  if (!ranOut) st.pendingInterval = setInterval(function () {
    if (st.pending !== shown) return;
    tick();
  }, 100);

  function act(button, command, kind, message) {
    withBusy(button, async function () {
      // The end of the change may be announced to every page before the answer comes:
      // this page then leaves the announcement alone and reports it itself.
      st.actingOn = pendingId;
      try {
        await invoke(command, { pendingId: pendingId });
      } catch (e) {
        toast('error', errorMessage(e));
        return;
      } finally {
        if (st.actingOn === pendingId) st.actingOn = null;
      }
      if (st.pending === shown) endPending(pendingId);
      if (st.activeModal === ref) closeModal();
      toast(kind, message);
      await afterPendingAction(command === 'confirm_display_change');
    });
  }
  keep.addEventListener('click', function () { act(keep, 'confirm_display_change', 'success', t('Режим сохранён')); });
  revert.addEventListener('click', function () { act(revert, 'revert_display_change', 'info', t('Изменение отменено')); });
  return ref;
}
