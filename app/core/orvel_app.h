#pragma once
// ORVELApp: the main window and the hub of the program. It owns the conversation state, the
// cross-thread signals and the locks; each subsystem implements its members in its own folder.
// This header is the map: one marked section per file that implements the members listed there.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <mutex>

namespace orvel {

class ORVELApp : public QWidget {
  Q_OBJECT

 public:
  explicit ORVELApp(QWidget* parent = nullptr);
  ~ORVELApp() override;

 signals:
  // Cross-thread contract: worker threads emit these; the handlers run queued on the GUI thread.
  void ui_open_settings();
  void ui_append_html(const QString& html);
  void ui_update_interim(const QString& text, bool final);
  void ui_assistant_start();
  void ui_assistant_chunk(const QString& text);
  void ui_assistant_end();
  void ui_user_text(const QString& text);
  void ui_set_speak_button(const QString& text, const QString& bg, const QString& border);
  void ui_handle_recognized(const QString& text);
  void ui_status_sig(const QString& text, const QString& color, bool blink);
  void ui_show_window();
  void ui_stop_continuous();
  void ui_gesture_trigger();
  void ui_known_face(const QString& name);
  void ui_realtime_speaking();
  void ui_realtime_idle();
  void ui_rt_next_frame();
  void ui_qwen_start_with_key(const QString& key);
  void ui_set_timer_interval(int ms);
  void ui_set_video_mode(const QString& mode);

  // ===== app/core/orvel_app.cpp: construction, status line, close =====
 public:
  void set_status(const QString& text, const QString& color = QStringLiteral("#00b4d8"), bool blink = false);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _do_set_status(const QString& text, const QString& color, bool blink);

 public:
  // Locks: plain, non-recursive.
  std::mutex _gen_lock;
  std::mutex _state_lock;
  std::mutex _ask_lock;
  std::mutex _mixer_lock;

  long long _gen = 0;               // answer generation, guarded by _gen_lock
  QString _mode = QStringLiteral("idle");  // "idle", "listening", "thinking", "speaking"; _state_lock
  bool debug_mode = false;
};

}  // namespace orvel
