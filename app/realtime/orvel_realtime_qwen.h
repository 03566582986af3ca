#pragma once
// RealtimeQwen: one conversation session with the DashScope Qwen-Omni realtime service over one
// WebSocket. It streams the microphone, receives the spoken answer with its transcript, uploads
// pictures, sends text prompts and reports the service's events through callbacks.
//
// Thread model
// - The object lives on its own session thread, which runs a Qt event loop (the session loop,
//   `_loop`). The socket, the timers, every operation marked "loop" and every callback run there.
// - Other threads only: set `muted` / `stt_only_mode`, read `running` / `_audio_sent` / `_mic_rms`,
//   call `stop()`, `set_attachment()`, `start_recording()` / `stop_recording()`, and post loop
//   operations with `_loop.post(...)`, which never waits.
// - The microphone callback runs on the audio device's thread; it only fills the two queues, sets
//   `_mic_rms` and wakes the session loop.
//
// Typical owner code (the object has no parent and is moved before its thread starts):
//   auto* client = new RealtimeQwen(key, on_audio, on_text, ...);
//   client->voice = ...;
//   QThread* t = QThread::create([client] { /* open output */ client->exec_session(); });
//   client->moveToThread(t);
//   t->start();
//   ... later, from any thread: client->_loop.post([client] { client->speak_text("Hallo"); });
//   ... client->stop();  then, once t has finished, delete client.
#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"  // Json
#include "realtime/audio_input.h"
#include "realtime/block_queue.h"
#include "realtime/cut_answers.h"

class QThreadPool;
class QTimer;
class QWebSocket;

namespace orvel {

// Continuous picture mode: off. With it on, the camera picture would be compared every 200 ms and
// sent whenever it changed noticeably.
inline constexpr bool DAUERBILDER = false;

// The session thread's event loop as other threads see it.
class SessionLoop {
 public:
  // True from start() until the session has ended.
  bool is_running() const { return running_.load(); }
  // Queues fn onto the session thread and returns at once. Returns false (and drops fn) when the
  // loop does not run.
  bool post(std::function<void()> fn) const;

 private:
  friend class RealtimeQwen;
  std::atomic<QObject*> context_{nullptr};
  std::atomic<bool> running_{false};
};

// Settings that the program leaves at their defaults and tests change.
struct RealtimeQwenOptions {
  QUrl endpoint;                        // realtime URL without query; empty: dashscope_ws_endpoint()
  int handshake_timeout_ms = 15000;     // opening handshake
  std::function<double()> wall_clock;   // seconds since the epoch; empty: the system clock
  AudioSourceFactory audio_source;      // empty: the PortAudio default input
  bool continuous_images = DAUERBILDER;
  int stop_close_timeout_ms = 2000;     // after stop(): give up on the close handshake
  // A connection that keeps its socket open but no longer answers counts as dropped. While connected
  // a WebSocket ping goes out every ping_interval_ms; silence_limit_ms without a pong or an event, or
  // more than max_unsent_bytes waiting to be written at a ping, ends it.
  int ping_interval_ms = 5000;
  int silence_limit_ms = 15000;
  qint64 max_unsent_bytes = 1024 * 1024;
  // After speech_started the audio of the answer it cut is dropped on arrival (measurements turn it
  // off to show what it saves).
  bool drop_cut_answer_audio = true;
};

// How a session ended (handed to on_finished and returned by exec_session).
struct SessionResult {
  bool connected = false;  // the WebSocket had opened
  QString error;           // why the session failed (no connection, no microphone); empty otherwise
  QString end_reason;      // how the connection ended, e.g. "received 1000 (OK) bye"
};

class RealtimeQwen : public QObject {
  Q_OBJECT

 public:
  using AudioCallback = std::function<void(const QByteArray& pcm)>;
  using TextCallback = std::function<void(const QString& text)>;
  using DoneCallback = std::function<void(const Json& event)>;
  using Callback = std::function<void()>;
  using CameraGetter = std::function<std::optional<QString>()>;  // newest camera JPEG as base64
  using DebugSink = std::function<void(const QString& html)>;
  using FinishedCallback = std::function<void(const SessionResult& result)>;

  // All arguments but the key may be empty. An empty model or prompt takes the default.
  RealtimeQwen(QString api_key, AudioCallback on_audio_callback = {}, TextCallback on_text_callback = {},
               DoneCallback on_response_done_callback = {}, Callback on_speech_started_callback = {},
               Callback on_speech_stopped_callback = {}, CameraGetter get_camera_b64 = {},
               QString system_prompt = {}, QString model = {}, TextCallback on_user_text_callback = {},
               RealtimeQwenOptions options = {});
  ~RealtimeQwen() override;

  // ---- Set by the owner before start ----
  QString api_key;
  QString model;
  QString system_prompt;
  bool startup_greeting = false;
  QString greeting_language;  // English name of the user's language, "" for none
  QString voice = QString::fromLatin1("Jennifer");
  DebugSink debug_log;        // lines for the realtime debug window (HTML), on the session thread
  FinishedCallback on_finished;  // the session has ended, on the session thread

  const int sample_rate = 16000;
  const int chunk_size = 1024;

