/*
 * Builds the client's messages for the realtime service, turns the service's replies into typed
 * events, and holds the small rules on pictures, sound level and connection end that go with them.
 * The functions keep no state between calls, so they need no fixed order. Most outgoing messages
 * are put together as Json and serialised by dump; microphone audio takes a shorter way and is
 * written straight into a byte buffer. Incoming text passes the size and depth limits, then the
 * parser, then one branch per event type in parse_server_event, which reports unusable input as
 * EventKind::Bad.
 */
#include "realtime/qwen_protocol.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>
#include <QUuid>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace orvel::qwen {

QByteArray dump(const Json& j) {
  // Indent -1 gives one line without spaces, and ensure_ascii=false leaves umlauts as UTF-8. The
  // replace handler matters: with the library's default handler, invalid UTF-8 in a string makes
  // the dump throw.
  return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Nesting deeper than any event of the service has is refused before parsing: a deep document would
// cost stack in the parser's callers (dump, destruction) for nothing.
bool nesting_exceeds(const QByteArray& text, int max_depth) {
  // One pass over the bytes, without a stack: brackets are counted but not matched, because
  // mismatched ones fail in the parser anyway. With max_depth 2, "[[1]]" passes and "[[[" stops at
  // the third bracket.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

namespace {

// Read only in the last branch of parse_server_event, by exact comparison. A type that gets its
// own branch there never reaches this list, and one missing from both comes out as Unknown.
const char* const KNOWN_IGNORED[] = {
    "session.created",
    "session.updated",
    "session.finished",
    "input_audio_buffer.committed",
    "input_audio_buffer.cleared",
    "conversation.item.created",
    "conversation.item.input_audio_transcription.delta",
    "conversation.item.input_audio_transcription.failed",
    "response.output_item.added",
    "response.output_item.done",
    "response.content_part.added",
    "response.content_part.done",
    "response.audio_transcript.done",
    "response.audio.done",
    "response.text.delta",
    "response.text.done",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
};

// Starts from a fresh event, so whatever the caller had already filled in, such as a response_id,
// does not travel with the failure.
ServerEvent bad(std::string type, QString problem) {
  ServerEvent e;
  e.kind = EventKind::Bad;
  e.type = std::move(type);
  e.problem = std::move(problem);
  return e;
}

QString json_kind(const Json& v) { return QString::fromLatin1(v.type_name()); }

}  // namespace

QString default_system_prompt() {
  return QStringLiteral(
      "Du bist ORVEL – dein KI-Assistent. Antworte IMMER auf DEUTSCH. Kurz und direkt. Wenn der Nutzer dir "
      "einen anderen Namen gibt, nimmst du diesen sofort an und verwendest ihn ab sofort, wenn du nach deinem "
      "Namen gefragt wirst.");
}

QUrl realtime_url(const QUrl& endpoint, const QString& model) {
  QUrl url = endpoint;
  QUrlQuery query;
  // setQuery below replaces the endpoint's whole query, so parameters configured there do not
  // survive. The fragment goes too, since WebSocket URLs may not carry one.
  query.addQueryItem(QStringLiteral("model"), model);
  url.setQuery(query);
  url.setFragment(QString());
  return url;
}

QByteArray session_update(const QString& instructions, const QString& voice) {
  Json j;
  j["type"] = "session.update";
  Json s;
  s["instructions"] = jstr(instructions);
  s["modalities"] = Json::array({"text", "audio"});
  s["voice"] = jstr(voice);
  s["input_audio_format"] = "pcm";
  s["output_audio_format"] = "pcm";
  s["turn_detection"] = Json{{"type", "semantic_vad"}, {"threshold", 0.5}, {"silence_duration_ms", 800}};
  s["input_audio_transcription"] = Json{{"model", "whisper-1"}};
  j["session"] = std::move(s);
  return dump(j);
}

// Writes the JSON by hand, which works because the base64 alphabet has no character that needs
// escaping. A block of 2048 bytes becomes 2732 base64 characters, plus 45 for the head and 2 for
// the tail: 2779 bytes. Equal blocks give equal lengths, so a reused buffer need not grow.
void audio_append_into(QByteArray& out, const char* pcm, size_t size) {
  static constexpr char head[] = R"({"type":"input_audio_buffer.append","audio":")";
  static constexpr char tail[] = R"("})";
  // fromRawData only wraps pcm without copying, so the samples must stay valid until toBase64 has
  // run, not beyond this call.
  const QByteArray b64 = QByteArray::fromRawData(pcm, int(size)).toBase64();
  // sizeof counts the terminating zero of the literal, which must not end up in the message.
  const size_t head_len = sizeof(head) - 1;
  out.resize(int(head_len + size_t(b64.size()) + sizeof(tail) - 1));
  char* p = out.data();
  std::memcpy(p, head, head_len);
  std::memcpy(p + head_len, b64.constData(), size_t(b64.size()));
  std::memcpy(p + head_len + size_t(b64.size()), tail, sizeof(tail) - 1);
}

