/*
 * Fetches a short sample of a voice and plays it on the shared music stream. fetch_voice_sample()
 * either downloads a ready sample or posts a text to the speech endpoint and downloads the audio
 * its answer points to; http_fetch() carries each of these requests, and play_on_music_stream()
 * plays the resulting bytes from a temporary file. The calls block until they are done and poll
 * the cancelled callback meanwhile. During a download a local event loop runs, so other events of
 * the calling thread are delivered too.
 */
#include "speech/voice_preview.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "speech/mixer_stream.h"
#include "voices/voice_catalogue.h"

namespace orvel {

EndpointResult dashscope_tts_endpoint() {
  return resolve_endpoint("dashscope_tts_url", "ORVEL_DASHSCOPE_TTS_URL", QString::fromLatin1(DASHSCOPE_TTS_DEFAULT));
}

static bool safe_target(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  return scheme == QLatin1String("http") && is_loopback_host(url.host());
}

HttpFetch http_fetch(const QUrl& url, int timeout_ms, qint64 cap, const QList<QPair<QByteArray, QByteArray>>& headers,
                     const QByteArray* body, const std::function<bool()>& cancelled) {
  HttpFetch r;
  if (!url.isValid() || !safe_target(url)) {
    r.error = QStringLiteral("Adresse abgelehnt: nur https:// (oder 127.0.0.1)");
    return r;
  }
  QNetworkAccessManager nam;
  QNetworkRequest req(url);
  // With this policy Qt follows a redirect only after redirectAllowed is emitted, so each new
  // address passes safe_target() as the first one did.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  req.setMaximumRedirectsAllowed(5);
  if (url.scheme() == QLatin1String("https")) req.setSslConfiguration(tls_configuration());
  for (const auto& h : headers) req.setRawHeader(h.first, h.second);
  QEventLoop loop;
  QNetworkReply* reply = body ? nam.post(req, *body) : nam.get(req);
  QTimer deadline;
  deadline.setSingleShot(true);
  QTimer poll;
  // abort() ends the reply with the same error whatever the reason, so these flags remember which
  // handler called it. It also leads to finished, which quits the loop.
  bool timed_out = false, too_big = false, refused = false, stopped = false;
  QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& to) {
    if (safe_target(to)) {
      emit reply->redirectAllowed();
    } else {
      refused = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
    // A length announced by the server is refused before the data arrives; an unknown total is -1
    // and leaves the check to the bytes received.
    if (received > cap || total > cap) {
      too_big = true;
      reply->abort();
    }
  });
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    timed_out = true;
    reply->abort();
  });
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (cancelled && cancelled()) {
      stopped = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // One limit for the whole request, redirects included; progress does not restart it.
  deadline.start(timeout_ms);
  poll.start(20);
  if (!reply->isFinished()) loop.exec();
  deadline.stop();
  poll.stop();
  r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The function's own reasons come before Qt's error text. Without any HTTP answer the status is
  // 0 and errorString() is used, while a 404 becomes "HTTP 404".
  if (stopped) r.error = QStringLiteral("abgebrochen");
  else if (timed_out) r.error = QStringLiteral("Zeitlimit überschritten");
  else if (too_big) r.error = QStringLiteral("mehr als %1 MB").arg(cap / (1024 * 1024));
  else if (refused) r.error = QStringLiteral("Weiterleitung auf unsichere Adresse abgelehnt");
  else if (reply->error() != QNetworkReply::NoError && r.status == 0) r.error = reply->errorString();
  else if (r.status < 200 || r.status >= 300) r.error = QStringLiteral("HTTP %1").arg(r.status);
  if (r.error.isEmpty()) {
    r.body = reply->readAll();
    if (r.body.size() > cap) r.error = QStringLiteral("mehr als %1 MB").arg(cap / (1024 * 1024));
    else r.ok = true;
  }
  if (!r.ok) r.body.clear();
  delete reply;
  return r;
}

