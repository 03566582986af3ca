/*
 * Turns one chat turn into an HTTP request and its streamed answer into text. The user's text and
 * optional picture become message content, the history gets a speaker hint where one applies, and
 * both end up in a JSON body. RelayClient::post sends that body on the calling thread and feeds
 * the received bytes through RelayLineReader and parse_relay_line, handing each delta to the
 * caller's callback. SentenceChunker stands apart from the request and keeps its own buffer
 * between deltas. The pure functions share no state; the client's running loop and closed flag are
 * guarded by its mutex, so that abort and close work from other threads.
 */
#include "conversation/relay_client.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "conversation/text_turns.h"

namespace orvel {

const char RELAY_NOT_SET[] = "kein Chat-Relay eingestellt";
const char VOICE_HINT_MANN[] = "Hinweis: Der Nutzer ist vermutlich ein erwachsener Mann. Sprich ihn entsprechend an.";
const char VOICE_HINT_FRAU[] = "Hinweis: Der Nutzer ist vermutlich eine erwachsene Frau. Sprich sie entsprechend an.";
const char VOICE_HINT_KIND[] =
    "Hinweis: Der Nutzer ist vermutlich ein Kind. Sprich einfacher, freundlicher und kindgerecht.";
const char RELAY_IMAGE_QUESTION[] = "Was ist auf diesem Bild?";
const char RELAY_ERROR_DEFAULT[] = "Lambda Fehler";

// ---- Endpoint -----------------------------------------------------------------------------------

EndpointResult chat_relay_endpoint() {
  // Both sources must be blank to count as unset, and white space alone is blank. A blank
  // environment variable with a filled configuration value still goes on to resolve_endpoint.
  const bool unset = QString::fromLocal8Bit(qgetenv("ORVEL_CHAT_RELAY_URL")).trimmed().isEmpty() &&
                     cfg_str(_load_config(), "chat_relay_url").trimmed().isEmpty();
  if (unset) {
    EndpointResult r;
    r.error = QString::fromUtf8(RELAY_NOT_SET);
    return r;
  }
  return resolve_endpoint("chat_relay_url", "ORVEL_CHAT_RELAY_URL", QString());
}

// ---- Request ------------------------------------------------------------------------------------

QString relay_model_class(const QString& gpt_mode) {
  return gpt_mode == QLatin1String("mini") ? QStringLiteral("4.1-mini") : QStringLiteral("nano");
}

// The comparison is exact and case-sensitive, so "Mann" or an unknown group gives empty text, on
// which relay_messages inserts nothing.
QString voice_group_hint(const QString& group) {
  if (group == QLatin1String("mann")) return QString::fromUtf8(VOICE_HINT_MANN);
  if (group == QLatin1String("frau")) return QString::fromUtf8(VOICE_HINT_FRAU);
  if (group == QLatin1String("kind")) return QString::fromUtf8(VOICE_HINT_KIND);
  return {};
}

// *url is written only on success and *error only on failure. A 12 MB png is read with the 2048
// bound and becomes a JPEG, a small bmp is re-encoded without that bound, and a small "foto.JPG"
// goes out byte for byte as "jpeg". A missing file has size 0, so unless its extension asks for
// re-encoding it fails at the open below.
bool image_file_data_url(const QString& path, QString* url, QString* error) {
  const QFileInfo info(path);
  const QString ext = info.suffix().toLower();
  const bool big = info.size() > RELAY_IMAGE_MAX_FILE_BYTES;
  QByteArray bytes;
  QString type;
  if (big || ext == QLatin1String("bmp") || ext == QLatin1String("tiff") || ext == QLatin1String("tif")) {
    // Large files shrink on the way; the reading refuses pictures too large to decode.
    const ImageReadResult read =
        read_image_guarded(path, big ? QSize(RELAY_IMAGE_MAX_SIDE, RELAY_IMAGE_MAX_SIDE) : QSize());
    if (read.image.isNull()) {
      *error = read.error.isEmpty() ? QStringLiteral("Bild nicht lesbar") : read.error;
      return false;
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!read.image.save(&buffer, "JPEG", RELAY_JPEG_QUALITY)) {
      *error = QStringLiteral("Bild nicht als JPEG speicherbar");
      return false;
    }
    type = QStringLiteral("jpeg");
  } else {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("Bild nicht lesbar");
      return false;
    }
    // At most 10 MB gets here, because larger files took the other branch; base64 makes that about
    // a third longer.
    bytes = file.readAll();
    type = (ext.isEmpty() || ext == QLatin1String("jpg")) ? QStringLiteral("jpeg") : ext;
  }
  *url = QStringLiteral("data:image/") + type + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
  return true;
}

