#pragma once
// The chat relay of the non-realtime modes: the request body (model class, messages with data URLs,
// voice-group hints), the answer stream read line by line, the cutting of the answer into sentences
// for the speech output, and the history limit. The pure parts are free functions and small classes;
// RelayClient does the one HTTP request on the calling thread and can be aborted from any other.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <mutex>

#include "core/config_store.h"  // Json
#include "core/endpoints.h"

class QObject;

namespace orvel {

// ---- Endpoint -----------------------------------------------------------------------------------
// No relay address is published: unset (config chat_relay_url, env ORVEL_CHAT_RELAY_URL) is not ok
// with RELAY_NOT_SET as its error.
extern const char RELAY_NOT_SET[];  // "kein Chat-Relay eingestellt"
EndpointResult chat_relay_endpoint();

// ---- Request ------------------------------------------------------------------------------------
// "4.1-mini" for gpt_mode "mini", else "nano".
QString relay_model_class(const QString& gpt_mode);

// The system hint for a speaker's estimated voice group ("mann", "frau", "kind"); empty otherwise.
extern const char VOICE_HINT_MANN[];
extern const char VOICE_HINT_FRAU[];
extern const char VOICE_HINT_KIND[];
QString voice_group_hint(const QString& group);

// The question sent with a picture file when the user typed nothing.
extern const char RELAY_IMAGE_QUESTION[];  // "Was ist auf diesem Bild?"

// Picture files larger than this go as JPEG (quality 90, at most RELAY_IMAGE_MAX_SIDE) instead of as
// they are.
inline constexpr qint64 RELAY_IMAGE_MAX_FILE_BYTES = 10 * 1024 * 1024;
inline constexpr int RELAY_IMAGE_MAX_SIDE = 2048;
inline constexpr int RELAY_JPEG_QUALITY = 90;

struct RelayUserContent {
  Json relay;              // what the relay gets: text, or a list with a text and an image_url part
  Json history;            // what the full history keeps: text, or a list with a text and an image part
  bool has_image = false;  // a picture file or a camera picture goes along
  QString error;           // the picture file could not be read (German, for the chat); else empty
};
// The user's content of one turn. An existing picture file wins over the camera picture.
RelayUserContent relay_user_content(const QString& text, const QString& image_path, const QString& camera_b64);

// "data:image/<type>;base64,<bytes>" for a picture file: bmp/tif/tiff and files over 10 MB are
// re-encoded as JPEG; otherwise the bytes go as they are with their extension as type ("jpeg" for
// "jpg" and for none). False with an error when the file cannot be read.
bool image_file_data_url(const QString& path, QString* url, QString* error);

// The messages of a request: a copy of the history, with the voice group's hint as a system message
// right after the first message for spoken turns (source "mic").
Json relay_messages(const Json& history, const QString& source, const QString& voice_group);
// {"mode": ..., "messages": ..., "has_image": ...} as UTF-8 JSON.
QByteArray relay_request_body(const QString& model_class, const Json& messages, bool has_image);

// ---- History limit ------------------------------------------------------------------------------
inline constexpr int HISTORY_LIMIT_ABOVE = 15;  // more messages than this after an answer ...
inline constexpr int HISTORY_LIMIT_KEEP = 10;   // ... keep the first and the last 10
Json limit_history(const Json& history);

// ---- Answer stream ------------------------------------------------------------------------------
// One line of the event stream.
struct RelayLine {
  enum class Kind { Ignored, Delta, Done, Error };
  Kind kind = Kind::Ignored;
  QString text;  // the delta, or the error text
};
// A line as received (without its line break; any "\r" or white space is trimmed): "data:" lines
// carry JSON or "[DONE]"; anything else is ignored, as are JSON lines without a text delta.
RelayLine parse_relay_line(const QByteArray& line);
// Error text of a relay error object that has no message.
extern const char RELAY_ERROR_DEFAULT[];  // "Lambda Fehler"

// Cuts a byte stream into lines. A line longer than max_line_bytes (without its break) is refused:
// push returns false and the reader stays refused.
class RelayLineReader {
 public:
  explicit RelayLineReader(qint64 max_line_bytes) : _max(max_line_bytes) {}
  // Appends bytes; the complete lines go to *lines. False once a line is too long.
  bool push(const QByteArray& bytes, QList<QByteArray>* lines);
  // The unfinished last line (at the end of the stream).
  QByteArray rest() const { return _buf; }
  bool overflowed() const { return _overflow; }

 private:
  qint64 _max;
  QByteArray _buf;
  bool _overflow = false;
};

// ---- Sentences for the speech output ------------------------------------------------------------
inline constexpr int TTS_CHUNK_MIN_CHARS = 10;
inline constexpr int TTS_CHUNK_MAX_CHARS = 300;

// Collects the answer's deltas. A delta with ".", "!" or "?" releases the buffer as one sentence once
// it holds at least 10 characters (trimmed); other deltas release the first part while the buffer
// holds 300 characters or more, cut at the last blank in the first 300 (at 300 when that blank lies
// before position 20).
class SentenceChunker {
 public:
  QStringList push(const QString& delta);
  // The trimmed rest (maybe empty); the buffer is empty afterwards.
  QString finish();
  const QString& pending() const { return _buf; }

 private:
  QString _buf;
};

// ---- The request --------------------------------------------------------------------------------
struct RelayClientOptions {
  int silence_timeout_ms = 30000;          // no header, or no progress on the stream, for this long
  qint64 max_line_bytes = 1024 * 1024;     // one line of the stream
  int max_answer_chars = 100000;           // the whole answer
};

struct RelayStreamResult {
  enum class Status { Done, Stopped, Failed };
  Status status = Status::Failed;
  QString error;   // German, for the chat line after "Fehler: " (Failed only)
  QString answer;  // every delta received, also when the stream failed or stopped
};

class RelayClient {
 public:
  explicit RelayClient(RelayClientOptions options = {}) : _options(options) {}
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // POSTs the body (Content-Type application/json, no other header of ours) and reads the answer on
  // the calling thread, which runs its own event loop meanwhile. on_delta gets each text delta;
  // stale() is asked before and after every line, and true ends the request (Stopped). One request
  // at a time per client.
  RelayStreamResult post(const QUrl& url, const QByteArray& body, const std::function<bool()>& stale,
                         const std::function<void(const QString&)>& on_delta);
  // Any thread: the running request ends at once (Stopped). Nothing when none runs.
  void abort();
  // Any thread: like abort, and every later request ends before it begins (the owner is going).
  void close();
  // Bounds for the next request.
  void set_options(const RelayClientOptions& options);
  RelayClientOptions options();

 private:
  RelayClientOptions _options;
  std::mutex _lock;
  QObject* _running = nullptr;  // _lock; an object living on the requesting thread while it runs
  std::atomic<bool> _abort{false};
  bool _closed = false;  // _lock
};

}  // namespace orvel