QByteArray audio_append(const char* pcm, size_t size) {
  QByteArray out;
  audio_append_into(out, pcm, size);
  return out;
}

QString new_event_id() {
  // Id128 prints the 32 hex digits without braces or dashes, so the first 20 are all digits of the
  // id.
  const QString hex = QUuid::createUuid().toString(QUuid::Id128).toLower();
  return QStringLiteral("event_") + hex.left(20);
}

QByteArray image_append(const QString& image_b64, const QString& event_id) {
  Json j;
  j["event_id"] = jstr(event_id);
  j["type"] = "input_image_buffer.append";
  j["image"] = jstr(image_b64);
  return dump(j);
}

QByteArray conversation_item(const QString& text, const QString& image_b64) {
  Json content = Json::array();
  if (!image_b64.isEmpty()) content.push_back(Json{{"type", "input_image"}, {"image", image_b64.toStdString()}});
  content.push_back(Json{{"type", "input_text"}, {"text", text.toStdString()}});
  Json j;
  j["type"] = "conversation.item.create";
  j["item"] = Json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
  return dump(j);
}

namespace {

// Reduces both content forms to one text. Parts of another type, without text or with blank text
// are skipped, so a message with only a picture yields "" and context_items passes over it.
QString message_text(const Json& content) {
  if (content.is_string()) return QString::fromStdString(content.get<std::string>()).trimmed();
  if (!content.is_array()) return {};
  QStringList texts;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    const auto text = part.find("text");
    if (type == part.end() || !type->is_string() || text == part.end() || !text->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "text" && t != "input_text") continue;
    const QString s = QString::fromStdString(text->get<std::string>()).trimmed();
    if (!s.isEmpty()) texts << s;
  }
  return texts.join(QLatin1Char(' '));
}

}  // namespace

std::vector<QByteArray> context_items(const Json& messages, int max_turns, int max_chars) {
  struct Turn {
    bool user;
    QString text;
  };
  // Filled from the back of the history so that the limits cut the oldest turns; the second loop
  // walks it in reverse to restore the spoken order.
  std::vector<Turn> picked;  // newest first
  if (!messages.is_array() || max_turns <= 0 || max_chars <= 0) return {};
  int left = max_chars;
  for (auto it = messages.rbegin(); it != messages.rend() && int(picked.size()) < max_turns; ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    if (role == it->end() || !role->is_string()) continue;
    const std::string& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "assistant") continue;
    const auto content = it->find("content");
    QString text = content == it->end() ? QString() : message_text(*content);
    if (text.isEmpty()) continue;
    // With max_chars 10, a newest text of 4 leaves 6, and an older one of 7 ends the search, even
    // if a still older one would fit: the context has no gaps. A newest text of 15 starts at index
    // 5 and keeps its last 10.
    if (text.size() > left) {
      if (!picked.empty()) break;  // older turns only whole
      int from = text.size() - left;
      // Lengths are UTF-16 units, so the cut can fall inside a surrogate pair. The orphaned second
      // half is dropped, which leaves one unit less than the limit. The index is in range because
      // left is at least 1 here.
      if (text.at(from).isLowSurrogate()) ++from;  // no half characters
      text = text.mid(from);
    }
    left -= text.size();
    picked.push_back({r == "user", std::move(text)});
  }
  std::vector<QByteArray> out;
  out.reserve(picked.size());
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    Json part{{"type", it->user ? "input_text" : "text"}, {"text", it->text.toStdString()}};
    Json j;
    j["type"] = "conversation.item.create";
    j["item"] = Json{{"type", "message"}, {"role", it->user ? "user" : "assistant"}, {"content", Json::array({part})}};
    out.push_back(dump(j));
  }
  return out;
}