namespace {

Json text_part(const QString& text) { return Json{{"type", "text"}, {"text", text.toStdString()}}; }

Json image_url_part(const QString& url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", url.toStdString()}}}};
}

}  // namespace

// Picks one of three shapes: picture file, camera picture, plain text. A path that is no existing
// file falls through to the camera picture or the text. A file that exists but can't be read does
// not: the result then has only its error set, with relay and history still null, so check the
// error before using either.
RelayUserContent relay_user_content(const QString& text, const QString& image_path, const QString& camera_b64) {
  RelayUserContent c;
  if (!image_path.isEmpty() && QFileInfo(image_path).isFile()) {
    QString url;
    if (!image_file_data_url(image_path, &url, &c.error)) return c;
    const QString question = text.isEmpty() ? QString::fromUtf8(RELAY_IMAGE_QUESTION) : text;
    c.relay = Json::array({text_part(question), image_url_part(url)});
    // The history keeps the path where the relay part carries the whole encoded picture, so stored
    // turns stay small.
    c.history = Json::array({text_part(question), Json{{"type", "image"}, {"path", image_path.toStdString()}}});
    c.has_image = true;
    return c;
  }
  if (!camera_b64.isEmpty()) {
    const QString url = QStringLiteral("data:image/jpeg;base64,") + camera_b64;
    // The text part holds a single blank when nothing was typed, while the history keeps the text
    // as it was, even if empty. The camera picture itself is not put into the history.
    c.relay = Json::array({text_part(text.isEmpty() ? QStringLiteral(" ") : text), image_url_part(url)});
    c.history = jstr(text);
    c.has_image = true;
    return c;
  }
  c.relay = jstr(text);
  c.history = jstr(text);
  return c;
}

Json relay_messages(const Json& history, const QString& source, const QString& voice_group) {
  Json messages = history.is_array() ? history : Json::array();
  const QString hint = source == QLatin1String("mic") ? voice_group_hint(voice_group) : QString();
  if (!hint.isEmpty()) {
    const Json system = Json{{"role", "system"}, {"content", hint.toStdString()}};
    // The hint goes to index 1, so [system, user] becomes [system, hint, user]. An empty list has
    // no index 1, hence the insertion at its end. Only the copy changes, so hints don't pile up in
    // the caller's history.
    messages.insert(messages.empty() ? messages.end() : messages.begin() + 1, system);
  }
  return messages;
}

QByteArray relay_request_body(const QString& model_class, const Json& messages, bool has_image) {
  Json body = Json::object();
  body["mode"] = model_class.toStdString();
  body["messages"] = messages;
  body["has_image"] = has_image;
  // Invalid UTF-8 in a message is replaced by the replacement character; with the default handler
  // dump would throw. The output is compact, without line breaks.
  return QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// With 15 messages nothing changes. With 16, message 0 and messages 6 to 15 remain, 11 in all. The
// first message survives each cut, and since more than 15 exist, the last 10 can't overlap with
// it.
Json limit_history(const Json& history) {
  if (!history.is_array() || history.size() <= size_t(HISTORY_LIMIT_ABOVE)) return history;
  Json cut = Json::array();
  cut.push_back(history[0]);
  for (size_t i = history.size() - HISTORY_LIMIT_KEEP; i < history.size(); ++i) cut.push_back(history[i]);
  return cut;
}

// ---- Answer stream ------------------------------------------------------------------------------

namespace {

// Decides whether an "error" field really reports one: null, false, 0, "" and empty objects or
// lists do not, so a line carrying "error": null is still read for its delta.
bool truthy(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_null()) return false;
  if (j.is_number()) return j.get<double>() != 0.0;
  if (j.is_string()) return !j.get_ref<const std::string&>().empty();
  return !j.empty();  // objects and lists
}

// The message beside the error wins over the one inside it: {"error": true, "message": "voll"}
// gives "voll". Empty or non-string messages are passed over, so the result is never empty.
QString error_message(const Json& obj, const Json& error) {
  auto m = obj.find("message");
  if (m != obj.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) return qstr(*m);
  if (error.is_object()) {
    auto inner = error.find("message");
    if (inner != error.end() && inner->is_string() && !inner->get_ref<const std::string&>().empty()) return qstr(*inner);
  }
  return QString::fromUtf8(RELAY_ERROR_DEFAULT);
}

}  // namespace

