/*
 * Turns text into MP3 over the speech service's WebSocket. synthesize() settles address, voice,
 * rate and pitch, escapes and splits the text, then has run_piece() send one piece per connection
 * and append its audio to a single buffer, so the pieces go strictly in order. A refusal with 403
 * makes it read the server's clock once and repeat the same piece with the corrected skew. That
 * skew is shared by the whole process, while sockets and event loops live only for one call. The
 * outcome is all or nothing: a failing piece also discards the audio of those before it.
 */
#include "speech/edge_tts_client.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <atomic>
#include <cmath>

#include "core/config_store.h"
#include "speech/edge_tts_protocol.h"
#include "speech/tts_text.h"

namespace orvel {

namespace {

// Atomic because clients on different threads read it for their tokens and write it after a
// refusal.
std::atomic<double> g_clock_skew{0.0};

QString chromium_major() { return QString::fromLatin1(EDGE_TTS_CHROMIUM_VERSION).section(QLatin1Char('.'), 0, 0); }

// Each of the four 32-bit random numbers is padded with zeros to 8 hex digits (0x2F becomes
// 0000002F), so the result has 32 digits whatever the values.
QString random_muid() {
  QString s;
  for (int i = 0; i < 4; ++i) s += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
  return s.toUpper();
}

// Used for the WebSocket handshake and for the date request, so both present the same browser
// version; the muid is new on each call.
void add_browser_headers(QNetworkRequest& req) {
  const QString major = chromium_major();
  req.setRawHeader("Pragma", "no-cache");
  req.setRawHeader("Cache-Control", "no-cache");
  req.setRawHeader("User-Agent", QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                                                "like Gecko) Chrome/%1.0.0.0 Safari/537.36 Edg/%1.0.0.0")
                                     .arg(major)
                                     .toLatin1());
  req.setRawHeader("Accept-Encoding", "gzip, deflate, br");
  req.setRawHeader("Accept-Language", "en-US,en;q=0.9");
  req.setRawHeader("Cookie", "muid=" + random_muid().toLatin1() + ";");
}

qint64 skewed_now() { return qint64(std::floor(double(QDateTime::currentSecsSinceEpoch()) + g_clock_skew.load())); }

}  // namespace

EndpointResult edge_tts_endpoint() {
  return resolve_endpoint("edge_tts_ws_url", "ORVEL_EDGE_TTS_WS_URL", QString::fromLatin1(EDGE_TTS_WS_DEFAULT));
}

// A configured token of nothing but whitespace counts as unset.
QString edge_tts_client_token() {
  const QString t = cfg_str(_load_config(), "edge_tts_client_token").trimmed();
  return t.isEmpty() ? QString::fromLatin1(EDGE_TTS_PUBLISHED_TOKEN) : t;
}

// Replace it only while no synthesis runs, since it is read without a lock. It must hold a
// function: calling an empty std::function throws.
std::function<QString(qint64, const QString&)> EdgeTtsClient::token_function = &sec_ms_gec;

double EdgeTtsClient::clock_skew() { return g_clock_skew.load(); }
void EdgeTtsClient::set_clock_skew(double seconds) { g_clock_skew = seconds; }

EdgeTtsClient::EdgeTtsClient(EdgeTtsOptions options) : options_(std::move(options)) {}

