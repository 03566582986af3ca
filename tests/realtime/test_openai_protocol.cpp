// The OpenAI realtime protocol functions: the messages, the endpoint and the reading of events.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "realtime/openai_protocol.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// The last argument turns off exceptions, so bad JSON comes back as a discarded value. The
// expectation records the failure with the text but does not stop the calling test.
Json parse(const QByteArray& text) {
  Json j = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text.toStdString();
  return j;
}

}  // namespace

TEST(OpenAIProtocol, SessionUpdateOffersTheCameraToolAndTheVoice) {
  // The umlauts, dash and typographic quotes check that the instructions arrive as intact UTF-8.
  const Json j = parse(openai::session_update(QStringLiteral("Sei nett – „bitte“"), QStringLiteral("cedar")));
  EXPECT_EQ(j["type"], "session.update");
  const Json& s = j["session"];
  EXPECT_EQ(s["type"], "realtime");
  EXPECT_EQ(s["instructions"], "Sei nett – „bitte“");
  // This has to be an ASSERT: the next line indexes the first tool, and reading past the end of a
  // const JSON array is undefined.
  ASSERT_EQ(s["tools"].size(), 1u);
  const Json& tool = s["tools"][0];
  EXPECT_EQ(tool["type"], "function");
  EXPECT_EQ(tool["name"], "get_camera_image");
  EXPECT_EQ(tool["description"],
            "Ruft das aktuelle Kamerabild ab wenn du etwas über das Aussehen, Alter, Stimmung oder die Umgebung des "
            "Nutzers wissen möchtest.");
  // The tool takes no arguments, yet its schema still spells out an empty properties object and an
  // empty required array. The two are different JSON types, hence the explicit object() and
  // array().
  EXPECT_EQ(tool["parameters"], Json({{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}));
  EXPECT_EQ(s["tool_choice"], "auto");
  EXPECT_EQ(s["audio"]["output"]["voice"], "cedar");
  EXPECT_DOUBLE_EQ(s["audio"]["output"]["speed"].get<double>(), 0.9);
}

TEST(OpenAIProtocol, ClientMessages) {
  // Three little-endian samples: 1, 32767 and -32768. The length is given explicitly because the
  // data contains zero bytes, at which a plain C string would end.
  const QByteArray pcm("\x01\x00\xff\x7f\x00\x80", 6);
  const Json append = parse(openai::audio_append(pcm.constData(), size_t(pcm.size())));
  EXPECT_EQ(append, Json({{"type", "input_audio_buffer.append"}, {"audio", pcm.toBase64().toStdString()}}));

  // The caller passes bare base64; the message function puts the data URL prefix in front of it.
  // The picture comes before the text in the content array, and the comparison is sensitive to
  // that order.
  const Json both = parse(openai::user_message(QStringLiteral("Was siehst du?"), QStringLiteral("AAAA")));
  EXPECT_EQ(both["type"], "conversation.item.create");
  EXPECT_EQ(both["item"]["type"], "message");
  EXPECT_EQ(both["item"]["role"], "user");
  EXPECT_EQ(both["item"]["content"],
            Json::array({Json{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,AAAA"}},
                         Json{{"type", "input_text"}, {"text", "Was siehst du?"}}}));
  // An empty text leaves out its content part entirely instead of sending an empty one. The next
  // check shows the same for a missing picture.
  EXPECT_EQ(parse(openai::user_message(QString(), QStringLiteral("AAAA")))["item"]["content"],
            Json::array({Json{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,AAAA"}}}));
  EXPECT_EQ(parse(openai::user_message(QStringLiteral("Hallo")))["item"]["content"],
            Json::array({Json{{"type", "input_text"}, {"text", "Hallo"}}}));

  // The call_id has to come back unchanged, because it ties this output to the function call the
  // service made.
  EXPECT_EQ(parse(openai::function_output(QStringLiteral("call_7"), QStringLiteral("Kamera nicht verfügbar."))),
            Json({{"type", "conversation.item.create"},
                  {"item", {{"type", "function_call_output"}, {"call_id", "call_7"}, {"output", "Kamera nicht verfügbar."}}}}));
  EXPECT_EQ(parse(openai::response_create()), Json({{"type", "response.create"}}));
  EXPECT_EQ(parse(openai::response_cancel()), Json({{"type", "response.cancel"}}));
}

TEST(OpenAIProtocol, EndpointFromTheEnvironmentOrTheDefaultWithTheModelInTheQuery) {
  test::ScopedAppData data;
  // A value set in the developer's shell would otherwise replace the default that is checked next.
  qunsetenv("ORVEL_OPENAI_WS_URL");
  EndpointResult r = openai::ws_endpoint();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.url, QUrl(QStringLiteral("wss://api.openai.com/v1/realtime")));
  // The endpoint and the model are joined in a separate step: ws_endpoint() returns the address
  // without a query, and realtime_url() adds the model while leaving the path alone.
  const QUrl url = openai::realtime_url(r.url, QStringLiteral("gpt-realtime-2"));
  EXPECT_EQ(url.path(), QStringLiteral("/v1/realtime"));
  EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("model")), QStringLiteral("gpt-realtime-2"));

  qputenv("ORVEL_OPENAI_WS_URL", "ws://127.0.0.1:9/v1/realtime");
  r = openai::ws_endpoint();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.url.port(), 9);
  // Plain ws:// leaves this machine never.
  qputenv("ORVEL_OPENAI_WS_URL", "ws://example.org/v1/realtime");
  EXPECT_FALSE(openai::ws_endpoint().ok);
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  qunsetenv("ORVEL_OPENAI_WS_URL");
}

TEST(OpenAIProtocol, ServiceEvents) {
  using K = openai::EventKind;
  // Two samples, four bytes. The odd-audio row appends an 'x' to make five bytes and expects these
  // four back.
  const QByteArray pcm("\x10\x00\x20\x00", 4);
  struct Case {
    const char* what;
    std::string json;
    K kind;
    // Rows that leave out audio or call_id expect them empty, since both are compared for every
    // row.
    QByteArray audio = {};
    QString text = {};
    QString call_id = {};
  };
  const Case cases[] = {
      {"speech started", R"({"type":"input_audio_buffer.speech_started","audio_start_ms":1000})", K::SpeechStarted},
      {"speech stopped", R"({"type":"input_audio_buffer.speech_stopped"})", K::SpeechStopped},
      {"audio", R"({"type":"response.output_audio.delta","delta":")" + pcm.toBase64().toStdString() + R"("})",
       K::AudioDelta, pcm},
      {"odd audio loses its stray byte",
       R"({"type":"response.output_audio.delta","delta":")" + (pcm + 'x').toBase64().toStdString() + R"("})",
       K::AudioDelta, pcm},
      {"empty audio", R"({"type":"response.output_audio.delta","delta":""})", K::AudioDelta},
      {"audio not base64", R"({"type":"response.output_audio.delta","delta":"%%%not base64%%%"})", K::Bad},
      {"audio delta a number", R"({"type":"response.output_audio.delta","delta":5})", K::Bad},
      {"transcript", R"({"type":"response.output_audio_transcript.delta","delta":"Hal"})", K::TranscriptDelta, {},
       QStringLiteral("Hal")},
      {"done", R"({"type":"response.done","response":{"status":"completed"}})", K::ResponseDone},
      {"camera call",
       R"({"type":"response.function_call_arguments.done","name":"get_camera_image","call_id":"call_1","arguments":"{}"})",
       K::CameraToolCall, {}, {}, QStringLiteral("call_1")},
      {"camera call without call_id", R"({"type":"response.function_call_arguments.done","name":"get_camera_image"})",
       K::Bad},
      {"camera call with an empty call_id",
       R"({"type":"response.function_call_arguments.done","name":"get_camera_image","call_id":" "})", K::Bad},
      {"camera call with a numeric call_id",
       R"({"type":"response.function_call_arguments.done","name":"get_camera_image","call_id":7})", K::Bad},
      {"another tool", R"({"type":"response.function_call_arguments.done","name":"get_weather","call_id":"c"})",
       K::OtherToolCall},
      {"error", R"({"type":"error","error":{"message":"Kaputt"}})", K::Error, {}, QStringLiteral("Kaputt")},
      {"error without message", R"({"type":"error","error":{"code":"x"}})", K::Error, {}, QStringLiteral("?")},
      {"error without error", R"({"type":"error"})", K::Error, {}, QStringLiteral("?")},
      {"published, unused", R"({"type":"session.updated","session":{}})", K::Ignored},
      {"user transcript, unused", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})",
       K::Ignored},
      {"the other service's delta name", R"({"type":"response.audio.delta","delta":""})", K::Unknown},
      {"not JSON", "nope", K::Bad},
      {"not an object", "[1,2]", K::Bad},
      {"no type", R"({"delta":"x"})", K::Bad},
      {"type not text", R"({"type":3})", K::Bad},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), K::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const openai::ServerEvent e = openai::parse_server_event(QByteArray::fromStdString(c.json));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.audio, c.audio);
    // Text is compared only where a row names one. Rows without it, including the Bad ones, make
    // no statement about the text field.
    if (!c.text.isEmpty()) EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.call_id, c.call_id);
    // A refused event must say why; the wording itself is left open here.
    if (c.kind == K::Bad) EXPECT_FALSE(e.problem.isEmpty());
  }
  // The filler alone is as long as the limit, so the wrapper around it pushes the event past it.
  // The JSON is well formed and would otherwise read as an error event, so only its size can make
  // it Bad.
  const QByteArray huge = "{\"type\":\"error\",\"x\":\"" + QByteArray(int(openai::MAX_EVENT_BYTES), 'a') + "\"}";
  EXPECT_EQ(openai::parse_server_event(huge).kind, K::Bad);
}
