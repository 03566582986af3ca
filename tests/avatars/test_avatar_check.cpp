// The download check of every start against the HTTP stand-in: what lands, the markers, the log lines,
// what a second run fetches, and that no broken answer costs a working avatar.
#include <gtest/gtest.h>

#include <QDir>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <atomic>
#include <thread>

#include "avatars/avatar_catalogue.h"
#include "avatars/avatar_clip_util.h"
#include "avatars/avatar_test_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Runs the real check against a local server and a temporary data folder. The catalogue lists two
// clips for anna, one for ben, an entry with a bad id and one without addresses. Tests change a
// route or the catalogue, call check again, and compare files, markers and requests with the
// previous state.
class AvatarCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client appends api_avatars.php to this base, which gives the /cat/api_avatars.php route
    // set in set_catalogue.
    qputenv("ORVEL_AVATAR_CATALOG_URL", server.base_url().toUtf8() + "/cat");
    set_exception_log_path(QDir(appdata.orvel_dir()).filePath(QStringLiteral("orvel.log")));
    // Different seeds give the three clips different bytes, so a clip saved under the wrong name
    // fails the comparisons.
    anna_idle = noise_clip_bytes(30, 160, 120, 11);
    anna_talk = noise_clip_bytes(30, 160, 120, 12);
    ben_idle = noise_clip_bytes(30, 160, 120, 13);
    serve_clips();
    set_catalogue("v1", "7");
  }
  void TearDown() override { qunsetenv("ORVEL_AVATAR_CATALOG_URL"); }

  void serve_clips() {
    server.route("GET", "/v/anna_idle.mp4", FakeHttpResponse::text(anna_idle, 200, "video/mp4"));
    server.route("GET", "/v/anna_talk.mp4", FakeHttpResponse::text(anna_talk, 200, "video/mp4"));
    server.route("GET", "/v/ben_idle.mp4", FakeHttpResponse::text(ben_idle, 200, "video/mp4"));
  }
  // Routes the catalogue again with new versions. anna_version is placed inside quotes but
  // ben_version is not, so "7" arrives as a JSON number. The ../evil entry has a working clip
  // address, so its id is what must stop it.
  void set_catalogue(const QByteArray& anna_version, const QByteArray& ben_version) {
    const QByteArray base = server.base_url().toUtf8();
    const QByteArray body = R"({"avatars":[
      {"github_id":"anna","label":"Anna","idle_url":")" + base + R"(/v/anna_idle.mp4","talk_url":")" + base +
                            R"(/v/anna_talk.mp4","updated_at":")" + anna_version + R"("},
      {"github_id":"ben","idle_url":")" + base + R"(/v/ben_idle.mp4","updated_at":)" + ben_version + R"(},
      {"github_id":"../evil","idle_url":")" + base + R"(/v/ben_idle.mp4"},
      {"github_id":"nourl"}
    ]})";
    server.route("GET", "/cat/api_avatars.php", FakeHttpResponse::json(body));
  }
  QString file(const QString& rel) const { return QDir(AVATAR_DOWNLOAD_DIR()).filePath(rel); }
  QStringList video_requests() const {
    QStringList out;
    for (const auto& r : server.requests())
      if (r.path.startsWith("/v/")) out << QString::fromUtf8(r.path.mid(3));
    return out;
  }
  std::pair<int, int> check(QStringList* statuses = nullptr) {
    AvatarCheckOptions o;
    if (statuses) o.status = [statuses](const QString& s) { *statuses << s; };
    // A stalled answer is given up after one second without data, which keeps the stall cases
    // short.
    o.video.idle_timeout_ms = 1000;
    return _check_and_download_avatars(o);
  }

  // Members are built in order of declaration, so the application object exists before the server
  // is created and before SetUp runs.
  CoreAppGuard app;
  ScopedAppData appdata;
  FakeHttpServer server;
  QByteArray anna_idle, anna_talk, ben_idle;
};

}  // namespace

