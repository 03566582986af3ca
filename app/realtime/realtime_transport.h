#pragma once
// RealtimeTransport: what both realtime clients share — one WebSocket session on the object's own
// thread with its event loop, TLS, the loopback-only rule for ws://, the handshake time-out, the
// message limits, the liveness pings, the close rules, the microphone and the audio sender that
// uploads a block per microphone block (silence while muted). A client derives from it and adds its
// service's messages: the URL, the first message, the reading of the events.
//
// Thread model
// - The object lives on its own session thread, which runs a Qt event loop (the session loop,
//   `_loop`). The socket, the timers, every loop operation and every callback run there.
// - Other threads only: set `muted`, read `running` / `_audio_sent` / `_mic_rms`, call `stop()`,
//   `start_recording()` / `stop_recording()`, and post loop operations with `_loop.post(...)`.
// - The microphone callback runs on the audio device's thread; it only queues the block, sets
//   `_mic_rms` and wakes the session loop.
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

#include "core/endpoints.h"
#include "realtime/audio_input.h"
#include "realtime/block_queue.h"

class QTimer;
class QWebSocket;

namespace orvel {

// The socket refuses (and closes on) larger messages.
inline constexpr qint64 RT_SOCKET_MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

// The session thread's event loop as other threads see it.
class SessionLoop {
 public:
  // True from start() until the session has ended.
  bool is_running() const { return running_.load(); }
  // Queues fn onto the session thread and returns at once. Returns false (and drops fn) when the
  // loop does not run.
  bool post(std::function<void()> fn) const;

 private:
  friend class RealtimeTransport;
  std::atomic<QObject*> context_{nullptr};
  std::atomic<bool> running_{false};
};

// Settings that the program leaves at their defaults and tests change.
struct RealtimeTransportOptions {
  QUrl endpoint;                        // realtime URL without query; empty: the client's default endpoint
  int handshake_timeout_ms = 15000;     // opening handshake
  std::function<double()> wall_clock;   // seconds since the epoch; empty: the system clock
  AudioSourceFactory audio_source;      // empty: the PortAudio default input
  int stop_close_timeout_ms = 2000;     // after stop(): give up on the close handshake
  // A connection that keeps its socket open but no longer answers counts as dropped. While connected
  // a WebSocket ping goes out every ping_interval_ms; silence_limit_ms without a pong or an event, or
  // more than max_unsent_bytes waiting to be written at a ping, ends it.
  int ping_interval_ms = 5000;
  int silence_limit_ms = 15000;
  qint64 max_unsent_bytes = 1024 * 1024;
};

// How a session ended (handed to on_finished and returned by exec_session).
struct SessionResult {
  bool connected = false;  // the WebSocket had opened
  QString error;           // why the session failed (no connection, no microphone); empty otherwise
  QString end_reason;      // how the connection ended, e.g. "received 1000 (OK) bye"
};

class RealtimeTransport : public QObject {
  Q_OBJECT

 public:
  using DebugSink = std::function<void(const QString& html)>;
  using FinishedCallback = std::function<void(const SessionResult& result)>;

  ~RealtimeTransport() override;

  // ---- Set by the owner before start ----
  QString api_key;
  DebugSink debug_log;           // lines for the realtime debug window (HTML), on the session thread
  FinishedCallback on_finished;  // the session has ended, on the session thread
  // The WebSocket opened, the set-up went out and the microphone runs; on the session thread.
  std::function<void()> on_opened;

  const int sample_rate;
  const int chunk_size;

  // ---- Shared state ----
  std::atomic<bool> running{false};       // connected and not yet ended or stopped
  std::atomic<bool> muted{false};         // upload silence instead of the microphone
  std::atomic<bool> _audio_sent{false};   // the first append has gone out; never reset
  std::atomic<float> _mic_rms{0.0f};      // level of the last microphone block, 0..1
  std::atomic<int> _sending_real_audio{-1};  // last upload: 1 microphone, 0 silence, -1 none yet
  std::atomic<int> _pongs{0};             // pongs received in this session
  // The HTTP status (401, 403) with which the service refused the key at the opening handshake; 0
  // otherwise. Set before the end is reported.
  std::atomic<int> key_refused_status{0};
  BlockQueue audio_input_queue;           // microphone blocks waiting for upload
  SessionLoop _loop;

