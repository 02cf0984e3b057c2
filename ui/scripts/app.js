/* Modeloom app script: start-up and the boot screen, navigation and window controls,
 * the bootstrap and shared renders, the sidebar cards, and the reactions to events. */
(function () {
  'use strict';

  var ML = (window.ML = window.ML || {});
  if (ML.shellMissing || !ML.invoke) return;
  var el = function () { return ML.el.apply(null, arguments); };

  /* ---------- state services ---------- */

  ML.repairSelection = function () {
    var st = ML.state;
    var displays = st.displays || [];
    if (!displays.length) {
      st.selectedDisplayId = null;
      return;
    }
    var found = displays.some(function (d) { return d.id === st.selectedDisplayId; });
    if (!found) {
      var primary = displays.find(function (d) { return d.isPrimary; });
      st.selectedDisplayId = (primary || displays[0]).id;
    }
  };

  ML.currentDisplay = function () {
    var displays = ML.state.displays || [];
    return displays.find(function (d) { return d.id === ML.state.selectedDisplayId; }) || displays[0] || null;
  };

  ML.applyBootstrap = function (boot) {
    var st = ML.state;
    var b = boot || {};
    st.displays = Array.isArray(b.displays) ? b.displays : [];
    st.config = b.config || null;
    st.admin = !!b.admin;
    st.steamAvailable = !!b.steamAvailable;
    st.configPath = b.configPath == null ? '' : String(b.configPath);
    st.version = b.appVersion == null ? '' : String(b.appVersion);
    // A shell may say what the program runs on (for example a simulated machine).
    st.platform = typeof b.platform === 'string' && b.platform.trim() ? b.platform : null;
    // Whether the desktop lets the program make custom resolutions (absent: it does).
    st.customModes = b.customModes !== false;
    if (ML.rememberSavedSettings) ML.rememberSavedSettings(st.config && st.config.settings);
    if (st.config && st.config.settings) {
      ML.setLanguage(st.config.settings.language || 'en');
      ML.applyStaticI18n();
    }
    ML.repairSelection();
    var badge = ML.$('#brand-version');
    if (badge) badge.textContent = st.version ? 'v' + st.version : '';
  };

  ML.refreshDisplays = async function () {
    try {
      var list = await ML.invoke('refresh_displays', {});
      ML.state.displays = Array.isArray(list) ? list : [];
      ML.repairSelection();
      return true;
    } catch (e) {
      ML.toast('error', ML.errorMessage(e));
      return false;
    }
  };

  // The change waiting for confirmation, as the core reports it in its state: its countdown
  // opens with the time left (the page was reloaded or opened during it), or the countdown
  // shown here closes when the change has ended meanwhile. An answer that left before this
  // page opened or closed a countdown itself says nothing newer, and a core without the key
  // says nothing at all.
  ML.syncPending = function (boot, epoch) {
    if (!boot || !Object.prototype.hasOwnProperty.call(boot, 'pending')) return;
    if (epoch !== ML.state.pendingEpoch) return;
    if (boot.pending && boot.pending.pendingId != null) ML.showPendingModal(boot.pending);
    else ML.endPending();
  };

  // A countdown may have ended unseen (a page hidden or cut off from the core misses events):
  // while one is shown, the core's state says whether it still runs.
  ML.recheckPending = function () {
    if (ML.state.pending) return ML.reloadState();
    return Promise.resolve(true);
  };

  ML.reloadState = async function () {
    var boot;
    var epoch = ML.state.pendingEpoch;
    try {
      boot = await ML.invoke('get_state', {});
    } catch (e) {
      ML.toast('error', ML.errorMessage(e));
      return false;
    }
    ML.applyBootstrap(boot);
    ML.renderAll();
    ML.syncPending(boot, epoch);
    return true;
  };

  ML.renderAll = function () {
    if (!ML.state.config) return;
    ML.renderDisplays();
    ML.renderModePanel();
    ML.renderProfiles();
    ML.renderBindings();
    ML.renderSettings();
    ML.renderWatcher();
    ML.renderAdmin();
    var dc = ML.$('#nav-display-count');
    if (dc) dc.textContent = String((ML.state.displays || []).length);
    var bc = ML.$('#nav-binding-count');
    if (bc) bc.textContent = String(((ML.state.config && ML.state.config.bindings) || []).length);
  };

  /* ---------- sidebar cards ---------- */

  ML.renderWatcher = function () {
    var card = ML.$('#watcher-status');
    if (!card) return;
    var s = (ML.state.config && ML.state.config.settings) || {};
    var title = ML.$('#watcher-title');
    if (title) title.textContent = ML.tp('Наблюдатель', 'Watcher');
    var text = ML.$('#watcher-text');
    var dotEl = card.querySelector('.status-dot');
    text.removeAttribute('data-i18n');
    if (s.autoSwitchEnabled) {
      card.classList.remove('is-off');
      if (dotEl) dotEl.classList.add('is-live');
      var iv = ML.formatInterval(s.pollIntervalMs);
      text.textContent = ML.tp('Проверка процессов каждые ' + iv, 'Checking processes every ' + iv);
    } else {
      card.classList.add('is-off');
      if (dotEl) dotEl.classList.remove('is-live');
      text.textContent = ML.t('Автопереключение выключено');
    }
    var line = ML.$('#watcher-game');
    var g = ML.state.activeGame;
    if (g) {
      line.hidden = false;
      line.textContent = g.gameName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' ' + ML.hz();
    } else {
      line.hidden = true;
      line.textContent = '';
    }
  };

  function relaunch(btn) {
    ML.withBusy(btn, function () {
      return ML.invoke('relaunch_as_admin', {}).catch(function (e) { ML.toast('error', ML.errorMessage(e)); });
    });
  }

  ML.renderAdmin = function () {
    var card = ML.$('#admin-status');
    var banner = ML.$('#admin-banner');
    var admin = !!ML.state.admin;
    if (card) {
      card.classList.toggle('is-admin', admin);
      if (admin) {
        card.replaceChildren(ML.icon('shield', 'side-icon'),
          el('span', { class: 'side-card-text', text: ML.t('Администратор — EDID и драйверы доступны') }));
      } else {
        var link = el('button', { type: 'button', class: 'link-btn', id: 'admin-card-restart', text: ML.t('Перезапустить') });
        link.addEventListener('click', function () { relaunch(link); });
        card.replaceChildren(ML.icon('alert', 'side-icon'),
          el('span', { class: 'side-card-text' }, ML.t('Ограниченный режим.'), ' ', link, ' ', ML.t('от администратора.')));
      }
    }
    if (banner) {
      if (admin) {
        banner.hidden = true;
        banner.replaceChildren();
      } else {
        var btn = ML.button({ class: 'btn btn-primary btn-sm', id: 'admin-banner-restart' }, 'shield', ML.t('Перезапустить'));
        btn.addEventListener('click', function () { relaunch(btn); });
        banner.hidden = false;
        banner.replaceChildren(ML.icon('alert', 'banner-icon'),
          el('div', { class: 'banner-texts' },
            el('strong', { text: ML.t('Ограниченный режим') }),
            el('span', { text: ML.t('Кастомные разрешения, запись EDID и перезапуск драйвера недоступны без прав администратора.') })),
          btn);
      }
    }
  };

  /* ---------- navigation and window ---------- */

  ML.switchTab = function (name) {
    ML.$$('.nav-item[data-tab]').forEach(function (b) {
      var on = b.getAttribute('data-tab') === name;
      b.classList.toggle('is-active', on);
      if (on) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    });
    ML.$$('.tab-page[data-page]').forEach(function (p) {
      p.classList.toggle('is-active', p.getAttribute('data-page') === name);
    });
    var content = ML.$('#content');
    if (content) content.scrollTop = 0;
    ML.queueMarkTruncated();
  };

  function bindStatic() {
    ML.$$('[data-icon]').forEach(function (slot) {
      if (!slot.firstChild) slot.innerHTML = ML.svg(slot.getAttribute('data-icon'));
    });

    ML.$('#btn-minimize').addEventListener('click', function () { ML.appWindow.minimize(); });
    ML.$('#btn-maximize').addEventListener('click', function () { ML.appWindow.toggleMaximize(); });
    ML.$('#btn-close').addEventListener('click', function () { ML.appWindow.close(); });
    var bar = ML.$('#titlebar');
    bar.addEventListener('dblclick', function (e) {
      if (e.target.closest('button')) return;
      ML.appWindow.toggleMaximize();
    });
    bar.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || e.detail > 1) return;
      if (e.target.closest('button')) return;
      if (!e.target.closest('[data-drag-region]')) return;
      ML.appWindow.startDragging();
    });

    ML.$$('.nav-item[data-tab]').forEach(function (b) {
      b.addEventListener('click', function () { ML.switchTab(b.getAttribute('data-tab')); });
    });

    var refresh = ML.$('#btn-refresh');
    refresh.addEventListener('click', function () {
      ML.withBusy(refresh, async function () {
        if (await ML.reloadState()) ML.toast('success', ML.t('Список дисплеев обновлён'));
      });
    });
    ML.$('#btn-create-custom').addEventListener('click', function () { ML.openCustomModeModal(); });

    ML.bindDisplays();
    ML.bindBindings();
    ML.bindSettings();

    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      var st = ML.state;
      if (!st.activeModal) return;
      var revert = document.getElementById('pending-revert');
      if (st.pending && st.activeModal.kind === 'pending' && revert) {
        e.preventDefault();
        revert.click();
      } else {
        e.preventDefault();
        ML.closeModal();
      }
    });
  }

  /* ---------- events ---------- */

  async function refreshAndRender() {
    await ML.refreshDisplays();
    ML.renderAll();
  }

  function subscribe() {
    var handlers = [
      ['toast', function (p) {
        p = p || {};
        ML.toast(p.kind || 'info', p.message == null ? '' : p.message);
      }],
      ['displays-changed', function () { refreshAndRender(); }],
      ['display-pending', function (p) { ML.showPendingModal(p); }],
      // Kept, here or from another page or client. The page that pressed "Keep" reports it itself.
      ['display-confirmed', function (p) {
        var id = p && p.pendingId;
        if (id == null || String(id) === String(ML.state.actingOn)) return;
        if (!ML.endPending(id)) return;
        ML.toast('success', ML.t('Режим сохранён'));
        ML.reloadState();
      }],
      ['display-rollback', function (p) {
        ML.endPending(p && p.pendingId);
        ML.toast('warning', (p && p.message) || ML.t('Изменение отменено: подтверждение не получено'));
        refreshAndRender();
      }],
      ['display-reverted', function (p) {
        ML.endPending(p && p.pendingId);
        refreshAndRender();
      }],
      ['auto-switch', async function (p) {
        p = p || {};
        ML.state.activeGame = p;
        ML.renderBindings();
        ML.renderWatcher();
        ML.toast('success', ML.tp(
          'Автопереключение: ' + p.gameName + ' → ' + p.profileName + ' (' + p.width + '×' + p.height + ' @ ' + p.refresh + ' Гц)',
          'Auto-switch: ' + p.gameName + ' → ' + p.profileName + ' (' + p.width + '×' + p.height + ' @ ' + p.refresh + ' Hz)'), 3400);
        await ML.refreshDisplays();
        ML.renderDisplays();
        ML.renderModePanel();
      }],
      ['auto-restore', async function (p) {
        p = p || {};
        ML.state.activeGame = null;
        ML.renderBindings();
        ML.renderWatcher();
        ML.toast('info', ML.tp('Режим рабочего стола восстановлен после ' + p.gameName, 'Desktop mode restored after ' + p.gameName), 3000);
        await ML.refreshDisplays();
        ML.renderDisplays();
        ML.renderModePanel();
      }],
      ['settings-changed', function (s) {
        if (s && ML.state.config) {
          ML.state.config.settings = s;
          if (ML.rememberSavedSettings) ML.rememberSavedSettings(s);
        }
        ML.renderSettings();
        ML.renderWatcher();
      }]
    ];
    handlers.forEach(function (h) {
      ML.listen(h[0], h[1]).catch(function () { /* a missing event channel only loses that event */ });
    });
  }

  /* ---------- start-up ---------- */

  ML.timings = { scriptStart: performance.now() };

  async function boot() {
    var screen = ML.$('#boot-screen');
    var r;
    var epoch = firstState.epoch;
    try {
      r = await firstState.answer;
    } catch (e) {
      var msg = ML.errorMessage(e);
      screen.classList.add('is-failed');
      var logo = screen.querySelector('.boot-logo');
      screen.replaceChildren(el('div', { class: 'boot-inner boot-failed' },
        logo ? logo.cloneNode(true) : null,
        el('div', { class: 'boot-title', id: 'boot-title', text: ML.t('Не удалось запустить') }),
        el('div', { class: 'boot-text', id: 'boot-message', text: msg })));
      ML.toast('error', msg);
      return;
    }
    ML.applyBootstrap(r);
    ML.renderAll();
    ML.syncPending(r, epoch);
    ML.timings.bootstrapped = performance.now();
    setTimeout(function () {
      screen.classList.add('is-hidden');
      screen.setAttribute('aria-hidden', 'true');
      ML.timings.bootHidden = performance.now();
      document.documentElement.setAttribute('data-booted', '');
    }, 320);
  }

  // A render that draws the focused control anew gives it the focus back.
  function keepFocusAcross(names) {
    names.forEach(function (name) {
      var render = ML[name];
      if (typeof render !== 'function') return;
      ML[name] = function () {
        var self = this, args = arguments;
        try {
          return ML.keepFocus(function () { return render.apply(self, args); });
        } finally {
          ML.queueMarkTruncated();
        }
      };
    });
  }

  function start() {
    keepFocusAcross(['renderAll', 'renderDisplays', 'renderModePanel', 'renderProfiles', 'renderBindings', 'renderSettings']);
    bindStatic();
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') ML.recheckPending();
    });
    ML.applyStaticI18n();
    boot();
  }

  // The events are listened to and the first state asked for as soon as this script runs
  // (the document is there, the bridge connected meanwhile): the answer travels while the
  // page is made ready and laid out. An event that follows the answer finds its listener.
  subscribe();
  var firstState = { epoch: ML.state.pendingEpoch, answer: ML.invoke('get_state', {}) };
  firstState.answer.catch(function () { /* boot() reports it */ });
  ML.onReady(start);
})();
