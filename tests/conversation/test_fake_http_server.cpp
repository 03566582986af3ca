// The shared HTTP stand-in, checked with Qt's own HTTP client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <atomic>
#include <memory>

#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using orvel::test::FakeHttpRequest;
using orvel::test::FakeHttpResponse;
using orvel::test::FakeHttpServer;
using orvel::test::wait_until;

namespace {

struct AppGuard {
  // QCoreApplication is a process-wide singleton, so the first fixture creates it and later ones
  // find it through instance(). It is not deleted here and so outlives each fixture.
  AppGuard() {
    // QCoreApplication keeps referring to argc and argv after its constructor returns, so they are
    // static instead of locals.
    static int argc = 1;
    static char arg0[] = "test_fake_http_server";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

struct Got {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  QByteArray content_type;
};

class FakeHttpTest : public ::testing::Test {
 protected:
  // Sends one request and waits for its end. The reply belongs to this thread and finishes only
  // while Qt events are processed here, so a plain sleep in place of wait_until would never see it
  // finish.
  Got fetch(const QByteArray& method, const QString& path, const QByteArray& body = {}) {
    QNetworkRequest req(server.url(path));
    req.setRawHeader("X-Test", "yes");
    if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(req, method, body));
    // EXPECT, because ASSERT needs a function returning void. After a time-out the fields below
    // are still read from the unfinished reply.
    EXPECT_TRUE(wait_until([&] { return reply->isFinished(); })) << path.toStdString();
    Got g;
    // Without a status line the attribute is an invalid QVariant and toInt() gives 0, which the
    // dropped connection in DropsAndDelays relies on.
    g.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    g.error = reply->error();
    g.body = reply->readAll();
    g.content_type = reply->rawHeader("Content-Type");
    return g;
  }

  // Members are built in this order and destroyed in reverse, so the application exists before the
  // server and the client are created.
  AppGuard app;
  FakeHttpServer server;
  QNetworkAccessManager nam;
};

}  // namespace

TEST_F(FakeHttpTest, RoutesByMethodAndPath) {
  server.route("GET", "/a", FakeHttpResponse::text("exact a"));
  server.route("GET", "/files/*", FakeHttpResponse::text("any file"));
  // Both wildcard patterns match /files/special/two.mp4; the table expects "special file" there
  // and "any file" for /files/one.mp4.
  server.route("GET", "/files/special/*", FakeHttpResponse::text("special file"));
  server.route("*", "/any", FakeHttpResponse::json(R"({"ok": true})", 201));
  server.route("GET", "/twice", FakeHttpResponse::text("old"));
  // Registering the same method and path again replaces the earlier answer.
  server.route("GET", "/twice", FakeHttpResponse::text("new"));
  // Echoing the parts of the request lets one body comparison check them together: /echo?q=7 must
  // arrive as path "/echo" and query "q=7", without the question mark.
  server.route("POST", "/echo", [](const FakeHttpRequest& r) {
    return FakeHttpResponse::text(r.method + " " + r.path + " " + r.query + " " + r.header("x-test") + " " + r.body);
  });

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/a", 200, "exact a"},
      {"GET", "/a?x=1", 200, "exact a"},
      {"POST", "/a", 404, "not found"},
      {"GET", "/a/b", 404, "not found"},
      {"GET", "/files/one.mp4", 200, "any file"},
      {"GET", "/files/special/two.mp4", 200, "special file"},
      {"PUT", "/any", 201, R"({"ok": true})"},
      {"GET", "/twice", 200, "new"},
      {"POST", "/echo?q=7", 200, "POST /echo q=7 yes hello"},
  };
  for (const auto& c : cases) {
    const Got g = fetch(c.method, QString::fromLatin1(c.path), QByteArray(c.method) == "POST" ? "hello" : "");
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(g.body, QByteArray(c.body)) << c.method << " " << c.path;
  }

  const auto posted = server.requests_to("/echo");
  // Stops here if nothing was recorded, because posted[0] below needs an element.
  ASSERT_EQ(posted.size(), 1);
  EXPECT_EQ(posted[0].body, "hello");
  EXPECT_EQ(posted[0].header("Content-Type"), "text/plain");
  // Header names compare without regard to case: sent as X-Test, the header is found as x-test in
  // the handler and as X-TEST here.
  EXPECT_TRUE(posted[0].has_header("X-TEST"));
  // Unmatched requests count too, so the 404 rows are included.
  EXPECT_EQ(server.request_count(), int(std::size(cases)));
  // Sequential requests of one client share a kept-alive connection.
  EXPECT_LT(server.connection_count(), server.request_count());
}

