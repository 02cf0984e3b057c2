/* Modeloom profiles: the profile chips under the mode table (apply, make the desktop
 * profile, delete) and the button that opens the new-profile dialog. */

import { refreshDisplays, renderAll } from './app.js';
import { invoke } from './core/backend.js';
import { confirmAction, withBusy } from './core/busy.js';
import { handleApplyResult } from './core/countdown.js';
import { keepingFocus } from './core/dialogs.js';
import { $, el } from './core/dom.js';
import { errorMessage, modeText } from './core/format.js';
import { icon } from './core/icons.js';
import { state } from './core/state.js';
import { toast } from './core/toasts.js';
import { openProfileModal } from './profile-dialog.js';
import { t, tp } from './text.js';

function cfg() { return state.config || {}; }
function fail(e) { toast('error', errorMessage(e)); }

function profileDisplay(p) {
  return (state.displays || []).find(function (d) {
    return d.id === p.displayId || (p.monitorId && d.monitorId === p.monitorId);
  });
}

export const renderProfiles = keepingFocus(function renderProfiles() {
  const list = $('#profile-list');
  if (!list) return;
  const c = cfg();
  const profiles = c.profiles || [];
  if (!profiles.length) {
    list.replaceChildren(el('div', { class: 'empty-line', text: t('Профилей пока нет. Создайте профиль из любого режима — он появится здесь, в трее и в горячих клавишах.') }));
    return;
  }
  list.replaceChildren.apply(list, profiles.map(function (p) {
    const isDefault = p.id === c.defaultProfileId;
    const d = profileDisplay(p);
    const starTitle = isDefault ? t('Снять статус рабочего профиля') : t('Использовать как рабочий профиль');
    return el('div', { class: 'profile-chip' + (isDefault ? ' is-default' : ''), 'data-profile-id': p.id },
      el('button', { type: 'button', class: 'chip-main', 'data-chip-action': 'apply' },
        el('span', { class: 'chip-top' },
          el('span', { class: 'chip-name', text: p.name }),
          isDefault ? el('span', { class: 'badge badge-solid', text: t('Рабочий') }) : null,
          p.hdr === 'on' ? el('span', { class: 'badge badge-hdr', text: 'HDR' }) : null,
          p.hdr === 'off' ? el('span', { class: 'badge badge-hdr', text: tp('Без HDR', 'HDR off') }) : null),
        el('span', { class: 'chip-mode mono', text: modeText(p.width, p.height, p.refresh, p.refreshMilli) }),
        el('span', { class: 'chip-display' + (d ? '' : ' is-missing'), text: d ? d.name : t('Дисплей не подключён') })),
      el('span', { class: 'chip-tools' },
        el('button', {
          type: 'button', class: 'icon-btn chip-star' + (isDefault ? ' is-active' : ''), 'data-chip-action': 'default',
          title: starTitle, 'aria-label': starTitle, 'aria-pressed': isDefault ? 'true' : 'false'
        }, icon(isDefault ? 'starFilled' : 'star')),
        el('button', {
          type: 'button', class: 'icon-btn icon-btn-danger chip-delete', 'data-chip-action': 'delete',
          title: t('Удалить профиль'), 'aria-label': t('Удалить профиль')
        }, icon('x'))));
  }));
});

function onProfileClick(e) {
  const chip = e.target.closest('[data-profile-id]');
  if (!chip) return;
  const id = chip.getAttribute('data-profile-id');
  const p = (cfg().profiles || []).find(function (x) { return x.id === id; });
  if (!p) return;
  const actionEl = e.target.closest('[data-chip-action]');
  const action = actionEl ? actionEl.getAttribute('data-chip-action') : 'apply';
  if (action === 'default') {
    const isDefault = cfg().defaultProfileId === id;
    withBusy(actionEl, async function () {
      try {
        state.config = await invoke('set_default_profile', { profileId: isDefault ? null : id });
      } catch (err) { fail(err); return; }
      renderAll();
      toast('success', isDefault ? t('Рабочий профиль сброшен')
        : tp('«' + p.name + '» назначен рабочим профилем', '“' + p.name + '” is now the desktop profile'));
    });
  } else if (action === 'delete') {
    confirmAction(t('Удалить профиль?'),
      tp('Профиль «' + p.name + '» будет удалён. Привязки игр и горячие клавиши, использующие его, тоже будут удалены.',
            'Profile “' + p.name + '” will be deleted. Game bindings and hotkeys that use it will also be deleted.'),
      t('Удалить'),
      async function () {
        state.config = await invoke('delete_profile', { profileId: id });
        renderAll();
        toast('success', t('Профиль удалён'));
      }, { danger: true });
  } else {
    const main = chip.querySelector('[data-chip-action="apply"]');
    withBusy(main, async function () {
      let r;
      try {
        r = await invoke('apply_profile', { profileId: id });
      } catch (err) { fail(err); return; }
      handleApplyResult(r, t('Профиль'));
      await refreshDisplays();
      renderAll();
    });
  }
}

export function bindProfiles() {
  $('#profile-list').addEventListener('click', onProfileClick);
  $('#btn-new-profile').addEventListener('click', function () { openProfileModal(); });
}
