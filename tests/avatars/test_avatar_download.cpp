// The downloader against the HTTP stand-in: complete bodies replace the target atomically, every broken
// or hostile answer leaves the old file byte-identical and no temporary file behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <unistd.h>

#include "avatars/avatar_catalogue.h"
#include "avatars/avatar_clip_util.h"
#include "avatars/avatar_download.h"
#include "avatars/avatar_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_tls_certs.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// An empty head_length leaves the Content-Length header out. Otherwise the value is sent as given
// and never compared with pieces, so a test can announce a whole clip and deliver only half of it,
// as /cut does.
FakeHttpResponse raw_body(const QByteArray& head_length, const QList<QByteArray>& pieces, int interval_ms = 0,
                          bool hold_open = false) {
  FakeHttpResponse r;
  if (!head_length.isEmpty()) r.headers << qMakePair(QByteArrayLiteral("Content-Length"), head_length);
  r.chunks = pieces;
  r.chunked = false;
  r.chunk_interval_ms = interval_ms;
  r.hold_open = hold_open;
  return r;
}

// The location goes into the header unchanged, so a test can pass a relative path, a full address
// or a foreign scheme.
FakeHttpResponse redirect_to(const QByteArray& location, int status = 302) {
  FakeHttpResponse r = FakeHttpResponse::with_status(status);
  r.headers << qMakePair(QByteArrayLiteral("Location"), location);
  return r;
}

// The step is rounded up, so there are never more than the requested pieces and the last one may
// be shorter: 10 bytes in 4 pieces gives a step of (10 + 3) / 4 = 3 and pieces of 3, 3, 3 and 1.
// Rounding can also give fewer: 10 bytes in 6 pieces gives a step of 2 and only 5 pieces.
QList<QByteArray> split(const QByteArray& b, int pieces) {
  QList<QByteArray> out;
  const int step = (b.size() + pieces - 1) / pieces;
  for (int i = 0; i < b.size(); i += step) out << b.mid(i, step);
  return out;
}

// QDir::Hidden matters here: partial downloads have names such as ".a_idle.mp4.part-AbC123", and
// without the flag one left behind would not be listed.
QStringList leftovers(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Tests that wait for a stalled server pass a shorter idle limit so they end sooner. The verify
// hook runs on the content, so a body of the right length can still be refused.
FetchOptions video_options(int idle_ms = 2000) {
  FetchOptions o;
  o.limits = FetchLimits{AVATAR_VIDEO_MAX_BYTES, 0, idle_ms};
  o.min_bytes = AVATAR_VIDEO_MIN_BYTES;
  o.verify = verify_video_first_frame;
  return o;
}

// Each test starts with a valid but different clip already at the target. A failed download must
// leave exactly those bytes, and a successful one must leave clip, so a single comparison tells
// which of the two happened.
class AvatarDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = noise_clip_bytes(30, 160, 120, 1);
    other = noise_clip_bytes(30, 160, 120, 2);
    // OversizedAnswersAreRefused sets its limit to 100000 bytes and serves the clip twice over, so
    // a clip above this size makes that body more than double the limit.
    ASSERT_GT(clip.size(), 100000);
    // Only the last argument differs between the two calls. Equal bytes would make a kept target
    // look the same as a replaced one.
    ASSERT_NE(clip, other);
    target = join(tmp.path(), QStringLiteral("anna_idle.mp4"));
    touch(target, other);  // the working avatar that nothing may break
  }
  // Members are built in this order and destroyed in reverse, so the application guard exists
  // before the server starts and outlives it.
  CoreAppGuard app;
  QTemporaryDir tmp;
  FakeHttpServer server;
  QByteArray clip, other;
  QString target;
};

}  // namespace

TEST_F(AvatarDownload, CompleteBodyReplacesTheTargetWithProgress) {
  server.route("GET", "/clip", raw_body(QByteArray::number(clip.size()), split(clip, 7)));
  QList<int> percents;
  FetchOptions o = video_options();
  // The list is read right after fetch_to_file returns, so all progress calls must have happened
  // by then.
  o.progress = [&](int p) { percents << p; };
  const FetchResult r = fetch_to_file(server.url("/clip"), target, o);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(slurp(target), clip);
  EXPECT_EQ(r.content_length, clip.size());
  ASSERT_FALSE(percents.isEmpty());
  EXPECT_EQ(percents.last(), 100);
  // Repeated values are allowed, going backwards is not.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(leftovers(tmp.path()), QStringList{QStringLiteral("anna_idle.mp4")});
  const auto reqs = server.requests_to("/clip");
  // One request for the whole download: no probe beforehand and no second try.
  ASSERT_EQ(reqs.size(), 1);
  EXPECT_EQ(reqs[0].header("User-Agent"), QByteArrayLiteral("ORVEL/1.0"));
}

