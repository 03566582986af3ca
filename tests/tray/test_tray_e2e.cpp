// The real ORVEL program on the test display with trayer, driven with xdotool, against the fake
// realtime service: × hides to the tray and a double-click on the icon brings it back; "Beenden"
// from the icon's menu, × without the tray mode and SIGTERM all close the session with 1000 and end
// with code 0 inside the limit, leaving no wake-word helper; the first start asks first, once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process_util.h"
#include "core/config_store.h"
#include "fakes/fake_realtime_server.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "tray/tray_area.h"
#include "tray/wake_test_util.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// The program under test comes from the build folder; SetUp fails, rather than skips, when it is
// not there.
QString orvel_executable() { return QDir(test::build_dir()).filePath(QStringLiteral("ORVEL")); }

// Runs one xdotool command and waits for it. A command that cannot start or takes over 10 s gives
// an empty string, the same as a command without output, so callers treat empty as "nothing found"
// and poll again. The exit code is not looked at.
QString xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Visible windows of a process whose name matches the pattern. xdotool is asked for the process's
// windows only and the names are matched here (its combined conditions are unreliable).
QStringList windows(pid_t pid, const QString& name_pattern) {
  const QString out = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                               QString::number(pid)});
  const QRegularExpression re(name_pattern);
  QStringList found;
  for (const QString& w : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // An empty pattern matches whatever name comes back; debug_windows relies on that to list the
    // visible windows without a filter.
    if (re.match(xdotool({QStringLiteral("getwindowname"), w})).hasMatch()) found << w;
  }
  return found;
}

// Position and size stand on separate lines of the output, so the dot has to match line breaks
// too. Positions may be negative. "Position: 10,20" with "Geometry: 300x200" gives QRect(10, 20,
// 300, 200), whose right() is 309, not 310. Output that does not match gives a null rectangle.
QRect geometry(const QString& window) {
  const QString out = xdotool({QStringLiteral("getwindowgeometry"), window});
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                         QRegularExpression::DotMatchesEverythingOption)
          .match(out);
  if (!m.hasMatch()) return {};
  return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
}

// The pause lets the pointer's arrival be handled before the button goes down. With repeat = 2 the
// clicks come 100 ms apart, close enough to count as a double-click; button 3 is the right button.
void click_at(const QPoint& p, int button = 1, int repeat = 1) {
  xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())});
  QProcess::execute(QStringLiteral("sleep"), {QStringLiteral("0.2")});
  xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(repeat), QStringLiteral("--delay"),
           QStringLiteral("100"), QString::number(button)});
}

// Children of a process (the wake-word helper is one).
std::vector<qint64> children_of(pid_t pid) {
  // Linux lists children per thread, under the thread that started them, so the list of each
  // thread is read. A thread that ends meanwhile fails to open and is skipped; a process that is
  // gone gives an empty result.
  std::vector<qint64> out;
  for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
    if (!f.open(QIODevice::ReadOnly)) continue;
    // The list ends with a space, which leaves an empty last piece to drop.
    for (const QByteArray& c : f.readAll().split(' ')) {
      if (!c.trimmed().isEmpty()) out.push_back(c.trimmed().toLongLong());
    }
  }
  return out;
}

// Text for failure messages only: one line per visible window with its id, name and geometry, the
// geometry's own line breaks turned into spaces.
QString debug_windows(pid_t pid) {
  QString out;
  for (const QString& w : windows(pid, QStringLiteral(""))) {
    out += w + QLatin1Char(' ') + xdotool({QStringLiteral("getwindowname"), w}) + QLatin1Char(' ') +
           xdotool({QStringLiteral("getwindowgeometry"), w}).replace(QLatin1Char('\n'), QLatin1Char(' ')) + QLatin1Char('\n');
  }
  return out;
}

