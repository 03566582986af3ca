#include "realtime/orvel_realtime_qwen.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>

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

const char* close_code_name(int code) {
  switch (code) {
    case 1000: return "OK";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported type";
    case 1007: return "invalid data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "extension required";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "unknown";
  }
}

QString connect_error_text(int refusal_status, const QString& socket_error) {
  if (refusal_status == 401) return QStringLiteral("Der Dienst hat den API-Schlüssel abgelehnt (HTTP 401)");
  if (refusal_status == 403) return QStringLiteral("Der Dienst hat den Zugang mit diesem API-Schlüssel verweigert (HTTP 403)");
  return socket_error;
}

QString endpoint_problem(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("Ungültige Adresse für den Realtime-Dienst");
  if (scheme == QLatin1String("wss")) return {};
  if (scheme == QLatin1String("ws")) {
    if (is_loopback_host(url.host())) return {};
    return QStringLiteral("Unverschlüsselte Verbindung abgelehnt: ws:// nur für 127.0.0.1 erlaubt, sonst wss://");
  }
  return QStringLiteral("Nicht unterstütztes Protokoll für den Realtime-Dienst: %1").arg(scheme);
}


}  // namespace

bool SessionLoop::post(std::function<void()> fn) const {
  QObject* ctx = context_.load();
  if (!ctx || !running_.load()) return false;
  return QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
}

RealtimeQwen::RealtimeQwen(QString api_key_, AudioCallback on_audio_callback, TextCallback on_text_callback,
                           DoneCallback on_response_done_callback, Callback on_speech_started_callback,
                           Callback on_speech_stopped_callback, CameraGetter get_camera_b64, QString system_prompt_,
                           QString model_, TextCallback on_user_text_callback, RealtimeQwenOptions options)
    : api_key(std::move(api_key_)),
      model(model_.isEmpty() ? QString::fromLatin1(qwen::DEFAULT_MODEL) : std::move(model_)),
      system_prompt(system_prompt_.isEmpty() ? qwen::default_system_prompt() : std::move(system_prompt_)),
      on_audio_callback_(std::move(on_audio_callback)),
      on_text_callback_(std::move(on_text_callback)),
      on_response_done_callback_(std::move(on_response_done_callback)),
      on_speech_started_callback_(std::move(on_speech_started_callback)),
      on_speech_stopped_callback_(std::move(on_speech_stopped_callback)),
      get_camera_b64_(std::move(get_camera_b64)),
      on_user_text_callback_(std::move(on_user_text_callback)),
      options_(std::move(options)),
      image_pool_(std::make_unique<QThreadPool>()) {
  image_pool_->setMaxThreadCount(1);
  audio = options_.audio_source ? options_.audio_source() : std::make_unique<PortAudioInput>();
}

RealtimeQwen::~RealtimeQwen() {
  stop_requested_ = true;
  running = false;
  stop_recording();
  image_pool_->waitForDone();
}

