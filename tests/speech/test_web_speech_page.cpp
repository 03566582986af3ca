// The browser transcript channel's page and server: the local HTTP server on the wire (page, exact
// header, loopback only, its own thread, limits against bad clients), and the real page in a hidden
// web view, with a scripted recogniser injected as a user script or with the engine's own (none).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <memory>
#include <vector>

#include "core/platform.h"
#include "speech/web_speech_page.h"
#include "speech/web_speech_test_util.h"
#include "speech/helper/web_speech_view.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// The order matters: Qt wants shared OpenGL contexts requested before the application is built,
// and prepare_graphics() runs before it as well, while graphics_started() follows it. The web view
// needs a QApplication, so a QCoreApplication would not do.
QApplication* ensure_app() {
  static int argc = 1;
  static char arg0[] = "test_web_speech_page";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) {
    // As the program starts it: the engine then runs without OpenGL on Linux.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    platform::prepare_graphics();
    new QApplication(argc, argv);
    platform::graphics_started();
  }
  // Gives null if another kind of application already exists in the process.
  return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// A complete small request: the empty line at the end closes the headers, and without it the
// server would go on waiting for more.
const QByteArray GET = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// ---- Server ---------------------------------------------------------------------------------------

TEST(WebSpeechServer, AnswersEveryGetWithThePageAndTheExactContentType) {
  ensure_app();
  const QByteArray page = web_speech_page_html();
  WebSpeechServer server(page);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.port(), 0);
  // The target is not looked at: a path for an icon and one with a query get the same page as the
  // root.
  for (const char* target : {"/", "/favicon.ico", "/x?y=1"}) {
    SCOPED_TRACE(target);
    const test::HttpAnswer a = test::http_exchange(
        QStringLiteral("127.0.0.1"), server.port(), QByteArray("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a.connected);
    EXPECT_TRUE(a.bytes.startsWith("HTTP/1.1 200 OK\r\n")) << a.bytes.left(80).toStdString();
    EXPECT_EQ(test::header_value(a.bytes, "Content-Type"), QByteArray("text/html; charset=utf-8"));
    // Both sides count bytes and not characters, which matters as soon as the UTF-8 page holds a
    // letter such as ü.
    EXPECT_EQ(test::header_value(a.bytes, "Content-Length").toInt(), page.size());
    EXPECT_EQ(test::body_of(a.bytes), page);
  }
  // The page as the engine gets it: UTF-8, the web channel script, the recogniser settings.
  EXPECT_TRUE(page.contains("<meta charset=\"utf-8\">"));
  // The web channel script comes from Qt's built-in resources, so the local server has no second
  // file to serve.
  EXPECT_TRUE(page.contains("qrc:///qtwebchannel/qwebchannel.js"));
  EXPECT_TRUE(page.contains("\"de-DE\""));
}

TEST(WebSpeechServer, ListensOnLoopbackAddressOneOnlyOnAThreadOfItsOwn) {
  ensure_app();
  // Held by pointer so that the test can destroy the server halfway and look at what is left.
  auto server = std::make_unique<WebSpeechServer>(web_speech_page_html());
  ASSERT_TRUE(server->start());
  // Kept in a local because it is needed again after the server is gone.
  const quint16 port = server->port();
  // The thread is found by its name, so renaming it in the server breaks both this check and the
  // one after the shutdown.
  EXPECT_EQ(test::thread_names().count(QStringLiteral("WebSpeechHTTP")), 1);
  EXPECT_TRUE(test::http_exchange(QStringLiteral("127.0.0.1"), port, GET).bytes.startsWith("HTTP/1.1 200"));
  // Other loopback addresses reach the port, but nothing listens there for them.
  for (const char* other : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(test::http_exchange(QString::fromLatin1(other), port, GET, 2000).connected);
  }
  server.reset();
  // QThread::wait() returns as the thread's run ends; the system lists the thread a moment longer.
  EXPECT_TRUE(test::wait_until([] { return test::thread_names().count(QStringLiteral("WebSpeechHTTP")) == 0; }, 2s));
  // Destroying the server also frees the port, not just the thread.
  EXPECT_FALSE(test::http_exchange(QStringLiteral("127.0.0.1"), port, GET, 2000).connected);
}

// Covers both sides of the size limit and three kinds of request that are not GET. A good request
// follows each case, so a bad client must not leave the server unable to answer.
TEST(WebSpeechServer, RefusesOtherMethodsAndOversizedRequestsAndServesOn) {
  ensure_app();
  WebSpeechServer server(web_speech_page_html());
  ASSERT_TRUE(server.start());
  // 8192 - 200 = 7992 filler bytes. The request line, header name and line ends add 28, giving
  // 8020, which stays just below 8 KB.
  const QByteArray filler(8 * 1024 - 200, 'a');
  struct Case {
    const char* name;
    QByteArray request;
    QByteArray status;  // empty: the server may only close (it does not read past its limit)
  };
  const std::vector<Case> cases = {
      {"post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
      {"head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 405"},
      {"just under 8 KB", "GET / HTTP/1.1\r\nX-Fill: " + filler + "\r\n\r\n", "HTTP/1.1 200"},
      {"9 KB of headers", "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(9 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"1 MB of headers", "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(1024 * 1024, 'a') + "\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::HttpAnswer a = test::http_exchange(QStringLiteral("127.0.0.1"), server.port(), c.request);
    ASSERT_TRUE(a.connected);
    if (!c.status.isEmpty()) {
      EXPECT_TRUE(a.bytes.startsWith(c.status)) << a.bytes.left(80).toStdString();
    } else {
      // With a megabyte the server may close while the client is still sending, so a 431 may not
      // arrive. Any outcome except a served page is accepted.
      EXPECT_FALSE(a.bytes.startsWith("HTTP/1.1 200"));
    }
    // A 405 answer has to name the permitted methods in its Allow header.
    if (c.status == "HTTP/1.1 405") EXPECT_EQ(test::header_value(a.bytes, "Allow"), QByteArray("GET"));
    // The next client is served as ever.
    EXPECT_TRUE(test::http_exchange(QStringLiteral("127.0.0.1"), server.port(), GET).bytes.startsWith("HTTP/1.1 200"));
  }
}

// Opens 200 connections that ask for nothing and waits for the server to close them. It also
// checks that a real request is answered both while they are open and after they are gone.
TEST(WebSpeechServer, DropsConnectionsIdleForFiveSecondsAndServesMeanwhile) {
  ensure_app();
  WebSpeechServer server(web_speech_page_html());
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  QElapsedTimer since;
  // Started before the first connection, so the measured time covers the whole life of each one.
  since.start();
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(s->waitForConnected(5000)) << i;
    idle.push_back(std::move(s));
  }
  idle[0]->write("GET / HTT");  // half a request is idle too
  EXPECT_TRUE(test::http_exchange(QStringLiteral("127.0.0.1"), server.port(), GET).bytes.startsWith("HTTP/1.1 200"));
  // Counts the sockets that are still connected. It has to touch each one on every call, since a
  // socket's state would not change without its events being handled.
  const auto open_count = [&] {
    int n = 0;
    for (auto& s : idle) {
      s->waitForReadyRead(0);  // lets the socket notice the close
      if (s->state() == QAbstractSocket::ConnectedState) ++n;
    }
    return n;
  };
  // 15 seconds is a generous upper limit for a slow machine; the closing is expected after about
  // five.
  ASSERT_TRUE(test::wait_until([&] { return open_count() == 0; }, 15s)) << open_count() << " still open";
  // The lower limit shows that the server does not simply drop quiet connections early. 4900
  // instead of 5000 leaves 100 ms for timer inaccuracy.
  EXPECT_GE(since.elapsed(), 4900);
  EXPECT_TRUE(test::http_exchange(QStringLiteral("127.0.0.1"), server.port(), GET).bytes.startsWith("HTTP/1.1 200"));
}

// ---- Permissions ----------------------------------------------------------------------------------

TEST(WebSpeechPermission, OnlyMicrophoneCaptureAndOnlyForThePagesOwnOrigin) {
  // The origin has to match this address in scheme, host and port; a slash at the end makes no
  // difference. The name localhost is refused although it usually means the same machine, because
  // the host is not the same text.
  const QUrl page(QStringLiteral("http://127.0.0.1:4711/"));
  struct Case {
    const char* origin;
    QWebEnginePage::Feature feature;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4711", QWebEnginePage::MediaAudioCapture, true},
      {"http://127.0.0.1:4711/", QWebEnginePage::MediaAudioCapture, true},
      {"http://127.0.0.1:4712", QWebEnginePage::MediaAudioCapture, false},
      {"https://127.0.0.1:4711", QWebEnginePage::MediaAudioCapture, false},
      {"http://localhost:4711", QWebEnginePage::MediaAudioCapture, false},
      {"http://example.org", QWebEnginePage::MediaAudioCapture, false},
      {"http://127.0.0.1:4711", QWebEnginePage::MediaVideoCapture, false},
      {"http://127.0.0.1:4711", QWebEnginePage::MediaAudioVideoCapture, false},
      {"http://127.0.0.1:4711", QWebEnginePage::Geolocation, false},
      {"http://127.0.0.1:4711", QWebEnginePage::Notifications, false},
      {"http://127.0.0.1:4711", QWebEnginePage::DesktopAudioVideoCapture, false},
      {"", QWebEnginePage::MediaAudioCapture, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + std::to_string(int(c.feature)));
    // The decision is a static function of its three arguments, so it can be tested without
    // starting the web engine.
    EXPECT_EQ(WebSpeechPage::grants(QUrl(QString::fromLatin1(c.origin)), c.feature, page), c.granted);
  }
  // With an empty page address nothing is granted, not even the microphone to an otherwise fitting
  // origin.
  EXPECT_FALSE(WebSpeechPage::grants(QUrl(QStringLiteral("http://127.0.0.1:4711")), QWebEnginePage::MediaAudioCapture,
                                     QUrl()));
}

// ---- The page in the engine -----------------------------------------------------------------------

class WebSpeechPageTest : public ::testing::Test {
 public:
  void SetUp() override {
    ensure_app();
    QString why;
    // Skipping in SetUp() leaves out the test body, but TearDown() still runs. The pointers are
    // null then, and resetting them does nothing.
    if (!WebSpeechView::engine_available(&why)) GTEST_SKIP() << "no web engine here: " << why.toStdString();
    // Errors come through this callback, while interim and final texts travel through the bridge's
    // signals. The host gets a plain pointer to the bridge, which is declared before it and so
    // outlives it.
    host = std::make_unique<WebSpeechHostObject>(&bridge, [this](const QString& name) { errors << name; });
    QObject::connect(&bridge, &WebSpeechBridge::interim_signal, [this](const QString& t) { interims << t; });
    QObject::connect(&bridge, &WebSpeechBridge::final_signal, [this](const QString& t) { finals << t; });
    view = std::make_unique<WebSpeechView>();
  }
  void TearDown() override {
    // The view goes first: its page uses the host object and was loaded from the server, so both
    // are still there while it shuts down.
    view.reset();
    server.reset();
  }
  // Serves the page (with these waits) and loads it; mode empty: the engine's own recogniser.
  void open(const QString& mode, int errors_per_run = 1, int first_ms = 1000, int max_ms = 30000) {
    // The script has to be in place before the page loads, since the page looks for a recogniser
    // when it starts.
    if (!mode.isEmpty()) view->add_user_script(test::scripted_recogniser_js(mode, errors_per_run));
    // Also before loading, so that the page finds the host object when it opens its channel.
    view->install_bridge(host.get());
    server = std::make_unique<WebSpeechServer>(web_speech_page_html(first_ms, max_ms));
    ASSERT_TRUE(server->start());
    // Loading comes last because the address needs the port, which exists once the server has
    // started.
    view->load_page(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server->port())));
  }
  QVariant js(const QString& code) { return test::run_js(view->page(), code); }
  // Gives -1 while the page is not loaded or has no scripted recogniser, so polling early neither
  // fails nor looks like a page with zero starts.
  int starts() { return js(QStringLiteral("window.__speech ? window.__speech.starts.length : -1")).toInt(); }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds t = 15s) { return test::wait_until(pred, t); }
  // The condition is never met, so this always uses up the full time. It is meant for checking
  // that nothing more arrives.
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }

  WebSpeechBridge bridge;
  std::unique_ptr<WebSpeechHostObject> host;
  std::unique_ptr<WebSpeechView> view;
  std::unique_ptr<WebSpeechServer> server;
  // Filled in order of arrival and never cleared, so a test compares everything its page has sent
  // since it was opened.
  QStringList errors, interims, finals;
};