// Runs the real program as a child process. A test writes the config first, then calls start(),
// then polls windows and the fake server from outside. Nothing is shared with the program except
// its data folder, its environment, the display and the socket, so checks wait with a time limit
// instead of reading state directly.
class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qgetenv("DISPLAY").isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      GTEST_SKIP() << "needs the X display of scripts/test.sh and xdotool";
    }
    ASSERT_TRUE(QFileInfo::exists(orvel_executable()));
    // The test process needs its own Qt application before the tray area, since Qt is what reports
    // whether a notification area exists.
    test::gui_app();
    area = std::make_unique<test::TrayArea>();
    if (!area->ok()) GTEST_SKIP() << "trayer did not give Qt a notification area";
    server = std::make_unique<test::FakeRealtimeServer>();
    ASSERT_TRUE(server->ok());
    QDir().mkpath(orvel_dir());
    // The helper reports READY and then stays alive as cat until its input closes. exec keeps the
    // process id, so the child seen under the program is the one that must disappear later.
    helper = test::write_script(appdata, QStringLiteral("helper.sh"), "echo READY; exec cat\n");
  }
  void TearDown() override {
    // The program goes first, while its notification area and server still exist, so it does not
    // react to their loss during cleanup.
    child.reset();
    area.reset();
  }
  QString orvel_dir() const { return QDir(appdata.path()).filePath(QStringLiteral("ORVEL")); }
  void write_config(const Json& cfg) {
    QFile f(QDir(orvel_dir()).filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::fromStdString(cfg.dump()));
  }
  // A missing or half-written file reads as an empty object, so a lookup falls back to the
  // caller's default. Tests that expect false therefore pass true as the default.
  Json config() const {
    QFile f(QDir(orvel_dir()).filePath(QStringLiteral("config.json")));
    if (!f.open(QIODevice::ReadOnly)) return Json::object();
    try {
      return Json::parse(f.readAll().toStdString());
    } catch (...) {
      return Json::object();
    }
  }
  // Marks the first-start and camera questions as answered and keeps the camera off, so the
  // program goes straight to its main window. Tests that are not about those dialogs go through
  // here.
  static Json unattended(Json cfg) {
    cfg["tray_first_start_done"] = true;
    cfg["camera_dialog_shown"] = true;
    cfg["camera_enabled"] = false;
    return cfg;
  }
  pid_t start() {
    // Gives the program its own data and runtime folders and points it at the fake server and
    // helper. The xcb platform is set explicitly because xdotool can only find and click real X
    // windows.
    const std::vector<std::string> env = {"APPDATA=" + appdata.path().toStdString(),
                                          "XDG_RUNTIME_DIR=" + runtime.path().toStdString(),
                                          "QT_QPA_PLATFORM=xcb",
                                          "DASHSCOPE_API_KEY=test-key",
                                          "ORVEL_DASHSCOPE_WS_URL=" + server->url().toString().toStdString(),
                                          "ORVEL_WAKE_WORD_HELPER=" + helper.toStdString()};
    const pid_t pid = test::spawn_process(orvel_executable().toStdString(), {}, env,
                                          QDir(appdata.path()).filePath(QStringLiteral("output.txt")).toStdString());
    // The new guard replaces the old one. A test that starts the program twice must first reap the
    // first run through exit_code().
    child = std::make_unique<test::ChildGuard>(pid);
    return pid;
  }
  QString output() const {
    QFile f(QDir(appdata.path()).filePath(QStringLiteral("output.txt")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // An empty result means hidden or not yet created; both are found by polling. The pattern leaves
  // out the setup window and the windows named just "ORVEL".
  QString main_window(pid_t pid) const {
    const QStringList w = windows(pid, QStringLiteral("^ORVEL: Lebendige"));
    return w.isEmpty() ? QString() : w.first();
  }
  // The icon's menu carries the name "ORVEL" too, so size tells them apart: only a window of at
  // most 64 by 64 pixels is taken for the icon.
  QString tray_icon(pid_t pid) const {
    for (const QString& w : windows(pid, QStringLiteral("^ORVEL$"))) {
      const QRect g = geometry(w);
      if (g.width() <= 64 && g.height() <= 64) return w;
    }
    return {};
  }
  // The title bar's close button: right of the card, in its caption row.
  void click_close(const QString& window) {
    // For a window at (100, 50) sized 800x600, right() is 899 and the click lands at (849, 91). A
    // change to the frame's margins or caption height has to be followed here.
    const QRect g = geometry(window);
    click_at(QPoint(g.right() - 50, g.top() + 41));
  }
  // Both counts run over the whole life of the server, so a reconnect is awaited with n = 2, not
  // by waiting for one more. The session.update shows that the session was set up, not just the
  // socket opened.
  bool connected(int n = 1) {
    return test::wait_until([&] { return server->connections() >= n && server->count("session.update") >= n; }, 20s);
  }
  // Ends and reaps the program; the exit code, or nothing after the timeout.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    const auto status = test::wait_for_exit(child->pid(), timeout);
    // On a timeout the guard keeps the process, so it is still looked after in TearDown.
    if (!status) return std::nullopt;
    // The process has been reaped, and its id may be given to another one; the guard must let go
    // of it.
    child->release();
    // Death by a signal is moved out of the range of exit codes 0 to 255: SIGTERM, 15, gives
    // -1015.
    return WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::optional<int>(-1000 - WTERMSIG(*status));
  }

  QTemporaryDir appdata;
  QTemporaryDir runtime;
  QString helper;
  std::unique_ptr<test::TrayArea> area;
  std::unique_ptr<test::FakeRealtimeServer> server;
  std::unique_ptr<test::ChildGuard> child;
};

TEST_F(TrayProgram, CloseHidesToTrayAndDoubleClickBringsItBack) {
  write_config(unattended(Json{{"tray_enabled", true}}));
  const pid_t pid = start();
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  ASSERT_TRUE(connected()) << output().toStdString();
  click_close(main_window(pid));
  ASSERT_TRUE(test::wait_until([&] { return main_window(pid).isEmpty(); }, 10s)) << "still shown\n" << output().toStdString() << debug_windows(pid).toStdString();
  EXPECT_TRUE(child->running());
  // Hiding ends the session although the program keeps running; the close is awaited because it
  // reaches the server after the window is gone.
  ASSERT_TRUE(test::wait_until([&] { return !server->closes().empty(); }, 10s));
  EXPECT_EQ(server->closes().front().code, 1000);

  const QString icon = tray_icon(pid);
  ASSERT_FALSE(icon.isEmpty());
  // A left double-click; a single click would leave the window hidden.
  click_at(geometry(icon).center(), 1, 2);
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 10s)) << "not back";
  EXPECT_TRUE(connected(2)) << "a new session after coming back";
}

