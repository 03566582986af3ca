#pragma once
// ORVELApp: the main window and the hub of the program. It owns the conversation state, the
// cross-thread signals and the locks; each subsystem implements its members in its own folder.
// This header is the map: one marked section per file that implements the members listed there.
// Keep a section's members inside its own block.
#include <QByteArray>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include <QImage>        // playback
#include <QList>         // playback
#include <QSize>         // playback
#include <functional>    // playback
#include <map>           // playback
#include <vector>        // playback

#include "playback/frame_loader.h"    // playback
#include "playback/playback_clock.h"  // playback

class QLabel;
class QFrame;        // window frame
class QVBoxLayout;   // window frame
class QShortcut;     // playback

namespace orvel {

class WindowTitleBar;  // window frame
class ResizeEdge;      // window frame
class VideoWidget;     // playback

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
  // The card that holds all content, with the title bar as its first item; built on the first call
  // (init_ui calls it before adding the stage to card_layout).
  QFrame* _build_window_card();
  // Step 15 of construction: window background, the rounded mask 0 ms later and the resize strips.
  void _setup_window_frame();
  void _reposition_resize_grips();
  void _setup_window_shortcuts();
  void toggle_always_on_top();
  void _toggle_maximize();
  // The geometry to store on hiding/quitting: the remembered normal geometry while maximised.
  QByteArray _geometry_to_store() const;

