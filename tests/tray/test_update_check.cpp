// The update check against the HTTP stand-in: which answers give a hint, which are refused, when a
// request is made at all, and that the caller's thread never waits for the network.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <optional>

#include "core/config_store.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"
#include "tray/update_check.h"

namespace orvel {
namespace {

using test::FakeHttpResponse;
using test::FakeHttpServer;

// Exercises the update check from its pure helpers up to whole runs over HTTP. The table tests
// cover version order, body parsing, the daily schedule and the hint's markup. The fixture then
// points the check at a local test server through environment variables, fixes the clock and reads
// the config back afterwards. A run ends as off, not due, failed, up to date or newer, and the
// last two store the time of the check. Config, environment and routes must be in place before
// check() is called.
struct AppGuard {
  AppGuard() {
    // QCoreApplication keeps references to argc and argv for its whole life, so they must not be
    // locals of the constructor.
    static int argc = 1;
    static char arg0[] = "test_update_check";
    static char* argv[] = {arg0, nullptr};
    // Qt allows one application object per process, so one that already exists is reused.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

// Fixed clock, so that the schedule can be tested to the second. The literal timestamps in
// DueTable and OncePerDayAndUrlPath are worked out from it (1800000000 - 86400 = 1799913600) and
// must change along with it.
constexpr double NOW = 1'800'000'000.0;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("ORVEL_UPDATE_URL", server_.base_url().toUtf8());
    qputenv("ORVEL_UPDATE_DOWNLOAD_URL", "https://orvel.example/download?from=app");
  }
  // The environment belongs to the whole process; addresses left behind would reach the tests that
  // run after this one.
  void TearDown() override {
    qunsetenv("ORVEL_UPDATE_URL");
    qunsetenv("ORVEL_UPDATE_DOWNLOAD_URL");
  }
  // Blocks until the outcome is known. Tests that expect a hanging server pass a short deadline,
  // or each such run would take the full 8 s.
  UpdateCheckOutcome check(const QString& own = QStringLiteral("1.2.0"), int deadline_ms = 8000) {
    UpdateCheckOptions o;
    o.app_version = own;
    o.now = [] { return NOW; };
    o.deadline_ms = deadline_ms;
    return run_update_check(o);
  }
  // Looks just for the key, so a config that was written with a time counts as stored even if the
  // last run failed. Start from a config without it when this result matters.
  bool stored() const { return _load_config().contains("last_update_check"); }