TEST_F(AvatarDownload, NoContentLengthDownloadsWithoutProgress) {
  server.route("GET", "/clip", raw_body({}, split(clip, 5)));  // the end of the body is the close
  int calls = 0;
  FetchOptions o = video_options();
  o.progress = [&](int) { ++calls; };
  const FetchResult r = fetch_to_file(server.url("/clip"), target, o);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(slurp(target), clip);
  // A percentage needs a known total, so without a Content-Length the callback must stay silent,
  // and the result reports the length as -1.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.content_length, -1);
}

TEST_F(AvatarDownload, ASlowLineFinishesAsLongAsBytesKeepComing) {
  // Twelve pieces 60 ms apart take longer than the 400 ms idle limit, but no gap reaches it.
  server.route("GET", "/clip", raw_body(QByteArray::number(clip.size()), split(clip, 12), 60));
  // Eleven gaps of 60 ms add up to about 660 ms. If the 400 ms were counted from the start instead
  // of from the last bytes received, this download would fail.
  const FetchResult r = fetch_to_file(server.url("/clip"), target, video_options(400));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(slurp(target), clip);
}

TEST_F(AvatarDownload, RedirectsAreFollowedWithinTheRules) {
  server.route("GET", "/clip", FakeHttpResponse::text(clip, 200, "video/mp4"));
  server.route("GET", "/r1", redirect_to("/clip"));
  // The first hop is an absolute address and the second a bare path, so the second must be
  // resolved against the address that sent it.
  server.route("GET", "/r2", redirect_to(server.url("/r1").toEncoded()));
  const FetchResult r = fetch_to_file(server.url("/r2"), target, video_options());
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(slurp(target), clip);
}

TEST_F(AvatarDownload, BrokenAndHostileAnswersKeepTheOldFile) {
  // A long error page, so that the refusal has to come from the status and its number can appear
  // in the message.
  QByteArray page_404 = "<html>" + QByteArray(60000, 'x') + "</html>";
  const QByteArray head = QByteArray::number(clip.size());
  server.route("GET", "/short", FakeHttpResponse::text(QByteArray(40000, 'v'), 200, "video/mp4"));
  server.route("GET", "/404", FakeHttpResponse::text(page_404, 404, "text/html"));
  // The body is the complete valid clip; only the status can be the reason to refuse it.
  server.route("GET", "/500", FakeHttpResponse::text(clip, 500, "video/mp4"));
  // Half the announced bytes and then the connection closes. /stall_mid sends the same half but
  // keeps the connection open, so only the idle limit can end it.
  server.route("GET", "/cut", raw_body(head, {clip.left(clip.size() / 2)}));
  server.route("GET", "/stall_mid", raw_body(head, {clip.left(clip.size() / 2)}, 0, true));
  server.route("GET", "/stall_head", FakeHttpResponse::stalled());
  // Complete and correctly announced, but not a video: this one has to be caught by the verify
  // hook.
  server.route("GET", "/garbage", FakeHttpResponse::text(QByteArray(120000, 'g'), 200, "video/mp4"));
  server.route("GET", "/to_ftp", redirect_to("ftp://127.0.0.1/clip"));
  server.route("GET", "/to_remote_http", redirect_to("http://example.com/clip"));
  server.route("GET", "/to_file", redirect_to("file:///etc/passwd"));
  server.route("GET", "/to_userinfo", redirect_to("http://user:pw@127.0.0.1/clip"));
  // mid(5) cuts off "/loop", so /loop0 answers with /loop1, that with /loop2, and so on. No
  // address ever repeats, which means only a limit on the number of hops can stop the chain.
  server.route("GET", "/loop*", [this](const FakeHttpRequest& req) {
    const int n = req.path.mid(5).toInt();
    return redirect_to(server.url(QStringLiteral("/loop%1").arg(n + 1)).toEncoded());
  });
  // An empty error_part matches any message, so for /cut only the failure itself is checked.
  // "Weiterleitungen" is the plural: /loop0 must report too many hops, not one forbidden hop.
  // /missing has no route at all.
  const struct {
    const char* path;
    const char* error_part;
  } cases[] = {
      {"/short", "unvollständig"}, {"/404", "404"},         {"/500", "500"},
      {"/cut", ""},                {"/stall_mid", "Zeit"},  {"/stall_head", "Zeit"},
      {"/garbage", "Video"},       {"/to_ftp", "Weiterleitung"}, {"/to_remote_http", "Weiterleitung"},
      {"/to_file", "Weiterleitung"}, {"/to_userinfo", "Weiterleitung"}, {"/loop0", "Weiterleitungen"},
      {"/missing", "404"},
  };
  // All cases share one target, so the old clip has to survive the whole series and not just a
  // single failure.
  for (const auto& c : cases) {
    const FetchResult r = fetch_to_file(server.url(QString::fromLatin1(c.path)), target, video_options(400));
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_TRUE(r.error.contains(QString::fromUtf8(c.error_part))) << c.path << ": " << r.error.toStdString();
    EXPECT_EQ(slurp(target), other) << c.path;
    EXPECT_EQ(leftovers(tmp.path()), QStringList{QStringLiteral("anna_idle.mp4")}) << c.path;
  }
  server.close_stalled();
}

