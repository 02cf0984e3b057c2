/* Modeloom page texts: the Russian → English table and the language service.
 * The interface is written in Russian; the Russian text is the key. Texts that carry
 * values are not in the table: their code holds both variants and picks one (tp). */

import { state } from './core/state.js';

const STORAGE_KEY = 'ml-language';

const GROUPS = {
  common: {
    'Закрыть': 'Close',
    'Отмена': 'Cancel',
    'Подтвердить': 'Confirm',
    'Удалить': 'Delete',
    'Сохранить': 'Save',
    'Добавить': 'Add',
    'Профиль': 'Profile',
    'Дисплей': 'Display',
    'Разрешение': 'Resolution',
    'Частота': 'Refresh rate',
    'Название': 'Name',
    'Гц': 'Hz',
    'МГц': 'MHz'
  },
  titlebar: {
    'Свернуть': 'Minimize',
    'Развернуть': 'Maximize',
    'Управление': 'Manage',
    'Разрешения': 'Resolutions',
    'Привязка игр': 'Game bindings',
    'Настройки': 'Settings'
  },
  boot: {
    'Подключение к дисплеям…': 'Connecting to displays…',
    'Не удалось запустить': 'Failed to start',
    'Интерфейс оболочки приложения недоступен': 'The application shell’s script interface is unavailable',
    'Запустите Modeloom через приложение, а не открывайте эту страницу как обычную веб-страницу.':
      'Start Modeloom through the application instead of opening this page as a plain web page.'
  },
  displays: {
    'Дисплеи': 'Displays',
    'Разрешения и герцовка': 'Resolutions & refresh rates',
    'Переключайте режимы в один клик, создавайте кастомные разрешения и задавайте рабочий режим по умолчанию.':
      'Switch modes in one click, create custom resolutions and set your default desktop mode.',
    'Обновить': 'Refresh',
    'Создать разрешение': 'Create resolution',
    'Подключённые дисплеи': 'Connected displays',
    'Кастомные режимы добавляются в EDID монитора и требуют прав администратора.':
      'Custom modes are written into the monitor EDID and require administrator rights.',
    'Все': 'All',
    'Кастомные': 'Custom',
    'Популярные': 'Popular',
    'Поиск разрешения': 'Search resolution',
    'Тип': 'Type',
    'Профили': 'Profiles',
    'Быстрое переключение режимов, трей и привязка к играм': 'Quick mode switching, tray and game bindings',
    'Новый профиль': 'New profile',
    'Дисплеи не найдены': 'No displays found',
    'Дисплеи смоделированы.': 'The displays are simulated.',
    'Изменения режимов не доходят до настоящих мониторов.': 'Mode changes do not reach a real monitor.',
    'Смоделированную машину выбрала переменная MODELOOM_MACHINE.': 'MODELOOM_MACHINE chose the simulated machine.',
    'Основной': 'Primary',
    'Видеоадаптер': 'Graphics adapter',
    'Нет подключённых дисплеев': 'No displays connected',
    'Выбранный дисплей': 'Selected display',
    'Профиль из текущего': 'Profile from current',
    'не задан — запомните текущий режим': 'not set — remember the current mode',
    'по умолчанию: ': 'default: ',
    'Режим рабочего стола': 'Desktop mode',
    'Запомнить текущий': 'Remember current',
    'Сбросить EDID': 'Reset EDID',
    'Текущий режим сохранён как рабочий': 'Current mode saved as the desktop mode',
    'Сбросить EDID монитора?': 'Reset the monitor EDID?',
    'Все кастомные разрешения этого монитора будут удалены из реестра, а видеодрайвер перезапущен. Профили и привязки, использующие эти режимы, тоже будут удалены.':
      'All custom resolutions of this monitor will be removed from the registry and the display driver will be restarted. Profiles and bindings that use these modes will also be removed.',
    'Сбросить': 'Reset',
    'EDID сброшен к заводскому': 'EDID reset to factory defaults',
    'Нет доступных режимов': 'No modes available',
    'По этому фильтру режимов нет. Попробуйте «Все» или очистите поиск.':
      'No modes match this filter. Try “All” or clear the search.',
    'Драйвер не сообщил доступные режимы.': 'The driver reported no available modes.',
    'Активен': 'Active',
    'Кастомный': 'Custom',
    'Стандартный': 'Standard',
    'Текущий': 'Current',
    'Применить': 'Apply',
    'Профилей пока нет. Создайте профиль из любого режима — он появится здесь, в трее и в горячих клавишах.':
      'No profiles yet. Create a profile from any mode — it will appear here, in the tray and in hotkeys.',
    'Рабочий': 'Desktop',
    'Дисплей не подключён': 'Display not connected',
    'Снять статус рабочего профиля': 'Unset as the desktop profile',
    'Использовать как рабочий профиль': 'Use as the desktop profile',
    'Удалить профиль': 'Delete profile',
    'Ручное переключение': 'Manual switch',
    'Рабочий профиль сброшен': 'Desktop profile unset',
    'Удалить профиль?': 'Delete profile?',
    'Профиль удалён': 'Profile deleted',
    'Профиль создан': 'Profile created'
  },
  profileDialog: {
    'Профиль запоминает разрешение и частоту. Его можно применять из трея, по горячей клавише и при запуске игры.':
      'A profile remembers a resolution and refresh rate. You can apply it from the tray, via a hotkey or when a game launches.',
    'Например, CS2 4:3 или Рабочий 144 Гц': 'e.g. CS2 4:3 or Desktop 144 Hz',
    'Предпросмотр': 'Preview',
    'Создать профиль': 'Create profile'
  },
  customDialog: {
    'На этом рабочем столе пользовательские разрешения недоступны: его композитор предлагает только режимы, которые сообщает монитор. Выберите один из них в списке режимов.':
      'Custom resolutions are not available on this desktop: its compositor offers only the modes the monitor reports. Choose one of them in the mode list.',
    'Modeloom добавит CVT-RB тайминг в EDID монитора. После записи видеодрайвер будет перезапущен — экран может моргнуть.':
      'Modeloom will add a CVT-RB timing to the monitor EDID. The display driver will be restarted after writing — the screen may flicker.',
    'Для записи EDID нужны права администратора. Если изображение после применения пропадёт, режим откатится автоматически.':
      'Writing the EDID requires administrator rights. If the image disappears after applying, the mode will revert automatically.',
    'Ширина': 'Width',
    'Высота': 'Height',
    'Частота, Гц': 'Refresh rate, Hz',
    'Имя профиля': 'Profile name',
    'Необязательно': 'Optional',
    'Оценка тайминга': 'Timing estimate',
    'Также создать профиль для нового режима': 'Also create a profile for the new mode',
    'Введите размер и частоту': 'Enter a size and refresh rate',
    'пиксельклок ≈': 'pixel clock ≈',
    'превышает лимит EDID 655.35 МГц': 'exceeds the EDID limit of 655.35 MHz',
    'Размер должен быть в диапазоне 320…4095 × 200…4095': 'Size must be within 320…4095 × 200…4095',
    'Частота должна быть в диапазоне 24…480 Гц': 'Refresh rate must be within 24…480 Hz',
    'Пиксельклок превышает лимит EDID. Уменьшите разрешение или частоту.':
      'Pixel clock exceeds the EDID limit. Reduce the resolution or the refresh rate.',
    'Записываем EDID и перезапускаем драйвер…': 'Writing the EDID and restarting the driver…',
    'Кастомный режим': 'Custom mode',
    'Удалить кастомный режим?': 'Delete custom mode?',
    'Кастомный режим удалён': 'Custom mode deleted'
  },
  countdown: {
    'Подтвердите режим': 'Confirm the mode',
    'Новый режим': 'New mode',
    'Режим уже активен': 'The mode is already active',
    'Вернуть': 'Revert',
    'Оставить режим': 'Keep mode',
    'Режим сохранён': 'Mode saved',
    'Изменение отменено': 'Change reverted',
    'Прежний режим будет восстановлен автоматически.': 'The previous mode will be restored automatically.',
    'PnP-ID нет': 'No PnP-ID'
  },
  bindings: {
    'Автоматизация': 'Automation',
    'При запуске игры Modeloom применит её профиль, а после выхода вернёт режим рабочего стола.':
      'When a game starts, Modeloom applies its profile, and after you quit it restores the desktop mode.',
    'Добавить привязку': 'Add binding',
    'Пока нет привязок': 'No bindings yet',
    'Добавьте игру из Steam или выберите .exe вручную. Профиль переключится автоматически.':
      'Add a game from Steam or pick an .exe manually. The profile will switch automatically.',
    'Создать первую привязку': 'Create the first binding',
    'Вручную': 'Manual',
    'Привязка включена': 'Binding enabled',
    'Привязка выключена': 'Binding disabled',
    'Профиль для ': 'Profile for ',
    'Удалить привязку': 'Delete binding',
    'Профиль этой привязки удалён — выберите новый.': 'This binding’s profile was deleted — pick a new one.',
    'Сначала создайте профиль — к нему будет привязана игра': 'Create a profile first — the game will be bound to it',
    'Новая привязка': 'New binding',
    'При запуске игры Modeloom применит выбранный профиль, а после выхода вернёт режим рабочего стола.':
      'When the game starts, Modeloom applies the selected profile, and after you quit it restores the desktop mode.',
    'Поиск игры Steam': 'Search Steam games',
    'Читаем библиотеку Steam…': 'Reading the Steam library…',
    'Название игры': 'Game name',
    'Например, Cyberpunk 2077': 'e.g. Cyberpunk 2077',
    'Исполняемый файл': 'Executable',
    'Файл не выбран': 'No file selected',
    'Выбрать .exe': 'Pick .exe',
    'Профиль при запуске': 'Profile on launch',
    'Steam не нашёл .exe автоматически. Укажите его вручную.':
      'Steam could not find the .exe automatically. Specify it manually.',
    'Другой .exe': 'Another .exe',
    'Указать .exe': 'Specify .exe',
    'Steam не найден или библиотека пуста.<br>Добавьте игру вручную через вкладку «Вручную».':
      'Steam was not found or the library is empty.<br>Add a game manually via the “Manual” tab.',
    'Игры не найдены. Измените запрос.': 'No games found. Change the query.',
    'Игры Steam не прочитаны.<br>Добавьте игру вручную через вкладку «Вручную».':
      'No Steam games were read.<br>Add a game manually via the “Manual” tab.',
    'Библиотека Steam читалась слишком долго, и чтение прервано: список может быть неполным, а у части игр не найден .exe.':
      'Reading the Steam library took too long and was cut short: the list may be incomplete, and some games may lack their .exe.',
    'Библиотека Steam слишком велика, чтобы просмотреть её целиком: у части игр .exe мог остаться ненайденным.':
      'The Steam library is too large to search in full: the .exe of some games may not have been found.',
    'Чтение библиотеки Steam прервано: список может быть неполным.':
      'Reading the Steam library was interrupted: the list may be incomplete.',
    'exe не найден — укажите вручную': 'exe not found — specify manually',
    'Выберите профиль': 'Pick a profile',
    'Выберите игру из списка Steam': 'Pick a game from the Steam list',
    'Не удалось определить .exe игры. Укажите файл вручную.':
      'Could not determine the game .exe. Specify the file manually.',
    'Привязка добавлена': 'Binding added',
    'Удалить привязку?': 'Delete binding?',
    'Привязка удалена': 'Binding deleted'
  },
  settings: {
    'Конфигурация': 'Configuration',
    'Поведение фонового наблюдателя, автозапуск, горячие клавиши и сброс EDID.':
      'Background watcher behavior, autostart, hotkeys and EDID reset.',
    'Настройки сохранены': 'Settings saved',
    'Не зарегистрировано': 'Not registered',
    'Фоновый наблюдатель процессов и поведение приложения.': 'Background process watcher and application behavior.',
    'Активно': 'Active',
    'Выключено': 'Off',
    'Автопереключение игр': 'Game auto-switch',
    'Применять профиль при запуске игры и возвращать рабочий режим после выхода.':
      'Apply the profile when a game launches and restore the desktop mode after it exits.',
    'Интервал проверки': 'Poll interval',
    'Как часто watcher опрашивает список процессов. Меньше — быстрее реакция.':
      'How often the watcher polls the process list. Lower is faster.',
    'Сворачивать в трей': 'Minimize to tray',
    'Кнопка закрытия прячет окно, а приложение продолжает работать в фоне.':
      'The close button hides the window while the app keeps running in the background.',
    'Запуск с Windows': 'Start with Windows',
    'Запуск при входе в систему': 'Start at sign-in',
    'Автоматически стартовать свёрнутым при входе в систему.': 'Start minimized automatically when you sign in.',
    'Язык': 'Language',
    'Язык интерфейса приложения': 'Application interface language',
    'Горячие клавиши': 'Hotkeys',
    'Глобальные сочетания работают даже поверх игры.': 'Global shortcuts work even on top of a game.',
    'Удалить сочетание': 'Delete shortcut',
    'Горячие клавиши не заданы. Добавьте сочетание, чтобы переключать профиль из любой игры.':
      'No hotkeys set. Add a shortcut to switch profiles from any game.',
    'Кастомных разрешений нет. Создайте их на вкладке «Разрешения».':
      'No custom resolutions. Create them on the “Resolutions” tab.',
    'Монитор не подключён': 'Monitor not connected',
    'Кастомных режимов: ': 'Custom modes: ',
    'Кастомных режимов нет': 'No custom modes',
    'Дисплеи не найдены.': 'No displays found.',
    'Кастомные разрешения и EDID': 'Custom resolutions & EDID',
    'Записи в реестре монитора и сброс к заводским значениям.': 'Monitor registry entries and a reset to factory values.',
    'Сброс EDID по дисплеям': 'EDID reset per display',
    'О программе': 'About',
    'Версия, права доступа и расположение конфигурации.': 'Version, privileges and configuration location.',
    'Администратор': 'Administrator',
    'Ограниченный режим': 'Limited mode',
    'Версия': 'Version',
    'Автор': 'Author',
    'Платформа': 'Platform',
    'Библиотека найдена': 'Library found',
    'Steam не найден': 'Steam not found',
    'Права': 'Privileges',
    'Администратор — EDID и драйверы доступны': 'Administrator — EDID and drivers are available',
    'Ограниченный режим — нужен перезапуск от администратора': 'Limited mode — restart as administrator is required',
    'Конфигурация (папка)': 'Configuration',
    'Открыть папку конфигурации': 'Open config folder',
    'Перезапустить от администратора': 'Restart as administrator',
    'Перезапустить': 'Restart',
    'Ограниченный режим.': 'Limited mode.',
    'от администратора.': 'as administrator.',
    'Кастомные разрешения, запись EDID и перезапуск драйвера недоступны без прав администратора.':
      'Custom resolutions, EDID writing and driver restart are unavailable without administrator rights.',
    'Сбросить EDID?': 'Reset EDID?'
  },
  hotkeyDialog: {
    'Новое сочетание': 'New shortcut',
    'Нажмите на поле и введите сочетание. Оно будет работать глобально.':
      'Click the field and press a shortcut. It will work globally.',
    'Сочетание': 'Shortcut',
    'Нажмите и введите сочетание': 'Click and press a shortcut',
    'Слушаем клавиатуру…': 'Listening to the keyboard…',
    'Нажмите клавишу вместе с Ctrl, Alt или Shift; F1–F24 можно и без них. Например Ctrl+Alt+1, Ctrl+Shift+F10 или F9.':
      'Press a key together with Ctrl, Alt or Shift; F1–F24 work alone too. For example Ctrl+Alt+1, Ctrl+Shift+F10 or F9.',
    'Сначала создайте профиль': 'Create a profile first',
    'Добавьте модификатор Ctrl, Alt или Shift': 'Add a Ctrl, Alt or Shift modifier',
    'Сначала введите сочетание клавиш': 'Enter a keyboard shortcut first',
    'Такое сочетание уже используется': 'This shortcut is already in use',
    'Горячая клавиша добавлена': 'Hotkey added',
    'Горячая клавиша удалена': 'Hotkey removed'
  },
  watcher: {
    'Автопереключение выключено': 'Auto-switch is off',
    'Проверка процессов каждые 1.5 с': 'Checking processes every 1.5 s',
    'Список дисплеев обновлён': 'Display list refreshed',
    'Изменение отменено: подтверждение не получено': 'Change reverted: no confirmation received',
    'Нет профилей': 'No profiles'
  }
};