TEST_F(FakeHttpTest, StreamsChunkedServerSentEvents) {
  server.route("POST", "/stream", FakeHttpResponse::sse({R"({"n": 1})", R"({"n": 2})", "[DONE]"}, 20));
  const Got g = fetch("POST", QStringLiteral("/stream"), "{}");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.content_type, "text/event-stream");
  // Each record becomes "data: ", its text and a blank line. The client removes the chunk framing,
  // so the records arrive joined.
  EXPECT_EQ(g.body, QByteArray("data: {\"n\": 1}\n\ndata: {\"n\": 2}\n\ndata: [DONE]\n\n"));

  FakeHttpResponse raw;
  raw.chunks = {"abc", "def"};
  raw.chunked = false;  // the end of the body is the end of the connection
  server.route("GET", "/raw", raw);
  EXPECT_EQ(fetch("GET", QStringLiteral("/raw")).body, "abcdef");
}

TEST_F(FakeHttpTest, HoldsBackAndHoldsOpen) {
  // A gated answer comes only when the test opens the gate.
  std::atomic<bool> open{false};
  FakeHttpResponse gated = FakeHttpResponse::text("late");
  gated.release_when = [&] { return open.load(); };
  server.route("GET", "/gated", gated);
  std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(server.url(QStringLiteral("/gated")))));
  // Waits until the request has arrived, so that the check after the pause shows the gate holding
  // and not a request still on its way.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The condition is never true, so this only lets 50 ms pass, and the result is of no interest.
  wait_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(reply->isFinished());
  open = true;
  ASSERT_TRUE(wait_until([&] { return reply->isFinished(); }));
  EXPECT_EQ(reply->readAll(), "late");

  // A stream held open delivers its first records while the reply is still running.
  FakeHttpResponse held = FakeHttpResponse::sse({"first"});
  held.hold_open = true;
  server.route("GET", "/held", held);
  std::unique_ptr<QNetworkReply> stream(nam.get(QNetworkRequest(server.url(QStringLiteral("/held")))));
  QByteArray seen;
  // A record may arrive in pieces, so the parts are collected; readAll() returns only what came
  // since the last call.
  QObject::connect(stream.get(), &QNetworkReply::readyRead, [&] { seen += stream->readAll(); });
  ASSERT_TRUE(wait_until([&] { return seen == "data: first\n\n"; }));
  EXPECT_FALSE(stream->isFinished());
  // Also ends a stream that has already sent data, not just a request without an answer.
  server.close_stalled();
  ASSERT_TRUE(wait_until([&] { return stream->isFinished(); }));

  // A stalled request never gets an answer until the connection is closed.
  server.route("GET", "/stall", FakeHttpResponse::stalled());
  std::unique_ptr<QNetworkReply> stalled(nam.get(QNetworkRequest(server.url(QStringLiteral("/stall")))));
  // Asks for this path alone, since the total already includes /gated and /held.
  ASSERT_TRUE(wait_until([&] { return !server.requests_to("/stall").isEmpty(); }));
  EXPECT_FALSE(stalled->isFinished());
  // Closing an unanswered connection makes the client send the request again, which now gets an answer.
  server.route("GET", "/stall", FakeHttpResponse::text("second try"));
  server.close_stalled();
  ASSERT_TRUE(wait_until([&] { return stalled->isFinished(); }));
  EXPECT_EQ(stalled->readAll(), "second try");
  EXPECT_EQ(server.requests_to("/stall").size(), 2);
}

TEST_F(FakeHttpTest, DropsAndDelays) {
  FakeHttpResponse drop;
  drop.drop = true;
  server.route("GET", "/drop", drop);
  const Got dropped = fetch("GET", QStringLiteral("/drop"));
  EXPECT_NE(dropped.error, QNetworkReply::NoError);
  EXPECT_EQ(dropped.status, 0);

  FakeHttpResponse slow = FakeHttpResponse::with_status(204);
  slow.delay_ms = 30;
  server.route("GET", "/slow", slow);
  const Got g = fetch("GET", QStringLiteral("/slow"));
  EXPECT_EQ(g.status, 204);
  EXPECT_TRUE(g.body.isEmpty());
}
