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
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"  // Json
#include "realtime/block_queue.h"
#include "realtime/cut_answers.h"
#include "realtime/realtime_transport.h"

class QThreadPool;
class QTimer;

namespace orvel {

// Continuous picture mode: off. With it on, the camera picture would be compared every 200 ms and
// sent whenever it changed noticeably.
inline constexpr bool DAUERBILDER = false;

// Settings that the program leaves at their defaults and tests change (the transport's, see
// realtime_transport.h, and the picture mode).
struct RealtimeQwenOptions : RealtimeTransportOptions {
  bool continuous_images = DAUERBILDER;
  // After speech_started the audio of the answer it cut is dropped on arrival (measurements turn it
  // off to show what it saves).
  bool drop_cut_answer_audio = true;
};

class RealtimeQwen : public RealtimeTransport {
  Q_OBJECT

 public:
  using AudioCallback = std::function<void(const QByteArray& pcm)>;
  using TextCallback = std::function<void(const QString& text)>;
  using DoneCallback = std::function<void(const Json& event)>;
  using Callback = std::function<void()>;
  using CameraGetter = std::function<std::optional<QString>()>;  // newest camera JPEG as base64

  // All arguments but the key may be empty. An empty model or prompt takes the default.
  RealtimeQwen(QString api_key, AudioCallback on_audio_callback = {}, TextCallback on_text_callback = {},
               DoneCallback on_response_done_callback = {}, Callback on_speech_started_callback = {},
               Callback on_speech_stopped_callback = {}, CameraGetter get_camera_b64 = {},
               QString system_prompt = {}, QString model = {}, TextCallback on_user_text_callback = {},
               RealtimeQwenOptions options = {});
  ~RealtimeQwen() override;

  // ---- Set by the owner before start (and api_key, debug_log, on_finished of the transport) ----
  QString model;
  QString system_prompt;
  bool startup_greeting = false;
  QString greeting_language;  // English name of the user's language, "" for none
  QString voice = QString::fromLatin1("Jennifer");
  // Sent right after session.update: earlier turns of the conversation for a connection that takes
  // over from a dropped one (qwen::context_items).
  std::vector<QByteArray> context_items;

  // ---- Shared state (and running, muted, _audio_sent, _mic_rms, ... of the transport) ----
  std::atomic<bool> stt_only_mode{false}; // the same effect on the upload as muted
  std::atomic<long long> cut_audio_bytes{0};  // answer audio dropped because a barge-in cut its answer
  BlockQueue vosk_queue;                  // copies for the transcription channel, capped at 50

  // ---- Any thread (and stop, start_recording, stop_recording of the transport) ----
  void set_attachment(const QString& b64, double seconds = 60.0);
  bool _attachment_active() const;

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
  void send_image_frame(const QString& b64);
  void send_single_image_on_speech();

  // Picture difference 0..1 (see qwen::frame_diff).
  static double _frame_diff(const QString& b64_a, const QString& b64_b);

 protected:
  QString service_name() const override;
  EndpointResult default_endpoint() const override;
  QUrl connection_url(const QUrl& endpoint) const override;
  void on_session_open() override;
  void on_event(const QByteArray& utf8) override;
  void audio_message_into(QByteArray& out, const char* pcm, size_t size) const override;
  bool upload_silence() const override;
  void on_microphone_block(const QByteArray& block) override;
  void on_session_end() override;

 private:
  void dispatch(const QByteArray& utf8);
  void image_cycle();
  void greet();

  AudioCallback on_audio_callback_;
  TextCallback on_text_callback_;
  DoneCallback on_response_done_callback_;
  Callback on_speech_started_callback_;
  Callback on_speech_stopped_callback_;
  CameraGetter get_camera_b64_;
  TextCallback on_user_text_callback_;
  bool continuous_images_;
  bool drop_cut_answer_audio_;

  // Session thread only.
  QTimer* image_timer_ = nullptr;
  QString image_reference_;
  bool image_compare_busy_ = false;
  std::vector<std::string> unknown_types_logged_;
  CutAnswers cut_answers_;
  std::unique_ptr<QThreadPool> image_pool_;  // picture comparisons off the loop

  // Cross-thread.
  std::atomic<bool> answer_active_{false};
  mutable std::mutex attach_mutex_;
  QString _attach_b64;
  double _attach_until = 0.0;
};

}  // namespace orvel
