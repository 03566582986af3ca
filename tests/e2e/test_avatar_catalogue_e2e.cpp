// The real ORVEL program (offscreen) against the HTTP stand-in as its avatar catalogue: after the start
// both clips of every avatar land with their markers and log lines; a restart fetches only the
// catalogue; a new version fetches both clips again; an offline start keeps what is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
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

// Starts the built ORVEL program as a child process, lets it fetch avatar clips from a local HTTP
// server and checks the files it leaves behind. The fixture writes the config and the routes,
// start() launches the child with its console in a file, and check_done() polls that file for the
// summary line of the avatar check. Every start within a test uses the same settings folder, so a
// later run finds the clips, markers and cache of the one before. The desktop test also operates
// the real windows through xdotool and reads the choice back from config.json.
QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

class CatalogueProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty name gives the ORVEL folder itself, which must exist before config.json can be
    // opened for writing.
    QDir().mkpath(file({}));
    Json cfg = Json::object();
    // Marks the first-start and camera questions as answered, so that no dialog waits for a user
    // who isn't there.
    cfg["tray_first_start_done"] = true;
    cfg["camera_dialog_shown"] = true;
    cfg["camera_enabled"] = false;
    QFile f(file(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(cfg.dump()));
    f.close();
    // The two clips have to differ, or the byte comparisons could not notice idle and talk being
    // swapped.
    idle = noise_clip_bytes(30, 160, 120, 21);
    talk = noise_clip_bytes(30, 160, 120, 22);
    server.route("GET", "/v/*", [this](const FakeHttpRequest& r) {
      return FakeHttpResponse::text(r.path.endsWith("_talk.mp4") ? talk : idle, 200, "video/mp4");
    });
    set_version("v1");
  }
  QString file(const QString& rel) const { return QDir(appdata.path()).filePath(QStringLiteral("ORVEL/") + rel); }
  // Publishes a catalogue in which both avatars carry v as updated_at. For "v1", the entry of anna
  // points to /v/anna_idle.mp4 and /v/anna_talk.mp4 on this server. Call it before start(),
  // because the child reads the catalogue while it runs.
  void set_version(const QByteArray& v) {
    const QByteArray base = server.base_url().toUtf8();
    QByteArray list;
    for (const char* id : {"anna", "ben"})
      list += QByteArray(list.isEmpty() ? "" : ",") + R"({"github_id":")" + id + R"(","idle_url":")" + base + "/v/" +
              id + R"(_idle.mp4","talk_url":")" + base + "/v/" + id + R"(_talk.mp4","updated_at":")" + v + R"("})";
    server.route("GET", "/cat/api_avatars.php", FakeHttpResponse::json("{\"avatars\":[" + list + "]}"));
  }
  // on_display: on the test display (scripts/test.sh's Xvfb) instead of offscreen, with a key and a
  // service address that refuses, so no key question covers the window.
  pid_t start(const QString& catalogue, bool on_display = false) {
    std::vector<std::string> env = {"APPDATA=" + appdata.path().toStdString(),
                                    "XDG_RUNTIME_DIR=" + runtime.path().toStdString(),
                                    "ORVEL_AVATAR_CATALOG_URL=" + catalogue.toStdString()};
    if (on_display) {
      env.push_back("DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString());
      // xdotool finds and clicks X11 windows only, so the offscreen platform would give it nothing
      // to work with.
      env.push_back("QT_QPA_PLATFORM=xcb");
      env.push_back("DASHSCOPE_API_KEY=sk-test");
      env.push_back("ORVEL_DASHSCOPE_WS_URL=ws://127.0.0.1:1/none");
    } else {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    // The console file keeps its name across restarts. Left in place, the summary line of the
    // previous run could satisfy check_done() before the new child has checked anything.
    QFile::remove(output_path());
    return spawn_process((QDir(build_dir()).filePath(QStringLiteral("ORVEL"))).toStdString(), {}, env,
                         output_path().toStdString());
  }
  Json read_config_file() const {
    try {
      return Json::parse(read_bytes(file(QStringLiteral("config.json"))).toStdString());
    } catch (...) {
      // Callers poll while the program may be writing the file. A missing or half-written config
      // counts as empty, so they simply try again.
      return Json::object();
    }
  }
  QString output_path() const { return QDir(appdata.path()).filePath(QStringLiteral("output.txt")); }
  QString output() const { return QString::fromUtf8(read_bytes(output_path())); }
  bool check_done(ChildGuard& child) {
    // The wait also ends when the child exits, so a crash fails at once instead of after 60
    // seconds. The second running() turns that case into false.
    return wait_until([&] { return !child.running() || output().contains(QStringLiteral("Avatar-Prüfung:")); }, 60s) &&
           child.running();
  }
  void stop(ChildGuard& child) {
    kill(child.pid(), SIGTERM);
    // The guard lets go only once the exit has been seen; a child still alive after 20 seconds
    // stays with it.
    if (wait_for_exit(child.pid(), 20s)) child.release();
  }
  QStringList video_requests() const {
    QStringList out;
    // Cuts the "/v/" prefix, so "/v/anna_idle.mp4" becomes "anna_idle.mp4". The list is sorted
    // because the order of the downloads is not part of what is tested.
    for (const auto& r : server.requests())
      if (r.path.startsWith("/v/")) out << QString::fromUtf8(r.path.mid(3));
    out.sort();
    return out;
  }

  // Declared first, so it is constructed before the server and destroyed after it.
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
    // Two avatars with two clips each make four new files.
    EXPECT_TRUE(output().contains(QStringLiteral("4 neue Datei(en)"))) << output().toStdString();
    stop(orvel);
  }
  for (const char* id : {"anna", "ben"}) {
    const QString dir = QStringLiteral("avatars/%1/").arg(QLatin1String(id));
    EXPECT_EQ(read_bytes(file(dir + QLatin1String(id) + "_idle.mp4")), idle) << id;
    EXPECT_EQ(read_bytes(file(dir + QLatin1String(id) + "_talk.mp4")), talk) << id;
    // The markers must hold the catalogue's updated_at text, one for each clip.
    EXPECT_EQ(read_bytes(file(dir + ".last_dl_idle")), QByteArray("v1")) << id;
    EXPECT_EQ(read_bytes(file(dir + ".last_dl_talk")), QByteArray("v1")) << id;
  }
  const QString log = QString::fromUtf8(read_bytes(file(QStringLiteral("orvel.log"))));
  // An exact count, so a clip fetched twice in the first run would fail here even though the files
  // look right.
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
  // Without this, a start that never asked for the catalogue would also pass the check for no
  // video requests.
  EXPECT_FALSE(server.requests_to("/cat/api_avatars.php").isEmpty());

  // A new version: both clips of both avatars again.
  set_version("v2");
  server.clear_requests();
  {
    ChildGuard orvel(start(catalogue));
    ASSERT_TRUE(check_done(orvel)) << output().toStdString();
    stop(orvel);
  }
  // The requests were cleared before this start, so the list shows that each clip was fetched
  // exactly once for the new version.
  EXPECT_EQ(video_requests(), (QStringList{"anna_idle.mp4", "anna_talk.mp4", "ben_idle.mp4", "ben_talk.mp4"}));
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatars/ben/.last_dl_talk"))), QByteArray("v2"));

  // Offline: nothing reachable, every file and the cache stay.
  const QByteArray cache = read_bytes(file(QStringLiteral("avatar_specs_cache.json")));
  {
    ChildGuard orvel(start(QStringLiteral("http://127.0.0.1:1")));
    // The summary line must appear without a reachable catalogue too. The condition also ends on
    // an exit, which the next check then reports separately.
    ASSERT_TRUE(wait_until([&] { return !orvel.running() || output().contains(QStringLiteral("Avatar-Prüfung:")); }, 60s));
    EXPECT_TRUE(orvel.running()) << output().toStdString();
    stop(orvel);
  }
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatars/anna/anna_idle.mp4"))), idle);
  EXPECT_EQ(read_bytes(file(QStringLiteral("avatar_specs_cache.json"))), cache);
}

