/* Modeloom bindings page: game bindings as cards (on/off, profile, delete), the
 * active-game banner, and the new-binding dialog with its Steam and manual tabs. */
(function () {
  'use strict';

  var ML = (window.ML = window.ML || {});
  var el = function () { return ML.el.apply(null, arguments); };

  function cfg() { return ML.state.config || {}; }
  function fail(e) { ML.toast('error', ML.errorMessage(e)); }

  /* ---------- cards ---------- */

  function avatar(name, exePath, cls) {
    var attrs = { class: cls || 'binding-avatar' };
    if (exePath) attrs['data-exe-icon'] = exePath;
    return el('span', attrs, el('span', { class: 'avatar-initials', text: ML.initials(name) }));
  }

  ML.renderBindings = function () {
    var c = cfg();
    var bindings = c.bindings || [];
    var profiles = c.profiles || [];
    var count = ML.$('#nav-binding-count');
    if (count) count.textContent = String(bindings.length);

    var banner = ML.$('#active-game-banner');
    var g = ML.state.activeGame;
    if (banner) {
      if (g) {
        banner.hidden = false;
        banner.replaceChildren(
          el('span', { class: 'pulse-dot', 'aria-hidden': 'true' }),
          el('strong', { class: 'banner-game', text: g.gameName == null ? '' : String(g.gameName) }),
          el('span', { class: 'banner-rest', text: ML.tp(
            ' · ' + g.profileName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' Гц',
            ' · ' + g.profileName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' Hz') }));
      } else {
        banner.hidden = true;
        banner.replaceChildren();
      }
    }

    var grid = ML.$('#bindings-list');
    var empty = ML.$('#bindings-empty');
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
      var hasProfile = profiles.some(function (p) { return p.id === b.profileId; });
      var exeLine = String(b.exeName || '') + (b.steamAppId != null ? ' · AppID ' + b.steamAppId : '');
      var toggleTitle = b.enabled ? ML.t('Привязка включена') : ML.t('Привязка выключена');
      var select = el('select', { class: 'select select-sm', 'data-binding-profile': '', 'aria-label': ML.t('Профиль для ') + b.name },
        ML.profileOptions(b.profileId));
      return el('div', { class: 'binding-card' + (b.enabled ? '' : ' is-disabled'), 'data-binding-id': b.id },
        el('div', { class: 'binding-top' },
          avatar(b.name, b.exePath),
          el('div', { class: 'binding-info' },
            el('div', { class: 'binding-name-row' },
              el('span', { class: 'binding-name', text: b.name }),
              el('span', { class: 'badge ' + (b.source === 'steam' ? 'badge-steam' : 'badge-outline'),
                text: b.source === 'steam' ? 'Steam' : ML.t('Вручную') })),
            el('div', { class: 'binding-exe mono', title: b.exePath || b.exeName || '', text: exeLine })),
          el('label', { class: 'switch', title: toggleTitle },
            el('input', { type: 'checkbox', 'data-binding-toggle': '', checked: !!b.enabled, 'aria-label': toggleTitle }),
            el('span', { class: 'switch-track', 'aria-hidden': 'true' }))),
        el('div', { class: 'binding-bottom' },
          select,
          el('button', { type: 'button', class: 'icon-btn icon-btn-danger binding-delete', 'data-binding-delete': '',
            title: ML.t('Удалить привязку'), 'aria-label': ML.t('Удалить привязку') }, ML.icon('trash'))),
        hasProfile ? null : el('div', { class: 'binding-warning' }, ML.icon('alert', 'warn-icon'),
          el('span', { text: ML.t('Профиль этой привязки удалён — выберите новый.') })));
    }));
    ML.hydrateIcons(grid);
  };

  function bindingOf(target) {
    var card = target.closest('[data-binding-id]');
    return card ? card.getAttribute('data-binding-id') : null;
  }

  async function changeBinding(command, args) {
    try {
      ML.state.config = await ML.invoke(command, args);
    } catch (e) {
      fail(e);
      ML.renderBindings();
      return;
    }
    ML.renderAll();
  }

  ML.bindBindings = function () {
    var grid = ML.$('#bindings-list');
    grid.addEventListener('change', function (e) {
      var id = bindingOf(e.target);
      if (!id) return;
      if (e.target.matches('[data-binding-toggle]')) {
        changeBinding('set_binding_enabled', { bindingId: id, enabled: !!e.target.checked });
      } else if (e.target.matches('[data-binding-profile]')) {
        changeBinding('set_binding_profile', { bindingId: id, profileId: e.target.value });
      }
    });
    grid.addEventListener('click', function (e) {
      var btn = e.target.closest('[data-binding-delete]');
      if (!btn) return;
      var id = bindingOf(btn);
      var b = (cfg().bindings || []).find(function (x) { return x.id === id; });
      var nameRu = b ? b.name : 'игра';
      var nameEn = b ? b.name : 'the game';
      ML.confirmAction(ML.t('Удалить привязку?'),
        ML.tp('Привязка «' + nameRu + '» будет удалена. Режим игры больше не будет переключаться автоматически.',
              'The binding for “' + nameEn + '” will be deleted. The game mode will no longer switch automatically.'),
        ML.t('Удалить'),
        async function () {
          ML.state.config = await ML.invoke('delete_binding', { bindingId: id });
          ML.renderAll();
          ML.toast('success', ML.t('Привязка удалена'));
        }, { danger: true });
    });
    ML.$('#btn-add-binding').addEventListener('click', function () { ML.openBindingModal(); });
    ML.$('#btn-add-binding-empty').addEventListener('click', function () { ML.openBindingModal(); });
  };

  /* ---------- Steam list ---------- */

  ML.loadSteamGames = async function () {
    if (ML.state.steamGames !== null) return ML.state.steamGames;
    if (ML._steamLoading) return ML._steamLoading;
    ML._steamLoading = (async function () {
      try {
        var r = await ML.invoke('list_steam_games', {});
        ML.state.steamGames = Array.isArray(r) ? r : [];
      } catch (e) {
        ML.state.steamGames = [];
        fail(e);
      } finally {
        ML._steamLoading = null;
      }
      return ML.state.steamGames;
    })();
    return ML._steamLoading;
  };

  /* ---------- new-binding dialog ---------- */

  ML.openBindingModal = function (startTab) {
    var c = cfg();
    if (!(c.profiles || []).length) {
      ML.toast('warning', ML.t('Сначала создайте профиль — к нему будет привязана игра'));
      ML.openProfileModal();
      return null;
    }
    var local = {
      tab: startTab === 'steam' || startTab === 'manual' ? startTab : (ML.state.steamAvailable ? 'steam' : 'manual'),
      game: null,
      exePath: null,
      exeName: null
    };

    var tabSteam = el('button', { type: 'button', class: 'seg-btn', 'data-btab': 'steam' }, ML.icon('steam'), el('span', { text: 'Steam' }));
    var tabManual = el('button', { type: 'button', class: 'seg-btn', 'data-btab': 'manual' }, ML.icon('folder'), el('span', { text: ML.t('Вручную') }));
    var tabs = el('div', { id: 'binding-tabs', class: 'segmented segmented-wide', role: 'tablist' }, tabSteam, tabManual);

    var search = el('input', { type: 'search', id: 'steam-search', class: 'input', autocomplete: 'off', spellcheck: 'false',
      placeholder: ML.t('Поиск игры Steam') });
    var steamList = el('div', { id: 'steam-list', class: 'steam-list' });
    var steamSelected = el('div', { id: 'steam-selected', class: 'steam-selected' });
    var steamPanel = el('div', { id: 'binding-steam-panel', class: 'binding-panel' },
      el('label', { class: 'search-field search-field-block' }, ML.icon('search', 'search-icon'), search),
      steamList, steamSelected);

    var nameInput = el('input', { type: 'text', id: 'binding-name', class: 'input', autocomplete: 'off', maxlength: '200',
      placeholder: ML.t('Например, Cyberpunk 2077') });
    var exeBox = el('div', { id: 'binding-exe', class: 'path-box mono is-empty', text: ML.t('Файл не выбран') });
    var pick = el('button', { type: 'button', id: 'binding-pick', class: 'btn btn-ghost' }, ML.icon('folder'),
      el('span', { class: 'btn-label', text: ML.t('Выбрать .exe') }));
    var manualPanel = el('div', { id: 'binding-manual-panel', class: 'binding-panel' },
      ML.field(ML.t('Название игры'), nameInput),
      el('div', { class: 'field' }, el('span', { class: 'field-label', text: ML.t('Исполняемый файл') }),
        el('div', { class: 'path-row' }, exeBox, pick)));

    var profileSel = el('select', { id: 'binding-profile', class: 'select' }, ML.profileOptions((c.profiles[0] || {}).id));
    var submit = el('button', { type: 'button', id: 'binding-submit', class: 'btn btn-primary' }, ML.icon('plus'),
      el('span', { class: 'btn-label', text: ML.t('Добавить привязку') }));
    var cancel = el('button', { type: 'button', class: 'btn btn-ghost', 'data-modal-close': '' },
      el('span', { class: 'btn-label', text: ML.t('Отмена') }));

    var ref = ML.openModal({
      title: ML.t('Новая привязка'),
      desc: ML.t('При запуске игры Modeloom применит выбранный профиль, а после выхода вернёт режим рабочего стола.'),
      size: 'lg',
      kind: 'binding',
      body: el('div', { class: 'form-stack' }, tabs, steamPanel, manualPanel,
        ML.field(ML.t('Профиль при запуске'), profileSel)),
      footer: [cancel, submit]
    });

    function isOpen() { return ML.state.activeModal === ref; }

    function drawSteamList() {
      var games = ML.state.steamGames;
      if (games === null) {
        steamList.replaceChildren(el('div', { class: 'list-note' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
          el('span', { text: ML.t('Читаем библиотеку Steam…') })));
        return;
      }
      if (!games.length) {
        steamList.replaceChildren(el('div', { class: 'list-note' },
          el('span', {}, ML.textWithBreaks(ML.t('Steam не найден или библиотека пуста.<br>Добавьте игру вручную через вкладку «Вручную».')))));
        return;
      }
      var q = search.value.trim().toLowerCase();
      var shown = games.filter(function (g) {
        if (!q) return true;
        return String(g.name || '').toLowerCase().indexOf(q) >= 0 || String(g.appId).indexOf(q) >= 0;
      });
      if (!shown.length) {
        steamList.replaceChildren(el('div', { class: 'list-note', text: ML.t('Игры не найдены. Измените запрос.') }));
        return;
      }
      steamList.replaceChildren.apply(steamList, shown.map(function (g) {
        var chosen = local.game && local.game.appId === g.appId;
        var iconAttrs = { class: 'steam-game-icon' };
        if (g.exePath) iconAttrs['data-exe-icon'] = g.exePath;
        return el('button', { type: 'button', class: 'steam-game' + (chosen ? ' is-selected' : ''), 'data-app-id': g.appId,
          'aria-pressed': chosen ? 'true' : 'false' },
          el('span', iconAttrs, ML.icon('gamepad', 'icon-wrap')),
          el('span', { class: 'steam-game-body' },
            el('span', { class: 'steam-game-name', text: g.name }),
            el('span', { class: 'steam-game-sub' },
              g.exeName ? el('span', { class: 'mono', text: g.exeName })
                : el('span', { class: 'text-warning', text: ML.t('exe не найден — укажите вручную') }),
              el('span', { class: 'muted', text: ' · AppID ' + g.appId }))));
      }));
      ML.hydrateIcons(steamList);
    }

    function drawSelected() {
      if (!local.game) {
        steamSelected.replaceChildren();
        return;
      }
      var has = !!local.exePath;
      var pickSteam = el('button', { type: 'button', id: 'steam-pick', class: 'btn btn-ghost' }, ML.icon('folder'),
        el('span', { class: 'btn-label', text: has ? ML.t('Другой .exe') : ML.t('Указать .exe') }));
      pickSteam.addEventListener('click', function () { pickExe(pickSteam); });
      steamSelected.replaceChildren(el('div', { class: 'field' },
        el('span', { class: 'field-label', text: ML.t('Исполняемый файл') }),
        el('div', { class: 'path-row' },
          el('div', { class: 'path-box mono' + (has ? '' : ' is-empty'), id: 'steam-exe',
            text: has ? local.exePath : ML.t('Steam не нашёл .exe автоматически. Укажите его вручную.') }),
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
        if (ML.state.steamGames === null) {
          ML.loadSteamGames().then(function () { if (isOpen()) drawSteamList(); });
        }
      }
    }

    function pickExe(btn) {
      ML.withBusy(btn, async function () {
        var path;
        try {
          path = await ML.invoke('pick_exe', {});
        } catch (e) { fail(e); return; }
        if (path == null || path === '') return;
        path = String(path);
        local.exePath = path;
        local.exeName = ML.basename(path);
        exeBox.textContent = path;
        exeBox.classList.remove('is-empty');
        drawSelected();
        if (local.tab === 'manual' && !nameInput.value.trim()) nameInput.value = ML.stem(path);
      });
    }

    tabs.addEventListener('click', function (e) {
      var b = e.target.closest('[data-btab]');
      if (b) showTab(b.getAttribute('data-btab'));
    });
    search.addEventListener('input', drawSteamList);
    steamList.addEventListener('click', function (e) {
      var b = e.target.closest('[data-app-id]');
      if (!b || !ML.state.steamGames) return;
      var id = Number(b.getAttribute('data-app-id'));
      var game = ML.state.steamGames.find(function (g) { return Number(g.appId) === id; });
      if (!game) return;
      local.game = game;
      local.exePath = game.exePath || null;
      local.exeName = game.exeName || null;
      drawSteamList();
      drawSelected();
    });
    pick.addEventListener('click', function () { pickExe(pick); });

    submit.addEventListener('click', function () {
      ML.withBusy(submit, async function () {
        var profileId = profileSel.value;
        if (!profileId) { ML.toast('error', ML.t('Выберите профиль')); return; }
        var name;
        var steamAppId = null;
        if (local.tab === 'manual') {
          name = nameInput.value.trim();
        } else {
          if (!local.game) { ML.toast('error', ML.t('Выберите игру из списка Steam')); return; }
          name = local.game.name;
          steamAppId = local.game.appId;
        }
        var exeName = local.exeName || (local.exePath ? ML.basename(local.exePath) : '');
        if (!exeName) { ML.toast('error', ML.t('Не удалось определить .exe игры. Укажите файл вручную.')); return; }
        try {
          ML.state.config = await ML.invoke('add_binding', {
            name: name,
            exePath: local.exePath || null,
            exeName: exeName,
            source: local.tab,
            steamAppId: steamAppId,
            profileId: profileId
          });
        } catch (e) { fail(e); return; }
        if (isOpen()) ML.closeModal();
        ML.renderAll();
        ML.toast('success', ML.t('Привязка добавлена'));
      });
    });

    showTab(local.tab);
    return ref;
  };
})();