double RealtimeQwen::now() const {
  if (options_.wall_clock) return options_.wall_clock();
  return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void RealtimeQwen::debug(const QString& html, const char* color) {
  if (!debug_log) return;
  try {
    debug_log(QStringLiteral("<span style='color:%1'>%2</span>").arg(QLatin1String(color), html));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void RealtimeQwen::start() {
  if (started_) return;
  started_ = true;
  _loop.context_ = this;
  _loop.running_ = true;
  if (stop_requested_) {
    finish(false, QStringLiteral("Sitzung vor dem Verbindungsaufbau beendet"));
    return;
  }
  open_connection();
}

SessionResult RealtimeQwen::exec_session() {
  if (thread() != QThread::currentThread()) {
    SessionResult r;
    r.error = QStringLiteral("exec_session muss auf dem Thread der Sitzung laufen");
    console(QStringLiteral("❌ Qwen: ") + r.error);
    return r;
  }
  QEventLoop loop;
  const auto c = QObject::connect(this, &RealtimeQwen::finished, &loop, [&loop] { loop.quit(); });
  start();
  if (!finished_) loop.exec();
  QObject::disconnect(c);
  // The closed socket waits for deleteLater, which needs a running loop; free it here, before the
  // thread goes away.
  delete retired_ws_.data();
  return result_;
}

void RealtimeQwen::open_connection() {
  const QString key = api_key.trimmed();
  if (key.isEmpty()) {
    fail_connect(QStringLiteral("Kein API-Schlüssel für den Qwen-Dienst"));
    return;
  }
  if (std::any_of(key.begin(), key.end(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() >= 0x7f; })) {
    fail_connect(QStringLiteral("Der API-Schlüssel enthält ungültige Zeichen"));
    return;
  }
  QUrl endpoint = options_.endpoint;
  if (endpoint.isEmpty()) {
    const EndpointResult r = dashscope_ws_endpoint();
    if (!r.ok) {
      fail_connect(r.error);
      return;
    }
    endpoint = r.url;
  } else if (const QString problem = endpoint_problem(endpoint); !problem.isEmpty()) {
    fail_connect(problem);
    return;
  }
  const QUrl url = qwen::realtime_url(endpoint, model);

  ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  ws->setMaxAllowedIncomingMessageSize(quint64(qwen::SOCKET_MAX_MESSAGE_BYTES));
  ws->setMaxAllowedIncomingFrameSize(quint64(qwen::SOCKET_MAX_MESSAGE_BYTES));
  if (url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0) {
    ws->setSslConfiguration(tls_configuration());
  }
  QObject::connect(ws, &QWebSocket::connected, this, &RealtimeQwen::on_connected);
  QObject::connect(ws, &QWebSocket::disconnected, this, &RealtimeQwen::on_disconnected);
  QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                   &RealtimeQwen::on_socket_error);
  QObject::connect(ws, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& e : errors) texts << e.errorString();
    pending_error_ = QStringLiteral("TLS-Prüfung fehlgeschlagen: ") + texts.join(QStringLiteral("; "));
  });
  QObject::connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
    heard();
    dispatch(message.toUtf8());
  });
  QObject::connect(ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
    heard();
    console(QStringLiteral("⚠️ Qwen: Binärnachricht (%1 Bytes) verworfen").arg(data.size()));
  });
  QObject::connect(ws, &QWebSocket::pong, this, [this](quint64, const QByteArray&) {
    ++_pongs;
    heard();
  });

  handshake_timer_ = new QTimer(this);
  handshake_timer_->setSingleShot(true);
  QObject::connect(handshake_timer_, &QTimer::timeout, this, [this] {
    if (connected_) return;
    fail_connect(QStringLiteral("Zeitüberschreitung beim Verbindungsaufbau (%1 s)")
                     .arg(double(options_.handshake_timeout_ms) / 1000.0));
  });
  handshake_timer_->start(options_.handshake_timeout_ms);

  QNetworkRequest request(url);
  request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + key.toLatin1());
  ws->open(request);
}

void RealtimeQwen::on_connected() {
  if (finished_ || !ws) return;
  handshake_timer_->stop();
  connected_ = true;
  result_.connected = true;
  if (stop_requested_) {
    handle_stop();
    return;
  }
  ws_open_ = true;
  running = true;
  send_message(qwen::session_update(system_prompt, voice));
  console(QStringLiteral("✅ Qwen Realtime WebSocket verbunden"));
  if (startup_greeting) QTimer::singleShot(1000, this, &RealtimeQwen::greet);

  // Audio sender: woken by every microphone block; the timer bounds a missed wake to 0.1 s.
  sender_timer_ = new QTimer(this);
  QObject::connect(sender_timer_, &QTimer::timeout, this, &RealtimeQwen::drain_audio);
  sender_timer_->start(100);

  // Liveness: pings keep a quiet but present service alive; silence or a write backlog ends the session.
  silence_timer_ = new QTimer(this);
  silence_timer_->setSingleShot(true);
  QObject::connect(silence_timer_, &QTimer::timeout, this, [this] {
    drop_dead_connection(QStringLiteral("kein Lebenszeichen vom Dienst seit %1 s (kein Pong, kein Ereignis)")
                             .arg(double(options_.silence_limit_ms) / 1000.0));
  });
  silence_timer_->start(options_.silence_limit_ms);
  ping_timer_ = new QTimer(this);
  QObject::connect(ping_timer_, &QTimer::timeout, this, [this] {
    check_liveness();
    if (ws && !finished_ && !user_closed_) ws->ping();
  });
  ping_timer_->start(options_.ping_interval_ms);

  if (options_.continuous_images) {
    image_timer_ = new QTimer(this);
    QObject::connect(image_timer_, &QTimer::timeout, this, &RealtimeQwen::image_cycle);
    image_timer_->start(200);
  }

  const QString mic_error = start_recording();
  if (!mic_error.isEmpty()) {
    console(QStringLiteral("❌ Qwen Mikrofon Fehler: ") + mic_error);
    result_.error = QStringLiteral("Mikrofon konnte nicht geöffnet werden: ") + mic_error;
    handle_stop();
  }
}