QByteArray response_create() { return dump(Json{{"type", "response.create"}}); }

QByteArray response_create(const QString& instructions) {
  Json j;
  j["type"] = "response.create";
  j["response"] = Json{{"instructions", instructions.toStdString()}};
  return dump(j);
}

QByteArray response_cancel() { return dump(Json{{"type", "response.cancel"}}); }

QString greeting_prompt(const QString& language) {
  QString text = QStringLiteral(
      "Begrüße den Nutzer einmalig beim Start herzlich mit seinem Namen. Wenn du seinen Namen nicht kennst, "
      "sag: Hallo, ich bin ORVEL. Was kann ich für dich tun?");
  if (!language.isEmpty()) {
    text += QStringLiteral(" Sprich dabei ausschließlich in der Sprache ") + language +
            QStringLiteral(" und übersetze den Satz dafür sinngemäß.");
  }
  return text;
}

QString speak_text_prompt(const QString& text) {
  return QStringLiteral("Sage genau diesen Satz auf Deutsch, wörtlich und ohne Ergänzungen: ") + text;
}

namespace {
// response.id of response.created / response.done; "" when it is missing or not a text.
std::string nested_response_id(const Json& j) {
  // Kept lenient: a missing id does not make the event bad, it only leaves the answer unnamed.
  const auto r = j.find("response");
  if (r == j.end() || !r->is_object()) return {};
  const auto id = r->find("id");
  return id != r->end() && id->is_string() ? id->get<std::string>() : std::string();
}
}  // namespace

