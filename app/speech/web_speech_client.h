#pragma once
// The online speech recognition service: one recorded utterance goes up as FLAC in a POST, the
// transcript comes back in an answer of one JSON object per line. Also the recognition language that
// follows the speech voice, and the retry in German.
//
// The request carries the user's voice, so it goes only over https (plain http to a loopback host is
// for tests). Its query holds the key: no console line ever shows the address.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "core/endpoints.h"

namespace orvel {

inline constexpr const char* SPEECH_RECOGNITION_DEFAULT_URL = "https://www.google.com/speech-api/v2/recognize";
// The service's published, shared key (the one every client of this service uses unless given its own).
inline constexpr const char* SPEECH_RECOGNITION_DEFAULT_KEY = "AIzaSyBOti4mM-6x9WDnZIjIeyEU21OpBXqWBgw";
inline constexpr int SPEECH_RECOGNITION_TIMEOUT_MS = 10000;
inline constexpr qint64 SPEECH_RECOGNITION_MAX_REPLY = 1024 * 1024;
inline constexpr const char* SPEECH_FALLBACK_LANG = "de-DE";

// Key speech_recognition_url, env ORVEL_SPEECH_RECOGNITION_URL (https; http only for loopback).
EndpointResult speech_recognition_endpoint();
// Env ORVEL_SPEECH_RECOGNITION_KEY > key speech_recognition_key > the published key.
QString speech_recognition_key();

// Mono FLAC, 16 bits per sample, of signed 16-bit little-endian samples (a trailing odd byte is
// ignored). Empty for no samples or when the encoder fails.
QByteArray encode_flac(const QByteArray& pcm16, int sample_rate);

// base + "?client=chromium&lang=<lang>&key=<key>&pFilter=0", every value percent-encoded, so that no
// value can add or change a parameter.
QUrl recognition_request_url(const QUrl& base, const QString& lang, const QString& key);

// The transcript of an answer: the first line whose "result" is a non-empty list, then its first
// result's first alternative. None when there is no such line, no alternative or no text.
std::optional<QString> parse_recognition_reply(const QByteArray& body);

struct RecognitionResult {
  bool ok = false;   // a transcript came back
  QString text;
  QString error;     // German, for the console; never holds the address or the key
  int status = 0;    // HTTP status (0: none)
};

struct WebSpeechOptions {
  QUrl endpoint;     // empty: speech_recognition_endpoint() at each request
  QString key;       // empty: speech_recognition_key() at each request
  int timeout_ms = SPEECH_RECOGNITION_TIMEOUT_MS;
  qint64 max_reply = SPEECH_RECOGNITION_MAX_REPLY;
};

// One request per call, on the calling thread (it runs an event loop of its own while it waits).
RecognitionResult recognize_utterance(const QByteArray& pcm16, int sample_rate, const QString& lang,
                                      const WebSpeechOptions& options, const std::function<bool()>& cancelled = {});

// The recognition language of a speech voice: "de-DE" from "de-DE-KatjaNeural"; a name without such a
// tag by its keyword ("zira" -> "en-US"); "de-DE" otherwise.
QString _voice_lang_tag(const QString& voice_name);

// Recognises in `lang`; when that fails and `lang` is not "de-DE", once more in "de-DE". None when
// nothing came back.
std::optional<QString> _recognize_audio(const std::function<RecognitionResult(const QString& lang)>& recognize,
                                        const QString& lang);

}  // namespace orvel
