// The online recognition client against the HTTP stand-in: the request on the wire (query, type,
// FLAC body), the service's bad answers, the German retry, the settings and what errors may say.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrlQuery>

#include "core/config_store.h"
#include "fakes/fake_http_server.h"
#include "speech/recognition_test_util.h"
#include "speech/web_speech_client.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using test::FakeHttpRequest;
using test::FakeHttpResponse;
using test::FakeHttpServer;

// Qt keeps a reference to argc and uses argv for as long as the application lives, so both are
// static and not locals of one call. An application that already exists is reused, since a process
// may have just one.
QCoreApplication* app() {
  static int argc = 1;
  static char arg0[] = "test_web_speech_client";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return a;
}

class WebSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    data = std::make_unique<test::ScopedAppData>();
    // The address holds the server's port, which is known by now because the server is a member
    // and was built before SetUp() runs.
    qputenv("ORVEL_SPEECH_RECOGNITION_URL", server.url(QStringLiteral("/speech-api/v2/recognize")).toString().toUtf8());
    qputenv("ORVEL_SPEECH_RECOGNITION_KEY", "secret-test-key");
    speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
    // A fatal failure in SetUp() skips the test body, so no test sends empty audio. TearDown()
    // still runs and removes the variables.
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng and ffmpeg make the speech";
  }
  // The variables belong to the whole process; left set, they would steer later tests to a server
  // that is gone.
  void TearDown() override {
    qunsetenv("ORVEL_SPEECH_RECOGNITION_URL");
    qunsetenv("ORVEL_SPEECH_RECOGNITION_KEY");
  }
  // Makes one direct call with the fixture's speech, without the German retry, which lives in
  // _recognize_audio(). The timeout is in milliseconds.
  RecognitionResult recognize(const QString& lang, int timeout_ms = 10000) {
    WebSpeechOptions o;
    o.timeout_ms = timeout_ms;
    return recognize_utterance(speech, 16000, lang, o);
  }
  // May be called again within a test; the newest answer then holds for the following requests.
  void answer(const FakeHttpResponse& r) { server.route("POST", "/speech-api/v2/recognize", r); }

  // Members are built in the order they are declared, so moving this line below the server would
  // build the server without an application.
  QCoreApplication* core = app();  // first: the server needs it
  FakeHttpServer server;
  std::unique_ptr<test::ScopedAppData> data;
  QByteArray speech;
};

TEST_F(WebSpeech, OneUtteranceOnTheWire) {
  answer(FakeHttpResponse::text(test::recognition_body(QStringLiteral("Hallo ORVEL"))));
  const RecognitionResult r = recognize(QStringLiteral("de-DE"));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.text, QStringLiteral("Hallo ORVEL"));
  ASSERT_EQ(server.request_count(), 1);
  const FakeHttpRequest req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/speech-api/v2/recognize");
  // The query is compared as one string, so the order of the parameters is fixed by this test as
  // well as their values.
  EXPECT_EQ(req.query, "client=chromium&lang=de-DE&key=secret-test-key&pFilter=0");
  EXPECT_EQ(req.header("Content-Type"), "audio/x-flac; rate=16000");
  const test::DecodedFlac d = test::decode_flac(req.body);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rate, 16000u);
  EXPECT_EQ(d.channels, 1u);
  EXPECT_EQ(d.bits, 16u);
  // Each 16-bit mono sample takes two bytes. The sizes must agree before memcmp() runs, or it
  // could read past the decoded samples.
  ASSERT_EQ(d.samples.size(), size_t(speech.size() / 2));
  // FLAC is lossless, so the decoded samples must equal the sent PCM byte for byte.
  EXPECT_EQ(0, std::memcmp(d.samples.data(), speech.constData(), size_t(speech.size())));
}

