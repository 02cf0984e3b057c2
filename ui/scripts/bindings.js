/* Modeloom bindings page: game bindings as cards (on/off, profile, delete), the
 * active-game banner, and the new-binding dialog with its Steam and manual tabs. */

import { renderAll } from './app.js';
import { invoke } from './core/backend.js';
import { confirmAction, withBusy } from './core/busy.js';
import { closeModal, keepingFocus, openModal } from './core/dialogs.js';
import { $, el, field, textWithBreaks } from './core/dom.js';
import { basename, errorMessage, initials, profileOptions, stem } from './core/format.js';
import { hydrateIcons, icon } from './core/icons.js';
import { state } from './core/state.js';
import { toast } from './core/toasts.js';
import { openProfileModal } from './profile-dialog.js';
import { t, tp } from './text.js';

function cfg() { return state.config || {}; }
function fail(e) { toast('error', errorMessage(e)); }

/* ---------- cards ---------- */

function avatar(name, exePath, cls) {
  const attrs = { class: cls || 'binding-avatar' };
  if (exePath) attrs['data-exe-icon'] = exePath;
  return el('span', attrs, el('span', { class: 'avatar-initials', text: initials(name) }));
}

export const renderBindings = keepingFocus(function renderBindings() {
  const c = cfg();
  const bindings = c.bindings || [];
  const profiles = c.profiles || [];
  const count = $('#nav-binding-count');
  if (count) count.textContent = String(bindings.length);

  const banner = $('#active-game-banner');
  const g = state.activeGame;
  if (banner) {
    if (g) {
      banner.hidden = false;
      banner.replaceChildren(
        el('span', { class: 'pulse-dot', 'aria-hidden': 'true' }),
        el('strong', { class: 'banner-game', text: g.gameName == null ? '' : String(g.gameName) }),
        el('span', { class: 'banner-rest', text: tp(
          ' · ' + g.profileName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' Гц',
          ' · ' + g.profileName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' Hz') }));
    } else {
      banner.hidden = true;
      banner.replaceChildren();
    }
  }

  const grid = $('#bindings-list');
  const empty = $('#bindings-empty');
  if (!grid) return;
  if (!bindings.length) {
    grid.replaceChildren();
    grid.hidden = true;
    if (empty) empty.hidden = false;
    return;
  }
  grid.hidden = false;
  if (empty) empty.hidden = true;

  grid.replaceChildren.apply(grid, bindings.map(function (b) {
    const hasProfile = profiles.some(function (p) { return p.id === b.profileId; });
    const exeLine = String(b.exeName || '') + (b.steamAppId != null ? ' · AppID ' + b.steamAppId : '');
    const toggleTitle = b.enabled ? t('Привязка включена') : t('Привязка выключена');
    const select = el('select', { class: 'select select-sm', 'data-binding-profile': '', 'aria-label': t('Профиль для ') + b.name },
      profileOptions(b.profileId));
    return el('div', { class: 'binding-card' + (b.enabled ? '' : ' is-disabled'), 'data-binding-id': b.id },
      el('div', { class: 'binding-top' },
        avatar(b.name, b.exePath),
        el('div', { class: 'binding-info' },
          el('div', { class: 'binding-name-row' },
            el('span', { class: 'binding-name', text: b.name }),
            el('span', { class: 'badge ' + (b.source === 'steam' ? 'badge-steam' : 'badge-outline'),
              text: b.source === 'steam' ? 'Steam' : t('Вручную') })),
          el('div', { class: 'binding-exe mono', title: b.exePath || b.exeName || '', text: exeLine })),
        el('label', { class: 'switch', title: toggleTitle },
          el('input', { type: 'checkbox', 'data-binding-toggle': '', checked: !!b.enabled, 'aria-label': toggleTitle }),
          el('span', { class: 'switch-track', 'aria-hidden': 'true' }))),
      el('div', { class: 'binding-bottom' },
        select,
        el('button', { type: 'button', class: 'icon-btn icon-btn-danger binding-delete', 'data-binding-delete': '',
          title: t('Удалить привязку'), 'aria-label': t('Удалить привязку') }, icon('trash'))),
      hasProfile ? null : el('div', { class: 'binding-warning' }, icon('alert', 'warn-icon'),
        el('span', { text: t('Профиль этой привязки удалён — выберите новый.') })));
  }));
  hydrateIcons(grid);
});