EdgeTtsResult EdgeTtsClient::synthesize(const QString& text, const QString& voice_in, const QString& rate_in,
                                        const QString& pitch_in, const std::function<bool()>& cancelled) {
  EdgeTtsResult r;
  QUrl url = options_.url;
  if (url.isEmpty()) {
    const EndpointResult e = edge_tts_endpoint();
    if (!e.ok) {
      r.error = e.error;
      return r;
    }
    url = e.url;
  } else if (url.scheme() != QLatin1String("wss") && !is_loopback_host(url.host())) {
    // Without TLS only a loopback host is accepted, since token and text would cross the network
    // readable.
    r.error = QStringLiteral("Unverschlüsselte Verbindung zum Sprachdienst abgelehnt");
    return r;
  }
  // ssml_body() puts these three into quoted attributes unescaped, so their form is checked first.
  const QString voice = is_tts_voice_id(voice_in) ? voice_in : QString::fromLatin1(DEFAULT_TTS_VOICE);
  const QString rate = is_tts_rate(rate_in) ? rate_in : QStringLiteral("+0%");
  const QString pitch = is_tts_pitch(pitch_in) ? pitch_in : QString::fromLatin1(DEFAULT_TTS_PITCH);

  const QByteArray escaped = escape_ssml_text(text);
  if (escaped.trimmed().isEmpty()) {
    r.error = QStringLiteral("kein Text zum Sprechen");
    return r;
  }
  // Measures the envelope around an empty text. Ids and timestamps have a fixed length, so the
  // size also holds for the real messages; the 1 taken off below keeps a full piece at 65535
  // bytes, under the limit of 65536.
  const QByteArray overhead = ssml_message(uuid_hex(), QDateTime::currentDateTimeUtc(), ssml_body(voice, rate, pitch, {}));
  const int room = EDGE_TTS_MAX_MESSAGE - 1 - overhead.size();
  // Counts for the whole synthesis, not per piece: a second 403 is reported as the failure.
  bool retried = false;
  for (const QByteArray& piece : split_escaped_text(escaped, room)) {
    for (;;) {
      PieceResult p = run_piece(url, ssml_body(voice, rate, pitch, piece), r.mp3, cancelled);
      if (p.ok) break;
      if (p.forbidden && !retried) {
        retried = true;
        QDateTime server;
        if (fetch_server_date(url, &server, cancelled)) {
          // Server time minus local time: 12:10:00 there and 12:00:00 here give 600. The inner
          // loop then repeats the same piece, whose partial audio run_piece() has already cut off.
          set_clock_skew(double(server.toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch()));
          continue;
        }
      }
      r.cancelled = p.cancelled;
      r.error = p.error;
      r.mp3.clear();
      return r;
    }
  }
  if (r.mp3.isEmpty()) {
    r.error = QStringLiteral("keine Audiodaten empfangen");
    return r;
  }
  r.ok = true;
  return r;
}