void RealtimeQwen::on_socket_error(QAbstractSocket::SocketError error) {
  if (!ws || finished_) return;
  const QString err = ws->errorString();
  if (!connected_) {
    // The signal's code, not ws->error(): the socket does not store the code of a refused handshake.
    const int status = qwen::handshake_refusal_status(error, err);
    if (status == 401 || status == 403) key_refused_status = status;
    fail_connect(pending_error_.isEmpty() ? connect_error_text(status, err) : pending_error_);
  } else if (socket_error_.isEmpty()) {
    socket_error_ = err;
  }
}

void RealtimeQwen::fail_connect(const QString& reason) {
  if (finished_) return;
  console(QStringLiteral("❌ Qwen Verbindung fehlgeschlagen: ") + one_line(reason));
  if (ws) {
    QObject::disconnect(ws, nullptr, this, nullptr);
    ws->abort();
    retire_socket();
  }
  finish(false, reason);
}

void RealtimeQwen::on_disconnected() {
  if (finished_ || !ws) return;
  if (!connected_) {
    fail_connect(pending_error_.isEmpty() ? QStringLiteral("Verbindung getrennt") : pending_error_);
    return;
  }
  int code = int(ws->closeCode());
  QString reason = one_line(ws->closeReason());
  QString kind;
  QString text;
  const bool closing_handshake = socket_error_.isEmpty();
  if (user_closed_) {
    kind = QStringLiteral("ConnectionClosedOK");
    text = QStringLiteral("sent 1000 (OK) User stopped");
    if (socket_error_.isEmpty()) {
      text += QStringLiteral("; received %1 (%2) %3").arg(code).arg(QLatin1String(close_code_name(code)), reason);
    } else {
      code = 1006;  // no closing answer came
      reason.clear();
    }
  } else if (!socket_error_.isEmpty()) {
    // The socket went away without a closing handshake.
    code = 1006;
    reason.clear();
    kind = QStringLiteral("ConnectionLost");
    text = QStringLiteral("abnormal closure 1006 without closing handshake: ") + one_line(socket_error_);
  } else {
    kind = (code == 1000 || code == 1001) ? QStringLiteral("ConnectionClosedOK") : QStringLiteral("ConnectionClosedError");
    text = QStringLiteral("received %1 (%2) %3").arg(code).arg(QLatin1String(close_code_name(code)), reason);
  }
  text = text.trimmed();
  // A normal close ends the receiver without an error; everything else is reported.
  if (!user_closed_ && !qwen::is_quiet_close(code, closing_handshake)) {
    console(QStringLiteral("ℹ️ Qwen Verbindung beendet: ") + kind + QStringLiteral(": ") + text);
    console(QStringLiteral("❌ Qwen Realtime listen error: ") + kind + QStringLiteral(": ") + text);
  }
  running = false;
  console(QStringLiteral("ℹ️ Qwen WebSocket: close_code=%1, close_reason=%2").arg(code).arg(reason));
  result_.end_reason = text;
  QObject::disconnect(ws, nullptr, this, nullptr);
  retire_socket();
  finish(true, {});
}

void RealtimeQwen::finish(bool connected, const QString& error) {
  if (finished_) return;
  finished_ = true;
  running = false;
  ws_open_ = false;
  for (QTimer* t : {handshake_timer_, sender_timer_, image_timer_, close_timer_, ping_timer_, silence_timer_}) {
    if (t) t->stop();
  }
  stop_recording();
  result_.connected = connected;
  if (!error.isEmpty()) result_.error = error;
  _loop.running_ = false;
  emit finished(result_.connected, result_.error);
  if (on_finished) {
    try {
      on_finished(result_);
    } catch (...) {
      console(QStringLiteral("❌ Qwen: Fehler im Abschluss-Callback: ") + exception_text(std::current_exception()));
    }
  }
}

void RealtimeQwen::stop() {
  stop_requested_ = true;
  running = false;
  stop_recording();
  if (_loop.is_running()) _loop.post([this] { handle_stop(); });
}