  AppGuard app_;
  test::ScopedAppData data_;
  FakeHttpServer server_;
};

TEST(UpdateVersions, CompareTable) {
  struct Case {
    const char* server;
    const char* own;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 beats 1.9, and absent parts count as 0, so 1.2 equals 1.2.0.
  // A suffix sorts before its release: 1.2.0-beta is older than 1.2.0, yet 1.2.1-rc1 is newer.
  // Four parts are accepted; 1.2.0.0.1 has five and gives false although it would be larger. Text
  // that does not parse is never newer.
  const Case cases[] = {
      {"1.2.1", "1.2.0", true},        {"1.10", "1.9", true},         {"1.9", "1.10", false},
      {"1.2", "1.2.0", false},         {"1.2.0", "1.2", false},       {"1.2.0.1", "1.2", true},
      {"1.2.0-beta", "1.2.0", false},  {"1.2.0", "1.2.0-beta", true}, {"1.2.1-rc1", "1.2.0", true},
      {"2", "1.99.99.99", true},       {"1.1.9", "1.2.0", false},     {"1.2.0.0.1", "1.2.0", false},
      {"v1.3", "1.2.0", false},        {"1.3.", "1.2.0", false},      {"99999999999999999999.0", "1.2.0", false},
      {"1.3 beta", "1.2.0", false},    {"", "1.2.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(QString::fromUtf8(c.server), QString::fromUtf8(c.own)), c.newer)
        << c.server << " vs " << c.own;
  }
}

TEST(UpdateVersions, BodyTable) {
  struct Case {
    QByteArray body;
    const char* version;  // nullptr: refused
  };
  // Whitespace around the version is trimmed, while a second line, markup, a byte order mark or a
  // NUL refuses the whole body. The NUL row needs its explicit length 6, because QByteArray would
  // otherwise stop at the NUL. The byte order mark is a separate literal, since a hex escape would
  // swallow the digit 1 after it.
  const Case cases[] = {
      {"1.3.0", "1.3.0"},
      {"  1.3.0\r\n", "1.3.0"},
      {"\xEF\xBB\xBF" "1.3.0", nullptr},
      {QByteArray("1.3.0\0", 6), nullptr},
      {"<b>9.9</b>", nullptr},
      {"<html><body>Bitte anmelden</body></html>", nullptr},
      {"99999999999999999999.0", nullptr},
      {"", nullptr},
      {"\xff\xfe" "1.3", nullptr},
      {"1.3.0\n1.4.0", nullptr},
      {QByteArray(300, '1'), nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<QString> v = parse_version_body(c.body);
    if (c.version) {
      // value_or() turns a wrongly refused body into a readable failure instead of reading an
      // empty optional.
      EXPECT_EQ(v.value_or(QStringLiteral("<none>")), QString::fromUtf8(c.version)) << c.body.toStdString();
    } else {
      EXPECT_FALSE(v.has_value()) << c.body.toHex().toStdString();
    }
  }
}

TEST(UpdateSchedule, DueTable) {
  struct Case {
    Json last;
    bool due;
  };
  // A day is 86400 s: one second less is not yet due. A time in the future, a negative one and
  // values that are no number are all due, so a wrong clock or damaged config cannot silence the
  // check for good. A number in a string is still read: 1799990000 is 10000 s before NOW, hence
  // not due.
  const Case cases[] = {
      {Json(NOW - 86399), false}, {Json(NOW - 86400), true}, {Json(NOW), false},
      {Json(NOW + 5000), true},   {Json("abc"), true},       {Json(), true},
      {Json(-5), true},           {Json("1799990000"), false}, {Json::array(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(update_check_due(c.last, NOW), c.due) << c.last.dump();
}

TEST(UpdateHint, EscapesAndLinks) {
  // Version and address both end up inside HTML. The version's angle brackets become entities, and
  // in the address the quotes become %22 and the ampersand &amp;, so neither value can end the
  // attribute or open a tag.
  const QString html = update_hint_html(QStringLiteral("1.3.0<script>"),
                                        QUrl(QStringLiteral("https://orvel.example/dl?a=1&b=\"2\"")));
  EXPECT_TRUE(html.contains(QLatin1String("1.3.0&lt;script&gt;")));
  EXPECT_FALSE(html.contains(QLatin1String("<script>")));
  EXPECT_TRUE(html.contains(QString::fromUtf8("🔔 Neue ORVEL Version ")));
  EXPECT_TRUE(html.contains(QLatin1String(" Jetzt herunterladen: <a href=\"https://orvel.example/dl?a=1&amp;b=%222%22\"")))
      << html.toStdString();
  // Without a valid address the hint is still built, just with no link in it.
  EXPECT_FALSE(update_hint_html(QStringLiteral("1.3.0"), QUrl()).contains(QLatin1String("<a ")));
}

TEST_F(UpdateCheckTest, AnswersTable) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    UpdateCheckOutcome::Kind kind;
    // Just the numeric-order row sets this; the others compare against 1.2.0.
    const char* own = "1.2.0";
  };
  FakeHttpResponse moved = FakeHttpResponse::with_status(301);
  // Both the redirect's own body and its target offer 9.9, a valid newer version. Following the
  // redirect or reading its body would therefore show up as Newer instead of Failed.
  moved.headers = {{"Location", (server_.base_url() + QStringLiteral("/elsewhere")).toUtf8()}};
  server_.route("GET", "/elsewhere", FakeHttpResponse::text("9.9"));
  moved.body = "9.9";
  FakeHttpResponse endless;
  // 300 digits in three chunks and then an open connection: the body never completes, so the check
  // has to end the request itself.
  endless.chunks = {QByteArray(100, '1'), QByteArray(100, '1'), QByteArray(100, '1')};
  endless.hold_open = true;
  // The 404 and 500 rows also send 9.9, so ignoring the status would turn them into Newer.
  const Case cases[] = {
      {"newer", FakeHttpResponse::text("1.2.1\n"), UpdateCheckOutcome::Newer},
      {"numeric order", FakeHttpResponse::text("1.10"), UpdateCheckOutcome::Newer, "1.9"},
      {"same", FakeHttpResponse::text("1.2.0"), UpdateCheckOutcome::UpToDate},
      {"same, short", FakeHttpResponse::text("1.2"), UpdateCheckOutcome::UpToDate},
      {"older", FakeHttpResponse::text("1.1.9"), UpdateCheckOutcome::UpToDate},
      {"pre-release", FakeHttpResponse::text("1.2.0-beta"), UpdateCheckOutcome::UpToDate},
      {"2 MB", FakeHttpResponse::text(QByteArray(2 * 1024 * 1024, '9')), UpdateCheckOutcome::Failed},
      {"endless chunked", endless, UpdateCheckOutcome::Failed},
      {"redirect", moved, UpdateCheckOutcome::Failed},
      {"portal", FakeHttpResponse::text("<html><body>WLAN-Anmeldung</body></html>", 200, "text/html"),
       UpdateCheckOutcome::Failed},
      {"markup", FakeHttpResponse::text("<b>9.9</b>"), UpdateCheckOutcome::Failed},
      {"bom", FakeHttpResponse::text("\xEF\xBB\xBF" "9.9"), UpdateCheckOutcome::Failed},
      {"nul", FakeHttpResponse::text(QByteArray("9.9\0", 4)), UpdateCheckOutcome::Failed},
      {"huge number", FakeHttpResponse::text("99999999999999999999.0"), UpdateCheckOutcome::Failed},
      {"empty", FakeHttpResponse::text(""), UpdateCheckOutcome::Failed},
      {"not found", FakeHttpResponse::text("9.9", 404), UpdateCheckOutcome::Failed},
      {"server error", FakeHttpResponse::text("9.9", 500), UpdateCheckOutcome::Failed},
      {"dropped", [] { FakeHttpResponse r; r.drop = true; return r; }(), UpdateCheckOutcome::Failed},
  };
  for (const Case& c : cases) {
    // Needed for each row: with the clock fixed, a time stored by an earlier valid row would make
    // the next run not due, and stored() would stay true.
    data_.write_file(QStringLiteral("config.json"), "{}");
    server_.clear_requests();
    server_.route("GET", "/version.txt", c.response);
    const UpdateCheckOutcome out = check(QString::fromUtf8(c.own), 3000);
    EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.error.toStdString();
    const bool valid = c.kind == UpdateCheckOutcome::Newer || c.kind == UpdateCheckOutcome::UpToDate;
    EXPECT_EQ(stored(), valid) << c.name;
    if (valid) EXPECT_EQ(cfg_int(_load_config(), "last_update_check", 0), (long long)NOW) << c.name;
    EXPECT_GE(server_.requests_to("/version.txt").size(), 1) << c.name;  // Qt retries a dropped GET once
    EXPECT_EQ(server_.requests_to("/elsewhere").size(), 0) << c.name << ": a redirect was followed";
    server_.close_stalled();
  }
}

// A stall and a trickle both end at the deadline, with nothing stored.
TEST_F(UpdateCheckTest, DeadlineCutsStallAndTrickle) {
  FakeHttpResponse trickle;
  trickle.chunks = {"1", "."};
  trickle.hold_open = true;
  const FakeHttpResponse answers[] = {FakeHttpResponse::stalled(), trickle};
  // The config needs no reset between the two answers, because a failed run stores nothing and
  // leaves the next one due.
  for (const FakeHttpResponse& a : answers) {
    server_.route("GET", "/version.txt", a);
    const UpdateCheckOutcome out = check(QStringLiteral("1.2.0"), 300);
    EXPECT_EQ(out.kind, UpdateCheckOutcome::Failed);
    // The message names the deadline in seconds, 300 ms as 0.3, which tells this failure apart
    // from a refused body or a lost connection.
    EXPECT_TRUE(out.error.contains(QLatin1String("0.3"))) << out.error.toStdString();
    EXPECT_FALSE(stored());
    server_.close_stalled();
  }
}

TEST_F(UpdateCheckTest, OncePerDayAndUrlPath) {
  server_.route("GET", "/base/version.txt", FakeHttpResponse::text("1.2.0"));
  // The address has a path and a trailing slash; version.txt must be appended to it without
  // doubling the slash or dropping the path.
  qputenv("ORVEL_UPDATE_URL", (server_.base_url() + QStringLiteral("/base/")).toUtf8());
  data_.write_file(QStringLiteral("config.json"), "{\"last_update_check\": 1799913601}");  // NOW - 86399
  EXPECT_EQ(check().kind, UpdateCheckOutcome::NotDue);
  EXPECT_EQ(server_.request_count(), 0);
  data_.write_file(QStringLiteral("config.json"), "{\"last_update_check\": 1799913600}");  // NOW - 86400
  EXPECT_EQ(check().kind, UpdateCheckOutcome::UpToDate);
  EXPECT_EQ(server_.requests_to("/base/version.txt").size(), 1);
  data_.write_file(QStringLiteral("config.json"), "{\"last_update_check\": \"gestern\"}");
  EXPECT_EQ(check().kind, UpdateCheckOutcome::UpToDate);
  // The first run sent nothing and the other two one request each. The unreadable time counted as
  // due.
  EXPECT_EQ(server_.request_count(), 2);
}

TEST_F(UpdateCheckTest, NoAddressNoRequest) {
  qunsetenv("ORVEL_UPDATE_URL");
  // Answers any path with a newer version, so a request sent by mistake would also change the
  // outcome.
  server_.route("*", "/*", FakeHttpResponse::text("9.9"));
  EXPECT_EQ(check().kind, UpdateCheckOutcome::Off);
  qputenv("ORVEL_UPDATE_DOWNLOAD_URL", "not a url \"");
  EXPECT_EQ(check().kind, UpdateCheckOutcome::Off);
  // A plain address to another host is refused, not fetched.
  qputenv("ORVEL_UPDATE_URL", "http://orvel.example");
  const UpdateCheckOutcome refused = check();
  EXPECT_EQ(refused.kind, UpdateCheckOutcome::Failed);
  EXPECT_EQ(server_.request_count(), 0);
  EXPECT_FALSE(stored());
}

TEST_F(UpdateCheckTest, DownloadPageMustBeHttps) {
  server_.route("GET", "/version.txt", FakeHttpResponse::text("1.3.0"));
  UpdateCheckOutcome out = check();
  ASSERT_EQ(out.kind, UpdateCheckOutcome::Newer);
  EXPECT_EQ(out.download_page.scheme(), QStringLiteral("https"));
  // The page is judged by its scheme: plain http is refused even on the loopback address.
  qputenv("ORVEL_UPDATE_DOWNLOAD_URL", "http://127.0.0.1:9/download");
  EXPECT_FALSE(update_endpoints().download_page.isValid());
}

// The check runs on its own thread: the caller's event loop keeps turning while the server stalls,
// and the outcome arrives queued on the caller's thread.
TEST_F(UpdateCheckTest, CallerNeverWaits) {
  server_.route("GET", "/version.txt", FakeHttpResponse::stalled());
  QObject context;
  std::optional<UpdateCheckOutcome> got;
  Qt::HANDLE done_thread = nullptr;
  UpdateCheckOptions o;
  o.now = [] { return NOW; };
  o.deadline_ms = 500;
  start_update_check(&context, [&](const UpdateCheckOutcome& out) {
    got = out;
    done_thread = QThread::currentThreadId();
  }, o);
  bool turned = false;
  // A zero timer fires only when this thread's event loop runs, so the flag shows that
  // start_update_check() returned and left the loop free.
  QTimer::singleShot(0, [&] { turned = true; });
  ASSERT_TRUE(test::wait_until([&] { return turned; }));
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The request has reached the server but the deadline has not passed, so no outcome may exist
  // yet. The 500 ms must leave room for the waits above.
  EXPECT_FALSE(got.has_value());
  // The queued outcome is delivered by the event loop that this wait keeps turning; a plain sleep
  // would never see it.
  ASSERT_TRUE(test::wait_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->kind, UpdateCheckOutcome::Failed);
  EXPECT_EQ(done_thread, QThread::currentThreadId());
}

}  // namespace
}  // namespace orvel
