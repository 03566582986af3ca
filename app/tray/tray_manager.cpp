/*
 * Moves the main window between the screen and a notification-area icon, and reaches everything
 * else through the TrayWindowLinks callbacks. minimize_to_tray stops the conversation, hides the
 * window, sets _hidden_to_tray and starts the pop-up and watch timers; show_window reverses this
 * and schedules the new session and the greeting. The double-click, the menu, the wake word and a
 * vanished notification area all end in show_window. Each direction stops the pending timers of
 * the other, so a quick hide and show leaves no late action behind. The wake-word listener runs
 * independently of the icon.
 */
#include "tray/tray_manager.h"

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "ui/look.h"
#include "tray/wake_word.h"

namespace orvel {

namespace {

const char* const WAKE_ON_TEXT = "🎤  Wake-Word: AN";
const char* const WAKE_OFF_TEXT = "🎙  Wake-Word: AUS";

// Shared by _show_tray_popup and _current_tray_popup. The QPointer turns null by itself when the
// pop-up is deleted, so neither can meet a dangling pointer.
QPointer<QWidget>& _tray_popup_ref() {
  static QPointer<QWidget> ref;
  return ref;
}

// A file from the program's folder, else from its resource folder.
QString program_file(const QString& name) {
  const QString beside = program_dir() + QLatin1Char('/') + name;
  if (QFileInfo::exists(beside)) return beside;
  const QString res = resource_dir() + QLatin1Char('/') + name;
  return QFileInfo::exists(res) ? res : QString();
}

// A file from the resource folder, else from the program's folder.
QString resource_file(const QString& name) {
  const QString res = resource_dir() + QLatin1Char('/') + name;
  if (QFileInfo::exists(res)) return res;
  const QString beside = program_dir() + QLatin1Char('/') + name;
  return QFileInfo::exists(beside) ? beside : QString();
}

// The timer belongs to `parent` and is returned stopped. Calling start() while it runs begins the
// full interval again, which show_window relies on for the greeting.
QTimer* single_shot_timer(QObject* parent, int ms) {
  auto* t = new QTimer(parent);
  t->setSingleShot(true);
  t->setTimerType(Qt::PreciseTimer);  // the delays are promises to the user, not hints
  t->setInterval(ms);
  return t;
}

}  // namespace

// ---- Pop-up -------------------------------------------------------------------------------------

void _show_tray_popup(const QString& message, int duration_ms) {
  // Exceptions end here, so a pop-up that cannot be built does not disturb the timer slot that
  // asked for it.
  try {
    // The old note closes before the new one is built, which keeps at most one on screen.
    if (QWidget* old = _tray_popup_ref().data()) old->close();
    auto* popup = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    popup->setAttribute(Qt::WA_TranslucentBackground);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    // The note must not take the keyboard focus from the program the user has just turned to.
    popup->setAttribute(Qt::WA_ShowWithoutActivating);
    popup->setFixedWidth(320);
    auto* outer = new QVBoxLayout(popup);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new QWidget(popup);
    panel->setObjectName(QStringLiteral("orvel_tray_popup"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // The selector names the panel, so border and rounding are not inherited by the labels inside
    // it.
    panel->setStyleSheet(QStringLiteral("#orvel_tray_popup{background:rgba(19,21,28,0.80);border:1px solid %1;"
                                        "border-radius:24px;}")
                             .arg(QLatin1String(C_ACCENT)));
    outer->addWidget(panel);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(14, 12, 18, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(panel);
    const QString ico = resource_file(QStringLiteral("orvel.ico"));
    // A missing file and an unreadable one both leave a null pixmap, and both then get the dot.
    const QPixmap pm = ico.isEmpty() ? QPixmap() : QPixmap(ico);
    if (!pm.isNull()) {
      icon->setPixmap(pm.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      icon->setFixedSize(36, 36);
    } else {
      icon->setText(QStringLiteral("·"));
      icon->setStyleSheet(QStringLiteral("color:%1;font-size:22px;font-weight:900;background:transparent;")
                              .arg(QLatin1String(C_ACCENT)));
    }
    row->addWidget(icon);
    auto* text = new QLabel(message, panel);
    text->setObjectName(QStringLiteral("orvel_tray_popup_text"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color:#F2F2F2;font-size:13px;background:transparent;border:none;"));
    row->addWidget(text, 1);
    // The size has to be settled before the move below, which works from the pop-up's width and
    // height.
    popup->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // The available area leaves out the taskbar. With an area of 1920 x 1040 at the origin,
      // right() is 1919, so a pop-up 320 wide starts at x = 1919 - 320 - 16 = 1583.
      popup->move(area.right() - popup->width() - 16, area.bottom() - popup->height() - 16);
    }
    popup->show();
    _tray_popup_ref() = popup;
    QPointer<QWidget> guard(popup);
    // With the pop-up as context the call is dropped if it is deleted earlier. The guard refers to
    // this very pop-up, so the timer of a replaced note cannot close its successor.
    QTimer::singleShot(duration_ms, Qt::PreciseTimer, popup, [guard] {
      if (guard) guard->close();
    });
  } catch (...) {
  }
}

QWidget* _current_tray_popup() {
  // A closed pop-up exists until its deferred deletion runs, so the pointer alone does not prove
  // that it is on screen.
  QWidget* w = _tray_popup_ref().data();
  return w && w->isVisible() ? w : nullptr;
}

// ---- Manager ------------------------------------------------------------------------------------

ORVELTrayManager::ORVELTrayManager(TrayWindowLinks links, QObject* parent)
    : QObject(parent), _links(std::move(links)), _window(_links.window) {
  // The initialiser list reads _window from _links after the move, so _links has to stay declared
  // before _window in the class.
  _popup_timer = single_shot_timer(this, TRAY_POPUP_DELAY_MS);
  connect(_popup_timer, &QTimer::timeout, this, [] { _show_tray_popup(TR(QStringLiteral("tray_bg_msg"))); });
  _start_timer = single_shot_timer(this, TRAY_START_DELAY_MS);
  connect(_start_timer, &QTimer::timeout, this, [this] {
    // Asked again at the timeout, because a session may have begun during the delay since
    // show_window checked.
    if (_links.session_active && _links.session_active()) return;
    if (_links.start_session) _links.start_session();
  });
  _greet_timer = single_shot_timer(this, TRAY_GREET_DELAY_MS);
  connect(_greet_timer, &QTimer::timeout, this, &ORVELTrayManager::_greet_on_wakeup);
  _settings_timer = single_shot_timer(this, TRAY_SETTINGS_DELAY_MS);
  connect(_settings_timer, &QTimer::timeout, this, [this] {
    if (_links.open_settings) _links.open_settings();
  });
  _watch_timer = new QTimer(this);
  _watch_timer->setInterval(TRAY_WATCH_MS);
  connect(_watch_timer, &QTimer::timeout, this, &ORVELTrayManager::_check_tray_still_there);

  WakeWordHooks hooks;
  hooks.continuous_listening = _links.continuous_listening;
  // The hook captures this object, so the listener must not outlive it; _wake is owned here and
  // the destructor stops it first.
  hooks.window_visible = [this] { return _window && _window->isVisible(); };
  _wake = std::make_unique<WakeWordListener>(std::move(hooks));
  connect(_wake.get(), &WakeWordListener::detected, this, &ORVELTrayManager::_on_wake_word_signal);
  connect(_wake.get(), &WakeWordListener::unavailable, this, [this](const QString& why) {
    // Only an answer to the menu gets a balloon; at start-up the console line says it.
    if (std::exchange(_wake_balloon_pending, false)) _balloon(QStringLiteral("Wake-Word nicht verfügbar"), why, 3000);
  });

  if (_load_tray_settings().tray_enabled) _setup_tray();
  // Comes after the connects above, so a signal raised during the start already finds its slots.
  // It does not depend on the tray mode.
  if (_load_wake_word_enabled()) _start_wake_word_listener();
}

ORVELTrayManager::~ORVELTrayManager() {
  // The listener stops while _links and _window still exist, since its hooks use them. The menu
  // has no parent and setContextMenu takes no ownership, so it is deleted by hand; the icon goes
  // with its own parent.
  _stop_wake_word_listener();
  delete _menu;
}

QIcon ORVELTrayManager::tray_icon_image() {
  const QString file = program_file(QStringLiteral("icon_preview_more_margin.png"));
  if (!file.isEmpty()) {
    QIcon icon(file);
    if (!icon.isNull()) return icon;
  }
  QPixmap square(32, 32);
  square.fill(QColor(QLatin1String(C_ACCENT)));
  return QIcon(square);
}

QString ORVELTrayManager::menu_style() {
  return QStringLiteral(
             "QMenu{background:%1;color:white;border:1px solid %2;border-radius:12px;padding:6px;font-size:15px;}"
             "QMenu::item{padding:10px 24px;border-radius:8px;}"
             "QMenu::item:selected{background:rgba(0,180,255,0.18);}"
             "QMenu::separator{height:1px;background:rgba(255,255,255,0.10);margin:4px 10px;}")
      .arg(QLatin1String(C_CARD_TOP), QLatin1String(C_CARD_BORDER));
}

QString ORVELTrayManager::_wake_entry_text(bool on) const {
  return QString::fromUtf8(on ? WAKE_ON_TEXT : WAKE_OFF_TEXT);
}

// Can be called repeatedly: an existing icon is left as it is, with the texts it was built with.
// The sleep state and the stored wake-word setting live outside the icon, so a rebuilt one shows
// them correctly.
void ORVELTrayManager::_setup_tray() {
  if (_tray) return;
  // Without a notification area _tray stays null, and minimize_to_tray then answers false.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  // The window, when there is one, owns the icon; _tray becomes null if the window takes the icon
  // with it. The cast is needed because the two branches have no common pointer type.
  _tray = new QSystemTrayIcon(tray_icon_image(), _window ? static_cast<QObject*>(_window) : this);
  _tray->setToolTip(TR(QString::fromLatin1(_sleeping ? "tray_sleeping" : "tray_tooltip")));

  // A menu can be left over when the icon was deleted together with its parent.
  delete _menu;
  _menu = new QMenu();
  _menu->setStyleSheet(menu_style());
  connect(_menu->addAction(TR(QStringLiteral("tray_open"))), &QAction::triggered, this, &ORVELTrayManager::show_window);
  connect(_menu->addAction(TR(QStringLiteral("tray_settings"))), &QAction::triggered, this,
          &ORVELTrayManager::_open_settings_from_tray);
  _menu->addSeparator();
  _wake_action = _menu->addAction(_wake_entry_text(_load_wake_word_enabled()));
  connect(_wake_action, &QAction::triggered, this, &ORVELTrayManager::_toggle_wake_word);
  _menu->addSeparator();
  _sleep_action = _menu->addAction(TR(QString::fromLatin1(_sleeping ? "tray_wake" : "tray_sleep")));
  connect(_sleep_action, &QAction::triggered, this, &ORVELTrayManager::_toggle_sleep);
  _menu->addSeparator();
  connect(_menu->addAction(TR(QStringLiteral("tray_quit"))), &QAction::triggered, this, &ORVELTrayManager::_quit_app);
  _tray->setContextMenu(_menu);

  connect(_tray, &QSystemTrayIcon::activated, this, &ORVELTrayManager::_on_tray_activated);
  _tray->show();
}

void ORVELTrayManager::_remove_tray() {
  if (_tray) {
    _tray->hide();
    // The icon goes before the menu it refers to.
    delete _tray.data();
  }
  // Both actions belong to the menu. They are cleared because _toggle_sleep and _toggle_wake_word
  // test them before use.
  _sleep_action = nullptr;
  _wake_action = nullptr;
  delete _menu;
  _menu = nullptr;
}

void ORVELTrayManager::hide_icon() {
  // Only hides: the icon object and its menu stay alive, so tray() still returns it.
  if (_tray) _tray->hide();
}

bool ORVELTrayManager::minimize_to_tray() {
  // All conditions are checked before anything is stopped, so a false answer leaves the
  // conversation and the window untouched. The area is asked again because it may have gone since
  // the icon was built.
  if (!_load_tray_settings().tray_enabled || !_tray || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
  // Each stop has its own try block: a callback that throws keeps neither the remaining ones nor
  // the hiding from happening.
  try {
    if (_links.session_active && _links.session_active() && _links.stop_session) _links.stop_session();
  } catch (...) {
  }
  try {
    if (_links.stop_answer) _links.stop_answer();
  } catch (...) {
  }
  try {
    if (_links.listening_off) _links.listening_off();
  } catch (...) {
  }
  // A pending reconnect or welcome-back of the last show belongs to that show.
  _start_timer->stop();
  _greet_timer->stop();
  _settings_timer->stop();
  if (_window) _window->hide();
  if (_links.set_camera_enabled) _links.set_camera_enabled(false);
  _hidden_to_tray = true;
  _watch_timer->start();
  // Delayed so that show_window can still cancel it: coming back within 300 ms shows no background
  // note.
  _popup_timer->start();
  return true;
}

void ORVELTrayManager::_check_tray_still_there() {
  // Ends the polling if a tick finds the window no longer hidden to the tray.
  if (!_hidden_to_tray) {
    _watch_timer->stop();
    return;
  }
  // Without a notification area nothing could bring the window back (a second start exits silently).
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    console(QStringLiteral("ℹ️ Infobereich verschwunden: Fenster wird wieder angezeigt"));
    // This also clears the flag and stops the watch timer, so the message above appears once per
    // disappearance.
    show_window();
  }
}

// Also runs when the window is already visible, for instance on a double-click; it is then raised
// again and the greeting is rescheduled.
void ORVELTrayManager::show_window() {
  _hidden_to_tray = false;
  _watch_timer->stop();
  _popup_timer->stop();
  // Hiding switched only the running flag off, so the user's stored choice is read back here.
  if (_links.set_camera_enabled) _links.set_camera_enabled(_load_camera_config().enabled);
  if (_window) {
    _window->setWindowState((_window->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized)));
    _window->showNormal();
    _window->raise();
    _window->activateWindow();
  }
  // An empty session_active counts as no session. Outside realtime mode nothing is reconnected.
  if (_links.realtime_mode && _links.realtime_mode() && !(_links.session_active && _links.session_active())) {
    _start_timer->start();
  }
  _greet_timer->start();  // a second show in the meantime moves it: one welcome-back per show
}

void ORVELTrayManager::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) show_window();
}

void ORVELTrayManager::_open_settings_from_tray() {
  show_window();
  // The window comes first and the settings follow after a delay; hiding again in between cancels
  // them through minimize_to_tray.
  _settings_timer->start();
}

void ORVELTrayManager::_balloon(const QString& title, const QString& text, int ms) {
  if (_tray) _tray->showMessage(title, text, QSystemTrayIcon::Information, ms);
  emit balloon_shown(title, text, ms);
}

void ORVELTrayManager::_toggle_sleep() {
  _sleeping = !_sleeping;
  if (_sleeping) {
    if (_sleep_action) _sleep_action->setText(TR(QStringLiteral("tray_wake")));
    if (_tray) _tray->setToolTip(TR(QStringLiteral("tray_sleeping")));
    _balloon(QStringLiteral("ORVEL schläft"),
             QStringLiteral("ORVEL ruht sich aus.\nKlicke auf 'Aufwachen' oder 'ORVEL öffnen' um fortzufahren."), 3000);
  } else {
    if (_sleep_action) _sleep_action->setText(TR(QStringLiteral("tray_sleep")));
    if (_tray) _tray->setToolTip(TR(QStringLiteral("tray_tooltip")));
    _balloon(QStringLiteral("ORVEL ist wach"), QStringLiteral("Bereit!"), 2000);
  }
}

void ORVELTrayManager::_toggle_wake_word() {
  // The new state is the opposite of the stored setting, not of the menu text.
  const bool on = !_load_wake_word_enabled();
  try {
    // A failed save is only logged; the menu entry and the listener still follow the click.
    _save_wake_word_enabled(on);
  } catch (const std::exception& e) {
    console(QStringLiteral("⚠️ Wake-Word-Einstellung nicht gespeichert: ") + QString::fromLocal8Bit(e.what()));
  }
  if (_wake_action) _wake_action->setText(_wake_entry_text(on));
  if (on) {
    _start_wake_word_listener();
    // A reason known right after the start gets its balloon here. A failure found later arrives
    // through the unavailable signal, which shows one balloon if _wake_balloon_pending is set and
    // clears it.
    const QString missing = _wake_unavailable();
    if (!missing.isEmpty()) {
      _balloon(QStringLiteral("Wake-Word nicht verfügbar"), missing, 3000);
    } else {
      _wake_balloon_pending = true;
      _balloon(QStringLiteral("Wake-Word aktiv"), QStringLiteral("Sag 'ORVEL' um ORVEL zu öffnen."), 2500);
    }
  } else {
    // Cleared before the stop, so a late unavailable signal cannot report a failure for something
    // the user has just switched off.
    _wake_balloon_pending = false;
    _stop_wake_word_listener();
    _balloon(QStringLiteral("Wake-Word deaktiviert"), QStringLiteral("ORVEL hört nicht mehr passiv zu."), 2500);
  }
}

void ORVELTrayManager::_greet_on_wakeup() {
  // The method is public, so it checks for itself that the window is not hidden, besides the timer
  // being stopped on hiding.
  if (_hidden_to_tray) return;
  // The result is ignored: without a running session the greeting is simply left out.
  if (_links.speak_on_session) _links.speak_on_session(TR(QStringLiteral("wakeup")));
}

void ORVELTrayManager::_quit_app() {
  if (_links.quit) _links.quit();
}

void ORVELTrayManager::_on_wake_word_signal() { show_window(); }

void ORVELTrayManager::_start_wake_word_listener() {
  if (_wake) _wake->start();
}

void ORVELTrayManager::_stop_wake_word_listener() {
  if (_wake) _wake->stop();
}

QString ORVELTrayManager::_wake_unavailable() const { return _wake ? _wake->unavailable_reason() : QString(); }

}  // namespace orvel
