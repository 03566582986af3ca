// The real ORVEL program (offscreen) against the HTTP stand-in as its avatar catalogue: after the start
// both clips of every avatar land with their markers and log lines; a restart fetches only the
// catalogue; a new version fetches both clips again; an offline start keeps what is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <string>
#include <vector>

#include "avatars/avatar_clip_util.h"
#include "core/child_process_util.h"
#include "core/config_store.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

class CatalogueProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir().mkpath(file({}));
    Json cfg = Json::object();
    cfg["tray_first_start_done"] = true;
    cfg["camera_dialog_shown"] = true;
    cfg["camera_enabled"] = false;
    QFile f(file(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(cfg.dump()));
    f.close();
    idle = noise_clip_bytes(30, 160, 120, 21);
    talk = noise_clip_bytes(30, 160, 120, 22);
    server.route("GET", "/v/*", [this](const FakeHttpRequest& r) {
      return FakeHttpResponse::text(r.path.endsWith("_talk.mp4") ? talk : idle, 200, "video/mp4");
    });
    set_version("v1");
  }
  QString file(const QString& rel) const { return QDir(appdata.path()).filePath(QStringLiteral("ORVEL/") + rel); }
  void set_version(const QByteArray& v) {
    const QByteArray base = server.base_url().toUtf8();
    QByteArray list;
    for (const char* id : {"anna", "ben"})
      list += QByteArray(list.isEmpty() ? "" : ",") + R"({"github_id":")" + id + R"(","idle_url":")" + base + "/v/" +
              id + R"(_idle.mp4","talk_url":")" + base + "/v/" + id + R"(_talk.mp4","updated_at":")" + v + R"("})";
    server.route("GET", "/cat/api_avatars.php", FakeHttpResponse::json("{\"avatars\":[" + list + "]}"));
  }
  pid_t start(const QString& catalogue) {
    const std::vector<std::string> env = {"APPDATA=" + appdata.path().toStdString(),
                                          "XDG_RUNTIME_DIR=" + runtime.path().toStdString(), "QT_QPA_PLATFORM=offscreen",
                                          "ORVEL_AVATAR_CATALOG_URL=" + catalogue.toStdString()};
    QFile::remove(output_path());
    return spawn_process((QDir(build_dir()).filePath(QStringLiteral("ORVEL"))).toStdString(), {}, env,
                         output_path().toStdString());
  }
  QString output_path() const { return QDir(appdata.path()).filePath(QStringLiteral("output.txt")); }
  QString output() const { return QString::fromUtf8(read_bytes(output_path())); }
  bool check_done(ChildGuard& child) {
    return wait_until([&] { return !child.running() || output().contains(QStringLiteral("Avatar-Prüfung:")); }, 60s) &&
           child.running();
  }
  void stop(ChildGuard& child) {
    kill(child.pid(), SIGTERM);
    if (wait_for_exit(child.pid(), 20s)) child.release();
  }
  QStringList video_requests() const {
    QStringList out;
    for (const auto& r : server.requests())
      if (r.path.startsWith("/v/")) out << QString::fromUtf8(r.path.mid(3));
    out.sort();
    return out;
  }

  CoreAppGuard core;
  QTemporaryDir appdata, runtime;
  FakeHttpServer server;
  QByteArray idle, talk;
};

}  // namespace

TEST_F(CatalogueProcess, ClipsLandOnceAndAgainOnlyForANewVersion) {
  const QString catalogue = server.base_url() + QStringLiteral("/cat");
  {
    ChildGuard orvel(start(catalogue));
    ASSERT_TRUE(check_done(orvel)) << output().toStdString();
    EXPECT_TRUE(output().contains(QStringLiteral("4 neue Datei(en)"))) << output().toStdString();
    stop(orvel);
  }
  for (const char* id : {"anna", "ben"}) {
    const QString dir = QStringLiteral("avatars/%1/").arg(QLatin1String(id));
    EXPECT_EQ(read_bytes(file(dir + QLatin1String(id) + "_idle.mp4")), idle) << id;
    EXPECT_EQ(read_bytes(file(dir + QLatin1String(id) + "_talk.mp4")), talk) << id;
    EXPECT_EQ(read_bytes(file(dir + ".last_dl_idle")), QByteArray("v1")) << id;
    EXPECT_EQ(read_bytes(file(dir + ".last_dl_talk")), QByteArray("v1")) << id;
  }
  const QString log = QString::fromUtf8(read_bytes(file(QStringLiteral("orvel.log"))));
  EXPECT_EQ(log.count(QStringLiteral(" Download URL (")), 4) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral(" Download fertig (")), 4);
  EXPECT_FALSE(read_bytes(file(QStringLiteral("avatar_specs_cache.json"))).isEmpty());

  // A restart fetches the catalogue only.
  server.clear_requests();
  {
    ChildGuard orvel(start(catalogue));
    ASSERT_TRUE(check_done(orvel)) << output().toStdString();
    EXPECT_TRUE(output().contains(QStringLiteral("Alle Avatare sind aktuell")));
    stop(orvel);
  }
  EXPECT_TRUE(video_requests().isEmpty()) << video_requests().join(',').toStdString();
  EXPECT_FALSE(server.requests_to("/cat/api_avatars.php").isEmpty());

  // A new version: both clips of both avatars again.
  set_version("v2");
  server.clear_requests();
  {
    ChildGuard orvel(start(catalogue));
    ASSERT_TRUE(check_done(orvel)) << output().toStdString();
    stop(orvel);
  }
  EXPECT_EQ(video_requests(), (QStringList{"anna_idle.mp4", "anna_talk.mp4", "ben_idle.mp4", "ben_talk.mp4"}));
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatars/ben/.last_dl_talk"))), QByteArray("v2"));

  // Offline: nothing reachable, every file and the cache stay.
  const QByteArray cache = read_bytes(file(QStringLiteral("avatar_specs_cache.json")));
  {
    ChildGuard orvel(start(QStringLiteral("http://127.0.0.1:1")));
    ASSERT_TRUE(wait_until([&] { return !orvel.running() || output().contains(QStringLiteral("Avatar-Prüfung:")); }, 60s));
    EXPECT_TRUE(orvel.running()) << output().toStdString();
    stop(orvel);
  }
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatars/anna/anna_idle.mp4"))), idle);
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatar_specs_cache.json"))), cache);
}
