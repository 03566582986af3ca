#pragma once
// ORVELApp: the main window and the hub of the program. It owns the cross-thread signals and the
// conversation state the subsystems share; each subsystem implements its members in its own folder.
//
// This header is the map: one marked section per file that implements the members listed there.
// How the house is kept:
//  - A section's fields are written only by its own file. Another section that needs them changed
//    calls one of the section's members (playback's _stop_talk_clip(), camera's _camera_question_open()),
//    it never assigns them by hand. Fields are private unless another class needs them; the widget
//    pointers are public because every section calls their methods, but only the section that builds
//    them assigns them.
//  - A new subsystem (tray manager, settings dialog, avatar catalogue, speech pipeline, voice picker,
//    wake word, debug window, recogniser, ...) arrives as a class of its own in its folder, with its
//    state and its worker threads inside it. ORVELApp holds the object and keeps the entry points as
//    thin calls into it; the section for it lists those calls and the one member that holds the object.
//    The realtime session's per-session context (realtime/realtime_session.h) is the example: a session
//    is one RealtimeSessionRun, and the realtime section only starts, links and stops it.
//  - Tests reach private state only through ORVELAppTestPeer (tests/support/app_peer.h).
#include <QByteArray>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include <QImage>        // playback
#include <QList>         // playback
#include <QSize>         // playback
#include <functional>    // playback
#include <map>           // playback
#include <memory>        // debug window
#include <vector>        // playback

#include "conversation/text_turns.h"  // text turns
#include <QPair>                       // main layout
#include <optional>                    // main layout
#include "playback/frame_loader.h"    // playback
#include "playback/playback_clock.h"  // playback
#include "realtime/realtime_session.h"  // realtime
#include "realtime/reconnect_policy.h"  // realtime
#include "speech/offline_stt.h"         // realtime
#include "speech/web_speech_helper.h"    // side channels
#include "speech/tts_pipeline.h"          // speech
#include "speech/classic_listening.h"     // speech recognition
#include "conversation/chat_archive.h"  // chat archive
#include "conversation/relay_client.h"  // chat relay
#include <condition_variable>          // chat relay
#include "ui/settings_rules.h"            // settings

class QLabel;
class QMenu;            // main layout
class QMimeData;        // main layout
class QPushButton;      // main layout
class QDragEnterEvent;  // main layout
class QDropEvent;       // main layout
class QFrame;        // window frame
class QVBoxLayout;   // window frame
class QThread;       // realtime
class QShortcut;     // playback
class QKeyEvent;     // chat archive

namespace orvel {

class WindowTitleBar;  // window frame
class StageWidget;      // main layout
class ChatLogTextEdit;  // main layout
class WrapInput;        // main layout
class ChatGrip;         // main layout
class RoundMicButton;   // main layout
class BottomNavBar;     // main layout
class ResizeEdge;      // window frame
class RealtimeQwen;          // realtime
struct RealtimeQwenOptions;  // realtime
class ApiKeyDialog;          // realtime
struct OpenAISessionRun;     // openai realtime
class QwenDebugWindow;       // debug window
class VideoWidget;     // playback
class AvatarPickerDialog;  // avatar picker
class DevSettingsDialog;   // avatar picker
class KnownFaces;           // perception
class FaceRecognitionLoop;  // perception
struct FaceLoopOptions;     // perception
class GestureLoop;          // perception
struct GestureLoopHooks;    // perception
class ORVELTrayManager;  // tray
class ChatHistoryDialog;  // chat archive
class SettingsDialog;     // settings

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
  // app/core/orvel_app.cpp: construction, answer generation, status, geometry, close
  // ======================================================================================
 public:
  // Callable from any thread.
  void set_status(const QString& text, const QString& color = QStringLiteral("#00b4d8"), bool blink = false);
  // The answer generation: an interruption starts a new one; workers of an older one stop.
  long long _next_gen();
  long long _current_gen();
  // Restores window_geometry or computes the first size for the available screen area.
  void _restore_or_compute_geometry();
  // The first-size rule for an available screen area (width, height); pure.
  static QSize first_window_size(const QRect& available);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend struct ORVELAppTestPeer;

  std::mutex _gen_lock;
  long long _gen = 0;  // _gen_lock
  bool debug_mode = false;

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