RelayLine parse_relay_line(const QByteArray& raw) {
  RelayLine out;
  const QString line = QString::fromUtf8(raw).trimmed();
  if (!line.startsWith(QLatin1String("data:"))) return out;
  const QString payload = line.mid(5).trimmed();
  if (payload == QLatin1String("[DONE]")) {
    out.kind = RelayLine::Kind::Done;
    return out;
  }
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value and the
  // line is ignored rather than ending the stream.
  const Json j = Json::parse(payload.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto error = j.find("error");
  // Errors are tested before the choices, so a line holding both counts as an error and its delta
  // is dropped.
  if (error != j.end() && truthy(*error)) {
    out.kind = RelayLine::Kind::Error;
    out.text = error_message(j, *error);
    return out;
  }
  auto choices = j.find("choices");
  // Each level is checked for presence and type before it is entered, because indexing a const
  // list out of range is undefined. {"choices":[{"delta":{"content":"Hallo"}}]} gives the delta
  // "Hallo"; a delta with only a role, or with empty content, stays Ignored. Choices after the
  // first are not read.
  if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return out;
  const Json& first = (*choices)[0];
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return out;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) return out;
  out.kind = RelayLine::Kind::Delta;
  out.text = qstr(*content);
  return out;
}

// Lines may be spread over several calls: "data: a\nda" yields "data: a" and keeps "da" for the
// next call to complete. Blank lines are dropped. On overflow, lines completed earlier in the same
// call are already in *lines.
bool RelayLineReader::push(const QByteArray& bytes, QList<QByteArray>* lines) {
  if (_overflow) return false;
  _buf += bytes;
  int from = 0;
  int nl;
  while ((nl = _buf.indexOf('\n', from)) >= 0) {
    const QByteArray line = _buf.mid(from, nl - from);
    from = nl + 1;
    if (line.size() > _max) {
      _overflow = true;
      _buf.clear();
      return false;
    }
    // A lone carriage return ends a line too.
    for (const QByteArray& piece : line.split('\r'))
      if (!piece.isEmpty()) lines->append(piece);
  }
  _buf.remove(0, from);
  // The unfinished rest is bounded too; otherwise a stream without line breaks would grow the
  // buffer without end.
  if (_buf.size() > _max) {
    _overflow = true;
    _buf.clear();
    return false;
  }
  return true;
}

// ---- Sentences ----------------------------------------------------------------------------------

QStringList SentenceChunker::push(const QString& delta) {
  QStringList out;
  _buf += delta;
  const bool ends_sentence = delta.contains(QLatin1Char('.')) || delta.contains(QLatin1Char('!')) ||
                             delta.contains(QLatin1Char('?'));
  // The mark may stand anywhere in the delta, and the whole buffer goes out, including text after
  // the mark. "Ja." has only 3 characters and waits; after " Das geht." the buffer goes out as
  // "Ja. Das geht.".
  if (ends_sentence) {
    const QString trimmed = _buf.trimmed();
    if (trimmed.size() >= TTS_CHUNK_MIN_CHARS) {
      out << trimmed;
      _buf.clear();
    }
    return out;
  }
  // A long run without a sentence end goes out in pieces, as many as the buffer holds.
  while (_buf.size() >= TTS_CHUNK_MAX_CHARS) {
    // The search runs backwards from index 299. With the last blank at 290 the piece is the first
    // 290 characters, and the blank stays at the head of the rest until trimming removes it. No
    // blank gives -1, which also falls under the limit of 20 and cuts at 300. Each pass removes at
    // least 20 characters, so the loop ends.
    int cut = _buf.lastIndexOf(QLatin1Char(' '), TTS_CHUNK_MAX_CHARS - 1);
    if (cut < 20) cut = TTS_CHUNK_MAX_CHARS;
    const QString first = _buf.left(cut).trimmed();
    _buf = _buf.mid(cut);
    if (!first.isEmpty()) out << first;
  }
  return out;
}