TEST_F(AvatarCheck, FirstRunFetchesEveryClipAndASecondOnlyTheCatalogue) {
  QStringList statuses;
  // The first number counts fetched files: two for anna and one for ben. The second stays 4 on the
  // next run, when nothing is fetched.
  EXPECT_EQ(check(&statuses), std::make_pair(3, 4));
  EXPECT_EQ(slurp(file("anna/anna_idle.mp4")), anna_idle);
  EXPECT_EQ(slurp(file("anna/anna_talk.mp4")), anna_talk);
  EXPECT_EQ(slurp(file("ben/ben_idle.mp4")), ben_idle);
  EXPECT_EQ(slurp(file("anna/.last_dl_idle")), QByteArray("v1"));
  EXPECT_EQ(slurp(file("anna/.last_dl_talk")), QByteArray("v1"));
  EXPECT_EQ(slurp(file("ben/.last_dl_idle")), QByteArray("7"));  // a number as text
  EXPECT_FALSE(QFileInfo::exists(QDir(AVATAR_DOWNLOAD_DIR()).filePath(QStringLiteral("../evil"))));
  EXPECT_EQ(statuses.first(), QStringLiteral("Verbinde mit ORVEL-Server..."));
  EXPECT_TRUE(statuses.contains(QStringLiteral("Lade anna …")));
  EXPECT_EQ(statuses.last(), QStringLiteral("✓  3 neue Datei(en) heruntergeladen."));

  const QString log = QString::fromUtf8(slurp(exception_log_path()));
  const QString url = server.base_url() + QStringLiteral("/v/anna_talk.mp4");
  EXPECT_TRUE(log.contains(QStringLiteral(" Download URL (_talk): ") + url + QLatin1Char('\n'))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral(" Download fertig (_talk): %1 Bytes (Content-Length=%1)").arg(anna_talk.size())));
  // The leading newline in the pattern demands that each entry starts its own log line, and the
  // count of 3 is one per fetched clip.
  QRegularExpression stamp(QStringLiteral("\\n\\[DEBUG\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} Download URL"));
  EXPECT_EQ(log.count(stamp), 3);

  // Forgets the first run's requests, so the check below sees what the second run asked for. Its
  // markers match the catalogue versions, so no clip is requested.
  server.clear_requests();
  statuses.clear();
  EXPECT_EQ(check(&statuses), std::make_pair(0, 4));
  EXPECT_TRUE(video_requests().isEmpty());
  EXPECT_EQ(statuses.last(), QStringLiteral("✓  Alle Avatare sind aktuell."));

  // A new version fetches both clips of that avatar again.
  set_catalogue("v2", "7");
  server.clear_requests();
  EXPECT_EQ(check(), std::make_pair(2, 4));
  EXPECT_EQ(video_requests(), (QStringList{"anna_idle.mp4", "anna_talk.mp4"}));
  EXPECT_EQ(slurp(file("anna/.last_dl_talk")), QByteArray("v2"));
}

