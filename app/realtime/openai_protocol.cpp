/*
 * Builds the JSON events sent to the OpenAI realtime service and sorts each message received into
 * one ServerEvent. Nothing is kept between calls: every builder assembles a Json value and
 * serialises it with the dump shared with the qwen protocol. A camera request passes through both
 * directions: session_update offers the tool, parse_server_event reports the call with its id, and
 * function_output returns the result under that id. A malformed message comes back as kind Bad
 * with a German problem text.
 */
#include "realtime/openai_protocol.h"
#include "realtime/qwen_protocol.h"

#include <QUrlQuery>

namespace orvel::openai {

namespace {

using qwen::dump;
using qwen::nesting_exceeds;

// Types that need no action here. Being listed only makes the parser report Ignored instead of
// Unknown; their other fields are not looked at.
const char* const KNOWN_IGNORED[] = {
    "session.created",
    "session.updated",
    "input_audio_buffer.committed",
    "input_audio_buffer.cleared",
    "input_audio_buffer.timeout_triggered",
    "conversation.item.added",
    "conversation.item.done",
    "conversation.item.created",
    "conversation.item.input_audio_transcription.delta",
    "conversation.item.input_audio_transcription.completed",
    "conversation.item.input_audio_transcription.failed",
    "response.created",
    "response.output_item.added",
    "response.output_item.done",
    "response.content_part.added",
    "response.content_part.done",
    "response.output_audio_transcript.done",
    "response.output_audio.done",
    "response.output_text.delta",
    "response.output_text.done",
    "response.function_call_arguments.delta",
    "output_audio_buffer.started",
    "output_audio_buffer.stopped",
    "output_audio_buffer.cleared",
    "rate_limits.updated",
};

// `type` is empty when the message failed before its type could be read.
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
  return QStringLiteral("Du bist ORVEL – eine KI-Assistentin. Antworte IMMER auf DEUTSCH. Kurz und direkt.");
}

QString greeting_prompt() { return QStringLiteral("Begrüße mich kurz und natürlich auf Deutsch."); }

EndpointResult ws_endpoint() {
  return resolve_endpoint("openai_ws_url", "ORVEL_OPENAI_WS_URL", QString::fromLatin1(DEFAULT_WS_URL));
}

// Any query already on the endpoint is replaced, not extended, so `model` ends up as the only
// parameter. The fragment goes because WebSocket addresses may not carry one.
QUrl realtime_url(const QUrl& endpoint, const QString& model) {
  QUrl url = endpoint;
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("model"), model);
  url.setQuery(query);
  url.setFragment(QString());
  return url;
}

QByteArray session_update(const QString& instructions, const QString& voice) {
  Json tool;
  tool["type"] = "function";
  tool["name"] = CAMERA_TOOL;
  tool["description"] =
      "Ruft das aktuelle Kamerabild ab wenn du etwas über das Aussehen, Alter, Stimmung oder die Umgebung des "
      "Nutzers wissen möchtest.";
  // The tool takes no arguments. The empty object and array are spelled out because a default Json
  // would be written as null.
  tool["parameters"] = Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  Json s;
  s["type"] = "realtime";
  s["instructions"] = jstr(instructions);
  s["tools"] = Json::array({std::move(tool)});
  s["tool_choice"] = "auto";
  s["audio"] = Json{{"output", Json{{"voice", voice.toStdString()}, {"speed", 0.9}}}};
  Json j;
  j["type"] = "session.update";
  j["session"] = std::move(s);
  return dump(j);
}

// Expects text that is already base64 and does not check it.
QString image_data_url(const QString& jpeg_b64) { return QStringLiteral("data:image/jpeg;base64,") + jpeg_b64; }

// The image goes before the text, and an empty part is left out altogether. With both empty the
// message is still built, with an empty content array.
QByteArray user_message(const QString& text, const QString& jpeg_b64) {
  Json content = Json::array();
  if (!jpeg_b64.isEmpty()) {
    content.push_back(Json{{"type", "input_image"}, {"image_url", image_data_url(jpeg_b64).toStdString()}});
  }
  if (!text.isEmpty()) content.push_back(Json{{"type", "input_text"}, {"text", text.toStdString()}});
  Json j;
  j["type"] = "conversation.item.create";
  j["item"] = Json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
  return dump(j);
}

// `call_id` must be the one delivered with the CameraToolCall event, since the service matches the
// output to its call by that id.
QByteArray function_output(const QString& call_id, const QString& output) {
  Json j;
  j["type"] = "conversation.item.create";
  j["item"] = Json{{"type", "function_call_output"}, {"call_id", call_id.toStdString()}, {"output", output.toStdString()}};
  return dump(j);
}

// Adding an item to the conversation does not start an answer by itself, so this has to follow
// user_message() or function_output() when one is wanted.
QByteArray response_create() { return dump(Json{{"type", "response.create"}}); }

QByteArray response_cancel() { return dump(Json{{"type", "response.cancel"}}); }