// Plays the recogniser by hand: say() takes pairs of a text and a flag that is true when the text
// is final.
TEST_F(WebSpeechPageTest, RecognitionRunsInGermanAndItsResultsReachTheBridge) {
  open(QStringLiteral("normal"));
  ASSERT_TRUE(wait([&] { return starts() == 1; }));
  EXPECT_EQ(js(QStringLiteral("__speech.current.lang")).toString(), QStringLiteral("de-DE"));
  EXPECT_TRUE(js(QStringLiteral("__speech.current.continuous")).toBool());
  EXPECT_TRUE(js(QStringLiteral("__speech.current.interimResults")).toBool());

  js(QStringLiteral("__speech.say([['Hallo', false]])"));
  ASSERT_TRUE(wait([&] { return interims.size() == 1; }));
  js(QStringLiteral("__speech.say([['Hallo', false]])"));  // unchanged: not sent again
  js(QStringLiteral("__speech.say([['Hallo we', false]])"));
  ASSERT_TRUE(wait([&] { return interims.size() == 2; }));
  // The two final pieces are joined and trimmed to "Hallo Welt" in one signal, while the open rest
  // "und" goes out as an interim text.
  js(QStringLiteral("__speech.say([['Hallo ', true], ['Welt ', true], ['und', false]])"));
  ASSERT_TRUE(wait([&] { return finals.size() == 1; }));
  // Three interim texts after four calls of say(): the repeated "Hallo" is missing.
  EXPECT_EQ(interims, (QStringList{QStringLiteral("Hallo"), QStringLiteral("Hallo we"), QStringLiteral("und")}));
  EXPECT_EQ(finals, QStringList{QStringLiteral("Hallo Welt")});
  // A normal end after a while: started again at once, without an error.
  pump(1100ms);
  js(QStringLiteral("__speech.end()"));
  EXPECT_TRUE(wait([&] { return starts() == 2; }, 3s));
  EXPECT_TRUE(errors.isEmpty());
}

