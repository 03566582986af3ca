/*
 * Runs one WebSocket session on the object's own thread, from the address check and handshake to a
 * single reported end, and uploads microphone audio meanwhile. start() leads through
 * open_connection to on_connected, which sends the client's first message, starts the timers and
 * opens the microphone. Blocks arrive on the audio device's thread, wait in a queue and are sent
 * by drain_audio on the session thread. A failed connect, a stop, a lost service and a remote
 * close all lead to finish(), which acts once. Other threads reach the socket by posting to the
 * session loop, since the socket and timers belong to the session thread.
 */
#include "realtime/realtime_transport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <exception>

#include "core/logging.h"
#include "realtime/qwen_protocol.h"  // the connection end rules and the block level, the same for every service

namespace orvel {

namespace {

// Texts from the service go into one-line diagnostics.
QString one_line(QString s) {
  // Control characters become blanks, so a close reason with a line feed still takes one line.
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

// A call queued just before the session ends can still run after it, so loop operations must check
// the session state themselves, as handle_stop does.
bool SessionLoop::post(std::function<void()> fn) const {
  QObject* ctx = context_.load();
  if (!ctx || !running_.load()) return false;
  return QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
}

RealtimeTransport::RealtimeTransport(QString api_key_, int sample_rate_, int chunk_size_,
                                     RealtimeTransportOptions options)
    : api_key(std::move(api_key_)), sample_rate(sample_rate_), chunk_size(chunk_size_), options_(std::move(options)) {
  audio = options_.audio_source ? options_.audio_source() : std::make_unique<PortAudioInput>();
}

RealtimeTransport::~RealtimeTransport() { shut_down_transport(); }

// Can run more than once, from a derived destructor and then from the base: stop_recording returns
// early when the stream is already closed.
void RealtimeTransport::shut_down_transport() {
  stop_requested_ = true;
  running = false;
  stop_recording();
}

double RealtimeTransport::now() const {
  if (options_.wall_clock) return options_.wall_clock();
  return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void RealtimeTransport::debug(const QString& html, const char* color) {
  // The text is inserted as markup. What the sink throws is swallowed, so a failing debug window
  // cannot end the session.
  if (!debug_log) return;
  try {
    debug_log(QStringLiteral("<span style='color:%1'>%2</span>").arg(QLatin1String(color), html));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void RealtimeTransport::start() {
  if (started_) return;
  started_ = true;
  _loop.context_ = this;
  _loop.running_ = true;
  // A stop() that came before start() found no running loop to post to and left just this flag, so
  // it is honoured here before any connection is made.
  if (stop_requested_) {
    finish(false, QStringLiteral("Sitzung vor dem Verbindungsaufbau beendet"));
    return;
  }
  open_connection();
}

SessionResult RealtimeTransport::exec_session() {
  if (thread() != QThread::currentThread()) {
    SessionResult r;
    r.error = QStringLiteral("exec_session muss auf dem Thread der Sitzung laufen");
    console(QStringLiteral("❌ ") + service_name() + QStringLiteral(": ") + r.error);
    return r;
  }
  QEventLoop loop;
  // Connected before start(), because start() can finish at once, for example with an empty key.
  // Quitting a loop that is not yet running has no effect, hence the finished_ test before exec().
  const auto c = QObject::connect(this, &RealtimeTransport::finished, &loop, [&loop] { loop.quit(); });
  start();
  if (!finished_) loop.exec();
  QObject::disconnect(c);
  // The closed socket waits for deleteLater, which needs a running loop; free it here, before the
  // thread goes away.
  delete retired_ws_.data();
  return result_;
}

void RealtimeTransport::open_connection() {
  const QString key = api_key.trimmed();
  if (key.isEmpty()) {
    fail_connect(QStringLiteral("Kein API-Schlüssel für den %1-Dienst").arg(service_name()));
    return;
  }
  // The key goes unchanged into a raw header as Latin-1. A line break would split the header and a
  // character beyond ASCII would not arrive as typed, so blanks, control characters and everything
  // from 0x7f up are refused.
  if (std::any_of(key.begin(), key.end(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() >= 0x7f; })) {
    fail_connect(QStringLiteral("Der API-Schlüssel enthält ungültige Zeichen"));
    return;
  }
  QUrl endpoint = options_.endpoint;
  // An endpoint given by the owner passes endpoint_problem below; the client's default brings its
  // own verdict in r.ok.
  if (endpoint.isEmpty()) {
    const EndpointResult r = default_endpoint();
    if (!r.ok) {
      fail_connect(r.error);
      return;
    }
    endpoint = r.url;
  } else if (const QString problem = endpoint_problem(endpoint); !problem.isEmpty()) {
    fail_connect(problem);
    return;
  }
  const QUrl url = connection_url(endpoint);

  ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  ws->setMaxAllowedIncomingMessageSize(quint64(RT_SOCKET_MAX_MESSAGE_BYTES));
  ws->setMaxAllowedIncomingFrameSize(quint64(RT_SOCKET_MAX_MESSAGE_BYTES));
  if (url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0) {
    ws->setSslConfiguration(tls_configuration());
  }
  QObject::connect(ws, &QWebSocket::connected, this, &RealtimeTransport::on_connected);
  QObject::connect(ws, &QWebSocket::disconnected, this, &RealtimeTransport::on_disconnected);
  QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                   &RealtimeTransport::on_socket_error);
  // The errors are not ignored, so the handshake fails. This text is kept because it names the
  // cause, and the connect failure reports it in place of the general socket error.
  QObject::connect(ws, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& e : errors) texts << e.errorString();
    pending_error_ = QStringLiteral("TLS-Prüfung fehlgeschlagen: ") + texts.join(QStringLiteral("; "));
  });
  QObject::connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
    heard();
    on_event(message.toUtf8());
  });
  // Binary frames are not processed, but they still count as a sign of life.
  QObject::connect(ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
    heard();
    console(QStringLiteral("⚠️ %1: Binärnachricht (%2 Bytes) verworfen").arg(service_name()).arg(data.size()));
  });
  QObject::connect(ws, &QWebSocket::pong, this, [this](quint64, const QByteArray&) {
    ++_pongs;
    heard();
  });