  WindowTitleBar* title_bar = nullptr;
  QFrame* card = nullptr;
  QVBoxLayout* card_layout = nullptr;
  bool _always_on_top = false;
  QByteArray _normal_geometry;  // geometry just before maximising; null until the first maximise
  ResizeEdge* _left_grip = nullptr;
  ResizeEdge* _right_grip = nullptr;
  ResizeEdge* _top_grip = nullptr;
  ResizeEdge* _bottom_grip = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& event_type, void* message, long* result) override;

  // ======================================================================================
  // app/ui/app_main_layout.cpp: init_ui, stage, chat bubble, text input, dock, nav bar
  // ======================================================================================

  // ======================================================================================
  // app/conversation/app_text_turns.cpp: handle_input, chat writers, interruption, images
  // ======================================================================================

  // ======================================================================================
  // app/avatars/app_avatars.cpp: avatar pair, avatar list, avatar profile into the app
  // ======================================================================================
 public:
  // Construction step 4: the current idle/talk pair and the cached avatar video list.
  void _setup_avatar_files();
  // Construction step 6 (first half): the profile key of a hand-added current avatar.
  void _setup_avatar_profile_key();

  QString avatar_video_path;            // idle clip of the current avatar
  QString avatar_talk_video_path;       // talk clip (may equal the idle clip)
  QStringList avatar_video_cache;       // the cached avatar video list
  QString _current_avatar_profile_key;  // label key of a hand-added avatar; empty for none

  // ======================================================================================
  // app/playback/app_playback.cpp: frame loading, display, playback clock, avatar states
  // ======================================================================================
 public:
  // Construction steps: 3 (fade mode, configured frame ranges), 10 (the playback signals), 11 (frame
  // control shortcuts), 13 (load_video), 14 (the playback timer).
  void _init_playback_fields();
  void _connect_playback_signals();
  void _setup_frame_controls();
  void _start_playback_timer();

  // Frames and display. load_video decodes the idle clip here and the talk clip on a worker; callers
  // that change the avatar cancel any fade, increment _avatar_load_gen and set the two paths first.
  void load_video();
  void update_display();            // shows frame idx of frames
  void _schedule_update_display();  // one update_display on the next event-loop turn
  void _on_video_area_resized();    // the video's part of a window resize (installed by step 3)
  void _cancel_fade();

  // Avatar states; GUI thread (worker threads use ui_realtime_speaking / ui_realtime_idle).
  void _set_idle_state(bool force = false);
  void _set_thinking_state();
  void _set_speaking_state();
  void _set_video_mode(const QString& mode);  // "idle" / "talk"; refused while that list is empty
  void _rt_advance_frame();                   // one realtime lip frame
  void sync_loop();                           // one clock tick
  void _set_timer_interval(int ms);           // handler of ui_set_timer_interval
  bool _tts_playing() const;

  // Developer frame controls (Ctrl+Shift+F; then Space, J, L, T).
  void toggle_frame_controls();
  void toggle_pause();
  void step_frame(int delta);
  void toggle_video_mode();

  // An avatar's playback profile into the fields below (frame ranges, step, run-on maximum, fade
  // steps, greeting delay) and the timer's interval when the timer exists.
  void _load_avatar_profile_to_app(const QString& path, const QString& profile_key = {});
  // _fade_steps and _fade_mode_type from a fade_mode value.
  void _apply_fade_mode(long long fade_mode);

  // Clock state; the spec'd field names are aliases into it (see playback/playback_clock.h).
  PlaybackState _playback;
  PlaybackClock _playback_clock;
  int& idx = _playback.idx;
  int& dir = _playback.dir;
  bool& paused = _playback.paused;
  int& _talk_start_frame = _playback.talk_start_frame;
  int& _talk_end_frame = _playback.talk_end_frame;
  int& _idle_start_frame = _playback.idle_start_frame;
  int& _idle_end_frame = _playback.idle_end_frame;
  int& _talk_nachlauf = _playback.talk_nachlauf;
  // Written by audio players and realtime callbacks from their threads (monotonic_seconds()).
  std::atomic<double>& _talk_step = _playback.talk_step;
  std::atomic<double>& _talk_last_motion_time = _playback.talk_last_motion_time;
  std::atomic<double>& start_timestamp = _playback.start_timestamp;
  std::atomic<double>& audio_duration = _playback.audio_duration;  // ms
  std::atomic<bool>& _talk_session_active = _playback.talk_session_active;
  std::atomic<double>& _talk_session_end_time = _playback.talk_session_end_time;
  std::atomic<double>& _talk_hold_until = _playback.talk_hold_until;
  std::atomic<double>& _talk_visual_lock_until = _playback.talk_visual_lock_until;
  std::atomic<double>& _talk_loud_until = _playback.talk_loud_until;
  std::atomic<bool> is_answering{false};  // changed under _state_lock
  std::vector<bool> talking_profile;      // loudness per 20 ms of the clip playing (speech players)
  int _talk_nachlauf_max = 5;
  int _greeting_delay = 800;              // ms, from the avatar profile; read by the start-up greeting
  std::atomic<bool> _startup_greeting_started{false};  // set by the start-up greeting when it begins
  // Whether the speech player is playing anything (also voice previews); set by that subsystem.
  std::function<bool()> _tts_player_playing;
  bool frame_controls_enabled = false;

  // Fades.
  FadeState _fade;
  bool& _fade_active = _fade.active;
  int& _fade_step = _fade.step;
  double& _fade_alpha = _fade.alpha;
  int& _fade_steps = _fade.steps;
  QString& _fade_mode_type = _fade.type;
  QImage _fade_from_pixmap;

  // Frames.
  QString _video_mode;                                 // "", "idle" or "talk"
  std::map<QString, FramesPtr> _video_frames_by_mode;  // "idle" / "talk"; replaced as a whole
  FramesPtr frames;                                    // the list shown; null until the first switch
  QSize _avatar_source_size;
  std::atomic<int> _avatar_load_gen{0};                // written on the GUI thread only
  ScaledFrameCache _scaled_cache;
  bool _user_resizing = false;
  bool _display_update_pending = false;

  // Widgets. vid_label is created by init_ui; control_hint and frame_info too (texts below).
  VideoWidget* vid_label = nullptr;
  QLabel* control_hint = nullptr;
  QLabel* frame_info = nullptr;
  QTimer* timer = nullptr;  // the playback clock, calls sync_loop
  QTimer* _resize_mark_timer = nullptr;
  QList<QShortcut*> _frame_step_shortcuts;

  ClipLoadWorkers _clip_workers;  // last: joined before the fields above go away

 private:
  void _on_talk_frames_loaded(int gen, FramesPtr talk, QSize source_size);
  bool _avatar_should_talk();
  QImage _compose_fade(const QImage& picture);
  void _fix_window_width(int width);


  // ======================================================================================
  // app/realtime/app_realtime.cpp: realtime session control, answer playback, lip-sync feed
  // ======================================================================================

  // ======================================================================================
  // app/camera/app_camera.cpp: camera consent, capture service hand-off, indicators
  // ======================================================================================
};

}  // namespace orvel