  // ---- Session thread ----
  // Starts the session on the object's thread, whose event loop must run: connects, sends the
  // client's first message, then runs the audio sender and the receiver and opens the microphone.
  // Returns at once; the end is reported by finished() / on_finished.
  Q_INVOKABLE void start();
  // start() plus an event loop on the calling thread (the object's thread) until the session has ended.
  SessionResult exec_session();

  // ---- Any thread ----
  // Ends the session: running := false, microphone closed, the WebSocket closed with 1000 "User stopped".
  void stop();
  // Opens the microphone; returns an empty text or the reason it failed.
  QString start_recording();
  void stop_recording();

  // ---- Loop operations ----
  void send_audio(const QByteArray& pcm);

 signals:
  void finished(bool connected, const QString& error);

 protected:
  RealtimeTransport(QString api_key, int sample_rate, int chunk_size, RealtimeTransportOptions options);

  // ---- What a client adds ----
  // Its name in the console lines ("Qwen", "OpenAI").
  virtual QString service_name() const = 0;
  // Where it connects when the owner gave no endpoint.
  virtual EndpointResult default_endpoint() const = 0;
  // The connection URL for an endpoint (the query with the model).
  virtual QUrl connection_url(const QUrl& endpoint) const = 0;
  // The socket has opened and `running` is set: the first message, the log line, the greeting.
  virtual void on_session_open() = 0;
  // One text frame of the service.
  virtual void on_event(const QByteArray& utf8) = 0;
  // One upload message for a block of PCM, written into `out` (reused: the upload runs many times a second).
  virtual void audio_message_into(QByteArray& out, const char* pcm, size_t size) const = 0;
  // Whether the next block goes up as silence (muted by default).
  virtual bool upload_silence() const { return muted.load(); }
  // A microphone block arrived (audio device thread), after it was queued for upload.
  virtual void on_microphone_block(const QByteArray& block) { (void)block; }
  // The session has ended (session thread), before the end is reported.
  virtual void on_session_end() {}

  enum class SendResult { Ok, NoSocket, Gone, Failed };
  SendResult send_message(const QByteArray& utf8, QString* error = nullptr);
  bool has_socket() const { return ws != nullptr; }
  bool socket_open() const { return ws_open_.load(); }
  double now() const;
  void debug(const QString& html, const char* color);
  // Derived destructors call this first: the microphone stops before their members go.
  void shut_down_transport();

  RealtimeTransportOptions options_;

 private:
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
  void finish(bool connected, const QString& error);
  void retire_socket();
  void on_mic_block(const int16_t* samples, unsigned long frames);

  // Session thread only.
  QWebSocket* ws = nullptr;
  QPointer<QWebSocket> retired_ws_;
  QTimer* handshake_timer_ = nullptr;
  QTimer* sender_timer_ = nullptr;
  QTimer* close_timer_ = nullptr;
  QTimer* ping_timer_ = nullptr;
  QTimer* silence_timer_ = nullptr;  // restarted by every event and pong
  bool started_ = false;
  bool connected_ = false;
  bool finished_ = false;
  bool user_closed_ = false;
  QString socket_error_;       // error seen while connected: the connection was lost
  QString pending_error_;      // error seen while connecting
  QByteArray append_buffer_;
  SessionResult result_;

  // Cross-thread.
  std::atomic<bool> ws_open_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> wake_pending_{false};
  std::mutex mic_mutex_;  // open/close of the source from different threads
  std::unique_ptr<AudioInputSource> audio;
  bool stream_open_ = false;
};

}  // namespace orvel