  // Covers the whole opening phase up to on_connected, including a server that accepts the
  // connection but never answers the upgrade.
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

void RealtimeTransport::on_connected() {
  if (finished_ || !ws) return;
  handshake_timer_->stop();
  connected_ = true;
  result_.connected = true;
  // A stop arrived during the handshake. connected_ is already true here, so handle_stop closes
  // with a proper closing handshake and does not report a failed connect; the first message and
  // the microphone are skipped.
  if (stop_requested_) {
    handle_stop();
    return;
  }
  ws_open_ = true;
  running = true;
  on_session_open();
  // The client's hook may have ended the session. Timers created after finish() would not be
  // stopped by it, so nothing more is set up.
  if (finished_ || !ws) return;

  // Audio sender: woken by every microphone block; the timer bounds a missed wake to 0.1 s.
  sender_timer_ = new QTimer(this);
  QObject::connect(sender_timer_, &QTimer::timeout, this, &RealtimeTransport::drain_audio);
  sender_timer_->start(100);

  // Liveness: pings keep a quiet but present service alive; silence or a write backlog ends the session.
  silence_timer_ = new QTimer(this);
  silence_timer_->setSingleShot(true);
  QObject::connect(silence_timer_, &QTimer::timeout, this, [this] {
    drop_dead_connection(QStringLiteral("kein Lebenszeichen vom Dienst seit %1 s (kein Pong, kein Ereignis)")
                             .arg(double(options_.silence_limit_ms) / 1000.0));
  });
  // With the defaults, pings go out every 5000 ms and the limit is 15000 ms, so about three pings
  // in a row must stay unanswered before the connection is dropped.
  silence_timer_->start(options_.silence_limit_ms);
  ping_timer_ = new QTimer(this);
  QObject::connect(ping_timer_, &QTimer::timeout, this, [this] {
    // This check can end the session and clear ws, so the conditions are tested again before the
    // ping.
    check_liveness();
    if (ws && !finished_ && !user_closed_) ws->ping();
  });
  ping_timer_->start(options_.ping_interval_ms);

  // The microphone opens after on_session_open, so the client's first message goes out ahead of
  // recorded audio.
  const QString mic_error = start_recording();
  if (!mic_error.isEmpty()) {
    console(QStringLiteral("❌ %1 Mikrofon Fehler: ").arg(service_name()) + mic_error);
    // Stored directly because the session now ends through the normal close path, where finish()
    // gets an empty error and leaves this one in place.
    result_.error = QStringLiteral("Mikrofon konnte nicht geöffnet werden: ") + mic_error;
    handle_stop();
    return;
  }
  if (on_opened) {
    try {
      on_opened();
    } catch (...) {
      console(QStringLiteral("❌ %1: Fehler im Verbunden-Callback: ").arg(service_name()) +
              exception_text(std::current_exception()));
    }
  }
}

void RealtimeTransport::on_socket_error(QAbstractSocket::SocketError error) {
  if (!ws || finished_) return;
  const QString err = ws->errorString();
  // Before the connection stands, an error ends the session at once. Afterwards the first error is
  // only remembered, and on_disconnected uses it to tell a lost connection from an orderly close.
  if (!connected_) {
    // The signal's code, not ws->error(): the socket does not store the code of a refused handshake.
    const int status = qwen::handshake_refusal_status(error, err);
    if (status == 401 || status == 403) key_refused_status = status;
    fail_connect(pending_error_.isEmpty() ? connect_error_text(status, err) : pending_error_);
  } else if (socket_error_.isEmpty()) {
    socket_error_ = err;
  }
}

void RealtimeTransport::fail_connect(const QString& reason) {
  if (finished_) return;
  console(QStringLiteral("❌ %1 Verbindung fehlgeschlagen: ").arg(service_name()) + one_line(reason));
  if (ws) {
    // Signals are cut before the abort, so a disconnect it raises cannot enter on_disconnected and
    // report a second end.
    QObject::disconnect(ws, nullptr, this, nullptr);
    ws->abort();
    retire_socket();
  }
  finish(false, reason);
}

void RealtimeTransport::on_disconnected() {
  // Reached by the socket's signal and also directly after an abort, which may or may not have
  // raised that signal. Whichever comes first finishes the session; the other returns here.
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
    // An answered stop reads "sent 1000 (OK) User stopped; received 1000 (OK)". With a recorded
    // socket error the second half is left out and the code becomes 1006.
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
    // The service closed by itself. Code 1011 with reason "busy" becomes ConnectionClosedError and
    // "received 1011 (internal error) busy", while 1000 and 1001 count as orderly.
    kind = (code == 1000 || code == 1001) ? QStringLiteral("ConnectionClosedOK") : QStringLiteral("ConnectionClosedError");
    text = QStringLiteral("received %1 (%2) %3").arg(code).arg(QLatin1String(close_code_name(code)), reason);
  }
  text = text.trimmed();
  const QString name = service_name();
  // A normal close ends the receiver without an error; everything else is reported.
  if (!user_closed_ && !qwen::is_quiet_close(code, closing_handshake)) {
    console(QStringLiteral("ℹ️ %1 Verbindung beendet: ").arg(name) + kind + QStringLiteral(": ") + text);
    console(QStringLiteral("❌ %1 Realtime listen error: ").arg(name) + kind + QStringLiteral(": ") + text);
  }
  running = false;
  console(QStringLiteral("ℹ️ %1 WebSocket: close_code=%2, close_reason=%3").arg(name).arg(code).arg(reason));
  result_.end_reason = text;
  QObject::disconnect(ws, nullptr, this, nullptr);
  retire_socket();
  // Still reported as connected, even after a loss: the connection had been established, and
  // end_reason carries how it ended.
  finish(true, {});
}