ServerEvent parse_server_event(const QByteArray& utf8) {
  // The cheap checks come first: the size costs nothing, the depth one pass without allocating,
  // and only then is the tree built.
  if (utf8.size() > MAX_EVENT_BYTES) {
    return bad({}, QStringLiteral("Nachricht mit %1 Bytes ist zu groß").arg(utf8.size()));
  }
  if (nesting_exceeds(utf8, MAX_JSON_DEPTH)) return bad({}, QStringLiteral("JSON zu tief verschachtelt"));
  // The last argument switches exceptions off; a syntax error comes back as a discarded value,
  // tested next.
  Json j = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
  if (j.is_discarded()) return bad({}, QStringLiteral("kein gültiges JSON"));
  if (!j.is_object()) return bad({}, QStringLiteral("JSON ist kein Objekt (%1)").arg(json_kind(j)));
  const auto t = j.find("type");
  if (t == j.end()) return bad({}, QStringLiteral("Ereignis ohne type"));
  if (!t->is_string()) return bad({}, QStringLiteral("type ist kein Text (%1)").arg(json_kind(*t)));

  ServerEvent e;
  e.type = t->get<std::string>();
  const QString qtype = QString::fromStdString(e.type);
  auto field_problem = [&](const char* field, const Json* v) {
    return v ? QStringLiteral("%1: Feld %2 hat den Typ %3").arg(qtype, QLatin1String(field), json_kind(*v))
             : QStringLiteral("%1: Feld %2 fehlt").arg(qtype, QLatin1String(field));
  };
  // The pointer leads into j and is valid only while j is neither changed nor moved from.
  auto find = [&](const char* field) -> const Json* {
    const auto it = j.find(field);
    return it == j.end() ? nullptr : &*it;
  };

  if (e.type == "input_audio_buffer.speech_started") {
    e.kind = EventKind::SpeechStarted;
  } else if (e.type == "input_audio_buffer.speech_stopped") {
    e.kind = EventKind::SpeechStopped;
  } else if (e.type == "conversation.item.input_audio_transcription.completed") {
    const Json* v = find("transcript");
    // The transcript may be a plain text or an object that holds the text under the same name
    // again; v is moved to the inner text so that both forms share the code below.
    if (v && v->is_object()) {
      const auto inner = v->find("transcript");
      if (inner == v->end() || !inner->is_string()) {
        return bad(e.type, QStringLiteral("%1: transcript-Objekt ohne Text").arg(qtype));
      }
      v = &*inner;
    }
    if (!v || !v->is_string()) return bad(e.type, field_problem("transcript", v));
    e.kind = EventKind::UserTranscript;
    e.text = QString::fromStdString(v->get<std::string>()).trimmed();
  } else if (e.type == "response.audio.delta") {
    // Optional: without a usable id the audio is still delivered, with response_id left empty.
    if (const Json* id = find("response_id"); id && id->is_string()) e.response_id = id->get<std::string>();
    const Json* v = find("delta");
    if (!v || !v->is_string()) return bad(e.type, field_problem("delta", v));
    const std::string& s = v->get_ref<const std::string&>();
    if (!s.empty()) {
      // The wrapper borrows the string inside j, which outlives the decoding.
      auto decoded = decode_base64(QByteArray::fromRawData(s.data(), int(s.size())));
      if (!decoded) return bad(e.type, QStringLiteral("%1: delta ist kein Base64").arg(qtype));
      e.audio = std::move(*decoded);
    }
    e.kind = EventKind::AudioDelta;
  } else if (e.type == "response.audio_transcript.delta") {
    const Json* v = find("delta");
    if (!v || !v->is_string()) return bad(e.type, field_problem("delta", v));
    e.kind = EventKind::TranscriptDelta;
    // Not trimmed, unlike the finished user transcript: the spaces at the edges of a fragment
    // separate words once the pieces are joined.
    e.text = QString::fromStdString(v->get<std::string>());
  } else if (e.type == "response.created") {
    e.kind = EventKind::ResponseCreated;
    e.response_id = nested_response_id(j);
  } else if (e.type == "response.done") {
    e.kind = EventKind::ResponseDone;
    e.response_id = nested_response_id(j);
    // Must stay behind nested_response_id, which still reads j; after the move its content is
    // gone.
    e.json = std::move(j);
  } else if (e.type == "error") {
    e.kind = EventKind::Error;
    e.text = QStringLiteral("?");
    const Json* err = find("error");
    if (err && err->is_object()) {
      const auto m = err->find("message");
      if (m != err->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        e.text = QString::fromStdString(m->get<std::string>());
      }
    }
  } else {
    e.kind = EventKind::Unknown;
    for (const char* known : KNOWN_IGNORED) {
      if (e.type == known) {
        e.kind = EventKind::Ignored;
        break;
      }
    }
  }
  return e;
}