  // ---- Shared state ----
  std::atomic<bool> running{false};       // connected and not yet ended or stopped
  std::atomic<bool> muted{false};         // upload silence instead of the microphone
  std::atomic<bool> stt_only_mode{false}; // the same effect on the upload
  std::atomic<bool> _audio_sent{false};   // the first append has gone out; never reset
  std::atomic<float> _mic_rms{0.0f};      // level of the last microphone block, 0..1
  std::atomic<int> _sending_real_audio{-1};  // last upload: 1 microphone, 0 silence, -1 none yet
  std::atomic<int> _pongs{0};             // pongs received in this session
  std::atomic<long long> cut_audio_bytes{0};  // answer audio dropped because a barge-in cut its answer
  // The HTTP status (401, 403) with which the service refused the key at the opening handshake; 0
  // otherwise. Set before the end is reported.
  std::atomic<int> key_refused_status{0};
  BlockQueue audio_input_queue;           // microphone blocks waiting for upload
  BlockQueue vosk_queue;                  // copies for the transcription channel, capped at 50
  SessionLoop _loop;

  // ---- Session thread ----
  // Starts the session on the object's thread, whose event loop must run: connects, sends
  // session.update, then runs the audio sender, the receiver and the image task and opens the
  // microphone. Returns at once; the end is reported by finished() / on_finished.
  Q_INVOKABLE void start();
  // start() plus an event loop on the calling thread (the object's thread) until the session has ended.
  SessionResult exec_session();

  // ---- Any thread ----
  // Ends the session: running := false, microphone closed, the WebSocket closed with 1000 "User stopped".
  void stop();
  void set_attachment(const QString& b64, double seconds = 60.0);
  bool _attachment_active() const;
  // Opens the microphone; returns an empty text or the reason it failed.
  QString start_recording();
  void stop_recording();

  // ---- Loop operations (post them from other threads) ----
  void send_spontan_prompt(const QString& prompt, bool with_image = true, const QString& image_b64 = {});
  void speak_text(const QString& text);
  void cancel_response();
  // Barge-in: cancels the service's answer when one is active, that is created and not yet done,
  // or when its audio still plays here (answer_playing). Returns whether a cancel went out. Call it on
  // the session thread, where the answer's events are read: a posted call could run after the next
  // answer has begun and cut that one.
  bool cancel_active_response(bool answer_playing);
  // An answer was created and has not ended (response.done, or our cancel).
  bool answer_active() const { return answer_active_.load(); }
  void send_audio(const QByteArray& pcm);
  void send_image_frame(const QString& b64);
  void send_single_image_on_speech();

  // Picture difference 0..1 (see qwen::frame_diff).
  static double _frame_diff(const QString& b64_a, const QString& b64_b);

 signals:
  void finished(bool connected, const QString& error);

 private:
  enum class SendResult { Ok, NoSocket, Gone, Failed };
  SendResult send_message(const QByteArray& utf8, QString* error = nullptr);
  double now() const;

  void open_connection();
  void on_connected();
  void on_disconnected();
  void on_socket_error(QAbstractSocket::SocketError error);
  void heard();
  void check_liveness();
  void drop_dead_connection(const QString& why);
  void fail_connect(const QString& reason);
  void handle_stop();
  void drain_audio();
  void dispatch(const QByteArray& utf8);
  void image_cycle();
  void greet();
  void finish(bool connected, const QString& error);
  void retire_socket();
  void debug(const QString& text, const char* color);
  void on_mic_block(const int16_t* samples, unsigned long frames);

  AudioCallback on_audio_callback_;
  TextCallback on_text_callback_;
  DoneCallback on_response_done_callback_;
  Callback on_speech_started_callback_;
  Callback on_speech_stopped_callback_;
  CameraGetter get_camera_b64_;
  TextCallback on_user_text_callback_;
  RealtimeQwenOptions options_;

  // Session thread only.
  QWebSocket* ws = nullptr;
  QPointer<QWebSocket> retired_ws_;
  QTimer* handshake_timer_ = nullptr;
  QTimer* sender_timer_ = nullptr;
  QTimer* image_timer_ = nullptr;
  QTimer* close_timer_ = nullptr;
  QTimer* ping_timer_ = nullptr;
  QTimer* silence_timer_ = nullptr;  // restarted by every event and pong
  bool started_ = false;
  bool connected_ = false;
  bool finished_ = false;
  bool user_closed_ = false;
  QString socket_error_;       // error seen while connected: the connection was lost
  QString pending_error_;      // error seen while connecting
  QString image_reference_;
  bool image_compare_busy_ = false;
  std::vector<std::string> unknown_types_logged_;
  CutAnswers cut_answers_;
  QByteArray append_buffer_;
  SessionResult result_;
  std::unique_ptr<QThreadPool> image_pool_;  // picture comparisons off the loop

  // Cross-thread.
  std::atomic<bool> ws_open_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> answer_active_{false};
  mutable std::mutex attach_mutex_;
  QString _attach_b64;
  double _attach_until = 0.0;
  std::mutex mic_mutex_;  // open/close of the source from different threads
  std::unique_ptr<AudioInputSource> audio;
  bool stream_open_ = false;
};

}  // namespace orvel