void RealtimeTransport::finish(bool connected, const QString& error) {
  if (finished_) return;
  // Set before the hooks and callbacks below, so a stop or disconnect they trigger finds the
  // session already finished.
  finished_ = true;
  running = false;
  ws_open_ = false;
  for (QTimer* t : {handshake_timer_, sender_timer_, close_timer_, ping_timer_, silence_timer_}) {
    if (t) t->stop();
  }
  on_session_end();
  stop_recording();
  result_.connected = connected;
  // An empty error does not erase one recorded earlier, such as a microphone failure.
  if (!error.isEmpty()) result_.error = error;
  // Cleared before the end is reported, so listeners that post to the loop are refused.
  _loop.running_ = false;
  emit finished(result_.connected, result_.error);
  // In exec_session the signal above has already asked the event loop to quit, but that loop
  // returns only after this callback is done.
  if (on_finished) {
    try {
      on_finished(result_);
    } catch (...) {
      console(QStringLiteral("❌ %1: Fehler im Abschluss-Callback: ").arg(service_name()) +
              exception_text(std::current_exception()));
    }
  }
}

// The flag and the microphone are handled on the calling thread, so recording ends without waiting
// for the session thread. The socket may be touched only there, so the close is posted.
void RealtimeTransport::stop() {
  stop_requested_ = true;
  running = false;
  stop_recording();
  if (_loop.is_running()) _loop.post([this] { handle_stop(); });
}

