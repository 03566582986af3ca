#pragma once
// RealtimeORVEL: one conversation session with the OpenAI realtime service over one WebSocket, with
// a camera tool the model may call. It streams the microphone at 24 kHz, receives the spoken answer
// with its transcript and reports the service's events through callbacks.
//
// The connection, the session thread and its loop, the microphone and the upload are the transport's
// (realtime_transport.h); the thread model is the same as the Qwen client's. Owner code:
//   auto* client = new RealtimeORVEL(key, on_audio, on_text, ...);
//   client->voice = ...;
//   QThread* t = QThread::create([client] { /* open output */ client->exec_session(); });
//   client->moveToThread(t);
//   t->start();
//   ... client->stop();  then, once t has finished, delete client.
#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "realtime/realtime_transport.h"

namespace orvel {

class RealtimeORVEL : public RealtimeTransport {
  Q_OBJECT

 public:
  using AudioCallback = std::function<void(const QByteArray& pcm)>;
  using TextCallback = std::function<void(const QString& text)>;
  using Callback = std::function<void()>;
  using CameraGetter = std::function<std::optional<QString>()>;  // newest camera JPEG as base64

  // All arguments but the key may be empty. An empty prompt takes the default.
  RealtimeORVEL(QString api_key, AudioCallback on_audio_callback = {}, TextCallback on_text_callback = {},
                Callback on_response_done_callback = {}, Callback on_speech_started_callback = {},
                Callback on_speech_stopped_callback = {}, CameraGetter get_camera_b64 = {},
                QString system_prompt = {}, RealtimeTransportOptions options = {});
  ~RealtimeORVEL() override;

  // ---- Set by the owner before start ----
  QString model;  // empty: openai::DEFAULT_MODEL
  QString system_prompt;
  bool startup_greeting = false;
  QString voice = QString::fromLatin1("marin");

  // ---- Loop operations (post them from other threads) ----
  // A user message with the camera picture (when there is one) and the prompt, then an answer.
  void send_spontan_prompt(const QString& prompt);
  void cancel_response();
  // The camera picture as a user message of its own.
  void send_camera_with_speech();

 protected:
  QString service_name() const override;
  EndpointResult default_endpoint() const override;
  QUrl connection_url(const QUrl& endpoint) const override;
  void on_session_open() override;
  void on_event(const QByteArray& utf8) override;
  void audio_message_into(QByteArray& out, const char* pcm, size_t size) const override;

 private:
  void greet();
  void answer_camera_call(const QString& call_id);
  std::optional<QString> camera_picture(bool log_errors);

  AudioCallback on_audio_callback_;
  TextCallback on_text_callback_;
  Callback on_response_done_callback_;
  Callback on_speech_started_callback_;
  Callback on_speech_stopped_callback_;
  CameraGetter get_camera_b64_;

  std::vector<std::string> unknown_types_logged_;  // session thread
};

}  // namespace orvel
