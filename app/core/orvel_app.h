#pragma once
// ORVELApp: the main window and the hub of the program. It owns the conversation state, the
// cross-thread signals and the locks; each subsystem implements its members in its own folder.
// This header is the map: one marked section per file that implements the members listed there.
// Keep a section's members inside its own block.
#include <QByteArray>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

class QLabel;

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

  // ======================================================================================
  // app/core/orvel_app.cpp: construction, generation counter, speaking mode, status, close
  // ======================================================================================
 public:
  // Callable from any thread.
  void set_status(const QString& text, const QString& color = QStringLiteral("#00b4d8"), bool blink = false);
  bool _is_speaking();
  // Restores window_geometry or computes the first size for the available screen area.
  void _restore_or_compute_geometry();
  // The first-size rule for an available screen area (width, height); pure.
  static QSize first_window_size(const QRect& available);

  std::mutex _gen_lock;
  std::mutex _state_lock;
  std::mutex _ask_lock;
  std::mutex _mixer_lock;
  long long _gen = 0;                       // answer generation, _gen_lock
  QString _mode = QStringLiteral("idle");   // "idle", "listening", "thinking", "speaking"; _state_lock
  bool debug_mode = false;
  QObject* _tray_manager = nullptr;         // set by start-up when the tray exists
  bool _camera_dialog_done = false;
  bool _camera_dialog_open = false;
  double _last_user_input_time = 0.0;

 protected:
  void closeEvent(QCloseEvent* event) override;

  // ======================================================================================
  // app/ui/app_window_frame.cpp: window frame, title bar, status label, resize edges,
  // maximise, always-on-top, window shortcuts, show/resize handlers
  // ======================================================================================
 public:
  void _do_set_status(const QString& text, const QString& color, bool blink);

  // ======================================================================================
  // app/ui/app_main_layout.cpp: init_ui, stage, chat bubble, text input, dock, nav bar
  // ======================================================================================

  // ======================================================================================
  // app/conversation/app_text_turns.cpp: handle_input, chat writers, interruption, images
  // ======================================================================================

  // ======================================================================================
  // app/avatars/app_avatars.cpp: avatar pair, avatar list, avatar profile into the app
  // ======================================================================================

  // ======================================================================================
  // app/playback/app_playback.cpp: frame loading, display, playback clock, avatar states
  // ======================================================================================

  // ======================================================================================
  // app/realtime/app_realtime.cpp: realtime session control, answer playback, lip-sync feed
  // ======================================================================================

  // ======================================================================================
  // app/camera/app_camera.cpp: camera consent, capture service hand-off, indicators
  // ======================================================================================
};

}  // namespace orvel