void RealtimeTransport::handle_stop() {
  running = false;
  if (finished_ || !ws) return;
  if (!connected_) {
    fail_connect(QStringLiteral("Verbindungsaufbau abgebrochen"));
    return;
  }
  // Repeated stops are harmless: the first one owns the closing handshake and its timer.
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
    // Recording an error makes on_disconnected treat the missing answer as 1006 and not as a
    // completed closing handshake.
    if (socket_error_.isEmpty()) socket_error_ = QStringLiteral("close timeout");
    ws->abort();
    on_disconnected();
  });
  close_timer_->start(options_.stop_close_timeout_ms);
  ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("User stopped"));
}

void RealtimeTransport::heard() {
  // Only a running timer is restarted. Frames that arrive during the closing handshake must not
  // revive the one handle_stop has stopped.
  if (silence_timer_ && silence_timer_->isActive()) silence_timer_->start(options_.silence_limit_ms);
}

void RealtimeTransport::check_liveness() {
  if (!ws || finished_ || !connected_ || user_closed_) return;
  // Looked at once per ping, so a backlog may stand for up to one ping interval before it is
  // noticed. Exactly max_unsent_bytes is still accepted.
  const qint64 unsent = ws->bytesToWrite();
  if (unsent > options_.max_unsent_bytes) {
    drop_dead_connection(QStringLiteral("%1 Bytes warten auf das Senden (Dienst nimmt nichts mehr an)").arg(unsent));
  }
}

void RealtimeTransport::drop_dead_connection(const QString& why) {
  if (!ws || finished_ || !connected_ || user_closed_) return;
  console(QStringLiteral("⚠️ %1: Dienst antwortet nicht, Verbindung gilt als getrennt: ").arg(service_name()) + why);
  // The reason is stored as a socket error so that on_disconnected reports a lost connection. An
  // earlier error is kept, being closer to the cause.
  if (socket_error_.isEmpty()) socket_error_ = why;
  running = false;
  ws->abort();
  on_disconnected();
}