// Short waits keep the test quick while it still passes through the doubling and reaches the cap.
TEST_F(WebSpeechPageTest, FailedRunsBackOffDoublingToTheLongestWaitAndReportOnce) {
  open(QStringLiteral("fail"), /*errors_per_run=*/5, /*first_ms=*/50, /*max_ms=*/400);
  // Seven starts are needed for the six gaps compared below.
  ASSERT_TRUE(wait([&] { return starts() >= 7; }, 30s));
  const QVariantList times = js(QStringLiteral("__speech.starts")).toList();
  // Each wait doubles until it meets the limit: 50, 100, 200, 400, and then 400 again where
  // doubling would give 800.
  const std::vector<double> least = {50, 100, 200, 400, 400, 400};
  for (size_t i = 0; i < least.size(); ++i) {
    const double gap = times[int(i) + 1].toDouble() - times[int(i)].toDouble();
    // Gaps are checked from below because a busy machine can make them longer. The 5 ms allow for
    // rounding in the page's timers.
    EXPECT_GE(gap, least[i] - 5) << "gap " << i;
  }
  // One report per run, though each run repeats its error five times.
  const int runs = starts();
  EXPECT_GE(errors.size(), 7);
  // With five errors in each run, seven runs would give 35 reports if repeats were passed on.
  EXPECT_LE(errors.size(), runs);
  EXPECT_EQ(errors.count(QStringLiteral("network")), errors.size());
}