HttpFetch fetch_voice_sample(const QString& voice, const std::function<QString()>& api_key,
                             const std::function<bool()>& cancelled, const PreviewOptions& options) {
  QString error;
  // Three outcomes: an address is downloaded directly, an error is returned, and neither of them
  // means that the sample must be synthesized. Only this last case asks for the key.
  const QUrl sample = qwen_wav_url(voice, &error);
  if (!sample.isEmpty()) return http_fetch(sample, options.timeout_ms, options.max_bytes, {}, nullptr, cancelled);
  HttpFetch r;
  if (!error.isEmpty()) {
    r.error = error;
    return r;
  }
  const EndpointResult ep = dashscope_tts_endpoint();
  if (!ep.ok) {
    r.error = ep.error;
    return r;
  }
  const QString key = api_key ? api_key() : QString();
  if (key.isEmpty()) {
    r.error = QStringLiteral("kein Zugangsschlüssel");
    return r;
  }
  const nlohmann::json body = {{"model", "qwen3-tts-flash"},
                               {"input", {{"text", PREVIEW_TEXT}, {"voice", voice.toStdString()}}}};
  const QByteArray bytes = QByteArray::fromStdString(body.dump());
  // The answer is only JSON, so 1 MB is its limit. The key goes with this request alone; the audio
  // download below sends no headers. Each request has its own timeout, so both together can take
  // twice timeout_ms.
  const HttpFetch answer = http_fetch(ep.url, options.timeout_ms, 1024 * 1024,
                                      {{"Authorization", "Bearer " + key.toUtf8()}, {"Content-Type", "application/json"}},
                                      &bytes, cancelled);
  if (!answer.ok) return answer;
  // Parsed without exceptions: broken JSON gives a discarded value, which is no object and ends in
  // the error below. Each level is tested first, because operator[] on a const json must not be
  // asked for a missing key.
  const auto j = nlohmann::json::parse(answer.body.constData(), answer.body.constData() + answer.body.size(), nullptr, false);
  QString audio_url;
  if (j.is_object() && j.contains("output") && j["output"].is_object() && j["output"].contains("audio") &&
      j["output"]["audio"].is_object() && j["output"]["audio"].contains("url") && j["output"]["audio"]["url"].is_string()) {
    audio_url = QString::fromStdString(j["output"]["audio"]["url"].get<std::string>());
  }
  if (audio_url.isEmpty()) {
    r.error = QStringLiteral("Antwort ohne output.audio.url");
    return r;
  }
  // In strict mode a malformed address becomes an invalid QUrl, which http_fetch() turns down.
  return http_fetch(QUrl(audio_url, QUrl::StrictMode), options.timeout_ms, options.max_bytes, {}, nullptr, cancelled);
}

PreviewResult play_on_music_stream(const QByteArray& audio, const std::function<bool()>& cancelled,
                                   const PreviewOptions& options) {
  PreviewResult r;
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ORVEL-preview-XXXXXX"));
  // The decoder goes by the name's ending first.
  QString ext = QStringLiteral(".wav");
  // MP3 data starts with an ID3 tag or with a frame header, whose first eleven bits are set: 0xFF,
  // then for example 0xFB, where 0xFB & 0xE0 is 0xE0. Unrecognised data stays .wav.
  if (audio.startsWith("ID3") || (audio.size() > 1 && uchar(audio[0]) == 0xFF && (uchar(audio[1]) & 0xE0) == 0xE0))
    ext = QStringLiteral(".mp3");
  else if (audio.startsWith("OggS"))
    ext = QStringLiteral(".ogg");
  const QString path = dir.filePath(QStringLiteral("preview") + ext);
  QFile f(path);
  if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(audio) != audio.size()) {
    r.error = QStringLiteral("Datei nicht schreibbar");
    return r;
  }
  // Closed first, so that the buffered bytes are on disk when the mixer loads the path.
  f.close();
  MixerStream& mixer = MixerStream::instance();
  uint64_t ticket = 0;
  {
    std::lock_guard<std::recursive_mutex> g(mixer.lock());
    // Asked under the lock: a stop sets the flag and then takes the lock, so a preview that was
    // stopped while it downloaded never replaces what plays by now.
    if (cancelled && cancelled()) {
      r.cancelled = true;
      return r;
    }
    if (!mixer.ensure_open(&r.error) || !(ticket = mixer.load(path, &r.error)) || !mixer.play(ticket, &r.error)) {
      if (ticket) mixer.release(ticket);
      return r;
    }
  }
  QElapsedTimer t;
  t.start();
  while (mixer.playing(ticket)) {
    if (cancelled && cancelled()) {
      r.cancelled = true;
      break;
    }
    // Sleeps at most 20 ms even for a larger poll_ms, so a cancel is noticed quickly.
    QThread::msleep(std::min<unsigned long>(options.poll_ms, 20));
  }
  r.played_ms = t.elapsed();
  // Released before dir goes out of scope and removes the file. A cancelled preview returns ok
  // false with an empty error.
  mixer.release(ticket);
  r.ok = !r.cancelled;
  return r;
}

}  // namespace orvel
