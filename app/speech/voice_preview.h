#pragma once
// A voice's sample for the voice picker: downloaded from the sample address, or, without one,
// synthesised by the DashScope speech synthesis, then played on the mixer's music stream until it
// ends or is stopped. Blocking: runs on a preview thread of its own (no widgets).
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

#include "core/endpoints.h"

namespace orvel {

inline constexpr const char* DASHSCOPE_TTS_DEFAULT =
    "https://dashscope-intl.aliyuncs.com/api/v1/services/aigc/multimodal-generation/generation";
// Key dashscope_tts_url, env ORVEL_DASHSCOPE_TTS_URL.
EndpointResult dashscope_tts_endpoint();

inline constexpr const char* PREVIEW_TEXT = "Hallo, ich bin ORVEL.";

struct HttpFetch {
  bool ok = false;
  int status = 0;
  QString error;
  QByteArray body;
};
// One request (GET, or POST when body is set) with a time-out for the whole transfer and a size cap.
// Redirects are followed only to https:// or to a loopback host. `cancelled` ends it at once.
HttpFetch http_fetch(const QUrl& url, int timeout_ms, qint64 cap, const QList<QPair<QByteArray, QByteArray>>& headers,
                     const QByteArray* body, const std::function<bool()>& cancelled);

struct PreviewOptions {
  int timeout_ms = 15000;
  qint64 max_bytes = 10 * 1024 * 1024;
  int poll_ms = 100;
};

struct PreviewResult {
  bool ok = false;
  bool cancelled = false;
  QString error;
  long long played_ms = 0;
};

// Fetches the sample of a realtime voice: qwen_wav_url(voice) when set, else the DashScope synthesis
// with api_key() (asked only then) and the audio at output.audio.url (fetched without the key).
HttpFetch fetch_voice_sample(const QString& voice, const std::function<QString()>& api_key,
                             const std::function<bool()>& cancelled, const PreviewOptions& options = {});

// Plays audio bytes (WAV or MP3) on the music stream from a private temporary file and waits until
// the stream is idle, it was replaced, or `cancelled` holds (then it is stopped).
PreviewResult play_on_music_stream(const QByteArray& audio, const std::function<bool()>& cancelled,
                                   const PreviewOptions& options = {});

}  // namespace orvel
