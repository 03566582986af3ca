// The realtime protocol functions: messages, event reading, picture rules, close rules.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QUrlQuery>

#include <set>

#include "realtime/cut_answers.h"
#include "realtime/qwen_protocol.h"
#include "realtime_harness.h"

using namespace orvel;
using orvel::test::jpeg_b64;

namespace {

// Parsing is done without exceptions: invalid text becomes a discarded value and a recorded
// failure that shows the text, and the test goes on.
Json parse(const QByteArray& text) {
  Json j = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text.toStdString();
  return j;
}

}  // namespace

TEST(QwenProtocol, SessionUpdateCarriesTheSessionSettings) {
  // Characters outside ASCII in the instructions show that the message is written as proper UTF-8.
  const Json j = parse(qwen::session_update(QStringLiteral("Sei nett – „bitte“"), QStringLiteral("Cherry")));
  EXPECT_EQ(j["type"], "session.update");
  const Json& s = j["session"];
  EXPECT_EQ(s["instructions"], "Sei nett – „bitte“");
  EXPECT_EQ(s["modalities"], Json::array({"text", "audio"}));
  EXPECT_EQ(s["voice"], "Cherry");
  EXPECT_EQ(s["input_audio_format"], "pcm");
  EXPECT_EQ(s["output_audio_format"], "pcm");
  EXPECT_EQ(s["turn_detection"]["type"], "semantic_vad");
  EXPECT_DOUBLE_EQ(s["turn_detection"]["threshold"].get<double>(), 0.5);
  EXPECT_EQ(s["turn_detection"]["silence_duration_ms"], 800);
  EXPECT_EQ(s["input_audio_transcription"]["model"], "whisper-1");
}

