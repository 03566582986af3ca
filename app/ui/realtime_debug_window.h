#pragma once
// The realtime debug window: a time-stamped log of session events and the live microphone level
// with the upload state. log() may be called from any thread; everything else is GUI-thread only.
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;

namespace orvel {

// What the level row shows; read every 80 ms on the GUI thread.
struct DebugLevelProbe {
  bool session = false;  // a realtime session exists
  float rms = 0.0f;      // 0..1, level of its last microphone block
  int sending = -1;      // last upload: 1 microphone, 0 silence, -1 none yet
};

class QwenDebugWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int MAX_LINES = 5000;
  static constexpr int LEVEL_INTERVAL_MS = 80;

  explicit QwenDebugWindow(std::function<DebugLevelProbe()> probe = {}, QWidget* parent = nullptr);
  ~QwenDebugWindow() override;

  // Any thread: one HTML line; dropped while the window is hidden.
  void log(const QString& html);
  bool shown() const { return _visible.load(); }

  // GUI thread: appends one line at once (time stamp first) and scrolls to the end.
  void _do_log(const QString& html);
  // GUI thread: one level update from the probe.
  void update_level();

  QTextEdit* log_view() const { return _log; }
  QProgressBar* level_bar() const { return _level; }
  QLabel* state_label() const { return _state; }
  QPushButton* clear_button() const { return _clear; }

 signals:
  void log_signal(const QString& html);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _set_state(const QString& text, const char* color);
  void _set_bar_color(const char* color);

  std::function<DebugLevelProbe()> _probe;
  std::atomic<bool> _visible{false};  // other threads must not ask the widget itself
  QTextEdit* _log = nullptr;
  QProgressBar* _level = nullptr;
  QLabel* _state = nullptr;
  QPushButton* _clear = nullptr;
  QTimer* _level_timer = nullptr;
  QString _bar_color;
  QString _state_text;
};

}  // namespace orvel
