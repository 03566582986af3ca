/*
 * Runs the speech client against a local fake server and checks both what goes over the wire and
 * what comes back. The suite runs twice, over plain WebSocket and over TLS, chosen by the bool
 * parameter. SetUp starts a fresh server, gives it one cached MP3 to answer with and zeroes the
 * clock skew, which is static state shared by clients across tests. A test may then arrange a
 * fault, calls synthesize, and compares the result with that MP3 or with the requests the server
 * recorded.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QUrlQuery>

#include <atomic>
#include <thread>

#include "fakes/fake_tts_server.h"
#include "speech/edge_tts_client.h"
#include "speech/edge_tts_protocol.h"
#include "speech/speech_test_util.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using test::FakeTtsServer;
using test::TtsFault;

// The MP3 is made once per process and reused, so comparisons between tests see identical bytes. A
// failure is cached too as an empty array, which SetUp turns into a failed assertion before the
// test body runs.
QByteArray fixture() {
  static QByteArray bytes = [] {
    static QTemporaryDir dir;
    QString path;
    if (!test::make_speech_mp3(dir.path(), QStringLiteral("fx"), QStringLiteral("Hallo, ich bin Orfel."), &path)) return QByteArray();
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  return bytes;
}

QString sec_ms_gec_t(qint64 t) { return sec_ms_gec(t, QString::fromLatin1(EDGE_TTS_PUBLISHED_TOKEN)); }

// Short timeouts keep the stall cases fast: a silent server costs about 500 ms per wait instead of
// holding up the run.
EdgeTtsOptions quick(const QUrl& url) {
  EdgeTtsOptions o;
  o.url = url;
  o.open_timeout_ms = 2000;
  o.frame_timeout_ms = 500;
  return o;
}

class EdgeTtsClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FakeTtsServer>(GetParam());
    ASSERT_TRUE(server_->ok()) << server_->error().toStdString();
    // Must be set before a client connects, so that the TLS run can accept the fake server's own
    // certificate authority. TearDown removes it again, because the environment outlives the test.
    if (GetParam()) qputenv("ORVEL_TLS_CA_FILE", server_->ca_file().toUtf8());
    ASSERT_FALSE(fixture().isEmpty());
    server_->set_audio(fixture());
    // The skew is static, so a correction learned in one test would otherwise shift the access
    // tokens of the next.
    EdgeTtsClient::set_clock_skew(0.0);
  }
  void TearDown() override { qunsetenv("ORVEL_TLS_CA_FILE"); }
  // Declared before server_, so it is destroyed after it and the scoped data outlives the server.
  test::ScopedAppData data_;
  std::unique_ptr<FakeTtsServer> server_;
};

TEST_P(EdgeTtsClientTest, OneSentenceOnTheWire) {
  EdgeTtsClient client(quick(server_->url()));
  const EdgeTtsResult r = client.synthesize(QStringLiteral("Hallo <Welt> & \"du\""), QStringLiteral("de-DE-ConradNeural"),
                                            QStringLiteral("+20%"), QStringLiteral("-10Hz"));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.mp3, fixture());
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  // The recorded target holds only path and query. The dummy scheme and host turn it into a full
  // URL that QUrl can take apart.
  const QUrlQuery query(QUrl(QStringLiteral("http://x") + QString::fromLatin1(q.target)));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("TrustedClientToken")), QStringLiteral("6A5AA1D4EAFF4E9FB37E23D68491D6F4"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(query.queryItemValue(QStringLiteral("ConnectionId"))).hasMatch());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{64}$")).match(query.queryItemValue(QStringLiteral("Sec-MS-GEC"))).hasMatch());
  EXPECT_EQ(query.queryItemValue(QStringLiteral("Sec-MS-GEC-Version")), QStringLiteral("1-143.0.3650.75"));
  EXPECT_EQ(q.headers.value("origin"), QByteArray("chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"));
  EXPECT_TRUE(q.headers.value("user-agent").contains("Edg/143.0.0.0"));
  EXPECT_EQ(q.headers.value("pragma"), QByteArray("no-cache"));
  EXPECT_EQ(q.headers.value("cache-control"), QByteArray("no-cache"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^muid=[0-9A-F]{32};$")).match(QString::fromLatin1(q.headers.value("cookie"))).hasMatch());
  EXPECT_TRUE(q.speech_config.contains("Path:speech.config"));
  EXPECT_TRUE(q.speech_config.contains("audio-24khz-48kbitrate-mono-mp3"));
  // Attribute order and quoting are compared literally, so a harmless-looking change to the SSML
  // template fails here. The volume is not a synthesize argument and stays at +0%.
  EXPECT_TRUE(q.ssml.contains("<voice name='de-DE-ConradNeural'><prosody pitch='-10Hz' rate='+20%' volume='+0%'>"));
  EXPECT_EQ(FakeTtsServer::ssml_text(q.ssml), QByteArray("Hallo &lt;Welt&gt; &amp; &quot;du&quot;"));
}

// Voice, rate and pitch end up inside quoted attributes, so a value that does not fit the expected
// form is replaced by its default instead of being escaped. Here all three are bad, and the
// request still succeeds with the Katja voice, +0% and +0Hz.
TEST_P(EdgeTtsClientTest, MarkupInjectionFallsBackToDefaults) {
  EdgeTtsClient client(quick(server_->url()));
  const EdgeTtsResult r = client.synthesize(QStringLiteral("x"), QStringLiteral("x'/><voice name='y"),
                                            QStringLiteral("fast"), QStringLiteral("+0Hz'><break"));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QByteArray ssml = server_->requests().at(0).ssml;
  EXPECT_TRUE(ssml.contains("<voice name='de-DE-KatjaNeural'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>x<"));
  // The closing tag reads "</voice" and does not match, so a count of 1 means that no second voice
  // element got in.
  EXPECT_EQ(ssml.count("<voice"), 1);
}

TEST_P(EdgeTtsClientTest, ForbiddenWithDateCorrectsTheClockOnce) {
  const QDateTime server_time = QDateTime::currentDateTimeUtc().addSecs(3 * 3600);
  // Refuses only the first handshake and sends a Date three hours ahead. The client must take the
  // skew from that header and try again by itself within the same synthesize call.
  server_->forbid_handshakes(1, QLocale::c().toString(server_time, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1());
  EdgeTtsClient client(quick(server_->url()));
  const EdgeTtsResult r = client.synthesize(QStringLiteral("Hallo"), {}, QStringLiteral("+0%"), {});
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // Three hours are 10800 seconds; the 5 seconds of tolerance cover whole-second dates and the
  // time the exchange takes.
  EXPECT_NEAR(EdgeTtsClient::clock_skew(), 3 * 3600.0, 5.0);
  const auto reqs = server_->requests();
  // The refused handshake is recorded as well, so index 0 is the first try and index 1 the retry.
  ASSERT_EQ(reqs.size(), 2u);
  const QUrlQuery retry(QUrl(QStringLiteral("http://x") + QString::fromLatin1(reqs[1].target)));
  const QString want = sec_ms_gec_t(server_time.toSecsSinceEpoch());
  // The retry's token belongs to the server's five minutes (or the next one, at a boundary).
  EXPECT_TRUE(retry.queryItemValue(QStringLiteral("Sec-MS-GEC")) == want ||
              retry.queryItemValue(QStringLiteral("Sec-MS-GEC")) == sec_ms_gec_t(server_time.toSecsSinceEpoch() + 300));
}

TEST_P(EdgeTtsClientTest, BadAnswersFailAndTheNextRequestWorks) {
  // Each case arranges one kind of failure. Five refusals without a Date leave nothing to correct
  // the clock with, and two refusals with a Date use up the single retry.
  const struct {
    const char* name;
    std::function<void(FakeTtsServer&)> arrange;
  } cases[] = {
      {"401", [](FakeTtsServer& s) { s.set_refuse_status(401); }},
      {"403 without Date", [](FakeTtsServer& s) { s.forbid_handshakes(5, {}); }},
      {"403 twice with Date", [](FakeTtsServer& s) { s.forbid_handshakes(2, "Thu, 01 Jan 2026 12:00:00 GMT"); }},
      {"drop after the 3rd audio frame", [](FakeTtsServer& s) { s.set_fault(TtsFault::drop_after_3rd_audio); }},
      {"stall after ssml", [](FakeTtsServer& s) { s.set_fault(TtsFault::stall_after_ssml); }},
      {"stall mid-audio", [](FakeTtsServer& s) { s.set_fault(TtsFault::stall_mid_audio); }},
      {"turn.end without audio", [](FakeTtsServer& s) { s.set_fault(TtsFault::turn_end_without_audio); }},
      {"unknown path", [](FakeTtsServer& s) { s.set_fault(TtsFault::unknown_path); }},
      {"header length past the frame", [](FakeTtsServer& s) { s.set_fault(TtsFault::header_length_past_frame); }},
      {"empty audio payload", [](FakeTtsServer& s) { s.set_fault(TtsFault::empty_audio_payload); }},
      {"endless audio", [](FakeTtsServer& s) { s.set_fault(TtsFault::endless_audio); }},
  };
  EdgeTtsOptions o = quick(server_->url());
  // The cap of 204800 bytes is what ends the endless audio case, since frames keep arriving and
  // the frame timeout does not help. The fixture must stay below it, because the good requests use
  // the same client.
  o.max_audio_bytes = 200 * 1024;
  // One client serves the whole table, so state left over from a failed request would show up in
  // the good request that follows.
  EdgeTtsClient client(o);
  for (const auto& c : cases) {
    c.arrange(*server_);
    QElapsedTimer t;
    t.start();
    const EdgeTtsResult bad = client.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {});
    EXPECT_FALSE(bad.ok) << c.name;
    EXPECT_FALSE(bad.error.isEmpty()) << c.name;
    // Audio received before the failure must not leak out: a drop after the third frame still
    // gives an empty mp3.
    EXPECT_TRUE(bad.mp3.isEmpty()) << c.name;
    EXPECT_LT(t.elapsed(), 5000) << c.name;
    // The server keeps its settings between requests, and unused refusals could remain from the
    // case with five. The skew is reset too, as a refusal with a Date can change it.
    server_->set_fault(TtsFault::none);
    server_->set_refuse_status(0);
    server_->forbid_handshakes(0, {});
    EdgeTtsClient::set_clock_skew(0.0);
    const EdgeTtsResult good = client.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {});
    EXPECT_TRUE(good.ok) << c.name << ": " << good.error.toStdString();
    EXPECT_EQ(good.mp3, fixture()) << c.name;
  }
  // Nothing stays open on the server.
  EXPECT_TRUE(test::wait_until([&] { return server_->open_connections() == 0; }));
}

TEST_P(EdgeTtsClientTest, NotMp3IsDeliveredAsIs) {
  // The client does not judge the audio; decoding it fails later.
  server_->set_fault(TtsFault::not_mp3);
  EdgeTtsClient client(quick(server_->url()));
  const EdgeTtsResult r = client.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.mp3, QByteArray(6000, 'Z'));
}

TEST_P(EdgeTtsClientTest, LongSentenceGoesInPieces) {
  // The text is at least 512000 bytes before escaping. With messages below 65536 bytes that needs
  // 8 requests or more, as 512000 / 65536 is about 7.8.
  QString text;
  while (text.toUtf8().size() < 500 * 1024) text += QStringLiteral("Ein langer Satz mit Ümlauten & Zeichen. ");
  EdgeTtsClient client(quick(server_->url()));
  const EdgeTtsResult r = client.synthesize(text, {}, QStringLiteral("+0%"), {});
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const auto reqs = server_->requests();
  ASSERT_GE(reqs.size(), 8u);
  QByteArray joined;
  for (const auto& q : reqs) {
    // The limit applies to the whole message, headers and markup included, not just to the text
    // inside it.
    EXPECT_LT(q.ssml.size(), 65536);
    joined += FakeTtsServer::ssml_text(q.ssml);
  }
  // Joining in order of arrival proves that the pieces are sent in sequence and that no byte is
  // lost or doubled at a cut.
  EXPECT_EQ(joined, escape_ssml_text(text));
  // The server answers each piece with the full fixture, so the result must be as many fixtures
  // long as there were requests.
  EXPECT_EQ(r.mp3.size(), fixture().size() * int(reqs.size()));
}

TEST_P(EdgeTtsClientTest, CancelEndsAStalledRequestAtOnce) {
  server_->set_fault(TtsFault::stall_after_ssml);
  EdgeTtsOptions o = quick(server_->url());
  // Far above the 3000 ms allowed below, so a quick return can only come from the cancel callback
  // and not from the timeout.
  o.frame_timeout_ms = 10000;
  EdgeTtsClient client(o);
  std::atomic<bool> stop{false};
  // Waits until the server has the SSML before raising the flag, so the cancel hits a request that
  // is already waiting for audio. The flag is atomic because this thread writes it while the
  // callback reads it.
  std::thread flip([&] {
    server_->wait_for_ssml(1);
    stop = true;
  });
  QElapsedTimer t;
  t.start();
  const EdgeTtsResult r = client.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {}, [&] { return stop.load(); });
  const qint64 ms = t.elapsed();
  // Joined before the checks, as the thread refers to locals of this test and destroying a
  // joinable thread ends the process.
  flip.join();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(server_->wait_for_closed(1));
}

TEST_P(EdgeTtsClientTest, RefusedAndPlainOffLoopback) {
  // The URL is taken first, because the port is no longer known once the server is gone.
  QUrl dead = server_->url();
  server_.reset();  // nothing listens there any more
  EdgeTtsClient client(quick(dead));
  const EdgeTtsResult r = client.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EdgeTtsClient plain(quick(QUrl(QStringLiteral("ws://192.0.2.1/edge/v1"))));
  EXPECT_FALSE(plain.synthesize(QStringLiteral("Satz"), {}, QStringLiteral("+0%"), {}).ok);
  // The override is read on each call: the endpoint is rejected while it is set, and the default
  // wss endpoint is back as soon as it is removed.
  qputenv("ORVEL_EDGE_TTS_WS_URL", "ws://192.0.2.1/edge/v1");
  EXPECT_FALSE(edge_tts_endpoint().ok);
  qunsetenv("ORVEL_EDGE_TTS_WS_URL");
  EXPECT_EQ(edge_tts_endpoint().url.scheme(), QStringLiteral("wss"));
}

// The generator gives readable test names ending in Plain or Tls instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transport, EdgeTtsClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  // Qt's event handling needs the application object, so it is created before any test runs and
  // lives until the last one is done.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
