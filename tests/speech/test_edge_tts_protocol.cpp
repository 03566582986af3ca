/*
 * Checks the pure building blocks of the protocol without a network: access tokens, date strings,
 * message layout, text escaping, splitting and frame parsing. Outgoing text is first escaped and
 * then split, so the splitter works on bytes that already contain entities and must not cut
 * through them. Incoming frames come in two forms, binary audio with a length-prefixed header and
 * text with a blank line after the header. Fixed times and literal strings pin the exact bytes.
 */
#include <gtest/gtest.h>

#include "speech/edge_tts_protocol.h"

namespace orvel {
namespace {

TEST(EdgeTtsProtocol, AccessTokenAndDates) {
  const QString token = QString::fromLatin1(EDGE_TTS_PUBLISHED_TOKEN);
  // 2026-01-01 12:00:00 UTC and two seconds inside the same five minutes give the same token.
  const QString want = QStringLiteral("39BB954F85A510597B5AFE57B735ACED15BE885B6C1DB1AE66B0B82B934FEC66");
  // 1767268800 is a multiple of 300, so it starts a five-minute window: adding 299 stays inside it
  // and adding 300 reaches the next one.
  EXPECT_EQ(sec_ms_gec(1767268800, token), want);
  EXPECT_EQ(sec_ms_gec(1767268800 + 299, token), want);
  EXPECT_NE(sec_ms_gec(1767268800 + 300, token), want);
  EXPECT_EQ(js_date_string(QDateTime::fromSecsSinceEpoch(1767268800, Qt::UTC)),
            QStringLiteral("Thu Jan 01 2026 12:00:00 GMT+0000 (Coordinated Universal Time)"));
  EXPECT_EQ(uuid_hex().size(), 32);
  EXPECT_FALSE(uuid_hex().contains(QLatin1Char('-')));
  const QByteArray ssml = ssml_message(QStringLiteral("abc"), QDateTime::fromSecsSinceEpoch(0, Qt::UTC),
                                       ssml_body("de-DE-KatjaNeural", "+20%", "+0Hz", "Hallo"));
  // The Z follows the closing bracket of the date string and is part of the expected format,
  // although the string already names its zone.
  EXPECT_TRUE(ssml.startsWith("X-RequestId:abc\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:Thu Jan 01 1970 "
                              "00:00:00 GMT+0000 (Coordinated Universal Time)Z\r\nPath:ssml\r\n\r\n<speak "));
  EXPECT_TRUE(ssml.endsWith("<voice name='de-DE-KatjaNeural'><prosody pitch='+0Hz' rate='+20%' "
                            "volume='+0%'>Hallo</prosody></voice></speak>"));
  EXPECT_TRUE(speech_config_message(QDateTime::currentDateTimeUtc()).contains("\r\nPath:speech.config\r\n\r\n{"));
}

// Covers the five XML special characters and control characters. The latter become one space each,
// except tab, newline and carriage return, which are kept. The literal is broken up after \x01 and
// the others because a hex escape would swallow a following b, c or d as another digit.
TEST(EdgeTtsProtocol, Escaping) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a & b", "a &amp; b"},
      {"<x'/><voice name='y'>", "&lt;x&apos;/&gt;&lt;voice name=&apos;y&apos;&gt;"},
      {"\"q\"", "&quot;q&quot;"},
      {"a\x01" "b\x0b" "c\x1f" "d\te\nf\rg", "a b c d\te\nf\rg"},
      {"Grüße", "Grüße"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_ssml_text(QString::fromUtf8(c.in)), QByteArray(c.out)) << c.in;
}

TEST(EdgeTtsProtocol, Splitting) {
  // Empty text gives no pieces at all, not one empty piece.
  EXPECT_TRUE(split_escaped_text({}, 100).empty());
  // Prefers the newline, then the space.
  EXPECT_EQ(split_escaped_text("aaaa bbbb\ncccc dddd", 16), (std::vector<QByteArray>{"aaaa bbbb\n", "cccc dddd"}));
  // The first 16 bytes end in "cccc d", so the cut goes back to the space and gives 15 bytes. In
  // the case above the newline wins although a later space would also fit. The break character
  // stays with the left piece.
  EXPECT_EQ(split_escaped_text("aaaa bbbb cccc dddd", 16), (std::vector<QByteArray>{"aaaa bbbb cccc ", "dddd"}));
  // Without breaks: never inside a UTF-8 sequence or an entity.
  const QByteArray umlauts = QString(QStringLiteral("ü")).repeated(20).toUtf8();  // 40 bytes
  // Each ü takes two bytes, so an odd limit of 17 would fall in the middle of one and the cut has
  // to move back.
  for (const QByteArray& p : split_escaped_text(umlauts, 17)) {
    EXPECT_LE(p.size(), 17);
    // A torn sequence would decode to the replacement character and not survive the round trip.
    EXPECT_TRUE(QString::fromUtf8(p).toUtf8() == p && !QString::fromUtf8(p).contains(QChar::ReplacementCharacter));
  }
  // A unit is 6 bytes, so a cut at 16 would leave "&am" at the end; the piece has to stop before
  // that ampersand.
  const QByteArray entities = QByteArray("x&amp;").repeated(10);
  QByteArray joined;
  for (const QByteArray& p : split_escaped_text(entities, 16)) {
    EXPECT_LE(p.size(), 16);
    // An entity cut in two would leave an ampersand in one piece and its semicolon in the next.
    EXPECT_EQ(p.count('&'), p.count(';')) << p.constData();
    joined += p;
  }
  EXPECT_EQ(joined, entities);
  // A large text: pieces below the limit and nothing lost.
  QByteArray big;
  // 12 bytes each, 240000 in total, so a limit of 60000 needs at least 4 pieces.
  for (int i = 0; i < 20000; ++i) big += "Wort&amp;ü ";
  joined.clear();
  const auto pieces = split_escaped_text(big, 60000);
  EXPECT_GE(pieces.size(), 4u);
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 60000);
    joined += p;
  }
  EXPECT_EQ(joined, big);
}

