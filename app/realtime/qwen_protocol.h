#pragma once
// The Qwen-Omni realtime protocol as plain functions: the client's messages, the reading of the
// service's events, the picture checks and the picture comparison. No socket and no widget here, so
// every rule can be tested and measured on its own.
#include <QAbstractSocket>
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"  // Json

namespace orvel::qwen {

// Wire helpers shared by both realtime services' messages: compact JSON text (invalid UTF-8
// replaced), and whether a text nests deeper than max_depth (refused before parsing).
QByteArray dump(const Json& j);
bool nesting_exceeds(const QByteArray& text, int max_depth);

inline constexpr const char* DEFAULT_MODEL = "qwen3.5-omni-flash-realtime-2026-03-15";
inline constexpr const char* DEFAULT_VOICE = "Jennifer";
QString default_system_prompt();

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHUNK_SIZE = 1024;               // frames per microphone block (64 ms)
inline constexpr int BLOCK_BYTES = CHUNK_SIZE * 2;    // signed 16-bit mono
inline constexpr int IMAGE_MIN_BYTES = 100;           // decoded JPEG size bounds for camera pictures
inline constexpr int IMAGE_MAX_BYTES = 500000;
inline constexpr double FRAME_DIFF_THRESHOLD = 0.15;  // continuous pictures: send when more different
inline constexpr int VOSK_QUEUE_MAX = 50;

// The socket refuses (and closes on) messages above SOCKET_MAX_MESSAGE_BYTES; messages above
// MAX_EVENT_BYTES are received but dropped with one log line. The service's events are a few kB.
inline constexpr qint64 SOCKET_MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
inline constexpr qint64 MAX_EVENT_BYTES = 4 * 1024 * 1024;
inline constexpr int MAX_JSON_DEPTH = 64;

// The realtime URL: the endpoint (without query) plus ?model=<model>.
QUrl realtime_url(const QUrl& endpoint, const QString& model);

// ---- Client messages (compact JSON, UTF-8) ----
QByteArray session_update(const QString& instructions, const QString& voice);
QByteArray audio_append(const char* pcm, size_t size);
// The same into a reused buffer (the upload runs 15.6 times a second).
void audio_append_into(QByteArray& out, const char* pcm, size_t size);
// "event_" + the first 20 hex digits of a fresh random UUID.
QString new_event_id();
QByteArray image_append(const QString& image_b64, const QString& event_id);
// A user message: at most one picture part (when image_b64 is non-empty), then the text part.
QByteArray conversation_item(const QString& text, const QString& image_b64 = {});
QByteArray response_create();
QByteArray response_create(const QString& instructions);
QByteArray response_cancel();

// The conversation so far, for a new connection after a drop: one conversation.item.create per
// message, oldest first, taken from the end of `messages` (the history: maps with role and content,
// content a text or a list of parts). Only user and assistant messages with text count; at most
// max_turns of them and at most max_chars characters of text in all. When the newest message alone is
// longer, its end is kept. User text goes as input_text, the assistant's as text.
inline constexpr int CONTEXT_MAX_TURNS = 20;
inline constexpr int CONTEXT_MAX_CHARS = 8000;
std::vector<QByteArray> context_items(const Json& messages, int max_turns = CONTEXT_MAX_TURNS,
                                      int max_chars = CONTEXT_MAX_CHARS);

// Texts the client sends as prompts.
QString greeting_prompt(const QString& language);
QString speak_text_prompt(const QString& text);

// ---- Service events ----
enum class EventKind {
  SpeechStarted,
  SpeechStopped,
  UserTranscript,   // text: trimmed transcript (may be empty: nothing to report)
  ResponseCreated,  // the service began an answer
  AudioDelta,       // audio: decoded PCM (may be empty)
  TranscriptDelta,  // text: the fragment as received (may be empty)
  ResponseDone,     // json: the whole event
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
  std::string response_id;  // the answer an audio delta, response.created or response.done belongs to; "" when absent
  Json json;
  QString problem;  // German, for the one log line of a bad event
};

ServerEvent parse_server_event(const QByteArray& utf8);

// ---- Pictures ----
// Strict base64 (standard alphabet); nothing on any invalid character.
std::optional<QByteArray> decode_base64(const QByteArray& b64);
// A camera picture the service may get: a complete JPEG (FF D8 ... FF D9) of 100 to 500000 bytes.
bool is_uploadable_jpeg(const QByteArray& decoded);
bool is_uploadable_jpeg_b64(const QString& b64);
// Mean absolute difference of the two pictures at 32 x 32 RGB, 0.0 to 1.0; 1.0 on any failure.
double frame_diff(const QString& b64_a, const QString& b64_b);

// ---- Audio ----
// RMS of signed 16-bit samples divided by 32767; 0.0 for an empty block.
float block_rms(const int16_t* samples, size_t count);

// ---- Connection end rules ----
// A normal end of a connected socket (no "listen error" line): a closing handshake took place and
// its code is 1000 or 1001. The reason text plays no part.
bool is_quiet_close(int close_code, bool closing_handshake);
// After a failed send: the connection is gone when the socket no longer is connected or reported
// an error that ends a connection.
bool is_connection_gone(QAbstractSocket::SocketState state, QAbstractSocket::SocketError error);
// The HTTP status with which the service refused the opening handshake (e.g. 401), or 0 when the
// connect failed another way. The socket reports it only in its error text.
int handshake_refusal_status(QAbstractSocket::SocketError error, const QString& error_text);

}  // namespace orvel::qwen
