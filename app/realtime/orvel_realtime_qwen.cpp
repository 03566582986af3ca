/*
 * Runs one Qwen conversation over the shared transport: it sends settings, earlier turns, prompts
 * and pictures, and hands the service's events to callbacks. Text prompts are usually added as an
 * item and followed by a request for an answer, while camera frames go out as separate messages
 * once audio has been sent. A picture attached by the owner takes the camera's place until it
 * expires. For barge-in, answer_active_ tells whether there is an answer to cancel, and
 * cut_answers_ decides which late audio is dropped. Work stays on the session thread, apart from
 * the attachment, which a mutex guards, and the picture comparison, which runs in a pool.
 */
#include "realtime/orvel_realtime_qwen.h"

#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "core/endpoints.h"
#include "core/logging.h"
#include "realtime/qwen_protocol.h"

namespace orvel {

namespace {

// Texts from the service go into one-line diagnostics.
QString one_line(QString s) {
  for (QChar& c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  }
  return s;
}

}  // namespace

// The options are copied to the base, not moved, because the two picture and audio switches are
// still read from them further down.
RealtimeQwen::RealtimeQwen(QString api_key_, AudioCallback on_audio_callback, TextCallback on_text_callback,
                           DoneCallback on_response_done_callback, Callback on_speech_started_callback,
                           Callback on_speech_stopped_callback, CameraGetter get_camera_b64, QString system_prompt_,
                           QString model_, TextCallback on_user_text_callback, RealtimeQwenOptions options)
    : RealtimeTransport(std::move(api_key_), qwen::SAMPLE_RATE, qwen::CHUNK_SIZE, options),
      model(model_.isEmpty() ? QString::fromLatin1(qwen::DEFAULT_MODEL) : std::move(model_)),
      system_prompt(system_prompt_.isEmpty() ? qwen::default_system_prompt() : std::move(system_prompt_)),
      on_audio_callback_(std::move(on_audio_callback)),
      on_text_callback_(std::move(on_text_callback)),
      on_response_done_callback_(std::move(on_response_done_callback)),
      on_speech_started_callback_(std::move(on_speech_started_callback)),
      on_speech_stopped_callback_(std::move(on_speech_stopped_callback)),
      get_camera_b64_(std::move(get_camera_b64)),
      on_user_text_callback_(std::move(on_user_text_callback)),
      continuous_images_(options.continuous_images),
      drop_cut_answer_audio_(options.drop_cut_answer_audio),
      image_pool_(std::make_unique<QThreadPool>()) {
  // One worker is enough, as image_cycle starts no second comparison while one is pending.
  image_pool_->setMaxThreadCount(1);
}

// The transport stops first, then a running comparison is awaited, because its job uses this
// object. A result it has already queued is discarded by Qt together with the object.
RealtimeQwen::~RealtimeQwen() {
  shut_down_transport();
  image_pool_->waitForDone();
}

QString RealtimeQwen::service_name() const { return QStringLiteral("Qwen"); }

EndpointResult RealtimeQwen::default_endpoint() const { return dashscope_ws_endpoint(); }

QUrl RealtimeQwen::connection_url(const QUrl& endpoint) const { return qwen::realtime_url(endpoint, model); }

void RealtimeQwen::on_session_open() {
  send_message(qwen::session_update(system_prompt, voice));
  // The earlier turns follow the settings and precede the greeting, in the order of the vector, so
  // the model reads them as they were spoken.
  for (const QByteArray& item : context_items) send_message(item);
  console(QStringLiteral("✅ Qwen Realtime WebSocket verbunden"));
  if (startup_greeting) QTimer::singleShot(1000, this, &RealtimeQwen::greet);
  if (continuous_images_) {
    // Created here because a QTimer must be started on its own thread, and this runs on the
    // session thread. The parent deletes it.
    image_timer_ = new QTimer(this);
    QObject::connect(image_timer_, &QTimer::timeout, this, &RealtimeQwen::image_cycle);
    image_timer_->start(200);
  }
}

void RealtimeQwen::on_session_end() {
  // The timer exists only in continuous picture mode, so it is null in the default setup.
  if (image_timer_) image_timer_->stop();
}

void RealtimeQwen::on_event(const QByteArray& utf8) { dispatch(utf8); }

void RealtimeQwen::audio_message_into(QByteArray& out, const char* pcm, size_t size) const {
  qwen::audio_append_into(out, pcm, size);
}

bool RealtimeQwen::upload_silence() const { return muted || stt_only_mode; }

void RealtimeQwen::on_microphone_block(const QByteArray& block) {
  // When the queue is full the new block is dropped and the older ones stay, so a slow reader
  // loses audio instead of letting memory grow.
  if (vosk_queue.size() < size_t(qwen::VOSK_QUEUE_MAX)) vosk_queue.push(block);
}

// ---------------------------------------------------------------------------------------------
// Sending

void RealtimeQwen::send_image_frame(const QString& b64) {
  // No picture goes out before the first audio has been sent. Such a picture, or one that fails
  // the upload check, is dropped without a log line.
  if (!has_socket() || !_audio_sent) return;
  if (!qwen::is_uploadable_jpeg_b64(b64)) return;
  send_message(qwen::image_append(b64, qwen::new_event_id()));
}

void RealtimeQwen::send_single_image_on_speech() {
  QString attached;
  {
    // The picture is copied under the lock and sent after its release, so set_attachment on
    // another thread never waits for a send.
    std::lock_guard<std::mutex> lock(attach_mutex_);
    if (!_attach_b64.isEmpty() && now() < _attach_until) attached = _attach_b64;
  }
  // A valid attachment replaces the camera picture for this utterance; the getter is not even
  // called.
  if (!attached.isEmpty()) {
    send_image_frame(attached);
    return;
  }
  if (!get_camera_b64_) return;
  try {
    const std::optional<QString> picture = get_camera_b64_();
    if (picture && !picture->isEmpty()) send_image_frame(*picture);
  } catch (...) {
    console(QStringLiteral("Qwen single image error: ") + exception_text(std::current_exception()));
  }
}

// There are two ways. A picture passed in is attached and sent, and the prompt follows inside the
// response request. Otherwise the prompt becomes a conversation item, with a camera picture if one
// is allowed and usable, and a plain response request follows.
void RealtimeQwen::send_spontan_prompt(const QString& prompt, bool with_image, const QString& image_b64) {
  if (!has_socket()) return;
  if (!image_b64.isEmpty()) {
    // Attaching it as well keeps this picture in use for the utterances of the next 60 seconds,
    // the default duration.
    set_attachment(image_b64);
    send_message(qwen::image_append(image_b64, qwen::new_event_id()));
    // The pause puts the picture ahead of the prompt. The prompt is captured by value because the
    // reference ends with this call, and the socket is tested again because it may close within
    // the 200 ms.
    QTimer::singleShot(200, this, [this, prompt] {
      if (has_socket()) send_message(qwen::response_create(prompt));
    });
    return;
  }
  QString picture;
  // While an attachment is active the live camera stays out, so the model is not shown two
  // competing pictures.
  if (with_image && get_camera_b64_ && _audio_sent && !_attachment_active()) {
    try {
      const std::optional<QString> p = get_camera_b64_();
      if (p && qwen::is_uploadable_jpeg_b64(*p)) picture = *p;
    } catch (...) {
      // Without the picture the prompt still goes out.
    }
  }
  if (send_message(qwen::conversation_item(prompt, picture)) != SendResult::Ok) return;
  send_message(qwen::response_create());
}

void RealtimeQwen::speak_text(const QString& text) {
  if (!has_socket()) return;
  if (send_message(qwen::conversation_item(qwen::speak_text_prompt(text))) != SendResult::Ok) return;
  send_message(qwen::response_create());
}

void RealtimeQwen::cancel_response() {
  if (!has_socket()) return;
  // Cleared at once instead of at response.done, so a second barge-in in between does not send
  // another cancel unless audio is still playing.
  answer_active_ = false;
  send_message(qwen::response_cancel());
}

bool RealtimeQwen::cancel_active_response(bool answer_playing) {
  if (!has_socket() || !socket_open()) return false;
  // Either condition is enough, because playback can outlast the answer: if response.done arrives
  // after 3 s but 5 s of audio were received, answer_active_ is false while there is still sound
  // to cut.
  if (!answer_playing && !answer_active_) return false;
  cancel_response();
  return true;
}

void RealtimeQwen::greet() {
  if (!has_socket()) return;
  if (send_message(qwen::conversation_item(qwen::greeting_prompt(greeting_language))) != SendResult::Ok) return;
  send_message(qwen::response_create());
}

// Picture and deadline change under one lock, so a reader never pairs a new picture with an old
// deadline. Set at now() = 100 with the default, it holds until just before 160. An empty string
// ends the attachment early.
void RealtimeQwen::set_attachment(const QString& b64, double seconds) {
  const double until = now() + seconds;
  std::lock_guard<std::mutex> lock(attach_mutex_);
  _attach_b64 = b64;
  _attach_until = until;
}

bool RealtimeQwen::_attachment_active() const {
  const double t = now();
  std::lock_guard<std::mutex> lock(attach_mutex_);
  return !_attach_b64.isEmpty() && t < _attach_until;
}

double RealtimeQwen::_frame_diff(const QString& a, const QString& b) { return qwen::frame_diff(a, b); }

void RealtimeQwen::image_cycle() {
  if (!running) {
    if (image_timer_) image_timer_->stop();
    return;
  }
  // A tick that finds a comparison pending is skipped, not queued: if one takes 450 ms, the ticks
  // at 200 and 400 ms after its start do nothing and the one at 600 ms compares again.
  if (!get_camera_b64_ || !_audio_sent || _attachment_active() || image_compare_busy_) return;
  std::optional<QString> picture;
  try {
    picture = get_camera_b64_();
  } catch (...) {
    return;
  }
  if (!picture || picture->isEmpty()) return;
  // The first picture has nothing to be compared with, so it is sent and becomes the reference.
  if (image_reference_.isEmpty()) {
    image_reference_ = *picture;
    send_image_frame(*picture);
    return;
  }
  image_compare_busy_ = true;
  // The job gets its own copies, so the worker thread never touches image_reference_, which has no
  // lock.
  const QString reference = image_reference_;
  const QString current = *picture;
  // The destructor waits for this pool, so the job may still post back to the object.
  image_pool_->start([this, reference, current] {
    const double diff = qwen::frame_diff(reference, current);
    QMetaObject::invokeMethod(
        this,
        [this, current, diff] {
          // Runs on the session thread again, so the flag and the reference need no
          // synchronisation.
          image_compare_busy_ = false;
          // The reference changes only when the threshold is passed. Slow changes therefore add up
          // against the same picture until they count, instead of vanishing in small steps between
          // neighbouring frames.
          if (!running || diff <= qwen::FRAME_DIFF_THRESHOLD) return;
          image_reference_ = current;
          send_image_frame(current);
        },
        Qt::QueuedConnection);
  });
}

// ---------------------------------------------------------------------------------------------
// Receiving

void RealtimeQwen::dispatch(const QByteArray& utf8) {
  const qwen::ServerEvent e = qwen::parse_server_event(utf8);
  try {
    switch (e.kind) {
      case qwen::EventKind::SpeechStarted:
        // Before the callback: audio of the cut answer that is already on its way is not played.
        cut_answers_.cut();
        if (on_speech_started_callback_) on_speech_started_callback_();
        // The picture of this utterance goes out after the callback has returned.
        QMetaObject::invokeMethod(this, &RealtimeQwen::send_single_image_on_speech, Qt::QueuedConnection);
        break;
      case qwen::EventKind::SpeechStopped:
        if (on_speech_stopped_callback_) on_speech_stopped_callback_();
        break;
      case qwen::EventKind::UserTranscript:
        if (!e.text.isEmpty() && on_user_text_callback_) on_user_text_callback_(e.text);
        break;
      case qwen::EventKind::AudioDelta:
        // Audio is judged by the answer it belongs to, so late blocks of a cut answer can be told
        // from those of the next one. With dropping switched off, the block goes on to the
        // callback.
        if (cut_answers_.drops(e.response_id) && drop_cut_answer_audio_) {
          cut_audio_bytes += e.audio.size();
          break;
        }
        if (!e.audio.isEmpty() && on_audio_callback_) on_audio_callback_(e.audio);
        break;
      case qwen::EventKind::TranscriptDelta:
        if (!e.text.isEmpty() && on_text_callback_) on_text_callback_(e.text);
        break;
      case qwen::EventKind::ResponseCreated:
        // From here until response.done or our own cancel, a barge-in finds an answer to cancel
        // even if none of its audio is playing yet.
        answer_active_ = true;
        cut_answers_.started(e.response_id);
        break;
      case qwen::EventKind::ResponseDone: {
        // Cleared before the callback, which therefore already sees answer_active() as false.
        answer_active_ = false;
        QString status;
        const auto r = e.json.find("response");
        // The status is optional: each level is checked for presence and type, since reading a
        // wrong type would throw and the done callback would be skipped. "cancelled" is logged as
        // " (status=cancelled)"; without a status the addition is left out.
        if (r != e.json.end() && r->is_object()) {
          const auto s = r->find("status");
          if (s != r->end() && s->is_string()) status = QString::fromStdString(s->get<std::string>());
        }
        console(QStringLiteral("✅ Qwen response.done") +
                (status.isEmpty() ? QString() : QStringLiteral(" (status=%1)").arg(one_line(status))));
        if (on_response_done_callback_) on_response_done_callback_(e.json);
        break;
      }
      case qwen::EventKind::Error:
        console(QStringLiteral("❌ Qwen Fehler: ") + one_line(e.text));
        debug(QStringLiteral("❌ Fehler: ") + e.text.toHtmlEscaped(), "#f44");
        break;
      case qwen::EventKind::Ignored:
        break;
      case qwen::EventKind::Unknown:
        // The list lives as long as the object, so a type the service repeats costs one log line,
        // not one per event.
        if (std::find(unknown_types_logged_.begin(), unknown_types_logged_.end(), e.type) == unknown_types_logged_.end()) {
          unknown_types_logged_.push_back(e.type);
          console(QStringLiteral("ℹ️ Qwen: unbekanntes Ereignis ignoriert: ") + one_line(QString::fromStdString(e.type)));
        }
        break;
      case qwen::EventKind::Bad:
        console(QStringLiteral("⚠️ Qwen: Ereignis verworfen: ") + one_line(e.problem));
        break;
    }
  } catch (...) {
    // A callback that throws loses only the rest of its own event. The state for answers is
    // updated before the callbacks run, so it stays correct.
    console(QStringLiteral("❌ Qwen Callback Fehler (%1): %2")
                .arg(one_line(QString::fromStdString(e.type)), exception_text(std::current_exception())));
  }
}

}  // namespace orvel