// Uses the default waits, unlike the test above, so a change to those defaults in open() changes
// what is tested here.
TEST_F(WebSpeechPageTest, TheFirstWaitIsOneSecondAndTheNextTwo) {
  open(QStringLiteral("fail"));
  ASSERT_TRUE(wait([&] { return starts() >= 3; }, 20s));
  const QVariantList times = js(QStringLiteral("__speech.starts")).toList();
  EXPECT_GE(times[1].toDouble() - times[0].toDouble(), 995);
  EXPECT_GE(times[2].toDouble() - times[1].toDouble(), 1995);
}

// The run does not end in this mode, so the repeats have to be held back within a single run,
// without the help of a restart.
TEST_F(WebSpeechPageTest, AnErrorEveryMillisecondIsReportedOnce) {
  open(QStringLiteral("flood"));
  ASSERT_TRUE(wait([&] { return starts() == 1 && !errors.isEmpty(); }));
  // Waits until the recogniser has fired 5000 errors, so the single report is not just the result
  // of looking too early.
  ASSERT_TRUE(wait([&] { return js(QStringLiteral("__speech.fired")).toInt() >= 5000; }, 30s));
  js(QStringLiteral("1"));  // what the page sent before this answer has arrived
  EXPECT_EQ(errors, QStringList{QStringLiteral("network")});
  // An error alone must not start another run while the present one is still going.
  EXPECT_EQ(starts(), 1);
}