// The checks run from cheap to costly: size, then nesting on the raw bytes, and only then the
// parse, so the parser never meets input beyond either limit. A message of exactly MAX_EVENT_BYTES
// still passes.
ServerEvent parse_server_event(const QByteArray& utf8) {
  if (utf8.size() > MAX_EVENT_BYTES) {
    return bad({}, QStringLiteral("Nachricht mit %1 Bytes ist zu groß").arg(utf8.size()));
  }
  if (nesting_exceeds(utf8, MAX_JSON_DEPTH)) return bad({}, QStringLiteral("JSON zu tief verschachtelt"));
  // With exceptions switched off, invalid JSON yields a discarded value, which the next line turns
  // into a Bad event.
  const Json j = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
  if (j.is_discarded()) return bad({}, QStringLiteral("kein gültiges JSON"));
  if (!j.is_object()) return bad({}, QStringLiteral("JSON ist kein Objekt (%1)").arg(json_kind(j)));
  const auto t = j.find("type");
  if (t == j.end()) return bad({}, QStringLiteral("Ereignis ohne type"));
  if (!t->is_string()) return bad({}, QStringLiteral("type ist kein Text (%1)").arg(json_kind(*t)));

  ServerEvent e;
  e.type = t->get<std::string>();
  const QString qtype = QString::fromStdString(e.type);
  auto find = [&](const char* field) -> const Json* {
    const auto it = j.find(field);
    return it == j.end() ? nullptr : &*it;
  };
  // A null `v` means the field is missing, otherwise it has the wrong type. The texts are filled
  // in with one arg() call, so a "%2" inside the server's type string is not taken for a
  // placeholder.
  auto field_problem = [&](const char* field, const Json* v) {
    return v ? QStringLiteral("%1: Feld %2 hat den Typ %3").arg(qtype, QLatin1String(field), json_kind(*v))
             : QStringLiteral("%1: Feld %2 fehlt").arg(qtype, QLatin1String(field));
  };

  if (e.type == "input_audio_buffer.speech_started") {
    e.kind = EventKind::SpeechStarted;
  } else if (e.type == "input_audio_buffer.speech_stopped") {
    e.kind = EventKind::SpeechStopped;
  } else if (e.type == "response.output_audio.delta") {
    const Json* v = find("delta");
    if (!v || !v->is_string()) return bad(e.type, field_problem("delta", v));
    const std::string& s = v->get_ref<const std::string&>();
    // An empty delta is valid: it skips decoding and still becomes an AudioDelta, with no audio.
    if (!s.empty()) {
      // fromRawData borrows the bytes of `s` without copying, which holds because `s` lives in `j`
      // until the function returns. The abort flag makes a stray character fail the whole delta;
      // by default Qt would skip it and decode the rest.
      auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(s.data(), int(s.size())),
                                                    QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) return bad(e.type, QStringLiteral("%1: delta ist kein Base64").arg(qtype));
      e.audio = std::move(decoded.decoded);
      // Whole 16-bit samples only: a stray last byte would shift every later sample of the answer.
      if (e.audio.size() % 2) e.audio.chop(1);
    }
    e.kind = EventKind::AudioDelta;
  } else if (e.type == "response.output_audio_transcript.delta") {
    const Json* v = find("delta");
    if (!v || !v->is_string()) return bad(e.type, field_problem("delta", v));
    e.kind = EventKind::TranscriptDelta;
    e.text = QString::fromStdString(v->get<std::string>());
  } else if (e.type == "response.done") {
    e.kind = EventKind::ResponseDone;
  } else if (e.type == "response.function_call_arguments.done") {
    const Json* name = find("name");
    if (!name || !name->is_string()) return bad(e.type, field_problem("name", name));
    e.name = QString::fromStdString(name->get<std::string>());
    // Other tools return before call_id is read, so a missing id does not make them Bad and
    // e.call_id stays empty.
    if (e.name != QLatin1String(CAMERA_TOOL)) {
      e.kind = EventKind::OtherToolCall;
      return e;
    }
    const Json* id = find("call_id");
    if (!id || !id->is_string()) return bad(e.type, field_problem("call_id", id));
    e.call_id = QString::fromStdString(id->get<std::string>());
    // Trimming serves the test only: an id of nothing but blanks is refused, any other is kept
    // exactly as received, so that it can be sent back unchanged.
    if (e.call_id.trimmed().isEmpty()) return bad(e.type, QStringLiteral("%1: call_id ist leer").arg(qtype));
    e.kind = EventKind::CameraToolCall;
  } else if (e.type == "error") {
    e.kind = EventKind::Error;
    // Stays in place when the message is missing, empty or not a string. An error event with an
    // odd body is therefore still reported as Error, not as Bad.
    e.text = QStringLiteral("?");
    const Json* err = find("error");
    if (err && err->is_object()) {
      const auto m = err->find("message");
      if (m != err->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        e.text = QString::fromStdString(m->get<std::string>());
      }
    }
  } else {
    // An unlisted type is not an error: it keeps its name in e.type and leaves as Unknown, so the
    // caller can tell it from a damaged message.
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

}  // namespace orvel::openai