function bindingOf(target) {
  const card = target.closest('[data-binding-id]');
  return card ? card.getAttribute('data-binding-id') : null;
}

async function changeBinding(command, args) {
  try {
    state.config = await invoke(command, args);
  } catch (e) {
    fail(e);
    renderBindings();
    return;
  }
  renderAll();
}

export function bindBindings() {
  const grid = $('#bindings-list');
  grid.addEventListener('change', function (e) {
    const id = bindingOf(e.target);
    if (!id) return;
    if (e.target.matches('[data-binding-toggle]')) {
      changeBinding('set_binding_enabled', { bindingId: id, enabled: !!e.target.checked });
    } else if (e.target.matches('[data-binding-profile]')) {
      changeBinding('set_binding_profile', { bindingId: id, profileId: e.target.value });
    }
  });
  grid.addEventListener('click', function (e) {
    const btn = e.target.closest('[data-binding-delete]');
    if (!btn) return;
    const id = bindingOf(btn);
    const b = (cfg().bindings || []).find(function (x) { return x.id === id; });
    const nameRu = b ? b.name : 'игра';
    const nameEn = b ? b.name : 'the game';
    confirmAction(t('Удалить привязку?'),
      tp('Привязка «' + nameRu + '» будет удалена. Режим игры больше не будет переключаться автоматически.',
            'The binding for “' + nameEn + '” will be deleted. The game mode will no longer switch automatically.'),
      t('Удалить'),
      async function () {
        state.config = await invoke('delete_binding', { bindingId: id });
        renderAll();
        toast('success', t('Привязка удалена'));
      }, { danger: true });
  });
  $('#btn-add-binding').addEventListener('click', function () { openBindingModal(); });
  $('#btn-add-binding-empty').addEventListener('click', function () { openBindingModal(); });
}

/* ---------- Steam list ---------- */

let steamLoading = null;

export async function loadSteamGames() {
  if (state.steamGames !== null) return state.steamGames;
  if (steamLoading) return steamLoading;
  steamLoading = (async function () {
    try {
      // Asked with its status: a scan whose budget ran out answers what it found, and why it stopped.
      const r = await invoke('list_steam_games', { withStatus: true });
      state.steamGames = r && Array.isArray(r.games) ? r.games : [];
      state.steamPartial = r && r.partial ? String(r.partialReason || '') : null;
    } catch (e) {
      state.steamGames = [];
      state.steamPartial = null;
      fail(e);
    } finally {
      steamLoading = null;
    }
    return state.steamGames;
  })();
  return steamLoading;
}

/* ---------- new-binding dialog ---------- */