// Blocks in a local event loop until one of the handlers calls finish(). `audio` is the buffer of
// the whole synthesis: success leaves this piece appended, failure leaves the buffer at its former
// length.
EdgeTtsClient::PieceResult EdgeTtsClient::run_piece(const QUrl& base, const QByteArray& body, QByteArray& audio,
                                                    const std::function<bool()>& cancelled) {
  PieceResult res;
  if (cancelled && cancelled()) {
    res.cancelled = true;
    res.error = QStringLiteral("abgebrochen");
    return res;
  }
  QUrl url = base;
  QUrlQuery q(url);
  const QString token = options_.token.isEmpty() ? edge_tts_client_token() : options_.token;
  q.addQueryItem(QStringLiteral("TrustedClientToken"), token);
  q.addQueryItem(QStringLiteral("ConnectionId"), uuid_hex());
  // Computed for each connection, so a long synthesis moves on to the current time window and a
  // retry picks up the new skew.
  q.addQueryItem(QStringLiteral("Sec-MS-GEC"), token_function(skewed_now(), token));
  q.addQueryItem(QStringLiteral("Sec-MS-GEC-Version"), QStringLiteral("1-") + QString::fromLatin1(EDGE_TTS_CHROMIUM_VERSION));
  url.setQuery(q);
  QNetworkRequest req(url);
  add_browser_headers(req);

  QEventLoop loop;
  QWebSocket ws(QString::fromLatin1(EDGE_TTS_ORIGIN), QWebSocketProtocol::VersionLatest);
  if (url.scheme() == QLatin1String("wss")) ws.setSslConfiguration(tls_configuration());
  const qint64 cap = options_.max_audio_bytes;
  // The default cap of 5242880 bytes allows messages of 5308416, which leaves room for a frame's
  // header; 64 MiB is the ceiling however large the cap.
  ws.setMaxAllowedIncomingMessageSize(quint64(std::min<qint64>(cap + 65536, 64 * 1024 * 1024)));
  QTimer deadline;
  deadline.setSingleShot(true);
  QTimer poll;
  bool done = false;
  bool any_audio = false;
  const qint64 start_size = audio.size();

  // The first outcome wins: a disconnect that follows turn.end, for instance, can't turn the
  // success into an error.
  auto finish = [&](bool ok, const QString& error) {
    if (done) return;
    done = true;
    res.ok = ok;
    res.error = error;
    loop.quit();
  };
  // One timer serves both limits: it starts with the opening timeout and is restarted with the
  // frame timeout on connecting and on each frame. It therefore bounds silence, not the total
  // duration.
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    finish(false, ws.state() == QAbstractSocket::ConnectedState
                      ? QStringLiteral("Sprachdienst antwortet nicht (Zeitlimit)")
                      : QStringLiteral("Sprachdienst nicht erreichbar (Zeitlimit)"));
  });
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (cancelled && cancelled()) {
      res.cancelled = true;
      finish(false, QStringLiteral("abgebrochen"));
    }
  });
  QObject::connect(&ws, &QWebSocket::connected, &loop, [&] {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ws.sendTextMessage(QString::fromUtf8(speech_config_message(now)));
    ws.sendTextMessage(QString::fromUtf8(ssml_message(uuid_hex(), now, body)));
    deadline.start(options_.frame_timeout_ms);
  });
  QObject::connect(&ws, &QWebSocket::textMessageReceived, &loop, [&](const QString& m) {
    deadline.start(options_.frame_timeout_ms);
    const TtsTextFrame f = parse_text_frame(m.toUtf8());
    if (f.path == "turn.start" || f.path == "response" || f.path == "audio.metadata") return;
    if (f.path == "turn.end") {
      // A turn that ends without sound is a failure, so silence is never passed on as a finished
      // piece.
      if (!any_audio) finish(false, QStringLiteral("Sprachdienst: keine Audiodaten empfangen"));
      else finish(true, {});
      return;
    }
    // A frame without a Path header also ends here, with an empty name in the message.
    finish(false, QStringLiteral("Sprachdienst: unbekannte Nachricht '%1'").arg(QString::fromUtf8(f.path.left(40))));
  });
  QObject::connect(&ws, &QWebSocket::binaryMessageReceived, &loop, [&](const QByteArray& m) {
    deadline.start(options_.frame_timeout_ms);
    const TtsAudioFrame f = parse_audio_frame(m);
    if (!f.ok) {
      finish(false, QStringLiteral("Sprachdienst: ") + f.error);
      return;
    }
    if (f.payload.isEmpty()) return;
    // The buffer already holds the earlier pieces, so the cap covers the whole synthesis; reaching
    // it exactly is still allowed.
    if (audio.size() + f.payload.size() > cap) {
      finish(false, QStringLiteral("Sprachdienst: mehr als %1 MB Audio").arg(cap / (1024.0 * 1024.0), 0, 'f', 1));
      return;
    }
    audio += f.payload;
    any_audio = true;
  });
  QObject::connect(&ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &loop,
                   [&](QAbstractSocket::SocketError) {
                     const QString e = ws.errorString();
                     // The refusal is recognised by the status number in the error text;
                     // synthesize() corrects the clock only when this is set.
                     res.forbidden = e.contains(QLatin1String("403"));
                     finish(false, QStringLiteral("Sprachdienst: ") + e);
                   });
  QObject::connect(&ws, &QWebSocket::disconnected, &loop,
                   [&] { finish(false, QStringLiteral("Sprachdienst: Verbindung vorzeitig beendet")); });

  deadline.start(options_.open_timeout_ms);
  if (cancelled) poll.start(options_.cancel_poll_ms);
  ws.open(req);
  // If opening failed at once, finish() has already called quit() on a loop that wasn't running.
  // That call has no effect, so exec() would wait with nothing left to end it.
  if (!done) loop.exec();
  deadline.stop();
  poll.stop();
  // Must come before abort() and the end of the function: the handlers refer to locals declared
  // after the socket, which are destroyed before it.
  QObject::disconnect(&ws, nullptr, &loop, nullptr);
  if (!res.ok) audio.truncate(int(start_size));
  ws.abort();
  return res;
}

// Any reply with a readable Date header will do, an error status included, as only the clock
// matters. `date` is written only on success.
bool EdgeTtsClient::fetch_server_date(const QUrl& ws_url, QDateTime* date, const std::function<bool()>& cancelled) {
  QUrl url = ws_url;
  url.setScheme(ws_url.scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
  QNetworkAccessManager nam;
  QNetworkRequest req(url);
  add_browser_headers(req);
  // Redirects aren't followed, so the date comes from the addressed host itself.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (url.scheme() == QLatin1String("https")) req.setSslConfiguration(tls_configuration());
  req.setTransferTimeout(options_.open_timeout_ms);
  QEventLoop loop;
  QNetworkReply* reply = nam.get(req);
  QTimer poll;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (cancelled && cancelled()) reply->abort();
  });
  if (cancelled) poll.start(options_.cancel_poll_ms);
  if (!reply->isFinished()) loop.exec();
  poll.stop();
  // Copied out before the reply is deleted.
  const QByteArray text = reply->rawHeader("Date");
  delete reply;
  if (text.isEmpty()) return false;
  const QDateTime d = QDateTime::fromString(QString::fromLatin1(text).trimmed(), Qt::RFC2822Date);
  if (!d.isValid()) return false;
  *date = d;
  return true;
}

}  // namespace orvel
