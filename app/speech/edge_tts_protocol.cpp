/*
 * Builds the messages sent to the speech service and takes its answers apart, as functions without
 * state. On the way out, text is escaped first and split afterwards, because the size limit
 * applies to the escaped bytes; each piece is then wrapped by ssml_body() and ssml_message(). On
 * the way in, text and audio frames share parse_header_lines() and differ in how they mark the end
 * of the headers: a blank line or a length prefix.
 */
#include "speech/edge_tts_protocol.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QUuid>

namespace orvel {

QString sec_ms_gec(qint64 unix_seconds, const QString& token) {
  // Example: 1700000123 becomes 13344473723 and is floored to 13344473700. Times within the same
  // 300 seconds give the same token, so a small clock error matters only near a boundary.
  qint64 t = unix_seconds + 11644473600LL;
  t -= t % 300;
  const QByteArray text = QByteArray::number(t) + "0000000" + token.toLatin1();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().toUpper());
}

QString js_date_string(const QDateTime& utc) {
  // The C locale keeps day and month names English whatever the system language.
  const QLocale c = QLocale::c();
  return c.toString(utc.toUTC(), QStringLiteral("ddd MMM dd yyyy HH:mm:ss")) +
         QStringLiteral(" GMT+0000 (Coordinated Universal Time)");
}

QString uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

// The format requested here is 48 kbit/s, or 6000 bytes per second, so the client's default cap of
// 5 MiB holds about 14.5 minutes of speech.
QByteArray speech_config_message(const QDateTime& utc) {
  return "X-Timestamp:" + js_date_string(utc).toUtf8() +
         "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
         "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":\"false\","
         "\"wordBoundaryEnabled\":\"true\"},\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n";
}

QByteArray ssml_body(const QString& voice, const QString& rate, const QString& pitch, const QByteArray& escaped) {
  return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" +
         voice.toUtf8() + "'><prosody pitch='" + pitch.toUtf8() + "' rate='" + rate.toUtf8() +
         "' volume='+0%'>" + escaped + "</prosody></voice></speak>";
}

QByteArray ssml_message(const QString& request_id, const QDateTime& utc, const QByteArray& body) {
  return "X-RequestId:" + request_id.toLatin1() + "\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" +
         js_date_string(utc).toUtf8() + "Z\r\nPath:ssml\r\n\r\n" + body;
}

// A single pass, so the & of an entity just written isn't escaped again. Tab, LF and CR stay;
// split_escaped_text() looks for the LF.
QByteArray escape_ssml_text(const QString& text) {
  QString out;
  out.reserve(text.size() + 16);
  for (QChar ch : text) {
    const ushort u = ch.unicode();
    if ((u <= 8) || u == 11 || u == 12 || (u >= 14 && u <= 31)) {
      out += QLatin1Char(' ');
    } else if (u == '&') {
      out += QStringLiteral("&amp;");
    } else if (u == '<') {
      out += QStringLiteral("&lt;");
    } else if (u == '>') {
      out += QStringLiteral("&gt;");
    } else if (u == '"') {
      out += QStringLiteral("&quot;");
    } else if (u == '\'') {
      out += QStringLiteral("&apos;");
    } else {
      out += ch;
    }
  }
  return out.toUtf8();
}

std::vector<QByteArray> split_escaped_text(const QByteArray& escaped, int max_bytes) {
  std::vector<QByteArray> out;
  if (max_bytes < 16) max_bytes = 16;  // room for the longest entity and a UTF-8 sequence
  int pos = 0;
  const int n = escaped.size();
  while (pos < n) {
    if (n - pos <= max_bytes) {
      out.push_back(escaped.mid(pos));
      break;
    }
    int cut = pos + max_bytes;  // exclusive end
    // Prefer a newline, then a space, in the piece (cut after it).
    int nl = escaped.lastIndexOf('\n', cut - 1);
    int sp = escaped.lastIndexOf(' ', cut - 1);
    // A newline wins even when a space lies closer to the limit. The break stays with the left
    // piece, so the pieces joined together give the input again.
    if (nl >= pos) {
      cut = nl + 1;
    } else if (sp >= pos) {
      cut = sp + 1;
    } else {
      // No break: step back out of any UTF-8 continuation bytes, then out of an entity.
      while (cut > pos + 1 && (uchar(escaped[cut]) & 0xC0) == 0x80) --cut;
      // Example with 16 bytes: in "abcdefghijklmn&amp;o" the limit falls inside the entity, whose
      // & is at 14 and ; at 18. The cut moves to 14, giving "abcdefghijklmn" and "&amp;o".
      // Requiring amp > pos rules out an empty piece, which would loop forever.
      const int amp = escaped.lastIndexOf('&', cut - 1);
      if (amp >= pos && amp > pos && escaped.indexOf(';', amp) >= cut) cut = amp;
    }
    out.push_back(escaped.mid(pos, cut - pos));
    pos = cut;
  }
  return out;
}

// Splits at the first colon, so values may contain more of them, as timestamps do. Values aren't
// trimmed, lines without a name are skipped, and the last of repeated names wins.
QMap<QByteArray, QByteArray> parse_header_lines(const QByteArray& block) {
  QMap<QByteArray, QByteArray> h;
  for (QByteArray line : block.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    h.insert(line.left(colon), line.mid(colon + 1));
  }
  return h;
}

TtsTextFrame parse_text_frame(const QByteArray& frame) {
  TtsTextFrame f;
  int end = frame.indexOf("\r\n\r\n");
  int skip = 4;
  // Without a blank line the whole frame counts as headers and the body stays empty.
  if (end < 0) {
    end = frame.size();
    skip = 0;
  }
  f.headers = parse_header_lines(frame.left(end));
  f.body = frame.mid(end + skip);
  f.path = f.headers.value("Path");
  f.ok = f.headers.contains("Path");
  return f;
}

TtsAudioFrame parse_audio_frame(const QByteArray& frame) {
  TtsAudioFrame f;
  if (frame.size() < 2) {
    f.error = QStringLiteral("Audio-Frame zu kurz");
    return f;
  }
  // The casts prevent sign extension where char is signed: bytes 00 80 mean 128, not -128.
  const int n = (uchar(frame[0]) << 8) | uchar(frame[1]);
  if (2 + n > frame.size()) {
    f.error = QStringLiteral("Audio-Frame: Kopflänge %1 über das Frame hinaus").arg(n);
    return f;
  }
  f.headers = parse_header_lines(frame.mid(2, n));
  if (f.headers.value("Path") != "audio") {
    f.error = QStringLiteral("Audio-Frame mit Pfad '%1'").arg(QString::fromLatin1(f.headers.value("Path").left(40)));
    return f;
  }
  f.payload = frame.mid(2 + n);
  // Checked after the path, so a frame of another kind is reported by its path rather than as
  // lacking data.
  if (f.payload.isEmpty() && f.headers.contains("Content-Type")) {
    f.error = QStringLiteral("Audio-Frame ohne Daten");
    return f;
  }
  f.ok = true;
  return f;
}

}  // namespace orvel