// Builds a binary frame: header length as two bytes, high byte first, then header and payload. The
// 66-byte header used below gives 0x00 0x42. A non-negative declared value replaces the true
// length, to make frames that lie about it.
QByteArray binary(const QByteArray& head, const QByteArray& payload, int declared = -1) {
  const int n = declared < 0 ? head.size() : declared;
  QByteArray f;
  f.append(char(n >> 8));
  f.append(char(n & 0xff));
  return f + head + payload;
}

TEST(EdgeTtsProtocol, FrameParsing) {
  const QByteArray head = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nX-StreamId:S\r\nPath:audio\r\n";
  // The payload column is the expected size and is 0 for rejected frames. An empty payload is
  // accepted only without a Content-Type. In the length case 76 header bytes are announced but
  // only 69 bytes follow. The single zero byte needs an explicit size, or the literal would count
  // as empty.
  const struct {
    QByteArray frame;
    bool ok;
    int payload;
  } cases[] = {
      {binary(head, "MP3DATA"), true, 7},
      {binary(head, ""), false, 0},                                       // empty with a Content-Type
      {binary("X-RequestId:1\r\nPath:audio\r\n", ""), true, 0},          // the closing frame
      {binary(head, "MP3", head.size() + 10), false, 0},                  // header length past the frame
      {binary("X-RequestId:1\r\nPath:video\r\n", "x"), false, 0},         // other path
      {QByteArray("\x00", 1), false, 0},
      {binary(QByteArray(), "x", 65535), false, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    const TtsAudioFrame f = parse_audio_frame(c.frame);
    EXPECT_EQ(f.ok, c.ok) << i;
    EXPECT_EQ(f.ok ? f.payload.size() : 0, c.payload) << i;
    // Callers may rely on either field: the error text is empty exactly when the frame is ok.
    EXPECT_EQ(f.ok, f.error.isEmpty()) << i;
    ++i;
  }
  const TtsTextFrame t = parse_text_frame("X-RequestId:1\r\nContent-Type:application/json\r\nPath:turn.end\r\n\r\n{}");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.path, QByteArray("turn.end"));
  EXPECT_EQ(t.body, QByteArray("{}"));
  // Without a header block there is no path to read, so the frame is rejected.
  EXPECT_FALSE(parse_text_frame("garbage").ok);
}

}  // namespace
}  // namespace orvel
