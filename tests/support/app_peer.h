/*
 * Binds one reference to each listed private field of a running ORVELApp, so that a test reads and
 * writes the app's own state and not a copy. The peer stores nothing itself: a write through it is
 * seen by the app at once, and a change in the app shows at the next read. Some references reach
 * into helper objects of the app, such as _playback, _fade and _qwen_word, and present their
 * fields as if they sat side by side. A peer must not be used after its app is gone.
 */
#pragma once
// White-box access for tests: the private state of ORVELApp's sections under the names the sections
// use. Tests that can observe a behaviour through the widgets or the wire should do that instead.
#include "core/orvel_app.h"

namespace orvel {

// Reference members cannot be rebound, so a peer stays with one app for life and cannot be
// assigned. Copying a peer copies the bindings, and both copies then act on the same app.
struct ORVELAppTestPeer {
  // Reads no values, it only binds. Each member has to be initialised here because a reference has
  // no empty state, so a new field needs both a declaration below and an entry in this list.
  explicit ORVELAppTestPeer(ORVELApp& a)
      : app(a),
        _gen(a._gen),
        _always_on_top(a._always_on_top),
        _normal_geometry(a._normal_geometry),
        _left_grip(a._left_grip),
        _right_grip(a._right_grip),
        _top_grip(a._top_grip),
        _bottom_grip(a._bottom_grip),
        _chat_grip(a._chat_grip),
        _img_preview_strip(a._img_preview_strip),
        _img_thumb(a._img_thumb),
        _img_name_lbl(a._img_name_lbl),
        _img_remove_btn(a._img_remove_btn),
        dock_text_btn(a.dock_text_btn),
        dock_attach_btn(a.dock_attach_btn),
        long_press_timer(a.long_press_timer),
        _input_open(a._input_open),
        _chat_images(a._chat_images),
        _rescale_pending(a._rescale_pending),
        _pending_image_path(a._pending_image_path),
        _pending_input_source(a._pending_input_source),
        _qwen_chunk_started(a._qwen_chunk_started),
        _qwen_word_buf(a._qwen_word._buf),
        _orvel_text_delay_active(a._orvel_text_delay_active),
        _orvel_text_delay_ms(a._orvel_text_delay_ms),
        _mode(a._mode),
        is_answering(a.is_answering),
        idx(a._playback.idx),
        paused(a._playback.paused),
        _talk_start_frame(a._playback.talk_start_frame),
        _talk_end_frame(a._playback.talk_end_frame),
        _idle_start_frame(a._playback.idle_start_frame),
        _idle_end_frame(a._playback.idle_end_frame),
        _talk_step(a._playback.talk_step),
        start_timestamp(a._playback.start_timestamp),
        _talk_session_active(a._playback.talk_session_active),
        _talk_session_end_time(a._playback.talk_session_end_time),
        _talk_hold_until(a._playback.talk_hold_until),
        _talk_visual_lock_until(a._playback.talk_visual_lock_until),
        _talk_nachlauf_max(a._talk_nachlauf_max),
        _greeting_delay(a._greeting_delay),
        frame_controls_enabled(a.frame_controls_enabled),
        _fade_active(a._fade.active),
        _fade_steps(a._fade.steps),
        _fade_mode_type(a._fade.type),
        _fade_from_pixmap(a._fade_from_pixmap),
        _video_mode(a._video_mode),
        _video_frames_by_mode(a._video_frames_by_mode),
        frames(a.frames),
        _avatar_source_size(a._avatar_source_size),
        _avatar_load_gen(a._avatar_load_gen),
        _scaled_cache(a._scaled_cache),
        _memory_release_timer(a._memory_release_timer),
        _playback_clock(a._playback_clock),
        _user_resizing(a._user_resizing),
        timer(a.timer),
        _clip_workers(a._clip_workers),
        _faster_talk_active(a._faster_talk_active),
        _realtime_session(a._realtime_session),
        _rt_run(a._rt_run),
        _rt_reconnect(a._rt_reconnect),
        _openai_run(a._openai_run),
        _pending_qwen_text(a._pending_qwen_text),
        _mic_muted(a._mic_muted),
        _realtime_last_audio_time(a._realtime_last_audio_time),
        _api_key_dialog(a._api_key_dialog),
        _camera_dialog_open(a._camera_dialog_open),
        _cam_ind_timer(a._cam_ind_timer),
        _tts(a._tts),
        _startup_greeting_begun(a._startup_greeting_begun),
        _ft_restarting(a._ft_restarting),
        _listener(a._listener),
        _listen_delay(a._listen_delay),
        _ask_lock(a._ask_lock),
        _last_user_input_time(a._last_user_input_time) {}