TEST_F(AvatarCheck, BrokenBodiesLeaveFilesAndMarkersAsTheyWere) {
  ASSERT_EQ(check().first, 3);
  const QByteArray half = anna_idle.left(anna_idle.size() / 2);
  struct Bad {
    const char* name;
    FakeHttpResponse idle;
  };
  FakeHttpResponse cut;
  // Announces the full length but sends half the bytes, so the shortfall can be noticed. The
  // stalled variant sends the same half and then keeps the connection open, which leaves the
  // timeout to end it.
  cut.headers << qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(anna_idle.size()));
  cut.chunks = {half};
  cut.chunked = false;
  FakeHttpResponse stall_mid = cut;
  stall_mid.hold_open = true;
  // The bodies fail for different reasons. 40000 bytes is below the 50000 mark, while the 404 page
  // and the 90000 bytes of text are above it, so status and decoding have to refuse those.
  const Bad bad[] = {
      {"40000 bytes", FakeHttpResponse::text(QByteArray(40000, 'x'), 200, "video/mp4")},
      {"404 page", FakeHttpResponse::text(QByteArray(60000, 'p'), 404, "text/html")},
      {"cut short", cut},
      {"stalled mid-body", stall_mid},
      {"stalled", FakeHttpResponse::stalled()},
      {"not a video", FakeHttpResponse::text(QByteArray(90000, 'n'), 200, "video/mp4")},
  };
  int round = 0;
  for (const Bad& b : bad) {
    server.route("GET", "/v/anna_idle.mp4", b.idle);
    server.route("GET", "/v/anna_talk.mp4", b.idle);
    // A fresh version each round (bad1, bad2 and so on) makes anna's markers out of date. Without
    // it the check would skip the clips and the round would pass without touching the broken body.
    set_catalogue(QByteArray("bad") + QByteArray::number(++round), "7");
    EXPECT_EQ(check().first, 0) << b.name;
    EXPECT_EQ(slurp(file("anna/anna_idle.mp4")), anna_idle) << b.name;
    EXPECT_EQ(slurp(file("anna/anna_talk.mp4")), anna_talk) << b.name;
    EXPECT_EQ(slurp(file("anna/.last_dl_idle")), QByteArray("v1")) << b.name;
    // Two clips and two markers. Hidden files are counted, so a temporary part file left behind
    // would make it five.
    EXPECT_EQ(QDir(file("anna")).entryList(QDir::Files | QDir::Hidden).size(), 4) << b.name;
    // Lets go of connections held open by the stall cases before the next round.
    server.close_stalled();
  }
}

TEST_F(AvatarCheck, AScanDuringADownloadNeverListsAPartialClip) {
  FakeHttpResponse slow;
  slow.headers << qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(anna_idle.size()));
  // Sends the clip in 8192-byte pieces, 5 ms apart, so that the download lasts long enough for
  // scans to run during it.
  for (int i = 0; i < anna_idle.size(); i += 8192) slow.chunks << anna_idle.mid(i, 8192);
  slow.chunked = false;
  slow.chunk_interval_ms = 5;
  server.route("GET", "/v/anna_idle.mp4", slow);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    check();
    done = true;
  });
  int scans = 0;
  while (!done) {
    for (const QString& p : _scan_avatar_video_files()) {
      const QByteArray bytes = slurp(p);
      if (bytes.isEmpty()) continue;  // replaced between listing and reading
      // The listed file must equal one of the clips byte for byte, so a part of a clip under its
      // final name would fail here.
      EXPECT_TRUE(bytes == anna_idle || bytes == anna_talk || bytes == ben_idle) << p.toStdString();
    }
    ++scans;
  }
  worker.join();
  // Guards against a check that finished before the loop could scan repeatedly, which would prove
  // nothing.
  EXPECT_GT(scans, 1);
  EXPECT_EQ(slurp(file("anna/anna_idle.mp4")), anna_idle);
}

TEST_F(AvatarCheck, BlacklistedAvatarsAndStaleLeftoversAndAnOfflineServer) {
  // Blacklisting ben_talk also keeps ben_idle.mp4 from being fetched, so the entry covers the
  // whole avatar and just anna's two clips remain.
  _add_to_avatar_blacklist(QStringLiteral("ben_talk"));
  // Stands for the remains of an interrupted download; the next check must remove it.
  touch(file("anna/.anna_idle.mp4.part-Xy12ab"), "old");
  EXPECT_EQ(check().first, 2);
  EXPECT_FALSE(video_requests().contains(QStringLiteral("ben_idle.mp4")));
  EXPECT_FALSE(QFileInfo::exists(file("anna/.anna_idle.mp4.part-Xy12ab")));

  QStringList statuses;
  qputenv("ORVEL_AVATAR_CATALOG_URL", "http://127.0.0.1:1");
  EXPECT_EQ(check(&statuses), std::make_pair(0, 0));
  EXPECT_EQ(statuses.last(), QStringLiteral("⚠  Server nicht erreichbar."));
  qunsetenv("ORVEL_AVATAR_CATALOG_URL");
  statuses.clear();
  EXPECT_EQ(check(&statuses), std::make_pair(0, 0));  // no catalogue configured
  EXPECT_EQ(statuses.last(), QStringLiteral("⚠  Server nicht erreichbar."));
  EXPECT_EQ(slurp(file("anna/anna_idle.mp4")), anna_idle);
}

