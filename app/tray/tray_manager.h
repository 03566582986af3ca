#pragma once
// ORVELTrayManager: background mode. With the tray mode on, closing the main window hides it behind a
// notification-area icon; a double-click, the icon's menu or the wake word bring it back, reconnect
// the conversation and say a welcome-back sentence. The manager knows the window only through
// TrayWindowLinks, so it can be tried without the whole application object.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QTimer;
class QWidget;

namespace orvel {

class WakeWordListener;

inline constexpr int TRAY_POPUP_DELAY_MS = 300;    // after hiding, the pop-up
inline constexpr int TRAY_POPUP_MS = 4000;
inline constexpr int TRAY_START_DELAY_MS = 300;    // after showing, the realtime session
inline constexpr int TRAY_GREET_DELAY_MS = 4000;   // after showing, the welcome-back sentence
inline constexpr int TRAY_SETTINGS_DELAY_MS = 300;
inline constexpr int TRAY_WATCH_MS = 1000;         // while hidden: is the notification area still there?

// What the manager needs from the main window. Every member may be empty (then it is skipped).
struct TrayWindowLinks {
  QWidget* window = nullptr;
  std::function<bool()> session_active;
  std::function<void()> start_session;
  std::function<void()> stop_session;
  std::function<bool()> realtime_mode;          // gpt_mode is a realtime mode now
  std::function<void()> stop_answer;            // music and the current answer stop
  std::function<void()> listening_off;          // continuous listening off, speak button idle
  std::function<bool()> continuous_listening;   // classic continuous listening owns the microphone
  std::function<void(bool)> set_camera_enabled; // the camera-enabled flag (not the stored setting)
  std::function<void()> open_settings;
  std::function<bool(const QString&)> speak_on_session;  // false: no running session loop
  std::function<void()> quit;                   // the program's quit ("Beenden")
};

// The small self-closing note at the bottom-right of the screen; at most one exists.
void _show_tray_popup(const QString& message, int duration_ms = TRAY_POPUP_MS);
// The pop-up on screen now, if any.
QWidget* _current_tray_popup();

class ORVELTrayManager : public QObject {
  Q_OBJECT

 public:
  explicit ORVELTrayManager(TrayWindowLinks links, QObject* parent = nullptr);
  ~ORVELTrayManager() override;

  // Builds the icon and its menu when there is a notification area (the settings call it too).
  void _setup_tray();
  // Drops the icon (the tray mode was switched off).
  void _remove_tray();
  // Close handling: true when the window went to the tray and the program must not quit.
  bool minimize_to_tray();
  void show_window();
  void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
  void _open_settings_from_tray();
  void _toggle_sleep();
  void _toggle_wake_word();
  void _greet_on_wakeup();
  void _quit_app();
  void _on_wake_word_signal();
  // The quit: the icon goes at once.
  void hide_icon();

  void _start_wake_word_listener();
  void _stop_wake_word_listener();
  WakeWordListener* wake_word() const { return _wake.get(); }

  // State, for the settings dialog and tests.
  QSystemTrayIcon* tray() const { return _tray; }
  QMenu* menu() const { return _menu; }
  bool sleeping() const { return _sleeping; }
  QAction* sleep_action() const { return _sleep_action; }
  QAction* wake_action() const { return _wake_action; }
  bool hidden_to_tray() const { return _hidden_to_tray; }

  // The icon's picture: the shipped image, else a square in the accent colour.
  static QIcon tray_icon_image();
  static QString menu_style();

 signals:
  // A balloon on the icon (title, text, ms); also emitted when there is no icon.
  void balloon_shown(const QString& title, const QString& text, int ms);

 private:
  void _balloon(const QString& title, const QString& text, int ms);
  void _check_tray_still_there();
  QString _wake_entry_text(bool on) const;
  QString _wake_unavailable() const;  // why the listener cannot run; empty when it can

  TrayWindowLinks _links;
  QWidget* _window = nullptr;
  QPointer<QSystemTrayIcon> _tray;
  QMenu* _menu = nullptr;
  bool _sleeping = false;
  QAction* _sleep_action = nullptr;
  QAction* _wake_action = nullptr;
  bool _hidden_to_tray = false;
  bool _wake_balloon_pending = false;  // switched on from the menu: a failure gets a balloon
  QTimer* _popup_timer = nullptr;
  QTimer* _start_timer = nullptr;
  QTimer* _greet_timer = nullptr;
  QTimer* _settings_timer = nullptr;
  QTimer* _watch_timer = nullptr;
  std::unique_ptr<WakeWordListener> _wake;
};

}  // namespace orvel