TEST_F(AvatarDownload, OversizedAnswersAreRefused) {
  FetchOptions o = video_options();
  o.limits.max_bytes = 100000;
  // Announced too large: refused on the head.
  server.route("GET", "/big", FakeHttpResponse::text(clip + clip, 200, "video/mp4"));
  // Unannounced: stopped once the limit is passed.
  server.route("GET", "/big_chunked", [&](const FakeHttpRequest&) {
    FakeHttpResponse r;
    r.chunks = split(clip + clip, 20);
    return r;
  });
  for (const char* path : {"/big", "/big_chunked"}) {
    const FetchResult r = fetch_to_file(server.url(QString::fromLatin1(path)), target, o);
    EXPECT_FALSE(r.ok) << path;
    EXPECT_TRUE(r.error.contains(QStringLiteral("zu groß"))) << path << ": " << r.error.toStdString();
    // The limit may be overshot by at most one read piece, because an unannounced size is noticed
    // only when the bytes arrive.
    EXPECT_LE(r.bytes, 100000 + DOWNLOAD_PIECE_BYTES) << path;
    EXPECT_EQ(slurp(target), other) << path;
  }
  // Into memory the same rules hold.
  FetchOptions m;
  m.limits = FetchLimits{100000, 5000, 0};
  EXPECT_FALSE(fetch_to_memory(server.url("/big_chunked"), m).ok);
}

TEST_F(AvatarDownload, CancelStopsAndKeepsTheOldFile) {
  server.route("GET", "/clip", raw_body(QByteArray::number(clip.size()), split(clip, 20), 30));
  CancelFlag cancel = make_cancel_flag();
  FetchOptions o = video_options();
  o.cancel = cancel;
  // The first progress report raises the flag. With 20 pieces 30 ms apart, most of the body is
  // still to come at that moment, so the stop happens in mid-transfer. The options hold the same
  // shared flag as the test.
  o.progress = [&](int) { cancel->store(true); };
  const FetchResult r = fetch_to_file(server.url("/clip"), target, o);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(slurp(target), other);
  EXPECT_EQ(leftovers(tmp.path()), QStringList{QStringLiteral("anna_idle.mp4")});
}

TEST_F(AvatarDownload, OnlyHttpsOrLoopbackAddressesAreFetched) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cdn.example/a.mp4", true},    {"http://127.0.0.1:9/a.mp4", true},
      {"http://localhost/a.mp4", true},       {"http://[::1]/a.mp4", true},
      {"http://cdn.example/a.mp4", false},    {"ftp://cdn.example/a.mp4", false},
      {"file:///etc/passwd", false},          {"/relative/a.mp4", false},
      {"a.mp4", false},                       {"https://user:pw@cdn.example/a.mp4", false},
      {"javascript:alert(1)", false},         {"", false},
  };
  // Only the address is judged here, so nothing needs to listen on port 9 and no name is looked
  // up.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_url(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
  // The first argument is the address that redirects, the second its destination. Loopback http is
  // fine as a starting address but not as a step down from https.
  EXPECT_FALSE(is_allowed_redirect(QUrl("https://a.example/x"), QUrl("http://127.0.0.1/x")));
  EXPECT_TRUE(is_allowed_redirect(QUrl("http://127.0.0.1/x"), QUrl("https://a.example/x")));
  // Refused addresses never reach the network.
  const FetchResult r = fetch_to_file(QUrl("file:///etc/passwd"), target, video_options());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(slurp(target), other);
  // Logged addresses carry no user info and no line breaks.
  const QString logged = loggable_url(QUrl(QStringLiteral("https://u:p@h.example/a b\n[DEBUG] x.mp4")));
  // The address contains a raw line break followed by "[DEBUG]"; if it came through, the rest
  // would look like a log entry of its own.
  EXPECT_FALSE(logged.contains(QLatin1Char('\n')));
  EXPECT_FALSE(logged.contains(QStringLiteral("u:p")));
  EXPECT_FALSE(logged.contains(QLatin1Char(' ')));
}