TEST_F(AvatarCheck, RefreshCachesAndMergesAndABrokenAnswerKeepsTheCache) {
  AVATAR_PROFILE_SPECS.reset();
  _refresh_avatar_specs_from_server();
  auto specs = AVATAR_PROFILE_SPECS.snapshot();
  // The entry without clip addresses is still a known avatar, while ../evil is filtered out.
  ASSERT_EQ(specs.size(), 4u);  // built-in, anna, ben, nourl
  EXPECT_EQ(specs[1].id, QStringLiteral("anna"));
  const QByteArray cache = slurp(avatar_specs_cache_path());
  ASSERT_FALSE(cache.isEmpty());

  server.route("GET", "/cat/api_avatars.php", FakeHttpResponse::json("[[[[", 200));
  _refresh_avatar_specs_from_server();
  EXPECT_EQ(slurp(avatar_specs_cache_path()), cache);
  // Unlike the answer before it, this one is valid JSON, but an empty list must not overwrite a
  // filled cache either.
  server.route("GET", "/cat/api_avatars.php", FakeHttpResponse::json(R"({"avatars":[]})", 200));
  _refresh_avatar_specs_from_server();
  EXPECT_EQ(slurp(avatar_specs_cache_path()), cache);

  // An offline start still knows the catalogue avatars.
  AVATAR_PROFILE_SPECS.reset();
  // After the reset, the file on disk is the sole source of the three catalogue avatars, as on a
  // start without a network.
  AvatarCatalogueJobs::merge_cached();
  EXPECT_EQ(AVATAR_PROFILE_SPECS.snapshot().size(), 4u);
  AVATAR_PROFILE_SPECS.reset();
}

TEST_F(AvatarCheck, ThumbnailsAreKeptOnlyWhenTheyDecode) {
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::red);
  QByteArray jpg;
  QBuffer buf(&jpg);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPG");
  server.route("GET", "/t/anna.jpg", FakeHttpResponse::text(jpg, 200, "image/jpeg"));
  server.route("GET", "/t/bad.jpg", FakeHttpResponse::text("<html>", 200, "image/jpeg"));
  // The answer claims to be image/jpeg with status 200, so decoding the body is what refuses it,
  // and no file may stay behind to be taken for a cached picture.
  EXPECT_TRUE(_get_avatar_thumb_path(QStringLiteral("bad"), server.base_url() + "/t/bad.jpg").isEmpty());
  EXPECT_FALSE(QFileInfo::exists(config_path(QStringLiteral("thumbs/bad.jpg"))));
  const QString got = _get_avatar_thumb_path(QStringLiteral("anna"), server.base_url() + "/t/anna.jpg");
  ASSERT_FALSE(got.isEmpty());
  EXPECT_EQ(slurp(got), jpg);
  server.clear_requests();
  EXPECT_EQ(_get_avatar_thumb_path(QStringLiteral("anna"), server.base_url() + "/t/anna.jpg"), got);  // cached
  EXPECT_EQ(server.request_count(), 0);
  // The address serves a good picture, so the refusal comes from the id, which would otherwise
  // lead out of the thumbs folder.
  EXPECT_TRUE(_get_avatar_thumb_path(QStringLiteral("../x"), server.base_url() + "/t/anna.jpg").isEmpty());
  EXPECT_TRUE(_get_avatar_thumb_path(QStringLiteral("c"), QString()).isEmpty());
}
