#include "speech/web_speech_client.h"

#include <FLAC/stream_encoder.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QUrlQuery>

#include <cstring>
#include <vector>

#include "conversation/prompts.h"
#include "core/config_store.h"
#include "speech/voice_preview.h"

namespace orvel {

EndpointResult speech_recognition_endpoint() {
  return resolve_endpoint("speech_recognition_url", "ORVEL_SPEECH_RECOGNITION_URL",
                          QString::fromLatin1(SPEECH_RECOGNITION_DEFAULT_URL));
}

QString speech_recognition_key() {
  QString key = QString::fromLocal8Bit(qgetenv("ORVEL_SPEECH_RECOGNITION_KEY")).trimmed();
  if (key.isEmpty()) key = cfg_str(_load_config(), "speech_recognition_key").trimmed();
  if (key.isEmpty()) key = QString::fromLatin1(SPEECH_RECOGNITION_DEFAULT_KEY);
  return key;
}

// ---- FLAC ---------------------------------------------------------------------------------------

namespace {

// The encoder writes into memory; seek and tell let it fill in the stream header at the end.
struct FlacSink {
  QByteArray bytes;
  qint64 pos = 0;
};

FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n, uint32_t,
                                          uint32_t, void* client) {
  auto* sink = static_cast<FlacSink*>(client);
  const qint64 end = sink->pos + qint64(n);
  if (end > sink->bytes.size()) sink->bytes.resize(int(end));
  std::memcpy(sink->bytes.data() + sink->pos, buffer, n);
  sink->pos = end;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus flac_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto* sink = static_cast<FlacSink*>(client);
  if (offset > FLAC__uint64(sink->bytes.size())) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink->pos = qint64(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus flac_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = FLAC__uint64(static_cast<FlacSink*>(client)->pos);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace

QByteArray encode_flac(const QByteArray& pcm16, int sample_rate) {
  const int samples = int(pcm16.size() / 2);
  if (samples <= 0 || sample_rate <= 0) return {};
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  if (!enc) return {};
  FlacSink sink;
  bool ok = FLAC__stream_encoder_set_channels(enc, 1) && FLAC__stream_encoder_set_bits_per_sample(enc, 16) &&
            FLAC__stream_encoder_set_sample_rate(enc, uint32_t(sample_rate)) &&
            FLAC__stream_encoder_set_compression_level(enc, 5) &&
            FLAC__stream_encoder_set_total_samples_estimate(enc, FLAC__uint64(samples));
  ok = ok && FLAC__stream_encoder_init_stream(enc, flac_write, flac_seek, flac_tell, nullptr, &sink) ==
                 FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  if (ok) {
    std::vector<FLAC__int32> buf(4096);
    const char* p = pcm16.constData();
    for (int done = 0; ok && done < samples;) {
      const int n = std::min<int>(int(buf.size()), samples - done);
      for (int i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, p + 2 * (done + i), 2);
        buf[size_t(i)] = v;
      }
      ok = FLAC__stream_encoder_process_interleaved(enc, buf.data(), uint32_t(n));
      done += n;
    }
    ok = FLAC__stream_encoder_finish(enc) && ok;
  }
  FLAC__stream_encoder_delete(enc);
  return ok ? sink.bytes : QByteArray();
}

// ---- Request and answer -------------------------------------------------------------------------

QUrl recognition_request_url(const QUrl& base, const QString& lang, const QString& key) {
  QUrl url = base;
  QUrlQuery q;
  // Fully encoded values: "&", "=", "#" and "+" in a value stay inside it.
  const auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
  q.addQueryItem(QStringLiteral("client"), QStringLiteral("chromium"));
  q.addQueryItem(QStringLiteral("lang"), enc(lang));
  q.addQueryItem(QStringLiteral("key"), enc(key));
  q.addQueryItem(QStringLiteral("pFilter"), QStringLiteral("0"));
  url.setQuery(q);
  return url;
}

std::optional<QString> parse_recognition_reply(const QByteArray& body) {
  for (const QByteArray& raw : body.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) continue;
    const QJsonValue result = doc.object().value(QLatin1String("result"));
    if (!result.isArray() || result.toArray().isEmpty()) continue;
    // The first line with results decides, as the service sends its final result there.
    const QJsonValue first = result.toArray().at(0);
    const QJsonValue alts = first.toObject().value(QLatin1String("alternative"));
    if (!alts.isArray() || alts.toArray().isEmpty()) return std::nullopt;
    const QJsonValue text = alts.toArray().at(0).toObject().value(QLatin1String("transcript"));
    if (!text.isString() || text.toString().trimmed().isEmpty()) return std::nullopt;
    return text.toString();
  }
  return std::nullopt;
}

RecognitionResult recognize_utterance(const QByteArray& pcm16, int sample_rate, const QString& lang,
                                      const WebSpeechOptions& options, const std::function<bool()>& cancelled) {
  RecognitionResult r;
  QUrl base = options.endpoint;
  if (base.isEmpty()) {
    const EndpointResult ep = speech_recognition_endpoint();
    if (!ep.ok) {
      r.error = ep.error;
      return r;
    }
    base = ep.url;
  }
  const QString key = options.key.isEmpty() ? speech_recognition_key() : options.key;
  const QByteArray flac = encode_flac(pcm16, sample_rate);
  if (flac.isEmpty()) {
    r.error = QStringLiteral("FLAC-Kodierung fehlgeschlagen");
    return r;
  }
  const QUrl url = recognition_request_url(base, lang, key);
  const QList<QPair<QByteArray, QByteArray>> headers = {
      {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("audio/x-flac; rate=") + QByteArray::number(sample_rate)}};
  const HttpFetch f = http_fetch(url, options.timeout_ms, options.max_reply, headers, &flac, cancelled);
  r.status = f.status;
  if (!f.ok) {
    // Network error texts may quote the address; none of it reaches a log line.
    QString why = f.error;
    if (why.contains(QLatin1String("://")) || why.contains(key) || why.contains(QLatin1String("key="))) {
      why = f.status ? QStringLiteral("HTTP %1").arg(f.status) : QStringLiteral("Netzwerkfehler");
    }
    r.error = why;
    return r;
  }
  const std::optional<QString> text = parse_recognition_reply(f.body);
  if (!text) {
    r.error = QStringLiteral("nichts verstanden");
    return r;
  }
  r.ok = true;
  r.text = *text;
  return r;
}

// ---- Language ------------------------------------------------------------------------------------

QString _voice_lang_tag(const QString& voice_name) {
  if (voice_name.size() >= 5 && voice_name.at(2) == QLatin1Char('-')) return voice_name.left(5);
  static const QPair<const char*, const char*> TAGS[] = {
      {"de", "de-DE"}, {"en", "en-US"}, {"fr", "fr-FR"}, {"es", "es-ES"}, {"it", "it-IT"}, {"nl", "nl-NL"},
      {"pl", "pl-PL"}, {"ru", "ru-RU"}, {"pt", "pt-BR"}, {"zh", "zh-CN"}, {"tr", "tr-TR"}, {"ar", "ar-SA"},
      {"hi", "hi-IN"}, {"ja", "ja-JP"}, {"ko", "ko-KR"}, {"sv", "sv-SE"}, {"nb", "nb-NO"}, {"da", "da-DK"},
      {"fi", "fi-FI"}, {"hu", "hu-HU"}, {"cs", "cs-CZ"}, {"ro", "ro-RO"}, {"uk", "uk-UA"}, {"el", "el-GR"},
  };
  const QString lower = voice_name.toLower();
  for (const VoiceKeyword& k : MICROSOFT_VOICE_LANGUAGES) {
    if (!lower.contains(QLatin1String(k.keyword))) continue;
    for (const auto& t : TAGS) {
      if (qstrcmp(t.first, k.code) == 0) return QString::fromLatin1(t.second);
    }
    return QString::fromLatin1(SPEECH_FALLBACK_LANG);
  }
  return QString::fromLatin1(SPEECH_FALLBACK_LANG);
}

std::optional<QString> _recognize_audio(const std::function<RecognitionResult(const QString& lang)>& recognize,
                                        const QString& lang) {
  const RecognitionResult first = recognize(lang);
  if (first.ok) return first.text;
  if (lang == QLatin1String(SPEECH_FALLBACK_LANG)) return std::nullopt;
  const RecognitionResult second = recognize(QString::fromLatin1(SPEECH_FALLBACK_LANG));
  if (second.ok) return second.text;
  return std::nullopt;
}

}  // namespace orvel