TEST(QwenProtocol, AudioAppendIsStandardBase64OfTheBlock) {
  // Every tail length of the encoder, the real block size and a reused buffer that shrinks.
  QByteArray reused;
  // The remainders modulo 3 decide the base64 padding: 3 leaves 0, 1000 leaves 1 and 2048 leaves
  // 2. The largest size comes first so that the following empty block finds a long old message in
  // the buffer; leftovers of it would break the JSON.
  for (const int size : {2048, 0, 1, 2, 3, 4, 5, 1000}) {
    QByteArray pcm(size, '\0');
    // Since 37 is odd, the low byte runs through all 256 values before it repeats, so longer
    // blocks exercise every byte value. It starts 11, 48, 85.
    for (int i = 0; i < size; ++i) pcm[i] = char((i * 37 + 11) & 0xff);
    qwen::audio_append_into(reused, pcm.constData(), size_t(pcm.size()));
    const Json j = parse(reused);
    EXPECT_EQ(j["type"], "input_audio_buffer.append") << size;
    // Qt's own encoder serves as the reference for the alphabet and the padding.
    EXPECT_EQ(QByteArray::fromStdString(j["audio"].get<std::string>()), pcm.toBase64()) << size;
    EXPECT_EQ(j.size(), 2u);
  }
  // The bits of ff fe split into 63, 63 and 56, which are '/', '/' and '4', plus one '=' of
  // padding. The slash tells the standard alphabet from the URL variant, and the exact comparison
  // also fixes the field order and the absence of spaces.
  EXPECT_EQ(qwen::audio_append("\xff\xfe", 2), QByteArray(R"({"type":"input_audio_buffer.append","audio":"//4="})"));
}

TEST(QwenProtocol, ImageAppendHasAFreshEventId) {
  const QRegularExpression shape(QStringLiteral("^event_[0-9a-f]{20}$"));
  std::set<QString> ids;
  for (int i = 0; i < 50; ++i) {
    const QString id = qwen::new_event_id();
    EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    ids.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no id came twice.
  EXPECT_EQ(ids.size(), 50u);
  // The id is handed in by the caller, not made inside image_append(), which lets the whole
  // message be compared against a fixed text.
  const Json j = parse(qwen::image_append(QStringLiteral("AAAA"), QStringLiteral("event_0123456789abcdef0123")));
  EXPECT_EQ(j, Json::parse(R"({"event_id":"event_0123456789abcdef0123","type":"input_image_buffer.append","image":"AAAA"})"));
}

TEST(QwenProtocol, ConversationItemPutsThePictureBeforeTheText) {
  // Here the picture goes out as bare base64 in the field image, without a data URL prefix.
  const Json with = parse(qwen::conversation_item(QStringLiteral("Was siehst du?"), QStringLiteral("/9j/abc")));
  EXPECT_EQ(with, Json::parse(R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[
      {"type":"input_image","image":"/9j/abc"},{"type":"input_text","text":"Was siehst du?"}]}})"));
  // Without a picture the content holds the text part alone, not an empty picture part.
  const Json without = parse(qwen::conversation_item(QStringLiteral("Hallo")));
  EXPECT_EQ(without["item"]["content"], Json::parse(R"([{"type":"input_text","text":"Hallo"}])"));
}

TEST(QwenProtocol, ResponseMessages) {
  // Without instructions the response object is missing altogether; it appears only when there is
  // something to put in it.
  EXPECT_EQ(parse(qwen::response_create()), Json::parse(R"({"type":"response.create"})"));
  EXPECT_EQ(parse(qwen::response_create(QStringLiteral("Beschreibe das Bild"))),
            Json::parse(R"({"type":"response.create","response":{"instructions":"Beschreibe das Bild"}})"));
  EXPECT_EQ(parse(qwen::response_cancel()), Json::parse(R"({"type":"response.cancel"})"));
}

TEST(QwenProtocol, PromptTexts) {
  const QString base = QStringLiteral(
      "Begrüße den Nutzer einmalig beim Start herzlich mit seinem Namen. Wenn du seinen Namen nicht kennst, sag: "
      "Hallo, ich bin ORVEL. Was kann ich für dich tun?");
  EXPECT_EQ(qwen::greeting_prompt({}), base);
  // A language adds one sentence after the unchanged base text, and the leading space keeps the
  // two apart. An empty language, as above, adds nothing.
  EXPECT_EQ(qwen::greeting_prompt(QStringLiteral("English")),
            base + QStringLiteral(" Sprich dabei ausschließlich in der Sprache English und übersetze den Satz dafür sinngemäß."));
  EXPECT_EQ(qwen::speak_text_prompt(QStringLiteral("Gute Nacht.")),
            QStringLiteral("Sage genau diesen Satz auf Deutsch, wörtlich und ohne Ergänzungen: Gute Nacht."));
}

TEST(QwenProtocol, RealtimeUrlAddsTheModel) {
  const struct {
    const char* endpoint;
    const char* expected;
  } cases[] = {
      {"wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime",
       "wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime?model=qwen3.5-omni-flash-realtime-2026-03-15"},
      {"ws://127.0.0.1:5555/api-ws/v1/realtime?model=old#x",
       "ws://127.0.0.1:5555/api-ws/v1/realtime?model=qwen3.5-omni-flash-realtime-2026-03-15"},
  };
  // The model in the second address is replaced, not added a second time, and the fragment #x is
  // dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(qwen::realtime_url(QUrl(QString::fromLatin1(c.endpoint)), QString::fromLatin1(qwen::DEFAULT_MODEL)).toString(),
              QString::fromLatin1(c.expected));
  }
}