// Each case must end as an ordinary failure with a text that names neither the key nor the port,
// whether the trouble lies in the status, the body or the connection.
TEST_F(WebSpeech, BadAnswersFailWithoutTheAddressAndTheNextRequestWorks) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
  };
  FakeHttpResponse html = FakeHttpResponse::text("<html><b>Internal</b></html>", 500, "text/html");
  const Case cases[] = {
      {"403", FakeHttpResponse::text("{\"error\":\"forbidden key=secret-test-key\"}", 403)},
      {"500 html", html},
      {"empty result only", FakeHttpResponse::text("{\"result\":[]}\n")},
      {"no alternative", FakeHttpResponse::text("{\"result\":[]}\n{\"result\":[{\"final\":true}]}\n")},
      {"not json", FakeHttpResponse::text("<html>hello</html>")},
      {"5 MB body", FakeHttpResponse::generated(5 * 1024 * 1024)},
      {"stall", FakeHttpResponse::stalled()},
      {"drop", [] {
         FakeHttpResponse r;
         r.drop = true;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    answer(c.response);
    // 700 ms instead of the usual 10 seconds keeps the stalled answer from holding up the test.
    const RecognitionResult r = recognize(QStringLiteral("de-DE"), 700);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.isEmpty());
    // The 403 body repeats the key on purpose: an error text that quoted the service's answer
    // unfiltered would fail here.
    EXPECT_FALSE(r.error.contains(QLatin1String("secret-test-key")));
    EXPECT_FALSE(r.error.contains(QLatin1String("key=")));
    EXPECT_FALSE(r.error.contains(QString::number(server.port())));
    server.close_stalled();
  }
  // After eight bad answers the same server gets a good one, which shows that no failure carries
  // over into the next call.
  answer(FakeHttpResponse::text(test::recognition_body(QStringLiteral("<b>wieder</b> da"))));
  const RecognitionResult r = recognize(QStringLiteral("de-DE"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, QStringLiteral("<b>wieder</b> da"));  // markup is text here; the chat escapes it
}

// _recognize_audio() takes the single request as a callable, so the number and order of its
// attempts can be read from the server's request list.
TEST_F(WebSpeech, ConfiguredLanguageFirstThenGermanOnce) {
  // The service knows only German in this test.
  server.route("POST", "/speech-api/v2/recognize", [](const FakeHttpRequest& req) {
    const QUrlQuery q(QString::fromLatin1(req.query));
    if (q.queryItemValue(QStringLiteral("lang")) == QLatin1String("de-DE"))
      return FakeHttpResponse::text(test::recognition_body(QStringLiteral("Hallo ORVEL")));
    // A well-formed answer with no result counts as a failed attempt too, and so leads to the
    // German retry.
    return FakeHttpResponse::text("{\"result\":[]}\n");
  });
  const auto once = [&](const QString& lang) { return recognize(lang); };
  std::optional<QString> text = _recognize_audio(once, QStringLiteral("en-US"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, QStringLiteral("Hallo ORVEL"));
  // Exactly two requests: en-US finds nothing, de-DE succeeds, and nothing follows a success.
  ASSERT_EQ(server.request_count(), 2);
  EXPECT_TRUE(server.requests()[0].query.contains("lang=en-US"));
  EXPECT_TRUE(server.requests()[1].query.contains("lang=de-DE"));

  // German failing is not tried again.
  server.clear_requests();
  // From here the service fails for German as well, which replaces the language-dependent answer
  // above.
  answer(FakeHttpResponse::with_status(503));
  EXPECT_FALSE(_recognize_audio(once, QStringLiteral("de-DE")).has_value());
  EXPECT_EQ(server.request_count(), 1);
  server.clear_requests();
  EXPECT_FALSE(_recognize_audio(once, QStringLiteral("fr-FR")).has_value());
  // fr-FR and then de-DE, both answered with 503: the fallback is tried once and the result stays
  // empty.
  EXPECT_EQ(server.request_count(), 2);

  // A voice name full of query characters stays inside its value.
  server.clear_requests();
  answer(FakeHttpResponse::text("{\"result\":[]}\n"));
  // The language tag keeps the first five characters, "xx-<&". Its ampersand has to be
  // percent-encoded, or it would split the value and add a parameter.
  recognize(_voice_lang_tag(QStringLiteral("xx-<&key=")));
  ASSERT_EQ(server.request_count(), 1);
  const QUrlQuery q(QString::fromLatin1(server.requests()[0].query));
  EXPECT_EQ(q.queryItemValue(QStringLiteral("lang"), QUrl::FullyDecoded), QStringLiteral("xx-<&"));
  EXPECT_EQ(q.allQueryItemValues(QStringLiteral("key"), QUrl::FullyDecoded), QStringList{QStringLiteral("secret-test-key")});
  // Still client, lang, key and pFilter, with nothing split off from the language.
  EXPECT_EQ(q.queryItems().size(), 4);
}

TEST_F(WebSpeech, SettingsAddressAndKey) {
  // Environment over config over the published defaults.
  qunsetenv("ORVEL_SPEECH_RECOGNITION_URL");
  qunsetenv("ORVEL_SPEECH_RECOGNITION_KEY");
  EndpointResult ep = speech_recognition_endpoint();
  ASSERT_TRUE(ep.ok);
  EXPECT_EQ(ep.url.toString(), QStringLiteral("https://www.google.com/speech-api/v2/recognize"));
  EXPECT_EQ(speech_recognition_key(), QString::fromLatin1(SPEECH_RECOGNITION_DEFAULT_KEY));

  data->write_file(QStringLiteral("config.json"),
                   R"({"speech_recognition_url": "http://speech.example.test/recognize", "speech_recognition_key": "cfg-key"})");
  EXPECT_FALSE(speech_recognition_endpoint().ok);  // plain http off loopback carries the voice in clear
  // Key and address are looked up independently: the key from the file is used although the
  // address beside it is refused.
  EXPECT_EQ(speech_recognition_key(), QStringLiteral("cfg-key"));
  server.clear_requests();
  const RecognitionResult refused = recognize(QStringLiteral("de-DE"));
  EXPECT_FALSE(refused.ok);
  // A refused address ends in an error, without falling back to the server that this fixture set
  // up earlier.
  EXPECT_EQ(server.request_count(), 0);

  qputenv("ORVEL_SPEECH_RECOGNITION_KEY", "env-key");
  EXPECT_EQ(speech_recognition_key(), QStringLiteral("env-key"));
  // The config file still holds the plain http address, so an accepted endpoint shows that the
  // environment wins. Https is accepted for a host off loopback.
  qputenv("ORVEL_SPEECH_RECOGNITION_URL", "https://speech.example.test/recognize");
  ep = speech_recognition_endpoint();
  ASSERT_TRUE(ep.ok);
  EXPECT_EQ(ep.url.host(), QStringLiteral("speech.example.test"));
}

}  // namespace
}  // namespace orvel