TEST_F(WebSpeechPageTest, MegabyteBridgeCallsAreCut) {
  open(QStringLiteral("normal"));
  ASSERT_TRUE(wait([&] { return starts() == 1; }));
  // Opens a channel of its own and calls the host object directly, so the page's own handling
  // can't shorten the text first. Each call passes 1 << 20 = 1048576 characters, and the cut has
  // to happen on the receiving side.
  js(QStringLiteral("new QWebChannel(qt.webChannelTransport, function (ch) { var b = ch.objects.hostbridge; "
                    "var m = 'x'.repeat(1 << 20); b.onInterim(m); b.onFinal(m); b.onError(m); });"));
  ASSERT_TRUE(wait([&] { return !interims.isEmpty() && !finals.isEmpty() && !errors.isEmpty(); }));
  // An exact length shows that the text was shortened to the limit and not thrown away.
  EXPECT_EQ(interims.front().size(), WebSpeechHostObject::MAX_TEXT);
  EXPECT_EQ(finals.front().size(), WebSpeechHostObject::MAX_TEXT);
  EXPECT_EQ(errors.front().size(), WebSpeechHostObject::MAX_ERROR_NAME);
}

TEST_F(WebSpeechPageTest, TheEnginesOwnRecogniserIsMissingAndReportedOnce) {
  // An empty mode leaves out the scripted recogniser, so the page meets what the engine itself
  // offers.
  open(QString());
  ASSERT_TRUE(wait([&] { return !errors.isEmpty(); }));
  EXPECT_EQ(errors, QStringList{QStringLiteral("not-supported")});
  // The page stops: nothing more comes, and no recogniser was made.
  pump(1500ms);
  EXPECT_EQ(errors.size(), 1);
  // Both names are undefined, and the two answers are joined into one text. It also shows that the
  // page did not define a recogniser of its own.
  EXPECT_EQ(js(QStringLiteral("typeof webkitSpeechRecognition + typeof SpeechRecognition")).toString(),
            QStringLiteral("undefinedundefined"));
}

}  // namespace