TEST(QwenProtocol, ReadsEveryServiceEvent) {
  using K = qwen::EventKind;
  const QByteArray pcm("\x01\x02\x03\x04", 4);
  // User transcripts are trimmed, whether they come as text or inside an object, and a blank one
  // becomes an empty string, not an error. Transcript deltas keep their spaces: \" wie \" is a
  // piece of a running sentence, and trimming it would glue words together.
  const struct {
    const char* name;
    QByteArray text;
    K kind;
    QString value;  // text or (for audio) the base64 of the audio
  } cases[] = {
      {"speech started", R"({"type":"input_audio_buffer.speech_started","audio_start_ms":5})", K::SpeechStarted, {}},
      {"speech stopped", R"({"type":"input_audio_buffer.speech_stopped"})", K::SpeechStopped, {}},
      {"transcript text", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"  Hallo du \n"})",
       K::UserTranscript, QStringLiteral("Hallo du")},
      {"transcript map", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":{"transcript":" Im Kreis "}})",
       K::UserTranscript, QStringLiteral("Im Kreis")},
      {"transcript blank", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"   "})",
       K::UserTranscript, QString()},
      {"audio", R"({"type":"response.audio.delta","delta":"AQIDBA=="})", K::AudioDelta, QStringLiteral("AQIDBA==")},
      {"audio empty", R"({"type":"response.audio.delta","delta":""})", K::AudioDelta, QString()},
      {"text", R"({"type":"response.audio_transcript.delta","delta":" wie "})", K::TranscriptDelta, QStringLiteral(" wie ")},
      {"error", R"({"type":"error","error":{"message":"Invalid modalities"}})", K::Error, QStringLiteral("Invalid modalities")},
      {"error without message", R"({"type":"error","error":{"code":"x"}})", K::Error, QStringLiteral("?")},
      {"error not a map", R"({"type":"error","error":"kaputt"})", K::Error, QStringLiteral("?")},
      {"answer begins", R"({"type":"response.created","response":{}})", K::ResponseCreated, {}},
      {"published but unused", R"({"type":"response.output_item.added","item":{}})", K::Ignored, {}},
      {"unknown", R"({"type":"rate_limits.updated"})", K::Unknown, {}},
  };
  for (const auto& c : cases) {
    const qwen::ServerEvent e = qwen::parse_server_event(c.text);
    EXPECT_EQ(int(e.kind), int(c.kind)) << c.name;
    // Audio rows compare the decoded bytes, encoded again for a readable failure. All others
    // compare the text, so kinds that carry none must leave it empty.
    if (c.kind == K::AudioDelta) EXPECT_EQ(QString::fromLatin1(e.audio.toBase64()), c.value) << c.name;
    else EXPECT_EQ(e.text, c.value) << c.name;
  }
  // The event keeps the parsed JSON, so a caller can read details such as the status that have no
  // field of their own.
  const qwen::ServerEvent done = qwen::parse_server_event(R"({"type":"response.done","response":{"status":"completed"}})");
  EXPECT_EQ(int(done.kind), int(K::ResponseDone));
  EXPECT_EQ(done.json["response"]["status"], "completed");
  EXPECT_EQ(qwen::parse_server_event(R"({"type":"response.audio.delta","delta":"AQIDBA=="})").audio, pcm);
}