TEST_F(TrayProgram, BeendenEndsWithZeroInTimeAndLeavesNoHelper) {
  write_config(unattended(Json{{"tray_enabled", true}, {"wake_word_enabled", true}}));
  const pid_t pid = start();
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  ASSERT_TRUE(connected()) << output().toStdString();
  ASSERT_TRUE(test::wait_until([&] { return !children_of(pid).empty(); }, 10s)) << "no wake-word helper";
  // Noted before quitting: once the program has ended, its entries under /proc are gone and the
  // helpers could no longer be found through it.
  const std::vector<qint64> helpers = children_of(pid);

  const QString icon = tray_icon(pid);
  ASSERT_FALSE(icon.isEmpty());
  click_at(geometry(icon).center(), 3);
  // The open menu is the second window named "ORVEL", next to the icon. Keys sent earlier would
  // not reach it.
  ASSERT_TRUE(test::wait_until([&] { return windows(pid, QStringLiteral("^ORVEL$")).size() >= 2; }, 5s)) << "no menu";
  QElapsedTimer clock;
  clock.start();
  // With nothing highlighted yet, Up wraps round to the bottom of the menu, so this depends on the
  // order of the entries.
  xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});  // the last entry: "Beenden"
  // The wait is longer than the limit checked below, so a slow end and a hang give different
  // failures.
  const std::optional<int> code = exit_code(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_LT(clock.elapsed(), 2500);
  EXPECT_EQ(*code, 0);
  ASSERT_FALSE(server->closes().empty());
  EXPECT_EQ(server->closes().front().code, 1000);
  // Helpers may go slightly after the program, hence the short wait for each.
  for (qint64 h : helpers) EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(h); }, 3s)) << h;
  // Quitting from the menu must also have saved the window's geometry.
  EXPECT_FALSE(QString::fromStdString(config().value("window_geometry", std::string())).isEmpty());
}

