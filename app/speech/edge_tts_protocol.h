#pragma once
// The read-aloud speech service's wire pieces, without any socket: the access token, the request
// messages, the markup with its escaping and splitting, and the parsing of the frames it answers with.
#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <vector>

namespace orvel {

inline constexpr const char* EDGE_TTS_PUBLISHED_TOKEN = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
inline constexpr const char* EDGE_TTS_CHROMIUM_VERSION = "143.0.3650.75";
inline constexpr const char* EDGE_TTS_ORIGIN = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr int EDGE_TTS_MAX_MESSAGE = 65536;  // every ssml message stays below this many bytes

// Sec-MS-GEC (version 1) for a Unix time in seconds (clock skew already added): the Windows-epoch
// time floored to 5 minutes, in 100 ns ticks, followed by the token, SHA-256, upper-case hex.
QString sec_ms_gec(qint64 unix_seconds, const QString& token);

// "Thu Jan 01 2026 12:00:00 GMT+0000 (Coordinated Universal Time)" for a UTC time.
QString js_date_string(const QDateTime& utc);

// A uuid4 as 32 lower-case hex digits (request and connection ids).
QString uuid_hex();

QByteArray speech_config_message(const QDateTime& utc);
// The markup for one piece of already escaped text.
QByteArray ssml_body(const QString& voice, const QString& rate, const QString& pitch, const QByteArray& escaped);
QByteArray ssml_message(const QString& request_id, const QDateTime& utc, const QByteArray& body);

// XML escaping of & < > " ' (as entities); control characters 0-8, 11-12 and 14-31 become spaces.
QByteArray escape_ssml_text(const QString& text);
// Splits escaped text into pieces of at most max_bytes, preferring a cut after a newline, then after
// a space; never inside a UTF-8 sequence or an entity. Empty text gives no pieces.
std::vector<QByteArray> split_escaped_text(const QByteArray& escaped, int max_bytes);

// "Name:Value" lines (CRLF or LF), names as sent.
QMap<QByteArray, QByteArray> parse_header_lines(const QByteArray& block);

struct TtsTextFrame {
  bool ok = false;
  QMap<QByteArray, QByteArray> headers;
  QByteArray path;
  QByteArray body;
};
// "headers\r\n\r\nbody"; ok when a Path header is present.
TtsTextFrame parse_text_frame(const QByteArray& frame);

struct TtsAudioFrame {
  bool ok = false;
  QString error;
  QMap<QByteArray, QByteArray> headers;
  QByteArray payload;
};
// Two bytes big-endian header length N, N bytes of header lines, then the payload. Fails for a
// length past the frame, a Path other than audio, and an empty payload that carries a Content-Type
// (an empty closing frame without one is fine: ok with an empty payload).
TtsAudioFrame parse_audio_frame(const QByteArray& frame);

}  // namespace orvel