  // Widgets built here.
  WindowTitleBar* title_bar = nullptr;
  QFrame* card = nullptr;
  QVBoxLayout* card_layout = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& event_type, void* message, long* result) override;

 private:
  bool _always_on_top = false;
  QByteArray _normal_geometry;  // geometry just before maximising; null until the first maximise
  ResizeEdge* _left_grip = nullptr;
  ResizeEdge* _right_grip = nullptr;
  ResizeEdge* _top_grip = nullptr;
  ResizeEdge* _bottom_grip = nullptr;

  // ======================================================================================
  // app/ui/app_main_layout.cpp: init_ui, stage, chat bubble, text input, dock, nav bar
  // ======================================================================================
 public:
  // Construction step 11: the card's content (title bar, separator, frame hint and info, stage with
  // video and overlay, navigation bar).
  void init_ui();
  // Construction step 12: the stored chat font size, applied (not stored again) when it is not 22.
  void _apply_stored_chat_font_size();

  // Chat bubble and text input.
  void _toggle_chat_bubble();
  void _update_chat_visibility();
  void _toggle_text_input();
  void _set_text_input_open(bool show);
  void _on_input_height(int h);
  int _floating_width() const;
  // Fixes the bubble's width to _floating_width() (window resizes and displayed frames).
  void _apply_floating_width();
  void _save_chat_height(int h);
  int _chat_font_size() const;
  void _apply_chat_font_size(int size, bool store = true);
  QString _chat_bubble_style(int size = 22) const;
  QString _input_style(int size = 22) const;
  void _chat_context_menu(const QPoint& pos);
  QMenu* _build_chat_context_menu(QWidget* parent);  // the menu _chat_context_menu opens
  void _add_chat_image(const QImage& image);
  void _insert_image_in_chat(const QString& image_path, const QString& label = QStringLiteral("DU"));
  // Appends HTML as a new paragraph (taking an empty last line instead of adding another).
  void _chat_append_paragraph(const QString& html);
  QSize _chat_image_target() const;
  void _schedule_chat_image_rescale();
  void _rescale_chat_images();
  void _set_pending_image(const QString& path);
  void _clear_pending_image();
  void _attach_file();
  // Drops and pastes onto the bubble (through the application-wide event filter).
  bool _handle_bubble_drop(const QMimeData* mime);
  bool _paste_into_chat();
  // A picture from memory saved as a new temporary .png file; empty on failure (a note is written).
  QString _save_temp_png(const QImage& image);

  // Speak button, dock items and navigation bar.
  void on_mic_pressed();
  void on_mic_released();
  void _on_mic_long_press();
  void _set_speak_button_idle();
  void _set_speak_button_listening();
  void _set_speak_button_continuous();
  void _set_mic_qt(const QString& style);
  void _ui_set_mic_style(const QString& style);
  void _ui_set_speak_button(const QString& text, const QString& bg, const QString& border);
  // "listening", "connecting", "speaking", anything else: idle (red while a session is active).
  void _set_speak_btn_state(const QString& state);
  void _on_nav_tab(const QString& key);
  void _on_nav_tab_right(const QString& key);
  // Extra application-wide event filters of other parts; one returning true consumes the event.
  void add_app_event_filter(std::function<bool(QObject*, QEvent*)> filter);

  // Pictures: the pending one waits for the next turn (text turns hand one over with this).
  void _set_pending_image_path(const QString& path);

  // Widgets built here (init_ui); the other sections call their methods.
  StageWidget* stage = nullptr;
  ChatLogTextEdit* chat = nullptr;
  WrapInput* input = nullptr;
  RoundMicButton* speak_btn = nullptr;
  RoundMicButton* mic_btn = nullptr;         // the same button
  RoundMicButton* faster_talk_btn = nullptr; // the same button
  QLabel* mic_label = nullptr;
  BottomNavBar* nav_bar = nullptr;
  VideoWidget* vid_label = nullptr;  // the avatar's picture (playback shows the frames)
  QLabel* control_hint = nullptr;    // frame controls' hint and frame line (playback fills them)
  QLabel* frame_info = nullptr;

 signals:
  // Intents of the navigation bar and the video that other parts carry out.
  void avatar_picker_requested();
  void chat_history_requested();
  void voice_picker_requested();
  void camera_toggle_requested();  // the Kamera tab was clicked (the toggle itself follows)

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool _stage_event_filter(QObject* watched, QEvent* event);
  void _style_text_item(bool open);

  ChatGrip* _chat_grip = nullptr;
  QWidget* _img_preview_strip = nullptr;
  QLabel* _img_thumb = nullptr;
  QLabel* _img_name_lbl = nullptr;
  QPushButton* _img_remove_btn = nullptr;
  QWidget* dock = nullptr;
  QPushButton* dock_text_btn = nullptr;
  QPushButton* dock_attach_btn = nullptr;
  QTimer* long_press_timer = nullptr;  // single shot: _on_mic_long_press
  bool _chat_user_hidden = false;
  bool _input_open = false;
  QList<QPair<QString, QImage>> _chat_images;  // the last 20 pictures in the bubble, unscaled
  int _chat_image_serial = 0;
  bool _rescale_pending = false;
  QString _pending_image_path;  // a copy in "chat_images" waiting to be sent; empty = none
  std::vector<std::function<bool(QObject*, QEvent*)>> _app_event_filters;


  // ======================================================================================
  // app/conversation/app_text_turns.cpp: handle_input, chat writers, interruption, images
  // ======================================================================================
 public:
  // One typed (or recognised) turn: the input's text and the pending picture.
  void handle_input();
  void _interrupt_current_response();
  // Sends a picture file to the assistant (dropped, pasted, attached or pending).
  void _on_image_dropped(const QString& path);
  void _send_attached_image();
  // Construction step 10: the chat writers and the speak-button handler to their signals.
  void _connect_text_turn_signals();

  // Chat writers (GUI thread; handlers of the signals of the same purpose).
  void _ui_user_text(const QString& text);
  void _ui_assistant_start();
  void _ui_assistant_chunk(const QString& text);
  // End of an answer: the rest of the word buffer and a line break (after any held-back text).
  void _ui_assistant_end();
  void _ui_append_html(const QString& html);
  void _ui_handle_recognized(const QString& text);

  // Whether gpt_mode is one of the realtime modes (read at every call).
  bool _is_realtime_mode() const;

  // Session links (see ConversationHooks): the realtime session sets conversation_hooks.
  bool _session_active();
  bool _session_running();  // active and the session object exists
  bool _session_loop_running();
  bool _session_has_api_key();
  void _session_start();
  void _session_stop();
  void _session_set_continuous(bool on);
  void _session_toggle_mute();
  void _post_text_to_session(const QString& text);
  void _post_image_to_session(const QString& jpeg_base64, const QString& instruction);

  // For the realtime session: a new answer line begins with the next chunk; the answer line, if one
  // was opened (or its text is held back), is finished.
  void _reset_answer_line();
  void _finish_open_answer_line();

  ConversationHooks conversation_hooks;  // set by the parts that provide them

 private:
  void _chat_newline_if_needed();
  void _chat_write_header(const QString& label);
  void _chat_write_plain(const QString& text, bool user_colour = false);
  void _chat_line_break();
  void _chat_scroll_to_end();
  void _write_user_line(const QString& text);
  void _write_answer_piece(const QString& text);
  void _flush_held_answer();
  void _finish_answer_line();
  void _focus_input();
  void _note(const QString& html);

  QString _pending_input_source = QStringLiteral("text");  // "text" or "mic"
  double _last_user_input_time = 0.0;                       // wall-clock seconds of the last turn
  bool _qwen_chunk_started = false;
  AnswerWordBuffer _qwen_word;
  bool _orvel_text_delay_active = false;
  QStringList _orvel_text_delay_buf;
  bool _orvel_flushing = false;
  bool _orvel_end_pending = false;  // the answer ended while its text was held back
  int _orvel_text_delay_ms = 1000;


  // ======================================================================================
  // app/avatars/app_avatars.cpp: avatar pair, avatar list, avatar profile into the app
  // ======================================================================================
 public:
  // Construction step 4: the current idle/talk pair and the cached avatar video list.
  void _setup_avatar_files();
  // Construction step 6 (first half): the profile key of a hand-added current avatar.
  void _setup_avatar_profile_key();

  // The avatar to show; load_video() resolves the pair and stores what it found with this.
  void _set_current_avatar_pair(const QString& idle, const QString& talk);

  QString avatar_video_path;       // idle clip of the current avatar; written only here
  QString avatar_talk_video_path;  // talk clip (may equal the idle clip); written only here

  // The hand-added avatar's profile key (empty for none) and the avatar video list.
  void _set_current_avatar_profile_key(const QString& key) { _current_avatar_profile_key = key; }
  const QString& _current_profile_key() const { return _current_avatar_profile_key; }
  void _set_avatar_video_cache(const QStringList& paths) { avatar_video_cache = paths; }

 private:
  QStringList avatar_video_cache;       // the cached avatar video list
  QString _current_avatar_profile_key;  // label key of a hand-added avatar; empty for none

  // ======================================================================================
  // app/avatars/app_avatar_picker.cpp: the avatar picker and choosing an avatar
  // ======================================================================================
 public:
  // Construction step 10: the Avatare tab's request opens the picker.
  void _setup_avatar_picker();
  void _open_avatar_picker();
  // Makes the avatar whose idle clip is path the current one (nothing when path does not exist).
  void _apply_avatar_selection(const QString& path, const QString& profile_key = {}, const QString& talk_path = {});
  // Seam for tests: runs the open picker and returns its result (default: exec()).
  std::function<int(AvatarPickerDialog&)> _run_avatar_picker;
  // Ctrl+Alt+D: the one developer window, modeless (raised when it is open already).
  void _open_dev_settings();
  DevSettingsDialog* _dev_settings_window() const;

 private:
  QPointer<DevSettingsDialog> _dev_settings;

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

  // Frames and display. load_video decodes both clips on a worker and shows the idle clip once it is
  // ready; until then the frames shown so far stay.
  void load_video();
  // A new current avatar (set with _set_current_avatar_pair): any fade ends, older loads are
  // overtaken, the new pair loads.
  void _switch_avatar();
  void update_display();            // shows the current frame of the shown list
  void _schedule_update_display();  // one update_display on the next event-loop turn
  void _on_video_area_resized();    // the video's part of a window resize (installed by step 3)
  void _cancel_fade();

  // Speaking mode and avatar states; GUI thread (worker threads use ui_realtime_speaking /
  // ui_realtime_idle). _is_speaking() may be called from any thread.
  bool _is_speaking();
  bool _is_answering() const { return is_answering.load(); }
  void _set_idle_state(bool force = false);
  void _set_thinking_state();
  void _set_speaking_state();
  // The classic speech recognition records: _mode is "listening" (the look is the recogniser's).
  void _set_listening_mode();
  // The answer's talk clip ends: its timing, loudness profile and visual hold go and the talk step is
  // the default again, so the clock may return to idle. jump_to_end puts the shown clip on its last
  // frame (the user interrupted).
  void _stop_talk_clip(bool jump_to_end = false);
  // An answer of the chat relay is under way (any thread): the talk session is marked active.
  void _mark_talk_session();
  void _set_video_mode(const QString& mode);  // "idle" / "talk"; refused while that list is empty
  void _rt_advance_frame();                   // one realtime lip frame
  void sync_loop();                           // one clock tick
  void _set_timer_interval(int ms);           // handler of ui_set_timer_interval
  bool _tts_playing() const;
  int _greeting_delay_ms() const { return _greeting_delay; }
  int _shown_frame_count() const { return frames ? int(frames->size()) : 0; }

  // Developer frame controls (Ctrl+Shift+F; then Space, J, L, T).
  void toggle_frame_controls();
  void toggle_pause();
  void step_frame(int delta);
  void toggle_video_mode();
  bool _frame_controls_on() const { return frame_controls_enabled; }

  // An avatar's playback profile into the clock (frame ranges, step, run-on maximum, fade steps,
  // greeting delay) and the timer's interval when the timer exists.
  void _load_avatar_profile_to_app(const QString& path, const QString& profile_key = {});
  // The fade's steps and type from a fade_mode value.
  void _apply_fade_mode(long long fade_mode);

  // The values the developer window shows and tries out. Loop bounds are frame indexes from 0.
  struct PlaybackTuning {
    int talk_start = 0, talk_end = 9998, idle_start = 0, idle_end = 9998;
    double talk_step = 0.05;
    int talk_nachlauf_max = 5;
    int fade_steps = 8;
    int greeting_delay = 800;
    int timer_interval = 25;
  };
  PlaybackTuning _playback_tuning() const;
  // Sets them all; the playback timer restarts with the interval when it exists.
  void _set_playback_tuning(const PlaybackTuning& tuning);
  int _current_frame_index() const { return _playback.idx; }
  // Decoded frames of "idle" / "talk"; -1 while there are none.
  int _decoded_frame_count(const QString& mode) const;

  // Whether the speech player is playing anything (also voice previews); set by that subsystem.
  std::function<bool()> _tts_player_playing;
  // The start-up greeting is in progress (from its start to its end marker): the avatar talks.
  std::atomic<bool> _startup_greeting_started{false};
  // A speech player's sentence began playing (any thread): its loudness, length (ms) and talk step; the
  // first sentence of an answer enters the talk clip at frame 4; the talk clip is held to its end + 3 s.
  void _speech_sentence_started(std::vector<bool> profile, long long duration_ms, std::optional<double> talk_step);
  // A speech player's answer ended (any thread): the holds end and the avatar is forced idle.
  void _speech_answer_ended();
  // The avatar has a talk clip of its own whose frames are not loaded yet.
  bool _talk_frames_pending() const;

 private:
  void _on_idle_frames_loaded(int gen, const AvatarPair& clips, const ClipFrames& idle);
  void _on_talk_frames_loaded(int gen, FramesPtr talk, QSize source_size);
  bool _avatar_should_talk();
  QImage _compose_fade(const QImage& picture);
  void _fix_window_width(int width);
  // Drops the scaled copies of every frame not in `kept` (the talk clip's, once the idle clip shows).
  void _drop_scaled_copies_except(const FramesPtr& kept);
  // Hands freed heap back to the system a moment later (after big frees: loads, drops, resizes).
  void _release_freed_memory_soon();
  static constexpr int MEMORY_RELEASE_DELAY_MS = 500;

  // Speaking mode: "idle", "listening", "thinking", "speaking".
  std::mutex _state_lock;
  QString _mode = QStringLiteral("idle");  // _state_lock
  std::atomic<bool> is_answering{false};   // changed under _state_lock

  // Clock state (frame index, direction, ranges, talk timing; see playback/playback_clock.h). The
  // atomics in it are written by the audio players' threads too.
  PlaybackState _playback;
  PlaybackClock _playback_clock;
  std::vector<bool> talking_profile;  // loudness per 20 ms of the clip playing (speech players)
  int _talk_nachlauf_max = 5;
  int _greeting_delay = 800;          // ms, from the avatar profile
  int _start_timer_interval = 0;      // ms; 0: the clock's own start interval
  bool frame_controls_enabled = false;

  FadeState _fade;
  QImage _fade_from_pixmap;

  // Frames.
  QString _video_mode;                                 // "", "idle" or "talk"
  std::map<QString, FramesPtr> _video_frames_by_mode;  // "idle" / "talk"; replaced as a whole
  FramesPtr frames;                                    // the list shown; null until the first switch
  QSize _avatar_source_size;
  std::atomic<int> _avatar_load_gen{0};                // written on the GUI thread only
  ScaledFrameCache _scaled_cache;  // compact copies of frames shown at another size than their own
  QImage _display_image;           // the picture of the frame shown last, and that frame's key
  qint64 _display_image_key = 0;
  QImage _display_spare;           // the picture before it, to be filled again
  QTimer* _memory_release_timer = nullptr;
  bool _user_resizing = false;
  bool _display_update_pending = false;

  QTimer* timer = nullptr;  // the playback clock, calls sync_loop
  QTimer* _resize_mark_timer = nullptr;
  QList<QShortcut*> _frame_step_shortcuts;

  ClipLoadWorkers _clip_workers;  // last: joined before the fields above go away


  // ======================================================================================
  // app/conversation/app_chat_archive.cpp: conversation history, chat archive, Ctrl+Delete,
  // chat history dialog
  // ======================================================================================
 public:
  // Construction step 7: both histories hold the start-up instructions as their one system message.
  void _init_conversation_history();
  // The two histories; any thread (the lock is inside).
  ConversationHistory& conversation_history() { return _conversation; }
  // The archive's snapshot of the conversation and the bubble (GUI thread); the write may run anywhere.
  ChatSessionSnapshot _chat_session_snapshot(const QString& reason);
  ArchiveResult _archive_current_chat_session(const QString& reason);
  // Archives first when asked; a failed archive clears nothing (false, and the user is told).
  bool _clear_current_chat_session(bool archive_first, const QString& reason);
  void _open_chat_history_manager();
  // Ctrl+Delete reaching the window: a new chat, the old one archived with reason "ctrl_del".
  void _on_ctrl_delete();
  // The realtime session's turns into the full history (any thread).
  void _history_add_user_text(const QString& text);
  void _history_add_answer(const QString& text);
  ChatHistoryDialog* _chat_history_dialog_open() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _setup_chat_archive();
  ConversationHistory _conversation;  // before the realtime section: its threads write here until joined
  QPointer<ChatHistoryDialog> _chat_history_dialog;

  // ======================================================================================
  // app/ui/app_debug_window.cpp: the realtime debug window (QwenDebugWindow, ui/realtime_debug_window.h)
  // ======================================================================================
 public:
  // Construction step 11: made once, shown at once in debug mode.
  void _setup_debug_window();
  // Any thread: one HTML line into the window; dropped while it is hidden or absent.
  void _qwen_debug(const QString& html);
  QwenDebugWindow* _debug_window() const { return _qwen_debug_window.get(); }

 private:
  struct DebugWindowDeleter {
    void operator()(QwenDebugWindow* w) const;
  };
  // Before the realtime section: its threads may still write lines until they are joined.
  std::unique_ptr<QwenDebugWindow, DebugWindowDeleter> _qwen_debug_window;

  // ======================================================================================
  // app/realtime/app_realtime.cpp: realtime session control, answer playback, lip-sync feed
  // ======================================================================================
 public:
  // Construction step 10: the key hand-over, the session links of the text turns.
  void _setup_realtime();
  // The show handler's part: in the realtime modes a session starts 1200 ms after showing.
  void _realtime_on_show();

  // Session control (GUI thread).
  void _start_faster_talk();
  void _start_qwen_realtime();
  void _start_qwen_with_key(const QString& key);
  void _stop_faster_talk();
  void _toggle_mic_mute();
  void _speak_btn_to_idle();
  void _start_session_timer();
  void _tick_session_timer();
  void _stop_session_timer();
  // The key dialog (not blocking), for a missing key or one the service refused; keyring_available
  // decides between asking and explaining.
  void _ask_for_api_key(bool keyring_available, bool key_refused = false);
  // Runs fn on the running session's loop without waiting; false when there is no running loop.
  bool _post_to_session(std::function<void(RealtimeQwen&)> fn);
  // The quit's stop: like _stop_faster_talk, but the close and the joins get `budget` in all. The
  // state reads 0 while the session's threads end, 1 once they did, 2 when the budget cut them.
  std::shared_ptr<std::atomic<int>> _stop_faster_talk_within(std::chrono::milliseconds budget);
  // A running session ends and a new one starts (no greeting: that belongs to the first one).
  void _restart_faster_talk();
  // Whether the session listens continuously (the voice restart brings it back).
  bool _ft_continuous_on() const { return _ft_continuous; }

  // Seams for tests and measurements: the output device, the client's options, the player's timing,
  // every piece the player hands to the device (player thread), the realtime debug log (HTML lines).
  AudioOutputFactory _realtime_output_factory;
  std::function<void(RealtimeQwenOptions&)> _realtime_client_options;
  RealtimePlayerOptions _realtime_player_options;
  std::function<void(size_t frames, bool loud)> _realtime_slot_observer;
  std::function<void(const QString& html)> _realtime_debug_log;
  // The wait before a reconnect attempt, given the schedule's wait (ms); empty: as scheduled.
  std::function<int(int scheduled_ms)> _realtime_retry_wait;

 private:
  void _rt_debug(const QString& text, const char* color);
  void _rt_note(const QString& text);
  void _start_with_entered_key(const QString& key);
  // retryable: the connection ended (not a sound device, not the microphone), so with
  // realtime_auto_reconnect on it is tried again.
  void _on_realtime_thread_end(const std::shared_ptr<RealtimeSessionRun>& run, const QString& reason,
                               bool retryable = false);
  // The session's parts leave (their threads end off the GUI thread); the session flag stays.
  std::shared_ptr<RealtimeSessionRun> _rt_release_run();
  // Auto-reconnect: a connection opened; a drop waits for the next attempt; the attempt; the one chat
  // line that tells how it goes (replaced in place, a new one per incident); the end of the retries.
  void _rt_session_opened(const std::shared_ptr<RealtimeSessionRun>& run);
  void _rt_schedule_retry(const std::shared_ptr<RealtimeSessionRun>& run, std::chrono::milliseconds delay);
  void _rt_retry_now();
  void _rt_retry_line(const QString& text, const char* color);
  void _rt_forget_retry_line();
  void _rt_cancel_retries();
  void _start_silence_wait(const std::shared_ptr<RealtimeSessionRun>& run, long long gen);
  // The player's hooks that move the avatar, posted through link (both realtime modes).
  RealtimePlayerHooks _rt_avatar_hooks(const std::shared_ptr<GuiLink>& link);
  // Typed text for a session that is starting: it goes out once the session's first microphone
  // block did, or is dropped with a console line after the retries.
  void _deliver_pending_text(const std::shared_ptr<RealtimeSessionRun>& run, const QString& text);
  void _deliver_pending_text_try(const std::weak_ptr<RealtimeSessionRun>& run, const QString& text,
                                 int retries_left);
  void _realtime_teardown();
  // Without a keyring the key dialog offers the plain key file; a key stored there starts the session.
  void _offer_key_file(ApiKeyDialog* dlg);

  // State shared with the session's worker threads (outlives the window for late threads).
  std::shared_ptr<RealtimeSharedState> _rt_shared = std::make_shared<RealtimeSharedState>();
  std::atomic<bool>& _faster_talk_active = _rt_shared->faster_talk_active;
  std::atomic<long long>& _realtime_idle_gen = _rt_shared->idle_gen;
  std::atomic<double>& _realtime_last_audio_time = _rt_shared->last_audio_time;  // steady_seconds()
  std::atomic<RealtimeQwen*> _realtime_session{nullptr};
  std::shared_ptr<RealtimeSessionRun> _rt_run;  // the current session's parts
  QString _pending_qwen_text;  // typed while no session ran; empty = none (the next session takes it)
  bool _qwen_startup_greeted = false;
  std::optional<double> _qwen_session_start_time;  // wall-clock seconds
  bool _mic_muted = false;
  bool _ft_continuous = false;
  double _last_user_speech_time = 0.0;
  QTimer* _session_timer_qt = nullptr;
  QString _cached_qwen_key;  // memory only
  QPointer<ApiKeyDialog> _api_key_dialog;

  std::shared_ptr<GuiLink> _rt_app_link;  // worker threads into this object while it lives
  long long _rt_start_serial = 0;         // every start and stop; a late key lookup of an old one is ignored
  bool _rt_key_prompt_allowed = false;    // the start was asked for by the user
  bool _rt_key_prompted = false;          // the key dialog was shown in this run
  ReconnectPolicy _rt_reconnect;          // when a dropped connection is tried again
  bool _rt_reconnecting = false;          // between a drop and the next open connection
  QString _rt_retry_key;                  // the dropped session's key (memory only)
  QString _rt_retry_instructions;         // and its instructions: a new connection gets the same set-up
  QTimer* _rt_retry_timer = nullptr;      // the next attempt; created on first use
  struct RealtimeGuard {
    ORVELApp* app;
    ~RealtimeGuard();
  } _rt_guard{this};  // ends the session's threads before the fields above go away

  // The offline transcription channel of the running session (app/realtime/app_realtime.cpp).
 public:
  void _start_qwen_stt_loop();  // the session set-up
  void _stop_qwen_stt_loop();   // the stop: no hook touches the client afterwards
  bool _qwen_stt_active() const { return _qwen_stt && _qwen_stt->active(); }
  SpeechRecogniserFactory _stt_recogniser_factory;  // libvosk unless a test sets one

 private:
  std::unique_ptr<OfflineSttChannel> _qwen_stt;  // after the guard: detached before the client goes

  // ======================================================================================
  // app/realtime/app_openai_realtime.cpp: the OpenAI realtime mode (RealtimeORVEL, other gpt_mode values)
  // ======================================================================================
 public:
  // _start_faster_talk's path for the other gpt_mode values, once the session flag is set: the key
  // look-up, then the session. No control of the program offers this mode.
  void _start_openai_realtime();
  // Part of every stop: ends the running session of this mode (nothing when none runs).
  void _stop_openai_realtime();
  // The mute reaches the running client.
  void _openai_set_muted(bool muted);

 private:
  void _start_openai_with_key(const QString& key);
  void _on_openai_session_end(const std::shared_ptr<OpenAISessionRun>& run, const QString& reason);
  void _openai_silence_wait(const std::shared_ptr<OpenAISessionRun>& run, long long gen);
  void _openai_teardown();

  std::shared_ptr<OpenAISessionRun> _openai_run;  // the current session's parts
  long long _openai_start_serial = 0;             // a late key look-up of an old start is ignored
  bool _openai_greeted = false;                   // the greeting was asked for in this run
  struct OpenAIGuard {
    ORVELApp* app;
    ~OpenAIGuard();
  } _openai_guard{this};  // ends the session's threads before the realtime section's fields go

  // ======================================================================================
  // app/realtime/app_side_channels.cpp: the browser transcript channel (its helper program in
  // speech/web_speech_helper.h, the page in speech/web_speech_page.h)
  // ======================================================================================
 public:
  // The session set-up calls this 500 ms after it, at every start: the helper is started on first
  // use, and a new local server and channel replace the previous ones there, the page loading from
  // it. It keeps listening after the session ends. An engine that cannot run here or has no
  // recogniser costs one debug line and ends the helper; later starts then do nothing.
  void _start_web_speech();
  // The page's results (GUI thread). Ignored while muted, while a session exists and within 1.5 s of
  // the last answer audio. An interim result shows in a "DU ›" line of its own that it rewrites in
  // place; a final one fills that line and ends it. Anything written to the chat after the line (or
  // a cleared chat) closes it, and the next result begins a new one.
  void _on_web_speech_interim(const QString& text);
  void _on_web_speech_final(const QString& text);
  // The port of the page's current local server; 0 while there is none.
  quint16 _web_speech_port() const { return _web_speech ? _web_speech->port() : 0; }
  WebSpeechHelper* _web_speech_helper() const { return _web_speech.get(); }
  // Seam for tests: the helper's arguments (a scripted recogniser, evaluation).
  QStringList _web_speech_helper_arguments;

 private:
  bool _web_speech_ignored() const;
  bool _ws_line_open();
  void _ws_open_line();
  void _ws_show(const QString& text);
  void _ws_close_line();
  void _on_web_speech_error(const QString& name);
  void _web_speech_gone(const QString& why);

  std::unique_ptr<WebSpeechHelper> _web_speech;
  bool _web_speech_unavailable = false;  // no engine or helper here, or it has no recogniser
  bool _ws_interim_started = false;
  QString _ws_interim_text;
  int _ws_interim_cursor_pos = 0;  // where the line's text begins
  int _ws_interim_end_pos = 0;     // the chat's end after the line's last write
  QString _ws_interim_shown;       // the line's text as the chat holds it

  // ======================================================================================
  // app/camera/app_camera.cpp: camera consent, capture service hand-off, indicators
  // ======================================================================================
 public:
  // Start-up step 15: the one-time camera consent on a fresh configuration (modal dialog; a "no"
  // switches the camera off for this run). At most once per run.
  void _camera_dialog_once();
  // The consent question, centred on `parent`; true when the user agrees.
  bool _orvel_camera_dialog(QWidget* parent);
  // Start-up step 17: the camera start thread (open the camera, then the grabber and update loops).
  void _start_camera();
  // The Kamera tab: switches the camera off or on and updates the indicators.
  void _toggle_camera_quick();
  // Mirrors the camera-enabled flag in the title-bar dot and the Kamera tab when it changed since
  // the last call (_cam_ind_state); the 1000 ms _cam_ind_timer calls it.
  void _sync_camera_indicators();
  // Closing the window: the open capture device is released and forgotten (errors ignored).
  void _release_camera();
  // Whether the consent question is on screen (a session start waits for it).
  bool _camera_question_open() const { return _camera_dialog_open; }

 private:
  // The 1000 ms timer of _sync_camera_indicators; init_ui calls this once the indicators exist.
  void _setup_camera_indicators();

  bool _camera_dialog_done = false;
  bool _camera_dialog_open = false;
  QTimer* _cam_ind_timer = nullptr;
  std::optional<bool> _cam_ind_state;  // the flag the indicators show; unset until the first sync

  // ======================================================================================
  // app/camera/app_perception.cpp: face recognition, gesture detection
  // ======================================================================================
 public:
  // Construction step 11: the known faces, the name capture of the text turns, and the face loop
  // when face recognition is switched on (it loads the models on its own thread and ends at once
  // without them).
  void _setup_face_recognition();
  // Replaces the face loop by one built with `options` (the running one ends first).
  void _start_face_recognition(FaceLoopOptions options);
  // Handler of ui_known_face: the first sighting in this run sends the greeting.
  void _on_known_face_seen(const QString& name);
  // The typed answer to the question about an unknown face (the text turns call this).
  void _take_face_name(const QString& text);
  // Removes the known faces' files and forgets the greeted people and the unknown face.
  bool _delete_known_faces();
  // The Features page's "Gesichter löschen" / "Delete faces" button for under its face box: it asks
  // first (styled confirm over `parent`) and deletes on "Ja".
  QPushButton* _make_delete_faces_button(QWidget* parent);
  // The question itself; true when the faces were deleted.
  bool _confirm_delete_known_faces(QWidget* parent);
  // Construction step 11: the gesture loop. It always runs and reads the switch in every cycle.
  void _setup_gesture_detection();
  // Replaces the gesture loop by one with these hooks; unset camera, frame and trigger hooks are
  // the capture service's and ui_gesture_trigger.
  void _start_gesture_detection(GestureLoopHooks hooks);
  // Handler of ui_gesture_trigger: listening starts, as with the microphone button.
  void _on_gesture_trigger();
  // Links to the classic speech recognition, set by it: start listening; whether continuous
  // listening is on.
  std::function<void()> start_listening;
  std::function<bool()> continuous_listening_on;
  // Runs fn on the GUI thread after ms (a single-shot timer; tests record the delays here).
  std::function<void(int ms, std::function<void()> fn)> _gesture_defer;

  // The face loop, if one was started (null otherwise).
  FaceRecognitionLoop* _face_recognition_loop() const { return _face_loop.get(); }
  KnownFaces* _known_faces_store() const { return _known_faces.get(); }

 private:
  // A prompt for the chat relay on a worker thread, source "spontan".
  void _ask_spontan(const QString& prompt, const QString& camera_b64);

  std::shared_ptr<KnownFaces> _known_faces;
  std::shared_ptr<GestureLoop> _gesture_loop;       // the loops last in the class: they end before
  std::shared_ptr<FaceRecognitionLoop> _face_loop;  // the rest goes

  // ======================================================================================
  // app/tray/app_tray.cpp: tray manager, the quit, the update hint
  // ======================================================================================
 public:
  // Start-up step 14, before show(): the tray manager (icon when the tray mode is on, wake word when
  // it is enabled).
  void _setup_tray_manager();
  // The one quit of the program: hidden at once, the session closed, the wake-word helper ended, the
  // camera released, for "Beenden" also the chat archive and the geometry; all within 2 s, then the
  // process ends with code 0. A second call changes nothing.
  enum class QuitKind { Close, Menu, Signal };
  void _quit(QuitKind kind);
  // Start-up step 19: the daily update check on its own thread.
  void _check_for_update();
  // A chat line about a newer version; a click on its link opens the download page.
  void _show_update_hint(const QString& new_version, const QUrl& download_page);

  ORVELTrayManager* _tray_manager = nullptr;
  // Classic continuous listening owns the microphone (the wake word keeps out meanwhile).
  std::atomic<bool> continuous_listening{false};
  // Seams: how the process ends (default: streams flushed, std::_Exit) and the chat archive's part of
  // "Beenden" (reason "app_close"; runs on the quit's short-lived thread; default: the snapshot taken
  // on the GUI thread is written into the archive).
  std::function<void(int code)> _process_exit;
  std::function<void(const QString& reason)> _quit_archive;

 private:
  bool _quitting = false;
  QUrl _update_download_link;  // the link of the last update hint
  bool _update_link_filter = false;

  // ======================================================================================
  // app/speech/app_speech.cpp: speech output of answers and the start-up greeting (the pipeline
  // itself is speech/tts_pipeline.h)
  // ======================================================================================
 public:
  // Construction steps 5 (the speech voice by app language) and 8 (the pipeline, its interruption
  // step, the speech player's playing flag).
  void _setup_speech();
  // The show handler's part: the start-up greeting after the avatar's greeting delay (once per run).
  void _speech_on_show();
  // Closing: the speech folder goes (the process ends without destructors).
  void _speech_shutdown();
  // One sentence with its end marker; nothing while the window is hidden or a realtime session runs.
  void _queue_tts_sentence(const QString& sentence);
  // For answers of several sentences (any thread): each sentence, then one end marker, all with the
  // generation the answer began in (an interruption since then voids them).
  void _queue_tts_answer_sentence(long long gen, const QString& sentence);
  void _queue_tts_answer_end(long long gen);
  // The same with the current generation.
  void _queue_tts_answer_sentence(const QString& sentence) { _queue_tts_answer_sentence(_current_gen(), sentence); }
  void _queue_tts_answer_end() { _queue_tts_answer_end(_current_gen()); }
  // Seam: every item handed to the pipeline by the two above, (generation, sentence) or
  // (generation, end marker); any thread.
  std::function<void(long long gen, const QString& sentence, bool end)> _tts_queue_observer;
  // Set by the classic speech recognition: an answer's end marker brings its listening back while
  // continuous listening is on (GUI thread).
  std::function<void()> ensure_continuous_thread;
  void _clear_tts_queues();
  void _start_startup_greeting();

  // The speech voice ("edge" and a voice name, maybe with "|pitch=P"); any thread.
  QString _tts_voice_name() const;
  QString _tts_backend() const;
  // Stores and sets the speech voice.
  void _set_tts_voice(const QString& backend, const QString& voice);

 private:
  mutable std::mutex _tts_voice_lock;
  QString _tts_backend_value;   // _tts_voice_lock
  QString _tts_voice_value;     // _tts_voice_lock
  double _tts_speed = DEFAULT_TTS_SPEED;
  bool _startup_greeting_pending = true;
  bool _startup_greeting_begun = false;
  bool _greeting_scheduled = false;
  int _greeting_tries = 0;
  std::atomic<long long> _greeting_gen{-1};
  std::unique_ptr<TtsPipeline> _tts;  // its workers end before the fields above go away

  // ======================================================================================
  // app/voices/app_voices.cpp: voice picker, its session restart, automatic voice for an avatar
  // ======================================================================================
 public:
  // Construction step 10: the video's right-click request opens the picker.
  void _setup_voices();
  void _open_voice_picker();
  // The picker's Speichern: the speech voice (stored), the speech queues cleared, a chat line.
  void _on_voice_picker_saved(const QString& voice);
  // Stops a running realtime session after 100 ms and starts it 1200 ms later, unless a restart is
  // under way; with restore_continuous the speak button shows continuous listening 200 ms after.
  void _restart_realtime_session(bool restore_continuous = false);
  bool _ft_restarting_now() const { return _ft_restarting; }
  void _auto_select_voice_for_avatar(const QString& path, const QString& profile_key);

 private:
  bool _ft_restarting = false;  // a realtime restart for a voice change is under way

  // ======================================================================================
  // app/ui/app_settings.cpp: the settings dialog, the camera and features it switches, the restart
  // ======================================================================================
 public:
  // Handler of ui_open_settings and the Einstellungen tab: the dialog, modal and centred; a request
  // while it is open raises it. After a save the confirmation shows over the window.
  void _open_settings();
  SettingsDialog* _settings_dialog_open() const;
  // The tray's and the wake word's actions for the dialog; empty until those parts fill them.
  SettingsHooks settings_hooks;
  // Seam for tests: replaces the restart of the program (true: the process ends).
  std::function<bool(QString* error)> _restart_program;
  // Starts the program anew (the instance guard handed over first) and ends this process with 0;
  // on failure the guard is taken back and the reason returned.
  bool _restart_for_language(QString* error);

 private:
  void _setup_settings();
  void _apply_camera_settings(bool on, int index, bool index_changed);
  QPointer<SettingsDialog> _settings_dialog;

  // ======================================================================================
  // app/camera/app_spontaneous.cpp: spontaneous remarks on the camera picture (rules in
  // camera/spontaneous.h)
  // ======================================================================================
 public:
  // Construction step 11: the repeating 60000 ms timer of _check_spontan_reaction.
  void _setup_spontan_timer();
  // One tick: when the rules say a remark is due and a camera picture is there, the picture and the
  // prompt go to the chat relay as a turn of source "spontan".
  void _check_spontan_reaction();
  // Seam: wall-clock seconds for the rules (tests move the time).
  std::function<double()> _spontan_clock;
  QTimer* _spontan_timer_object() const { return _spontan_timer; }

 private:
  QTimer* _spontan_timer = nullptr;
  double _last_spontan_time = 0.0;  // construction, then every remark sent

  // ======================================================================================
  // app/conversation/app_chat_relay.cpp: the chat relay turn of the non-realtime modes (the
  // request itself is conversation/relay_client.h)
  // ======================================================================================
 public:
  // Construction step 10: ask_ki as the text turns' relay request, the relay's interruption step.
  void _setup_chat_relay();
  // One turn on the calling (background) thread. Sources: "text", "mic", "spontan". Results go out
  // through the ui_assistant_* / ui_append_html signals and the speech queue.
  void ask_ki(const QString& text, const QString& source = QStringLiteral("text"),
              const QString& image_path = QString(), const QString& camera_b64 = QString());
  // Seams: the request's bounds (read at every request); the speaker's voice group ("mann", "frau",
  // "kind"), set by the speech recognition; the memory extraction after an answer (default: with the
  // service key, on a thread of its own).
  RelayClientOptions _relay_options;
  std::function<QString()> current_voice_group;
  std::function<void(const QString& user, const QString& answer)> _relay_memory_extraction;
  // How long a user's turn waits for the request it interrupted to end.
  int _ask_follow_ms = 2000;

 private:
  // One grey "Fehler: " line, the idle state and the answer's end marker (line_open: the answer's
  // "ORVEL ›" line is finished first).
  void _relay_failed(long long gen, const QString& source, const QString& error, bool line_open);

  std::timed_mutex _ask_lock;
  std::shared_ptr<RelayClient> _relay_client = std::make_shared<RelayClient>();
  struct RelayLife {
    std::mutex lock;
    std::condition_variable ended;
    bool open = true;  // lock
    int running = 0;   // lock; turns inside ask_ki
  };
  std::shared_ptr<RelayLife> _relay_life = std::make_shared<RelayLife>();
  // Near the end of the class (only the listener comes after it): ends the running turn and waits for
  // it before the rest goes away.
  struct RelayGuard {
    ORVELApp* app;
    ~RelayGuard();
  } _relay_guard{this};

  // ======================================================================================
  // app/speech/app_speech_recognition.cpp: classic speech recognition and continuous listening
  // (the recordings themselves are speech/classic_listening.h). Last in the class: the listener's
  // threads are shut off before anything they reach goes.
  // ======================================================================================
 public:
  // Construction step 10: the listener; the start_listening and continuous_listening_on links, the
  // speak button's classic click and hold, and the handlers of ui_stop_continuous and ui_update_interim.
  void _setup_speech_recognition();
  // What start_listening runs: continuous listening when it is on, else one utterance (in every mode:
  // the gesture trigger uses it in the realtime modes too).
  void _start_listening_turn();
  // One utterance on a thread of its own; false when a recording runs already.
  bool recognize_speech();
  void activate_continuous_mode();
  // Handler of ui_stop_continuous (a deactivate phrase).
  void _deactivate_continuous_mode();
  // The continuous loop runs unless it is alive (GUI thread; the speech output's end marker posts it).
  void _ensure_continuous_thread();
  // The speak button's short click outside the realtime modes.
  void _classic_click();
  // Handler of ui_update_interim: one live "DU ›" line at the end of the chat.
  void _ui_vosk_interim(const QString& text, bool final);

  // Seams, read at each recording: the microphone (empty: the preferred input under the sound-device
  // lock), the voice group of a recording (default: the voice-gender hint), and the wake word's restart
  // after a deactivate phrase (default: the tray manager's listener; run only with the wake word enabled).
  AudioSourceFactory _recognition_microphone;
  std::function<void(const QByteArray& pcm)> _analyze_voice_gender;
  std::function<void()> _restart_wake_word;
  // The recogniser's settings and the service options (tests shorten the waits).
  void _set_listener_options(const ListenerOptions& options);

 private:
  QTimer* _listen_delay = nullptr;  // single shot, 100 ms: the click's listening turn
  int _interim_start = -1;          // chat position where the live line's text begins; -1: none
  std::unique_ptr<ClassicListener> _listener;
};

}  // namespace orvel