TEST_F(TrayProgram, CloseWithoutTrayModeEndsWithZero) {
  write_config(unattended(Json{{"tray_enabled", false}}));
  const pid_t pid = start();
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  ASSERT_TRUE(connected()) << output().toStdString();
  QElapsedTimer clock;
  // Started before the click, so the time includes finding the window and the 0.2 s pointer pause;
  // that is why the limit is wider than for the menu.
  clock.start();
  click_close(main_window(pid));
  const std::optional<int> code = exit_code(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_LT(clock.elapsed(), 3000);  // the click itself takes a moment
  EXPECT_EQ(*code, 0);
  ASSERT_FALSE(server->closes().empty());
  EXPECT_EQ(server->closes().front().code, 1000);
}

TEST_F(TrayProgram, SigtermClosesTheSessionAndEndsWithZero) {
  write_config(unattended(Json{{"tray_enabled", true}}));
  const pid_t pid = start();
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  ASSERT_TRUE(connected()) << output().toStdString();
  // Unhandled, SIGTERM would end the process at once and exit_code() would give -1015. A code of 0
  // together with close code 1000 shows that the orderly way out was taken.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::optional<int> code = exit_code(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0);
  ASSERT_FALSE(server->closes().empty());
  EXPECT_EQ(server->closes().front().code, 1000);
}

TEST_F(TrayProgram, FirstStartAsksFirstAndEscapeAnswersForGood) {
  // Leaves out tray_first_start_done, and so does not use unattended(); the camera question is
  // still answered in advance so that only the setup appears.
  write_config(Json{{"camera_dialog_shown", true}, {"camera_enabled", false}, {"app_lang", "de"}});
  pid_t pid = start();
  QString setup;
  ASSERT_TRUE(test::wait_until([&] {
    const QStringList w = windows(pid, QStringLiteral("^ORVEL Einrichtung$"));
    // The window id is kept from inside the poll, as the focus call below needs it.
    setup = w.isEmpty() ? QString() : w.first();
    return !setup.isEmpty();
  }, 30s)) << output().toStdString();
  EXPECT_TRUE(main_window(pid).isEmpty()) << "the setup comes before the window";
  // The key goes to whichever window has the focus, so the focus is set first and --sync waits
  // until it has arrived.
  xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), setup});
  xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  Json cfg = config();
  // The defaults are the opposite of what is expected, so a key that Escape failed to store does
  // not pass unnoticed.
  EXPECT_EQ(cfg.value("tray_first_start_done", false), true);
  EXPECT_EQ(cfg.value("tray_enabled", true), false);
  EXPECT_EQ(cfg.value("autostart_enabled", true), false);
  ::kill(pid, SIGTERM);
  // The first run has to be over before the second starts with the same data folder.
  ASSERT_TRUE(exit_code(10s).has_value());

  pid = start();
  ASSERT_TRUE(test::wait_until([&] { return !main_window(pid).isEmpty(); }, 30s)) << output().toStdString();
  // Checked once the main window is up: the setup would have come before it, so its absence now
  // means it was not asked again.
  EXPECT_TRUE(windows(pid, QStringLiteral("^ORVEL Einrichtung$")).isEmpty());
}

}  // namespace
}  // namespace orvel
