/* Modeloom page busy state: a button busy with its call, and the confirmations that
 * run a call from their own busy button. */

import { t } from '../text.js';
import { closeModal, openModal } from './dialogs.js';
import { el } from './dom.js';
import { errorMessage } from './format.js';
import { icon } from './icons.js';
import { state } from './state.js';
import { toast } from './toasts.js';

export async function withBusy(button, task) {
  if (!button) return task();
  if (button.hasAttribute('data-busy')) return undefined;
  button.setAttribute('data-busy', '1');
  button.classList.add('is-busy');
  const wasDisabled = button.disabled;
  button.disabled = true;
  try {
    return await task();
  } finally {
    button.removeAttribute('data-busy');
    button.classList.remove('is-busy');
    button.disabled = wasDisabled;
  }
}

// opts.danger: the confirmed action deletes or resets something (the button says so by its look).
export function confirmAction(title, message, confirmLabel, onConfirm, opts) {
  const danger = !!(opts && opts.danger);
  const ok = el('button', { type: 'button', class: 'btn ' + (danger ? 'btn-danger' : 'btn-primary'), 'data-confirm': '' },
    el('span', { class: 'btn-label', text: confirmLabel || t('Подтвердить') }));
  const cancel = el('button', { type: 'button', class: 'btn btn-ghost', 'data-modal-close': '', 'data-modal-safe': '' },
    el('span', { class: 'btn-label', text: t('Отмена') }));
  const ref = openModal({
    title: title,
    size: 'sm',
    kind: 'confirm',
    body: el('div', { class: 'warn-box' }, icon('alert', 'warn-icon'), el('div', { class: 'warn-text', text: message })),
    footer: [cancel, ok]
  });
  ok.addEventListener('click', function () {
    withBusy(ok, async function () {
      try {
        await onConfirm();
        if (state.activeModal === ref) closeModal();
      } catch (e) {
        toast('error', errorMessage(e));
      }
    });
  });
  return ref;
}