  ORVELApp& app;
  // core
  long long& _gen;
  // window frame
  bool& _always_on_top;
  QByteArray& _normal_geometry;
  // A reference to the pointer, not to the widget: when the app replaces the pointer or sets it to
  // null, the peer follows. Check for null before use. The same holds for the other `*&` members.
  ResizeEdge*& _left_grip;
  ResizeEdge*& _right_grip;
  ResizeEdge*& _top_grip;
  ResizeEdge*& _bottom_grip;
  // main layout
  ChatGrip*& _chat_grip;
  QWidget*& _img_preview_strip;
  QLabel*& _img_thumb;
  QLabel*& _img_name_lbl;
  QPushButton*& _img_remove_btn;
  QPushButton*& dock_text_btn;
  QPushButton*& dock_attach_btn;
  QTimer*& long_press_timer;
  bool& _input_open;
  QList<QPair<QString, QImage>>& _chat_images;
  bool& _rescale_pending;
  QString& _pending_image_path;
  // text turns
  QString& _pending_input_source;
  bool& _qwen_chunk_started;
  // Bound to _buf inside the app's _qwen_word, so clearing it here empties that object's buffer
  // directly.
  QString& _qwen_word_buf;
  bool& _orvel_text_delay_active;
  int& _orvel_text_delay_ms;
  // playback
  QString& _mode;
  // The atomics are bound as the same objects the app uses, so a load or store here takes part in
  // the app's own ordering between threads. The plain fields beside them have no such protection.
  std::atomic<bool>& is_answering;
  int& idx;
  bool& paused;
  int& _talk_start_frame;
  int& _talk_end_frame;
  int& _idle_start_frame;
  int& _idle_end_frame;
  std::atomic<double>& _talk_step;
  std::atomic<double>& start_timestamp;
  std::atomic<bool>& _talk_session_active;
  std::atomic<double>& _talk_session_end_time;
  std::atomic<double>& _talk_hold_until;
  std::atomic<double>& _talk_visual_lock_until;
  int& _talk_nachlauf_max;
  int& _greeting_delay;
  bool& frame_controls_enabled;
  bool& _fade_active;
  int& _fade_steps;
  QString& _fade_mode_type;
  QImage& _fade_from_pixmap;
  QString& _video_mode;
  std::map<QString, FramesPtr>& _video_frames_by_mode;
  FramesPtr& frames;
  QSize& _avatar_source_size;
  std::atomic<int>& _avatar_load_gen;
  ScaledFrameCache& _scaled_cache;
  QTimer*& _memory_release_timer;
  PlaybackClock& _playback_clock;
  bool& _user_resizing;
  QTimer*& timer;
  ClipLoadWorkers& _clip_workers;
  // realtime
  std::atomic<bool>& _faster_talk_active;
  // Loading this yields a bare pointer that keeps nothing alive; do not hold on to it across a
  // point where the session may end.
  std::atomic<RealtimeQwen*>& _realtime_session;
  // Copying this shared_ptr out keeps the run alive after the app lets go of it, whereas using the
  // reference does not.
  std::shared_ptr<RealtimeSessionRun>& _rt_run;
  ReconnectPolicy& _rt_reconnect;
  std::shared_ptr<OpenAISessionRun>& _openai_run;
  QString& _pending_qwen_text;
  bool& _mic_muted;
  std::atomic<double>& _realtime_last_audio_time;
  // A QPointer turns null by itself when the dialog is destroyed, so test it again after the event
  // loop has run.
  QPointer<ApiKeyDialog>& _api_key_dialog;
  // camera
  bool& _camera_dialog_open;
  QTimer*& _cam_ind_timer;
  // speech
  std::unique_ptr<TtsPipeline>& _tts;
  bool& _startup_greeting_begun;
  // voices
  bool& _ft_restarting;
  // speech recognition
  std::unique_ptr<ClassicListener>& _listener;
  QTimer*& _listen_delay;
  // chat relay
  std::timed_mutex& _ask_lock;
  // Unlike the mutex above, this is a plain double, so writing it takes no lock.
  double& _last_user_input_time;
};

// Cheap enough to call inline: peer(app).idx = 3 changes the app although the peer itself is a
// temporary.
inline ORVELAppTestPeer peer(ORVELApp& app) { return ORVELAppTestPeer(app); }

}  // namespace orvel