TEST_F(AvatarDownload, AnUnwritableFolderIsAnErrorNotACrash) {
  // Permission bits do not stop root, so the write would succeed and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  server.route("GET", "/clip", FakeHttpResponse::text(clip, 200, "video/mp4"));
  const QString locked = join(tmp.path(), QStringLiteral("locked"));
  QDir().mkpath(locked);
  const QString inside = touch(join(locked, QStringLiteral("x_idle.mp4")), other);
  // Without write permission no file can be created or renamed in the folder, while read and
  // execute keep the old clip readable for the comparison.
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const FetchResult r = fetch_to_file(server.url("/clip"), inside, video_options());
  // Write permission comes back before the checks so that the temporary folder can be deleted
  // afterwards.
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(slurp(inside), other);
}

TEST(AvatarDownloadClaim, OneDownloadPerIdAtOnce) {
  // A claim lasts as long as its object. This one lives to the end of the test, while the second
  // is destroyed at the end of the inner block, before the last check.
  DownloadClaim first(QStringLiteral("Anna"));
  ASSERT_TRUE(first.acquired());
  EXPECT_TRUE(download_claimed(QStringLiteral("anna")));
  {
    DownloadClaim second(QStringLiteral("anna"));  // by case the same folder
    EXPECT_FALSE(second.acquired());
  }
  EXPECT_TRUE(download_claimed(QStringLiteral("ANNA")));  // the refused claim released nothing
}

TEST(AvatarDownloadNames, PartialFilesAreNeverScannedAsVideos) {
  QTemporaryDir tmp;
  touch(join(tmp.path(), QStringLiteral(".a_idle.mp4.part-AbC123")));
  touch(join(tmp.path(), QStringLiteral("a_idle.mp4")));
  EXPECT_TRUE(is_partial_download_name(QStringLiteral(".a_idle.mp4.part-AbC123")));
  EXPECT_FALSE(is_avatar_video_name(QStringLiteral(".a_idle.mp4.part-AbC123")));
  EXPECT_FALSE(is_partial_download_name(QStringLiteral("a_idle.mp4")));
  // The return value is the number of files removed; the finished clip beside the partial one must
  // stay.
  EXPECT_EQ(remove_partial_downloads(tmp.path()), 1);
  EXPECT_EQ(leftovers(tmp.path()), QStringList{QStringLiteral("a_idle.mp4")});
}

TEST(AvatarDownloadTls, HttpsWithTheTestAuthorityAndNoOther) {
  CoreAppGuard app;
  ScopedAppData appdata;
  auto certs = make_test_certificates();
  // A second, unrelated authority: it is valid in itself but did not sign the server's
  // certificate.
  auto other = make_test_certificates();
  ASSERT_TRUE(certs->ok) << certs->error.toStdString();
  ASSERT_TRUE(other->ok) << other->error.toStdString();
  FakeHttpServer server(certs);
  ASSERT_TRUE(server.base_url().startsWith(QStringLiteral("https://")));
  const QByteArray clip = noise_clip_bytes(30, 160, 120, 3);
  server.route("GET", "/clip", FakeHttpResponse::text(clip, 200, "video/mp4"));
  // A redirect from https down to plain http is refused even for loopback.
  server.route("GET", "/down", redirect_to("http://127.0.0.1:9/clip"));
  QTemporaryDir tmp;
  const QString target = join(tmp.path(), QStringLiteral("t_idle.mp4"));
  touch(target, "old");

  // The variable is changed between downloads in the same process, so the downloader must read it
  // anew for each fetch and not keep the first authority.
  qputenv("ORVEL_TLS_CA_FILE", QFile::encodeName(other->ca_file));
  FetchResult r = fetch_to_file(server.url("/clip"), target, video_options());
  EXPECT_FALSE(r.ok);  // unknown authority
  EXPECT_EQ(slurp(target), QByteArray("old"));

  qputenv("ORVEL_TLS_CA_FILE", QFile::encodeName(certs->ca_file));
  r = fetch_to_file(server.url("/clip"), target, video_options());
  EXPECT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(slurp(target), clip);
  r = fetch_to_file(server.url("/down"), target, video_options());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.contains(QStringLiteral("https"))) << r.error.toStdString();
  // The environment belongs to the whole process; left set, it would carry over into later tests.
  qunsetenv("ORVEL_TLS_CA_FILE");
}