// Call this after the last delta, since text without an end mark, or shorter than the minimum, is
// still waiting in the buffer.
QString SentenceChunker::finish() {
  const QString rest = _buf.trimmed();
  _buf.clear();
  return rest;
}

// ---- The request --------------------------------------------------------------------------------

namespace {

// Once a header has arrived, an unlisted error is reported as a broken connection; before that,
// its numeric code is shown.
QString network_error_text(QNetworkReply::NetworkError e, bool header_seen) {
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("Verbindung zum Chat-Relay abgelehnt");
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("Chat-Relay nicht gefunden");
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("TLS-Fehler beim Chat-Relay");
    case QNetworkReply::RemoteHostClosedError:
      return QStringLiteral("Verbindung abgebrochen");
    default:
      return header_seen ? QStringLiteral("Verbindung abgebrochen")
                         : QStringLiteral("Netzwerkfehler (%1)").arg(int(e));
  }
}

}  // namespace

void RelayClient::set_options(const RelayClientOptions& options) {
  std::lock_guard<std::mutex> lock(_lock);
  _options = options;
}

RelayClientOptions RelayClient::options() {
  std::lock_guard<std::mutex> lock(_lock);
  return _options;
}

void RelayClient::abort() {
  std::lock_guard<std::mutex> lock(_lock);
  _abort = true;
  if (_running) {
    QEventLoop* loop = static_cast<QEventLoop*>(_running);
    // The quit is queued because loop->quit() has no effect before exec() has begun, whereas a
    // posted event waits until the loop runs. Holding the lock keeps the loop alive here: post
    // must take the same lock to clear _running before its loop is destroyed.
    QMetaObject::invokeMethod(_running, [loop] { loop->quit(); }, Qt::QueuedConnection);
  }
}

void RelayClient::close() {
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Set before abort(), so a request starting between the two steps copies the closed state and
    // stops. The inner scope releases the mutex first, because abort() locks it again and it is
    // not recursive.
    _closed = true;
  }
  abort();
}