std::optional<QByteArray> decode_base64(const QByteArray& b64) {
  // Without the abort flag Qt skips invalid characters and returns whatever is left, so damaged
  // input would pass as data. Empty input is no error and gives an empty array.
  auto result = QByteArray::fromBase64Encoding(b64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return std::move(result.decoded);
}

bool is_uploadable_jpeg(const QByteArray& d) {
  // The lower bound also keeps the indexing below in range. Only the two markers at each end are
  // looked at; the picture itself is not decoded.
  if (d.size() < IMAGE_MIN_BYTES || d.size() > IMAGE_MAX_BYTES) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(d.constData());
  return u[0] == 0xFF && u[1] == 0xD8 && u[d.size() - 2] == 0xFF && u[d.size() - 1] == 0xD9;
}

bool is_uploadable_jpeg_b64(const QString& b64) {
  // Longer text cannot decode to an allowed size; skip decoding it.
  if (b64.isEmpty() || b64.size() > (IMAGE_MAX_BYTES + 2) / 3 * 4 + 4) return false;
  const auto decoded = decode_base64(b64.toLatin1());
  return decoded && is_uploadable_jpeg(*decoded);
}

double frame_diff(const QString& b64_a, const QString& b64_b) {
  // OpenCV reports failures by throwing, and none of that may reach the caller. The fallback 1.0
  // lies above FRAME_DIFF_THRESHOLD, so an unreadable picture counts as changed.
  try {
    auto to_small_rgb = [](const QString& b64, cv::Mat& out) {
      const auto bytes = decode_base64(b64.toLatin1());
      if (!bytes || bytes->isEmpty()) return false;
      // A one-row view of the encoded bytes, not a copy; bytes has to live until imdecode returns.
      // The const_cast only satisfies the constructor, as imdecode just reads.
      const cv::Mat raw(1, bytes->size(), CV_8UC1, const_cast<char*>(bytes->constData()));
      const cv::Mat bgr = cv::imdecode(raw, cv::IMREAD_COLOR);
      if (bgr.empty()) return false;
      cv::Mat rgb;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      // A common size lets absdiff compare pictures of different dimensions, and shrinking evens
      // out fine detail.
      cv::resize(rgb, out, cv::Size(32, 32));
      return true;
    };
    cv::Mat a, b;
    if (!to_small_rgb(b64_a, a) || !to_small_rgb(b64_b, b)) return 1.0;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff);
    // Averages the three channel means and scales them from 0..255 to 0..1. Two even grey pictures
    // of 100 and 151 differ by 51, which gives 0.2.
    return (m[0] + m[1] + m[2]) / 3.0 / 255.0;
  } catch (...) {
    return 1.0;
  }
}

float block_rms(const int16_t* samples, size_t count) {
  if (!samples || count == 0) return 0.0f;
  // Summed in double, since the squares of a few full-scale samples already overflow 32 bits.
  // Samples 3000 and -3000 give 3000 / 32767, about 0.092; a block of only -32768 comes out just
  // above 1.
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * double(samples[i]);
  const double rms = std::sqrt(sum / double(count)) / 32767.0;
  return std::isfinite(rms) ? float(rms) : 0.0f;
}

bool is_quiet_close(int close_code, bool closing_handshake) {
  // In the WebSocket standard 1000 is a normal closure and 1001 means the peer is going away. The
  // code alone is not enough; without the handshake the end counts as a failure.
  return closing_handshake && (close_code == 1000 || close_code == 1001);
}

bool is_connection_gone(QAbstractSocket::SocketState state, QAbstractSocket::SocketError error) {
  // The state decides first, whatever the error says. The list below matters only while the socket
  // still claims to be connected; errors outside it leave the connection in use.
  if (state != QAbstractSocket::ConnectedState) return true;
  switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
      return true;
    default:
      return false;
  }
}

int handshake_refusal_status(QAbstractSocket::SocketError error, const QString& error_text) {
  if (error != QAbstractSocket::ConnectionRefusedError) return 0;
  // The \b rejects longer numbers: "http status code: 401" gives 401, while 4010 does not match
  // and gives 0.
  static const QRegularExpression status(QStringLiteral("http status code: ([1-5][0-9][0-9])\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = status.match(error_text);
  return m.hasMatch() ? m.captured(1).toInt() : 0;
}

}  // namespace orvel::qwen