// The picker of the real program on a desktop: the "Avatare" tab opens it, the downloaded avatars are
// listed, and a double click on one makes it the current avatar.
TEST_F(CatalogueProcess, ThePickerOnTheDesktopListsTheDownloadsAndADoubleClickApplies) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "needs the test display and xdotool (scripts/test.sh provides both)";
  }
  const auto xdotool = [](const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    // If xdotool fails or finds nothing, this is normally empty, which the callers below take as
    // "no such window yet".
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  };
  ChildGuard orvel(start(server.base_url() + QStringLiteral("/cat"), true));
  ASSERT_TRUE(check_done(orvel)) << output().toStdString();
  const QString pid = QString::number(orvel.pid());
  const auto window = [&](const QString& name) {
    // --all makes the process id and the name both count, so a window of another program can't
    // match. Only the first id found is used.
    return xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid,
                    QStringLiteral("--name"), name})
        .section(QLatin1Char('\n'), 0, 0);
  };
  const auto geometry = [&](const QString& w) {
    QRect r;
    for (const QString& line : xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), w}).split('\n')) {
      const QString key = line.section('=', 0, 0), value = line.section('=', 1);
      // moveLeft and moveTop keep the size, while setWidth and setHeight keep the corner, so the
      // lines may come in any order. With no output the rectangle keeps its default width of 0.
      if (key == QLatin1String("X")) r.moveLeft(value.toInt());
      if (key == QLatin1String("Y")) r.moveTop(value.toInt());
      if (key == QLatin1String("WIDTH")) r.setWidth(value.toInt());
      if (key == QLatin1String("HEIGHT")) r.setHeight(value.toInt());
    }
    return r;
  };
  QString main_window;
  // The predicate stores the id as it tests it, so main_window is filled in when the wait
  // succeeds.
  ASSERT_TRUE(wait_until([&] { return !(main_window = window(QStringLiteral("^ORVEL: "))).isEmpty(); }, 30s));
  // The "Avatare" tab: the first of the four in the navigation bar at the window's foot.
  const QRect mw = geometry(main_window);
  ASSERT_GT(mw.width(), 0);
  QString picker;
  ASSERT_TRUE(wait_until([&] {
    // Aims by proportion across and by fixed distance from the foot: in a 700 by 714 window at the
    // origin this clicks at x 112 and y 646.
    xdotool({QStringLiteral("mousemove"), QString::number(mw.left() + mw.width() * 16 / 100),
             QString::number(mw.bottom() - 67), QStringLiteral("click"), QStringLiteral("1")});
    // Gives the picker three seconds to appear before the tab is clicked again. The pattern
    // accepts the German and the English window title.
    return !(picker = window(QStringLiteral("^(Avatar w|Choose avatar)"))).isEmpty() ||
           wait_until([&] { return !(picker = window(QStringLiteral("^(Avatar w|Choose avatar)"))).isEmpty(); }, 3s);
  }, 20s)) << output().toStdString();
  // Sorted: Anna, Ben, then the shipped avatar. A double click on the first item applies Anna.
  // (Again while it is open: a double click that arrives before the window takes input is lost.)
  ASSERT_TRUE(wait_until([&] {
    // The position is read afresh for every attempt, since the offsets to the first item count
    // from the picker's current corner.
    const QRect pw = geometry(picker);
    xdotool({QStringLiteral("mousemove"), QString::number(pw.left() + 143), QString::number(pw.top() + 205),
             QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1")});
    // The picker closing is the sign that the double click was taken; otherwise the outer wait
    // repeats it.
    return wait_until([&] { return window(QStringLiteral("^(Avatar w|Choose avatar)")).isEmpty(); }, 3s);
  }, 20s));
  const QString anna_idle = QDir::cleanPath(file(QStringLiteral("avatars/anna/anna_idle.mp4")));
  ASSERT_TRUE(wait_until([&] {
    return QDir::cleanPath(QString::fromStdString(read_config_file().value("avatar_video_path", std::string()))) ==
           anna_idle;
  }, 10s)) << read_bytes(file(QStringLiteral("config.json"))).toStdString();
  // Read without another wait, so the talk clip's path must already be in the file when the idle
  // clip's path appears.
  EXPECT_EQ(QDir::cleanPath(QString::fromStdString(read_config_file().value("avatar_talk_video_path", std::string()))),
            QDir::cleanPath(file(QStringLiteral("avatars/anna/anna_talk.mp4"))));
  EXPECT_TRUE(orvel.running());
  stop(orvel);
}
