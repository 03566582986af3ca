/*
 * Carries one OpenAI conversation over the shared transport, turning requests into protocol
 * messages and service events into callbacks. When the session opens, the settings go out first
 * and, if wanted, a greeting follows a second later. Requests for an answer follow one pattern:
 * add an item to the conversation, then ask for a response, but only if the item was sent. Each
 * incoming event is parsed once and then leads to a callback, a log line or, for the camera tool,
 * a reply. Speech events are only reported, so cutting an answer is left to the owner through
 * cancel_response.
 */
#include "realtime/orvel_realtime.h"

#include <QTimer>

#include <algorithm>
#include <exception>

#include "core/logging.h"
#include "realtime/openai_protocol.h"

namespace orvel {

namespace {

// Replaces control characters one for one, so the length stays the same: "a\r\nb" becomes "a", two
// spaces, "b". Text from the service can then not break a log line in two.
QString one_line(QString s) {
  for (QChar& c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  }
  return s;
}

}  // namespace

// An empty prompt is replaced here, once, while an empty model stays empty until connection_url
// builds the address.
RealtimeORVEL::RealtimeORVEL(QString api_key_, AudioCallback on_audio_callback, TextCallback on_text_callback,
                             Callback on_response_done_callback, Callback on_speech_started_callback,
                             Callback on_speech_stopped_callback, CameraGetter get_camera_b64, QString system_prompt_,
                             RealtimeTransportOptions options)
    : RealtimeTransport(std::move(api_key_), openai::SAMPLE_RATE, openai::CHUNK_SIZE, std::move(options)),
      system_prompt(system_prompt_.isEmpty() ? openai::default_system_prompt() : std::move(system_prompt_)),
      on_audio_callback_(std::move(on_audio_callback)),
      on_text_callback_(std::move(on_text_callback)),
      on_response_done_callback_(std::move(on_response_done_callback)),
      on_speech_started_callback_(std::move(on_speech_started_callback)),
      on_speech_stopped_callback_(std::move(on_speech_stopped_callback)),
      get_camera_b64_(std::move(get_camera_b64)) {}

// The transport has to stop here, while the overrides and callbacks of this class still exist; in
// the base destructor a virtual call would no longer reach them.
RealtimeORVEL::~RealtimeORVEL() { shut_down_transport(); }

QString RealtimeORVEL::service_name() const { return QStringLiteral("OpenAI"); }

EndpointResult RealtimeORVEL::default_endpoint() const { return openai::ws_endpoint(); }

QUrl RealtimeORVEL::connection_url(const QUrl& endpoint) const {
  return openai::realtime_url(endpoint, model.isEmpty() ? QString::fromLatin1(openai::DEFAULT_MODEL) : model);
}

// The settings precede everything else, so the greeting is already answered with this prompt and
// voice. The timer is bound to this object and lapses if the object is destroyed first.
void RealtimeORVEL::on_session_open() {
  send_message(openai::session_update(system_prompt, voice));
  console(QStringLiteral("✅ WebSocket verbunden - warte auf Session..."));
  if (startup_greeting) QTimer::singleShot(1000, this, &RealtimeORVEL::greet);
}

void RealtimeORVEL::audio_message_into(QByteArray& out, const char* pcm, size_t size) const {
  openai::audio_append_into(out, pcm, size);
}

// ---------------------------------------------------------------------------------------------
// Sending

std::optional<QString> RealtimeORVEL::camera_picture(bool log_errors) {
  // No getter, an exception, an empty optional and an empty string all give nullopt, so a returned
  // picture is never empty and callers need one test.
  if (!get_camera_b64_) return std::nullopt;
  try {
    std::optional<QString> p = get_camera_b64_();
    if (p && !p->isEmpty()) return p;
  } catch (...) {
    if (log_errors) console(QStringLiteral("Kamera-Fehler: ") + exception_text(std::current_exception()));
  }
  return std::nullopt;
}

// Adds the picture to the conversation without asking for an answer; the empty text leaves the
// message with the picture part alone.
void RealtimeORVEL::send_camera_with_speech() {
  if (!has_socket()) return;
  const std::optional<QString> picture = camera_picture(true);
  if (!picture) return;
  if (send_message(openai::user_message(QString(), *picture)) == SendResult::Ok) {
    console(QStringLiteral("📷 Kamerabild direkt gesendet"));
  }
}

void RealtimeORVEL::send_spontan_prompt(const QString& prompt) {
  if (!has_socket()) return;
  const std::optional<QString> picture = camera_picture(false);
  // A missing picture becomes an empty string, which leaves only the prompt in the message. If
  // sending fails, no response is requested, since it would answer a conversation that lacks the
  // prompt.
  if (send_message(openai::user_message(prompt, picture.value_or(QString()))) != SendResult::Ok) return;
  send_message(openai::response_create());
}

void RealtimeORVEL::cancel_response() {
  if (!has_socket()) return;
  send_message(openai::response_cancel());
}

void RealtimeORVEL::greet() {
  // The socket may have gone during the one-second delay. A missing picture does not hold back the
  // greeting.
  if (!has_socket()) return;
  send_camera_with_speech();
  if (send_message(openai::user_message(openai::greeting_prompt())) != SendResult::Ok) return;
  send_message(openai::response_create());
}

void RealtimeORVEL::answer_camera_call(const QString& call_id) {
  console(QStringLiteral("📷 GPT fragt nach Kamerabild..."));
  const std::optional<QString> picture = camera_picture(true);
  // The call is answered even without a picture, then with the fixed German sentence, so the model
  // is not left waiting for its tool result.
  const QString output = picture ? openai::image_data_url(*picture) : QString::fromUtf8(openai::CAMERA_UNAVAILABLE);
  if (send_message(openai::function_output(call_id, output)) != SendResult::Ok) return;
  send_message(openai::response_create());
}

// ---------------------------------------------------------------------------------------------
// Receiving

void RealtimeORVEL::on_event(const QByteArray& utf8) {
  // Parsed outside the try block so that the handler below can still name the event type.
  const openai::ServerEvent e = openai::parse_server_event(utf8);
  try {
    switch (e.kind) {
      case openai::EventKind::SpeechStarted:
        if (on_speech_started_callback_) on_speech_started_callback_();
        break;
      case openai::EventKind::SpeechStopped:
        if (on_speech_stopped_callback_) on_speech_stopped_callback_();
        break;
      case openai::EventKind::AudioDelta:
        if (!e.audio.isEmpty() && on_audio_callback_) on_audio_callback_(e.audio);
        break;
      case openai::EventKind::TranscriptDelta:
        if (!e.text.isEmpty() && on_text_callback_) on_text_callback_(e.text);
        break;
      case openai::EventKind::ResponseDone:
        if (on_response_done_callback_) on_response_done_callback_();
        break;
      case openai::EventKind::CameraToolCall:
        answer_camera_call(e.call_id);
        break;
      case openai::EventKind::OtherToolCall:
        console(QStringLiteral("ℹ️ OpenAI: Aufruf eines unbekannten Werkzeugs ignoriert: ") + one_line(e.name));
        break;
      case openai::EventKind::Error:
        console(QStringLiteral("❌ Fehler: ") + one_line(e.text));
        // The debug text is escaped so that a character such as < is not read as markup; the
        // console line gets plain text instead.
        debug(QStringLiteral("❌ Fehler: ") + e.text.toHtmlEscaped(), "#f44");
        break;
      case openai::EventKind::Ignored:
        break;
      case openai::EventKind::Unknown:
        // Each unknown type is logged once per object: three events of the same new type give one
        // line. The raw type is compared and only the printed copy is cleaned.
        if (std::find(unknown_types_logged_.begin(), unknown_types_logged_.end(), e.type) == unknown_types_logged_.end()) {
          unknown_types_logged_.push_back(e.type);
          console(QStringLiteral("ℹ️ OpenAI: unbekanntes Ereignis ignoriert: ") + one_line(QString::fromStdString(e.type)));
        }
        break;
      case openai::EventKind::Bad:
        console(QStringLiteral("⚠️ OpenAI: Ereignis verworfen: ") + one_line(e.problem));
        break;
    }
  } catch (...) {
    // An exception from a callback ends here instead of travelling into the Qt event loop, and the
    // session goes on with the next event. The two-argument arg() fills both places in one pass,
    // so a "%2" inside the type is not replaced.
    console(QStringLiteral("❌ OpenAI Callback Fehler (%1): %2")
                .arg(one_line(QString::fromStdString(e.type)), exception_text(std::current_exception())));
  }
}

}  // namespace orvel