void RealtimeQwen::handle_stop() {
  running = false;
  if (finished_ || !ws) return;
  if (!connected_) {
    fail_connect(QStringLiteral("Verbindungsaufbau abgebrochen"));
    return;
  }
  if (user_closed_) return;
  user_closed_ = true;
  ws_open_ = false;
  // From here the close timer judges the service.
  if (ping_timer_) ping_timer_->stop();
  if (silence_timer_) silence_timer_->stop();
  // A service that never answers the close must not keep the session alive. Armed first: the
  // close may end the session before it returns.
  close_timer_ = new QTimer(this);
  close_timer_->setSingleShot(true);
  QObject::connect(close_timer_, &QTimer::timeout, this, [this] {
    if (!ws || finished_) return;
    if (socket_error_.isEmpty()) socket_error_ = QStringLiteral("close timeout");
    ws->abort();
    on_disconnected();
  });
  close_timer_->start(options_.stop_close_timeout_ms);
  ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("User stopped"));
}

void RealtimeQwen::heard() {
  if (silence_timer_ && silence_timer_->isActive()) silence_timer_->start(options_.silence_limit_ms);
}

void RealtimeQwen::check_liveness() {
  if (!ws || finished_ || !connected_ || user_closed_) return;
  const qint64 unsent = ws->bytesToWrite();
  if (unsent > options_.max_unsent_bytes) {
    drop_dead_connection(QStringLiteral("%1 Bytes warten auf das Senden (Dienst nimmt nichts mehr an)").arg(unsent));
  }
}

void RealtimeQwen::drop_dead_connection(const QString& why) {
  if (!ws || finished_ || !connected_ || user_closed_) return;
  console(QStringLiteral("⚠️ Qwen: Dienst antwortet nicht, Verbindung gilt als getrennt: ") + why);
  if (socket_error_.isEmpty()) socket_error_ = why;
  running = false;
  ws->abort();
  on_disconnected();
}