export function openBindingModal(startTab) {
  const c = cfg();
  if (!(c.profiles || []).length) {
    toast('warning', t('Сначала создайте профиль — к нему будет привязана игра'));
    openProfileModal();
    return null;
  }
  const local = {
    tab: startTab === 'steam' || startTab === 'manual' ? startTab : (state.steamAvailable ? 'steam' : 'manual'),
    game: null,
    exePath: null,
    exeName: null
  };

  const tabSteam = el('button', { type: 'button', class: 'seg-btn', 'data-btab': 'steam' }, icon('steam'), el('span', { text: 'Steam' }));
  const tabManual = el('button', { type: 'button', class: 'seg-btn', 'data-btab': 'manual' }, icon('folder'), el('span', { text: t('Вручную') }));
  const tabs = el('div', { id: 'binding-tabs', class: 'segmented segmented-wide', role: 'tablist' }, tabSteam, tabManual);

  const search = el('input', { type: 'search', id: 'steam-search', class: 'input', autocomplete: 'off', spellcheck: 'false',
    placeholder: t('Поиск игры Steam') });
  const steamList = el('div', { id: 'steam-list', class: 'steam-list' });
  const steamPartial = el('div', { id: 'steam-partial', class: 'steam-partial text-warning', role: 'status', hidden: true });
  const steamSelected = el('div', { id: 'steam-selected', class: 'steam-selected' });
  const steamPanel = el('div', { id: 'binding-steam-panel', class: 'binding-panel' },
    el('label', { class: 'search-field search-field-block' }, icon('search', 'search-icon'), search),
    steamPartial, steamList, steamSelected);

  const nameInput = el('input', { type: 'text', id: 'binding-name', class: 'input', autocomplete: 'off', maxlength: '200',
    placeholder: t('Например, Cyberpunk 2077') });
  const exeBox = el('div', { id: 'binding-exe', class: 'path-box mono is-empty', text: t('Файл не выбран') });
  const pick = el('button', { type: 'button', id: 'binding-pick', class: 'btn btn-ghost' }, icon('folder'),
    el('span', { class: 'btn-label', text: t('Выбрать .exe') }));
  const manualPanel = el('div', { id: 'binding-manual-panel', class: 'binding-panel' },
    field(t('Название игры'), nameInput),
    el('div', { class: 'field' }, el('span', { class: 'field-label', text: t('Исполняемый файл') }),
      el('div', { class: 'path-row' }, exeBox, pick)));

  const profileSel = el('select', { id: 'binding-profile', class: 'select' }, profileOptions((c.profiles[0] || {}).id));
  const submit = el('button', { type: 'button', id: 'binding-submit', class: 'btn btn-primary' }, icon('plus'),
    el('span', { class: 'btn-label', text: t('Добавить привязку') }));
  const cancel = el('button', { type: 'button', class: 'btn btn-ghost', 'data-modal-close': '' },
    el('span', { class: 'btn-label', text: t('Отмена') }));

  const ref = openModal({
    title: t('Новая привязка'),
    desc: t('При запуске игры Modeloom применит выбранный профиль, а после выхода вернёт режим рабочего стола.'),
    size: 'lg',
    kind: 'binding',
    body: el('div', { class: 'form-stack' }, tabs, steamPanel, manualPanel,
      field(t('Профиль при запуске'), profileSel)),
    footer: [cancel, submit]
  });

  function isOpen() { return state.activeModal === ref; }

  function partialText(reason) {
    if (reason === 'time') {
      return t('Библиотека Steam читалась слишком долго, и чтение прервано: список может быть неполным, а у части игр не найден .exe.');
    }
    if (reason === 'entries') {
      return t('Библиотека Steam слишком велика, чтобы просмотреть её целиком: у части игр .exe мог остаться ненайденным.');
    }
    return t('Чтение библиотеки Steam прервано: список может быть неполным.');
  }

  function drawSteamList() {
    const games = state.steamGames;
    const partial = games === null ? null : state.steamPartial;
    steamPartial.hidden = partial == null;
    steamPartial.textContent = partial == null ? '' : partialText(partial);
    if (games === null) {
      steamList.replaceChildren(el('div', { class: 'list-note' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
        el('span', { text: t('Читаем библиотеку Steam…') })));
      return;
    }
    if (!games.length) {
      steamList.replaceChildren(el('div', { class: 'list-note' },
        el('span', {}, textWithBreaks(partial != null
          ? t('Игры Steam не прочитаны.<br>Добавьте игру вручную через вкладку «Вручную».')
          : t('Steam не найден или библиотека пуста.<br>Добавьте игру вручную через вкладку «Вручную».')))));
      return;
    }
    const q = search.value.trim().toLowerCase();
    const shown = games.filter(function (g) {
      if (!q) return true;
      return String(g.name || '').toLowerCase().indexOf(q) >= 0 || String(g.appId).indexOf(q) >= 0;
    });
    if (!shown.length) {
      steamList.replaceChildren(el('div', { class: 'list-note', text: t('Игры не найдены. Измените запрос.') }));
      return;
    }
    steamList.replaceChildren.apply(steamList, shown.map(function (g) {
      const chosen = local.game && local.game.appId === g.appId;
      const iconAttrs = { class: 'steam-game-icon' };
      if (g.exePath) iconAttrs['data-exe-icon'] = g.exePath;
      return el('button', { type: 'button', class: 'steam-game' + (chosen ? ' is-selected' : ''), 'data-app-id': g.appId,
        'aria-pressed': chosen ? 'true' : 'false' },
        el('span', iconAttrs, icon('gamepad', 'icon-wrap')),
        el('span', { class: 'steam-game-body' },
          el('span', { class: 'steam-game-name', text: g.name }),
          el('span', { class: 'steam-game-sub' },
            g.exeName ? el('span', { class: 'mono', text: g.exeName })
              : el('span', { class: 'text-warning', text: t('exe не найден — укажите вручную') }),
            el('span', { class: 'muted', text: ' · AppID ' + g.appId }))));
    }));
    hydrateIcons(steamList);
  }

  function drawSelected() {
    if (!local.game) {
      steamSelected.replaceChildren();
      return;
    }
    const has = !!local.exePath;
    const pickSteam = el('button', { type: 'button', id: 'steam-pick', class: 'btn btn-ghost' }, icon('folder'),
      el('span', { class: 'btn-label', text: has ? t('Другой .exe') : t('Указать .exe') }));
    pickSteam.addEventListener('click', function () { pickExe(pickSteam); });
    steamSelected.replaceChildren(el('div', { class: 'field' },
      el('span', { class: 'field-label', text: t('Исполняемый файл') }),
      el('div', { class: 'path-row' },
        el('div', { class: 'path-box mono' + (has ? '' : ' is-empty'), id: 'steam-exe',
          text: has ? local.exePath : t('Steam не нашёл .exe автоматически. Укажите его вручную.') }),
        pickSteam)));
  }

  function showTab(tab) {
    local.tab = tab;
    tabSteam.classList.toggle('is-active', tab === 'steam');
    tabManual.classList.toggle('is-active', tab === 'manual');
    tabSteam.setAttribute('aria-selected', tab === 'steam' ? 'true' : 'false');
    tabManual.setAttribute('aria-selected', tab === 'manual' ? 'true' : 'false');
    steamPanel.hidden = tab !== 'steam';
    manualPanel.hidden = tab !== 'manual';
    if (tab === 'steam') {
      drawSteamList();
      drawSelected();
      if (state.steamGames === null) {
        loadSteamGames().then(function () { if (isOpen()) drawSteamList(); });
      }
    }
  }

  function pickExe(btn) {
    withBusy(btn, async function () {
      let path;
      try {
        path = await invoke('pick_exe', {});
      } catch (e) { fail(e); return; }
      if (path == null || path === '') return;
      path = String(path);
      local.exePath = path;
      local.exeName = basename(path);
      exeBox.textContent = path;
      exeBox.classList.remove('is-empty');
      drawSelected();
      if (local.tab === 'manual' && !nameInput.value.trim()) nameInput.value = stem(path);
    });
  }

  tabs.addEventListener('click', function (e) {
    const b = e.target.closest('[data-btab]');
    if (b) showTab(b.getAttribute('data-btab'));
  });
  search.addEventListener('input', drawSteamList);
  steamList.addEventListener('click', function (e) {
    const b = e.target.closest('[data-app-id]');
    if (!b || !state.steamGames) return;
    const id = Number(b.getAttribute('data-app-id'));
    const game = state.steamGames.find(function (g) { return Number(g.appId) === id; });
    if (!game) return;
    local.game = game;
    local.exePath = game.exePath || null;
    local.exeName = game.exeName || null;
    drawSteamList();
    drawSelected();
  });
  pick.addEventListener('click', function () { pickExe(pick); });

  submit.addEventListener('click', function () {
    withBusy(submit, async function () {
      const profileId = profileSel.value;
      if (!profileId) { toast('error', t('Выберите профиль')); return; }
      let name;
      let steamAppId = null;
      if (local.tab === 'manual') {
        name = nameInput.value.trim();
      } else {
        if (!local.game) { toast('error', t('Выберите игру из списка Steam')); return; }
        name = local.game.name;
        steamAppId = local.game.appId;
      }
      const exeName = local.exeName || (local.exePath ? basename(local.exePath) : '');
      if (!exeName) { toast('error', t('Не удалось определить .exe игры. Укажите файл вручную.')); return; }
      try {
        state.config = await invoke('add_binding', {
          name: name,
          exePath: local.exePath || null,
          exeName: exeName,
          source: local.tab,
          steamAppId: steamAppId,
          profileId: profileId
        });
      } catch (e) { fail(e); return; }
      if (isOpen()) closeModal();
      renderAll();
      toast('success', t('Привязка добавлена'));
    });
  });

  showTab(local.tab);
  return ref;
}