RelayStreamResult RelayClient::post(const QUrl& url, const QByteArray& body, const std::function<bool()>& stale,
                                    const std::function<void(const QString&)>& on_delta) {
  RelayStreamResult r;
  // A copy taken once, so set_options from another thread can't change the bounds halfway through
  // a request.
  const RelayClientOptions opts = options();
  const auto is_stale = [&] { return _abort.load() || (stale && stale()); };

  QEventLoop loop;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Clears an abort meant for an earlier request, but stays true once the client is closed.
    // Resetting and registering under one lock means an abort() comes either before both or after
    // both, never between them.
    _abort = _closed;
    _running = &loop;
  }
  // Declared after the loop and therefore destroyed before it, on every return path, so abort()
  // can't reach a dead loop.
  struct Unregister {
    RelayClient* c;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(c->_lock);
      c->_running = nullptr;
    }
  } unregister{this};
  if (is_stale()) {
    r.status = RelayStreamResult::Status::Stopped;
    return r;
  }

  // At most one of done, failed and stopped becomes true, and the first one wins: fail, stop and
  // the signal handlers return early once any is set. They live outside the block below because
  // the result is built after the network objects are gone.
  bool failed = false, done = false, stopped = false, header_seen = false;
  QString error;
  {
    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) req.setSslConfiguration(tls_configuration());
    QNetworkReply* reply = nam.post(req, body);
    // Unread data beyond this holds the transfer back instead of piling up in memory.
    reply->setReadBufferSize(64 * 1024);  // the network thread reads no further ahead than this

    QTimer silence;
    silence.setSingleShot(true);
    RelayLineReader reader(opts.max_line_bytes);

    const auto fail = [&](const QString& why) {
      if (failed || done || stopped) return;
      failed = true;
      error = why;
      loop.quit();
    };
    const auto stop = [&] {
      if (failed || done || stopped) return;
      stopped = true;
      loop.quit();
    };
    const auto status_ok = [&] {
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // No status exists when the connection failed before any header. Returning true lets the
      // finished handler report the network error instead.
      if (!status.isValid()) return true;
      const int code = status.toInt();
      if (code >= 200 && code <= 299) return true;
      fail(QStringLiteral("HTTP %1").arg(code));
      return false;
    };
    const auto take_line = [&](const QByteArray& raw) -> bool {  // true: progress on the answer
      // One network read can bring many lines, so staleness is checked per line and the remaining
      // ones are not delivered.
      if (is_stale()) {
        stop();
        return false;
      }
      const RelayLine line = parse_relay_line(raw);
      switch (line.kind) {
        case RelayLine::Kind::Ignored:
          return false;
        case RelayLine::Kind::Done:
          done = true;
          loop.quit();
          return true;
        case RelayLine::Kind::Error:
          fail(line.text);
          return true;
        case RelayLine::Kind::Delta:
          // Tested before appending, so a delta that would pass the limit is dropped whole: with
          // 99990 characters held and a limit of 100000, a delta of 20 fails and the answer stays
          // at 99990.
          if (r.answer.size() + line.text.size() > opts.max_answer_chars) {
            fail(QStringLiteral("Antwort zu lang (über %1 Zeichen)").arg(opts.max_answer_chars));
            return true;
          }
          r.answer += line.text;
          if (on_delta) on_delta(line.text);
          // The callback may itself have made the turn stale, or an abort may have come in while
          // it ran.
          if (is_stale()) stop();
          return true;
      }
      return false;
    };

    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
      if (failed || done || stopped) return;
      // An error status ends the request as soon as the header is in, without waiting for the
      // body.
      if (!status_ok()) return;
      header_seen = true;
      silence.start(opts.silence_timeout_ms);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
      if (failed || done || stopped) return;
      if (!status_ok()) return;
      header_seen = true;
      const QByteArray bytes = reply->readAll();
      const int pending_before = reader.rest().size();
      QList<QByteArray> lines;
      if (!reader.push(bytes, &lines)) {
        fail(QStringLiteral("Antwortzeile zu lang (über %1 Bytes)").arg(opts.max_line_bytes));
        return;
      }
      bool progress = false;
      for (const QByteArray& line : lines) {
        // take_line must stand on the left: the other way round, the short circuit would skip the
        // lines after the first progress.
        progress = take_line(line) || progress;
        if (failed || done || stopped) return;
      }
      // A data line on its way counts as progress; keep-alive lines and comments do not.
      const QByteArray rest = reader.rest();
      // Example: a rest growing from 'data: {"ch' to a longer piece of the same line restarts the
      // timer, so a long line arriving slowly doesn't time out. A growing ": ping" does not.
      if (rest.size() > pending_before && rest.trimmed().startsWith("data:")) progress = true;
      if (progress) silence.start(opts.silence_timeout_ms);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
      if (failed || done || stopped) return;
      // The status comes before the network error, so a 404 is reported as "HTTP 404" and not by
      // its Qt error code.
      if (!status_ok()) return;
      const QByteArray last = reader.rest();
      // The final line may lack its line break; an unterminated "data: [DONE]" still completes the
      // answer.
      if (!last.isEmpty()) take_line(last);
      if (failed || done || stopped) return;
      if (reply->error() != QNetworkReply::NoError) {
        fail(network_error_text(reply->error(), header_seen));
      } else {
        fail(QStringLiteral("Verbindung abgebrochen"));  // closed without "[DONE]"
      }
    });
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] {
      fail(QStringLiteral("Zeitüberschreitung: keine Antwort vom Chat-Relay (%1 s)")
               .arg(opts.silence_timeout_ms / 1000.0, 0, 'g', 3));
    });

    // Started before the loop, so the limit also covers connecting and waiting for the header.
    // Later restarts need the header or progress on the answer.
    silence.start(opts.silence_timeout_ms);
    loop.exec();
    if (!failed && !done && !stopped) stopped = true;  // an abort() ended the loop
    silence.stop();
    // Disconnected before abort(), which emits finished itself and would otherwise call back into
    // the handlers. The reply is deleted while its manager still exists.
    QObject::disconnect(reply, nullptr, &loop, nullptr);
    if (!reply->isFinished()) reply->abort();
    delete reply;
  }
  // Objects the network stack left for deferred deletion would outlive a worker thread's end.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  if (done) {
    r.status = RelayStreamResult::Status::Done;
  } else if (failed) {
    r.status = RelayStreamResult::Status::Failed;
    r.error = error;
  } else {
    r.status = RelayStreamResult::Status::Stopped;
  }
  // r.answer holds the deltas received so far, whatever the status.
  return r;
}

}  // namespace orvel