const TABLE = Object.create(null);
Object.keys(GROUPS).forEach(function (g) {
  Object.keys(GROUPS[g]).forEach(function (k) { TABLE[k] = GROUPS[g][k]; });
});
export { GROUPS as i18nGroups, TABLE as i18n };

function stored() {
  try {
    const v = window.localStorage.getItem(STORAGE_KEY);
    return v === 'ru' || v === 'en' ? v : null;
  } catch (e) {
    return null;
  }
}

export function lang() {
  if (state.uiLanguage) return state.uiLanguage;
  return stored() || 'en';
}

export function isRu() { return lang() === 'ru'; }

export function t(key) {
  if (isRu()) return key;
  return Object.prototype.hasOwnProperty.call(TABLE, key) ? TABLE[key] : key;
}

export function tp(ru, en) { return isRu() ? ru : en; }

export function hz() { return isRu() ? 'Гц' : 'Hz'; }

export function setLanguage(value) {
  const chosen = value === 'ru' ? 'ru' : 'en';
  state.uiLanguage = chosen;
  try { window.localStorage.setItem(STORAGE_KEY, chosen); } catch (e) { /* ignored */ }
  document.documentElement.lang = chosen;
  return chosen;
}

export function applyStaticI18n(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n]').forEach(function (node) {
    node.textContent = t(node.getAttribute('data-i18n'));
  });
  scope.querySelectorAll('[data-i18n-title]').forEach(function (node) {
    const text = t(node.getAttribute('data-i18n-title'));
    node.setAttribute('title', text);
    node.setAttribute('aria-label', text);
  });
  scope.querySelectorAll('[data-i18n-placeholder]').forEach(function (node) {
    node.setAttribute('placeholder', t(node.getAttribute('data-i18n-placeholder')));
  });
  document.documentElement.lang = lang();
}

