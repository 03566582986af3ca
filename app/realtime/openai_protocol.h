#pragma once
// The OpenAI realtime protocol as plain functions: the client's messages and the reading of the
// service's events. No socket here, so every rule can be tested on its own.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <string>

#include "core/config_store.h"  // Json
#include "core/endpoints.h"
#include "realtime/qwen_protocol.h"

namespace orvel::openai {

inline constexpr const char* DEFAULT_WS_URL = "wss://api.openai.com/v1/realtime";
inline constexpr const char* DEFAULT_MODEL = "gpt-realtime-2";
inline constexpr const char* DEFAULT_VOICE = "marin";
inline constexpr const char* CAMERA_TOOL = "get_camera_image";
inline constexpr const char* CAMERA_UNAVAILABLE = "Kamera nicht verfügbar.";
QString default_system_prompt();
QString greeting_prompt();

inline constexpr int SAMPLE_RATE = 24000;
inline constexpr int CHUNK_SIZE = 1024;             // frames per microphone block (about 42.7 ms)
inline constexpr int BLOCK_BYTES = CHUNK_SIZE * 2;  // signed 16-bit mono

// Messages above this are dropped with one log line; the service's events are a few kB.
inline constexpr qint64 MAX_EVENT_BYTES = 4 * 1024 * 1024;
inline constexpr int MAX_JSON_DEPTH = 64;

// Config key openai_ws_url, environment ORVEL_OPENAI_WS_URL, else DEFAULT_WS_URL.
EndpointResult ws_endpoint();
// The endpoint (without query) plus ?model=<model>.
QUrl realtime_url(const QUrl& endpoint, const QString& model);

// ---- Client messages (compact JSON, UTF-8) ----
QByteArray session_update(const QString& instructions, const QString& voice);
// The microphone's append is the same message on both services.
using qwen::audio_append;
using qwen::audio_append_into;
// "data:image/jpeg;base64," + the picture.
QString image_data_url(const QString& jpeg_b64);
// A user message: the picture part when jpeg_b64 is non-empty, then the text part when text is.
QByteArray user_message(const QString& text, const QString& jpeg_b64 = {});
// The answer to a tool call.
QByteArray function_output(const QString& call_id, const QString& output);
QByteArray response_create();
QByteArray response_cancel();

// ---- Service events ----
enum class EventKind {
  SpeechStarted,
  SpeechStopped,
  AudioDelta,       // audio: decoded PCM, whole samples (may be empty)
  TranscriptDelta,  // text: the fragment as received (may be empty)
  ResponseDone,
  CameraToolCall,   // call_id: the call to answer (never empty)
  OtherToolCall,    // a tool this client does not offer: name
  Error,            // text: error.message, "?" when missing
  Ignored,          // a published event this client does not use
  Unknown,          // an object with a type this client does not know
  Bad,              // not usable: problem says why
};

struct ServerEvent {
  EventKind kind = EventKind::Bad;
  std::string type;
  QString text;
  QByteArray audio;
  QString call_id;
  QString name;
  QString problem;  // German, for the one log line of a bad event
};

ServerEvent parse_server_event(const QByteArray& utf8);

}  // namespace orvel::openai