// Clearing ws turns away later calls that test it. The QPointer lets exec_session free the socket
// early and becomes null if the event loop has already deleted it.
void RealtimeTransport::retire_socket() {
  // Not deleted at once: this may run inside one of the socket's own signals.
  retired_ws_ = ws;
  ws->deleteLater();
  ws = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sending

RealtimeTransport::SendResult RealtimeTransport::send_message(const QByteArray& utf8, QString* error) {
  if (!ws) return SendResult::NoSocket;
  if (ws->state() != QAbstractSocket::ConnectedState) {
    if (error) *error = QStringLiteral("connection closed (state %1)").arg(int(ws->state()));
    return SendResult::Gone;
  }
  // The result counts bytes, not characters, so it is compared with the UTF-8 size: "ü" counts as
  // 2.
  const qint64 n = ws->sendTextMessage(QString::fromUtf8(utf8));
  if (n != utf8.size()) {
    if (error) *error = QStringLiteral("nur %1 von %2 Bytes gesendet: %3").arg(n).arg(utf8.size()).arg(ws->errorString());
    return SendResult::Failed;
  }
  return SendResult::Ok;
}

// Sends at once, bypassing the microphone queue and the mute rule. It shares append_buffer_ with
// drain_audio, so it must run on the session thread.
void RealtimeTransport::send_audio(const QByteArray& pcm) {
  if (!ws) return;
  audio_message_into(append_buffer_, pcm.constData(), size_t(pcm.size()));
  if (send_message(append_buffer_) == SendResult::Ok) _audio_sent = true;
}

void RealtimeTransport::drain_audio() {
  // Cleared before the queue is emptied: a block pushed during the loop then queues a fresh wake.
  // Cleared afterwards, that wake could be lost and the block would sit until the timer fires.
  wake_pending_ = false;
  if (!running || !ws) {
    if (sender_timer_) sender_timer_->stop();
    return;
  }
  while (running && ws) {
    std::optional<QByteArray> block = audio_input_queue.try_pop();
    if (!block) break;
    const bool silent = upload_silence();
    // The block keeps its length and only its samples become zero, so the service goes on
    // receiving audio at the usual pace.
    if (silent) block->fill('\0');
    _sending_real_audio = silent ? 0 : 1;
    audio_message_into(append_buffer_, block->constData(), size_t(block->size()));
    QString error;
    const SendResult r = send_message(append_buffer_, &error);
    if (r == SendResult::Ok) {
      _audio_sent = true;
    } else if (r == SendResult::NoSocket || r == SendResult::Gone || qwen::is_connection_gone(ws->state(), ws->error())) {
      // Only the sender stops here. The end of the session is reported through on_disconnected.
      running = false;
      sender_timer_->stop();
      return;
    } else {
      // Any other failure costs this one block; the loop goes on with the next.
      console(QStringLiteral("%1 Audio sender error: ").arg(service_name()) + error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Microphone

QString RealtimeTransport::start_recording() {
  // The lock makes opening and closing from different threads take turns. An already open stream
  // counts as success, so repeated calls do not open a second one.
  std::lock_guard<std::mutex> lock(mic_mutex_);
  if (stream_open_) return {};
  if (!audio) return QStringLiteral("keine Audioquelle");
  const QString error = audio->open(sample_rate, 1, (unsigned long)chunk_size,
                                    [this](const int16_t* samples, unsigned long frames) { on_mic_block(samples, frames); });
  stream_open_ = error.isEmpty();
  return error;
}

void RealtimeTransport::stop_recording() {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  if (!stream_open_) return;
  audio->close();
  stream_open_ = false;
}

void RealtimeTransport::on_mic_block(const int16_t* samples, unsigned long frames) {
  // Copies the samples, since the device's buffer is only borrowed for this call. 480 mono frames
  // of 16 bits make 960 bytes.
  QByteArray block(reinterpret_cast<const char*>(samples), int(frames * sizeof(int16_t)));
  audio_input_queue.push(block);
  on_microphone_block(block);
  _mic_rms = qwen::block_rms(samples, frames);
  // One queued wake at a time, however fast the blocks come.
  if (!wake_pending_.exchange(true)) {
    QMetaObject::invokeMethod(this, &RealtimeTransport::drain_audio, Qt::QueuedConnection);
  }
}

}  // namespace orvel