// Deltas name their answer in response_id at the top level, while created and done events carry it
// as response.id. A missing or numeric id gives an empty string; the event is not refused for it,
// and CutAnswers has a rule for such nameless audio.
TEST(QwenProtocol, EventsNameTheAnswerTheyBelongTo) {
  const struct {
    QByteArray text;
    const char* id;
  } cases[] = {
      {R"({"type":"response.audio.delta","response_id":"resp_7","item_id":"i","delta":"AQIDBA=="})", "resp_7"},
      {R"({"type":"response.audio.delta","delta":"AQIDBA=="})", ""},
      {R"({"type":"response.audio.delta","response_id":7,"delta":"AQIDBA=="})", ""},
      {R"({"type":"response.created","response":{"id":"resp_8","status":"in_progress"}})", "resp_8"},
      {R"({"type":"response.created","response":{}})", ""},
      {R"({"type":"response.done","response":{"id":"resp_8","status":"cancelled"}})", "resp_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(qwen::parse_server_event(c.text).response_id, c.id) << c.text.toStdString();
}

TEST(CutAnswersRule, ABargeInEvery200MsForAMinuteKeepsDroppingLateAudioInBoundedMemory) {
  CutAnswers cut;
  // 300 answers, each spoken over; each one's late audio arrives after the next has begun.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "resp_" + std::to_string(i);
    // The order matters: started() makes this the current answer, and cut() then marks it as
    // spoken over. Until the cut, its audio must pass.
    cut.started(id);
    EXPECT_FALSE(cut.drops(id));
    cut.cut();
    EXPECT_TRUE(cut.drops(id));
    // Audio without an id is judged by the current answer, so it is dropped as long as that answer
    // is cut.
    EXPECT_TRUE(cut.drops(""));
    // The start of a new answer does not clear the previous cut, so late audio of the one before
    // is still dropped.
    if (i > 0) EXPECT_TRUE(cut.drops("resp_" + std::to_string(i - 1)));
  }
  // The last 32 stay known; what is older has long stopped arriving.
  EXPECT_TRUE(cut.drops("resp_268"));
  // With 32 ids remembered after the last cut, the oldest is 299 - 31 = 268, which is why the
  // check above picks that one.
  EXPECT_TRUE(cut.drops("resp_299"));
  cut.started("resp_300");
  // A new answer has begun and is not cut, so audio without an id passes again.
  EXPECT_FALSE(cut.drops(""));
  // An id that was cut and is announced again is a new answer.
  cut.started("resp_299");
  // Announcing the id must take it off the list of cut answers, or the new answer would stay
  // silent.
  EXPECT_FALSE(cut.drops("resp_299"));
}

TEST(QwenProtocol, RefusesBadEventsWithAReason) {
  // These brackets are never closed, so the text is also invalid JSON. The expected reason is the
  // depth, which means that the depth is judged ahead of the general syntax error.
  QByteArray deep;
  for (int i = 0; i < 100000; ++i) deep += '[';
  // The event is well formed with a valid delta, which leaves its size as the one reason to refuse
  // it.
  const QByteArray huge = R"({"type":"response.audio_transcript.delta","delta":")" + QByteArray(10 * 1024 * 1024, 'a') + R"("})";
  const struct {
    const char* name;
    QByteArray text;
    const char* problem_part;
  } cases[] = {
      {"malformed", R"({"type":"response.audio.delta", "delta":)", "kein gültiges JSON"},
      {"empty", "", "kein gültiges JSON"},
      {"list", "[1,2,3]", "kein Objekt"},
      {"number", "42", "kein Objekt"},
      {"no type", R"({"delta":"x"})", "ohne type"},
      {"type not text", R"({"type":7})", "type ist kein Text"},
      {"delta missing", R"({"type":"response.audio.delta"})", "Feld delta fehlt"},
      {"delta a number", R"({"type":"response.audio.delta","delta":12})", "Feld delta hat den Typ number"},
      {"delta not base64", R"({"type":"response.audio.delta","delta":"@@nicht base64!"})", "kein Base64"},
      {"text delta a list", R"({"type":"response.audio_transcript.delta","delta":["a"]})", "Feld delta hat den Typ array"},
      {"transcript map without text", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":{"x":1}})",
       "transcript-Objekt ohne Text"},
      {"transcript missing", R"({"type":"conversation.item.input_audio_transcription.completed"})", "Feld transcript fehlt"},
      {"transcript a number", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":3})",
       "Feld transcript hat den Typ number"},
      {"deep nesting", deep, "zu tief"},
      {"10 MB", huge, "zu groß"},
  };
  for (const auto& c : cases) {
    const qwen::ServerEvent e = qwen::parse_server_event(c.text);
    EXPECT_EQ(int(e.kind), int(qwen::EventKind::Bad)) << c.name;
    // Only a part of the German message is compared, so the wording around it may change. The
    // expected part is UTF-8 because of its umlauts.
    EXPECT_TRUE(e.problem.contains(QString::fromUtf8(c.problem_part))) << c.name << ": " << e.problem.toStdString();
  }
}

TEST(QwenProtocol, CameraPicturesMustBeCompleteJpegsOfAllowedSize) {
  // Builds bytes with the JPEG start marker FF D8 and end marker FF D9 around filler. That is
  // enough to pass, so the rule looks at size and markers and does not decode the picture. The
  // size must be at least 2 for the indexes to be valid.
  auto jpeg_like = [](int size) {
    QByteArray b(size, 'x');
    b[0] = char(0xFF);
    b[1] = char(0xD8);
    b[size - 2] = char(0xFF);
    b[size - 1] = char(0xD9);
    return b;
  };
  QByteArray no_end = jpeg_like(1000);
  // Index 999 is the second byte of the end marker; below, index 1 is the second byte of the start
  // marker. Each picture thus breaks exactly one rule while its size stays allowed.
  no_end[999] = 0;
  QByteArray no_start = jpeg_like(1000);
  no_start[1] = 0;
  // With 508 bytes this lies inside the size limits, so it is refused for its markers. The
  // explicit length keeps the signature apart from the filler.
  const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(500, 'p');
  const struct {
    const char* name;
    QByteArray bytes;
    bool ok;
  } cases[] = {
      {"99 bytes", jpeg_like(99), false},        {"100 bytes", jpeg_like(100), true},
      {"500000 bytes", jpeg_like(500000), true}, {"500001 bytes", jpeg_like(500001), false},
      {"no end marker", no_end, false},          {"no start marker", no_start, false},
      {"png", png, false},
  };
  // Both limits are inclusive: 100 and 500000 bytes pass, 99 and 500001 do not.
  for (const auto& c : cases) {
    EXPECT_EQ(qwen::is_uploadable_jpeg(c.bytes), c.ok) << c.name;
    // The base64 form has to give the same verdict, so its limits apply to the decoded bytes:
    // 500000 bytes are 666668 characters of base64 and still pass.
    EXPECT_EQ(qwen::is_uploadable_jpeg_b64(QString::fromLatin1(c.bytes.toBase64())), c.ok) << c.name;
  }
  EXPECT_TRUE(qwen::is_uploadable_jpeg_b64(jpeg_b64(64, 48, 10, 200, 30)));
  // The data URL prefix is not stripped; callers have to hand over bare base64.
  EXPECT_FALSE(qwen::is_uploadable_jpeg_b64(QStringLiteral("data:image/jpeg;base64,") + jpeg_b64(64, 48, 1, 2, 3)));
  EXPECT_FALSE(qwen::is_uploadable_jpeg_b64(QString()));
}

TEST(QwenProtocol, FrameDiffComparesSmallRgbCopies) {
  const QString black = jpeg_b64(320, 240, 0, 0, 0);
  const QString white = jpeg_b64(160, 120, 255, 255, 255);
  const QString grey = jpeg_b64(320, 240, 128, 128, 128);
  // The result runs from 0 for equal to 1 for opposite pictures. The tolerances leave room for
  // JPEG loss and scaling.
  EXPECT_NEAR(qwen::frame_diff(black, black), 0.0, 0.01);
  EXPECT_NEAR(qwen::frame_diff(black, white), 1.0, 0.02);  // different sizes compare after scaling
  // Grey 128 against black is 128 / 255, about 0.502.
  EXPECT_NEAR(qwen::frame_diff(black, grey), 0.5, 0.03);
  // A pure red and a pure blue picture differ in two of three channels.
  EXPECT_NEAR(qwen::frame_diff(jpeg_b64(64, 64, 255, 0, 0), jpeg_b64(64, 64, 0, 0, 255)), 2.0 / 3.0, 0.05);
  // If either side cannot be read as a picture, the result is 1.0, the greatest difference. A
  // caller that looks for change therefore sees a change, not an error.
  EXPECT_EQ(qwen::frame_diff(black, QStringLiteral("bm90IGEgcGljdHVyZQ==")), 1.0);
  EXPECT_EQ(qwen::frame_diff(QStringLiteral("%%%"), black), 1.0);
  // Two empty strings are equal as text but still give 1.0, because neither is a picture.
  EXPECT_EQ(qwen::frame_diff(QString(), QString()), 1.0);
}

TEST(QwenProtocol, BlockRms) {
  const std::vector<int16_t> silence(1024, 0);
  const std::vector<int16_t> full(1024, 32767);
  std::vector<int16_t> square(1024);
  // The samples alternate in sign, so their plain mean is 0. Only squaring before averaging gives
  // the expected level of about 0.5.
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 16384 : -16384;
  EXPECT_EQ(qwen::block_rms(silence.data(), silence.size()), 0.0f);
  // The divisor is 32767, so the largest positive sample gives 1.0.
  EXPECT_NEAR(qwen::block_rms(full.data(), full.size()), 1.0f, 1e-6);
  EXPECT_NEAR(qwen::block_rms(square.data(), square.size()), 16384.0f / 32767.0f, 1e-5);
  // An empty block gives 0 without touching the pointer or dividing by the count of zero.
  EXPECT_EQ(qwen::block_rms(nullptr, 0), 0.0f);
}

TEST(QwenProtocol, ConnectionEndsAreJudgedByCodeNotByText) {
  const struct {
    int code;
    bool closing_handshake;
    bool quiet;
  } closes[] = {
      {1000, true, true}, {1001, true, true}, {1011, true, false}, {1006, false, false},
      {1000, false, false},  // no closing handshake: lost, whatever the code field says
      {1008, true, false},   {4000, true, false},
  };
  // A close is quiet only if the closing handshake took place and the code is 1000 (normal) or
  // 1001 (going away). 1011 fails despite a complete handshake, because the code reports a server
  // error.
  for (const auto& c : closes) {
    EXPECT_EQ(qwen::is_quiet_close(c.code, c.closing_handshake), c.quiet) << c.code << " " << c.closing_handshake;
  }
  using S = QAbstractSocket;
  // Any state but connected means the connection is gone, even with no error set. While connected,
  // the error decides: a closed remote host or a network error ends it, whereas a datagram that is
  // too large concerns only that one send.
  const struct {
    S::SocketState state;
    S::SocketError error;
    bool gone;
  } sends[] = {
      {S::ConnectedState, S::UnknownSocketError, false},   {S::ConnectedState, S::RemoteHostClosedError, true},
      {S::ConnectedState, S::NetworkError, true},          {S::ClosingState, S::UnknownSocketError, true},
      {S::UnconnectedState, S::UnknownSocketError, true},  {S::ConnectedState, S::DatagramTooLargeError, false},
  };
  for (const auto& c : sends) EXPECT_EQ(qwen::is_connection_gone(c.state, c.error), c.gone) << c.state << " " << c.error;
  const struct {
    S::SocketError error;
    const char* text;
    int status;
  } refusals[] = {
      {S::ConnectionRefusedError, "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized).", 401},
      {S::ConnectionRefusedError, "QWebSocketPrivate::processHandshake: Unhandled http status code: 403 (Forbidden).", 403},
      {S::ConnectionRefusedError, "Connection refused", 0},
      {S::RemoteHostClosedError, "Unhandled http status code: 401 (Unauthorized).", 0},
      {S::ConnectionRefusedError, "Unhandled http status code: 4010 (x)", 0},
      {S::ConnectionRefusedError, "Host 10.0.0.401 refused", 0},
  };
  // The status counts only when the error is ConnectionRefusedError and the text has the status
  // phrase followed by a three-digit number. So 4010 is not read as 401, the 401 inside an address
  // is ignored, and 0 stands for no status found.
  for (const auto& c : refusals) {
    EXPECT_EQ(qwen::handshake_refusal_status(c.error, QString::fromLatin1(c.text)), c.status) << c.text;
  }
}

namespace {

// Builds a chat history in the given order. The content is Json, not text, so that rows can also
// hold null or a list of parts.
Json history(std::initializer_list<std::pair<const char*, Json>> messages) {
  Json h = Json::array();
  for (const auto& [role, content] : messages) h.push_back(Json{{"role", role}, {"content", content}});
  return h;
}

// role: text, per item, after checking each item's shape.
std::vector<std::string> item_lines(const std::vector<QByteArray>& items) {
  std::vector<std::string> out;
  for (const QByteArray& raw : items) {
    const Json j = parse(raw);
    EXPECT_EQ(j["type"], "conversation.item.create");
    const Json& item = j["item"];
    EXPECT_EQ(item["type"], "message");
    EXPECT_EQ(item["content"].size(), 1u);
    const std::string role = item["role"];
    // The type of the text part depends on the role: input_text for the user, text for the
    // assistant.
    EXPECT_EQ(item["content"][0]["type"], role == "user" ? "input_text" : "text") << role;
    out.push_back(role + ": " + item["content"][0]["text"].get<std::string>());
  }
  return out;
}

}  // namespace

TEST(QwenProtocol, ContextItemsCarryTheLastTurnsOldestFirst) {
  // Eight messages leave four items. System and tool messages, the empty text and the null content
  // are skipped, outer spaces are trimmed, and of the mixed message only the text part remains,
  // without its picture.
  const Json h = history({{"system", "Heute ist der ..."},
                          {"user", "  Ich bin Tom  "},
                          {"assistant", "Hallo Tom!"},
                          {"tool", "x"},
                          {"user", ""},
                          {"user", Json::array({Json{{"type", "image_url"}, {"image_url", "data:..."}},
                                                Json{{"type", "text"}, {"text", "Was siehst du?"}}})},
                          {"assistant", Json(nullptr)},
                          {"assistant", "Eine Tasse."}});
  EXPECT_EQ(item_lines(qwen::context_items(h)),
            (std::vector<std::string>{"user: Ich bin Tom", "assistant: Hallo Tom!", "user: Was siehst du?",
                                      "assistant: Eine Tasse."}));
  EXPECT_TRUE(qwen::context_items(Json::array()).empty());
  // A history that is not an array gives no items instead of an error.
  EXPECT_TRUE(qwen::context_items(Json::object()).empty());
  EXPECT_TRUE(qwen::context_items(history({{"system", "nur Anweisungen"}})).empty());
}

TEST(QwenProtocol, ContextItemsStayWithinTwentyTurnsAndEightThousandCharacters) {
  // 30 turns of 100 characters: the newest 20.
  Json many = Json::array();
  for (int i = 0; i < 30; ++i) {
    // Each text is its own index padded with zeros to 100 characters, so the text shows which turn
    // was kept. Even indexes are the user's.
    many.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", QStringLiteral("%1").arg(i, 100, 10, QLatin1Char('0')).toStdString()}});
  }
  std::vector<std::string> lines = item_lines(qwen::context_items(many));
  // Twenty such turns are only 2000 characters, so the turn limit alone decides: of 0 to 29 the
  // turns 10 to 29 remain, still oldest first.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "user: " + std::string(98, '0') + "10");
  EXPECT_EQ(lines.back(), "assistant: " + std::string(98, '0') + "29");

  // Long turns: whole ones from the newest back while they fit in 8000 characters.
  const std::string k3(3000, 'a');
  const Json big = history({{"user", "alt"}, {"assistant", std::string(3000, 'b')}, {"user", k3}, {"assistant", k3}});
  lines = item_lines(qwen::context_items(big));
  // The two newest turns make 6000 characters and a third would make 9000. The oldest, \"alt\",
  // would still fit, but the selection stops at the first turn that does not, so the context has
  // no gap in the middle.
  ASSERT_EQ(lines.size(), 2u) << "one more 3000 would pass 8000: older turns are not taken past it";
  size_t chars = 0;
  // Takes off the role and the \": \" that item_lines() put in front, which do not count towards
  // the limit.
  for (const std::string& l : lines) chars += l.size() - l.find(": ") - 2;
  EXPECT_LE(chars, 8000u);

  // The newest turn alone is longer: its end is kept, and no character is cut in half.
  QString longest = QStringLiteral("Anfang ") + QString(9000, QLatin1Char('x')) + QStringLiteral(" 😀 Ende");
  // The long text has 7 + 9000 + 8 = 9015 UTF-16 units, the emoji counting as two, so the first
  // 1015 are cut. That uses up the whole allowance and leaves no room for \"davor\".
  const Json one = history({{"user", "davor"}, {"assistant", longest.toStdString()}});
  const std::vector<QByteArray> items = qwen::context_items(one);
  ASSERT_EQ(items.size(), 1u);
  const QString kept = QString::fromStdString(parse(items[0])["item"]["content"][0]["text"].get<std::string>());
  // QString counts UTF-16 units, and the limit is measured in the same units, not in UTF-8 bytes.
  EXPECT_EQ(kept.size(), 8000);
  EXPECT_TRUE(kept.endsWith(QStringLiteral(" 😀 Ende")));
  // Cutting at 8000 would split the leading emoji's pair: the cut moves past it.
  const QString pair_text = QStringLiteral("😀") + QString(7999, QLatin1Char('y'));  // 8001 UTF-16 units
  // Keeping the last 8000 of 8001 units would start at the second half of the emoji. Moving on by
  // one unit leaves 7999, slightly under the limit but valid text.
  const auto pair_items = qwen::context_items(history({{"user", pair_text.toStdString()}}));
  ASSERT_EQ(pair_items.size(), 1u);
  EXPECT_EQ(QString::fromStdString(parse(pair_items[0])["item"]["content"][0]["text"].get<std::string>()),
            QString(7999, QLatin1Char('y')));

  // Other limits.
  EXPECT_EQ(item_lines(qwen::context_items(big, 1, 8000)), (std::vector<std::string>{"assistant: " + k3}));
  // A limit of zero turns gives no items at all.
  EXPECT_TRUE(qwen::context_items(big, 0, 8000).empty());
  // With no characters allowed, the newest turn is not shortened to an empty item but left out.
  EXPECT_TRUE(qwen::context_items(big, 20, 0).empty());
}