void RealtimeQwen::retire_socket() {
  // Not deleted at once: this may run inside one of the socket's own signals.
  retired_ws_ = ws;
  ws->deleteLater();
  ws = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sending

RealtimeQwen::SendResult RealtimeQwen::send_message(const QByteArray& utf8, QString* error) {
  if (!ws) return SendResult::NoSocket;
  if (ws->state() != QAbstractSocket::ConnectedState) {
    if (error) *error = QStringLiteral("connection closed (state %1)").arg(int(ws->state()));
    return SendResult::Gone;
  }
  const qint64 n = ws->sendTextMessage(QString::fromUtf8(utf8));
  if (n != utf8.size()) {
    if (error) *error = QStringLiteral("nur %1 von %2 Bytes gesendet: %3").arg(n).arg(utf8.size()).arg(ws->errorString());
    return SendResult::Failed;
  }
  return SendResult::Ok;
}

void RealtimeQwen::send_audio(const QByteArray& pcm) {
  if (!ws) return;
  qwen::audio_append_into(append_buffer_, pcm.constData(), size_t(pcm.size()));
  if (send_message(append_buffer_) == SendResult::Ok) _audio_sent = true;
}

void RealtimeQwen::drain_audio() {
  wake_pending_ = false;
  if (!running || !ws) {
    if (sender_timer_) sender_timer_->stop();
    return;
  }
  while (running && ws) {
    std::optional<QByteArray> block = audio_input_queue.try_pop();
    if (!block) break;
    const bool silent = muted || stt_only_mode;
    if (silent) block->fill('\0');
    _sending_real_audio = silent ? 0 : 1;
    qwen::audio_append_into(append_buffer_, block->constData(), size_t(block->size()));
    QString error;
    const SendResult r = send_message(append_buffer_, &error);
    if (r == SendResult::Ok) {
      _audio_sent = true;
    } else if (r == SendResult::NoSocket || r == SendResult::Gone || qwen::is_connection_gone(ws->state(), ws->error())) {
      running = false;
      sender_timer_->stop();
      return;
    } else {
      console(QStringLiteral("Qwen Audio sender error: ") + error);
    }
  }
}

void RealtimeQwen::send_image_frame(const QString& b64) {
  if (!ws || !_audio_sent) return;
  if (!qwen::is_uploadable_jpeg_b64(b64)) return;
  send_message(qwen::image_append(b64, qwen::new_event_id()));
}

void RealtimeQwen::send_single_image_on_speech() {
  QString attached;
  {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    if (!_attach_b64.isEmpty() && now() < _attach_until) attached = _attach_b64;
  }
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

void RealtimeQwen::send_spontan_prompt(const QString& prompt, bool with_image, const QString& image_b64) {
  if (!ws) return;
  if (!image_b64.isEmpty()) {
    set_attachment(image_b64);
    send_message(qwen::image_append(image_b64, qwen::new_event_id()));
    QTimer::singleShot(200, this, [this, prompt] {
      if (ws) send_message(qwen::response_create(prompt));
    });
    return;
  }
  QString picture;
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
  if (!ws) return;
  if (send_message(qwen::conversation_item(qwen::speak_text_prompt(text))) != SendResult::Ok) return;
  send_message(qwen::response_create());
}

void RealtimeQwen::cancel_response() {
  if (!ws) return;
  answer_active_ = false;
  send_message(qwen::response_cancel());
}

bool RealtimeQwen::cancel_active_response(bool answer_playing) {
  if (!ws || !ws_open_) return false;
  if (!answer_playing && !answer_active_) return false;
  cancel_response();
  return true;
}

void RealtimeQwen::greet() {
  if (!ws) return;
  if (send_message(qwen::conversation_item(qwen::greeting_prompt(greeting_language))) != SendResult::Ok) return;
  send_message(qwen::response_create());
}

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
  if (!get_camera_b64_ || !_audio_sent || _attachment_active() || image_compare_busy_) return;
  std::optional<QString> picture;
  try {
    picture = get_camera_b64_();
  } catch (...) {
    return;
  }
  if (!picture || picture->isEmpty()) return;
  if (image_reference_.isEmpty()) {
    image_reference_ = *picture;
    send_image_frame(*picture);
    return;
  }
  image_compare_busy_ = true;
  const QString reference = image_reference_;
  const QString current = *picture;
  // The destructor waits for this pool, so the job may still post back to the object.
  image_pool_->start([this, reference, current] {
    const double diff = qwen::frame_diff(reference, current);
    QMetaObject::invokeMethod(
        this,
        [this, current, diff] {
          image_compare_busy_ = false;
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
        if (cut_answers_.drops(e.response_id) && options_.drop_cut_answer_audio) {
          cut_audio_bytes += e.audio.size();
          break;
        }
        if (!e.audio.isEmpty() && on_audio_callback_) on_audio_callback_(e.audio);
        break;
      case qwen::EventKind::TranscriptDelta:
        if (!e.text.isEmpty() && on_text_callback_) on_text_callback_(e.text);
        break;
      case qwen::EventKind::ResponseCreated:
        answer_active_ = true;
        cut_answers_.started(e.response_id);
        break;
      case qwen::EventKind::ResponseDone: {
        answer_active_ = false;
        QString status;
        const auto r = e.json.find("response");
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
    console(QStringLiteral("❌ Qwen Callback Fehler (%1): %2")
                .arg(one_line(QString::fromStdString(e.type)), exception_text(std::current_exception())));
  }
}

// ---------------------------------------------------------------------------------------------
// Microphone

QString RealtimeQwen::start_recording() {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  if (stream_open_) return {};
  if (!audio) return QStringLiteral("keine Audioquelle");
  const QString error = audio->open(sample_rate, 1, (unsigned long)chunk_size,
                                    [this](const int16_t* samples, unsigned long frames) { on_mic_block(samples, frames); });
  stream_open_ = error.isEmpty();
  return error;
}

void RealtimeQwen::stop_recording() {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  if (!stream_open_) return;
  audio->close();
  stream_open_ = false;
}

void RealtimeQwen::on_mic_block(const int16_t* samples, unsigned long frames) {
  QByteArray block(reinterpret_cast<const char*>(samples), int(frames * sizeof(int16_t)));
  audio_input_queue.push(block);
  if (vosk_queue.size() < size_t(qwen::VOSK_QUEUE_MAX)) vosk_queue.push(block);
  _mic_rms = qwen::block_rms(samples, frames);
  // One queued wake at a time, however fast the blocks come.
  if (!wake_pending_.exchange(true)) {
    QMetaObject::invokeMethod(this, &RealtimeQwen::drain_audio, Qt::QueuedConnection);
  }
}

}  // namespace orvel
