// The autostart entry: the Exec quoting for awkward paths, checked by desktop-file-validate and by a
// real desktop launcher (gio) that must start the program at exactly that path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include "core/logging.h"
#include "support/test_support.h"
#include "tray/autostart.h"

namespace orvel {
namespace {

// One path and its expected form. For d$ollar the quoting gives d\$ollar, and the file's own
// string escaping doubles that backslash to d\\$ollar. A backslash in the path becomes two by
// quoting and four in the file. A percent sign is doubled instead, or a launcher would read "%f"
// as a placeholder for a file.
struct ExecCase {
  const char* path;
  const char* exec;  // the Exec value as written to the file
};

// Backslash, dollar, quote and backtick get a quoting backslash that is itself doubled in the file.
const ExecCase kExecCases[] = {
    {"/opt/orvel/ORVEL", R"("/opt/orvel/ORVEL")"},
    {"/home/anna maria/Programme/ORVEL", R"("/home/anna maria/Programme/ORVEL")"},
    {"/tmp/q\"uote/ORVEL", R"("/tmp/q\\"uote/ORVEL")"},
    {"/tmp/d$ollar/ORVEL", R"("/tmp/d\\$ollar/ORVEL")"},
    {"/tmp/back`tick/ORVEL", R"("/tmp/back\\`tick/ORVEL")"},
    {"/tmp/back\\slash/ORVEL", R"("/tmp/back\\\\slash/ORVEL")"},
    {"/tmp/100%/ORVEL %f", R"("/tmp/100%%/ORVEL %%f")"},
    {"/tmp/Ünïcödé/ORVEL", R"("/tmp/Ünïcödé/ORVEL")"},
};

// A file that is missing or cannot be opened reads as empty, so a test can poll for one that is
// yet to be written.
QString read_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Returns an empty string for a valid entry and otherwise the reason, which then appears in the
// failure message.
QString validate(const QString& file) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("desktop-file-validate"), {file});
  if (!p.waitForFinished(20000)) return QStringLiteral("desktop-file-validate did not finish");
  const QString out = QString::fromUtf8(p.readAll()).trimmed();
  // Output that mentions an error counts as a failure even with exit code 0. A silent non-zero
  // exit becomes "failed", because an empty result would mean valid.
  if (p.exitCode() != 0 || out.contains(QLatin1String("error"), Qt::CaseInsensitive)) return out.isEmpty() ? QStringLiteral("failed") : out;
  return {};
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
  // Neither of the two folders exists at the start, so writing the entry has to create them.
  QString entry() const { return tmp_.filePath(QStringLiteral("config/autostart/orvel.desktop")); }
  QTemporaryDir tmp_;
};

TEST_F(AutostartTest, ExecQuotingTableValidates) {
  if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
    GTEST_SKIP() << "desktop-file-validate is missing (package desktop-file-utils)";
  }
  for (const ExecCase& c : kExecCases) {
    const QString path = QString::fromUtf8(c.path);
    const AutostartResult r = write_autostart_entry(true, path, entry());
    ASSERT_TRUE(r.ok) << c.path << ": " << r.error.toStdString();
    const QString text = read_text(entry());
    EXPECT_TRUE(text.startsWith(QLatin1String("[Desktop Entry]\n"))) << c.path;
    EXPECT_TRUE(text.contains(QLatin1String("\nType=Application\n"))) << c.path;
    EXPECT_TRUE(text.contains(QLatin1String("\nName=ORVEL\n"))) << c.path;
    // The line breaks on both sides make this a match of the whole line: anything extra after the
    // closing quote would fail.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + QString::fromUtf8(c.exec) + QLatin1Char('\n')))
        << c.path << "\n" << text.toStdString();
    EXPECT_EQ(validate(entry()), QString()) << c.path;
  }
}

TEST_F(AutostartTest, RefusedPathsWriteNothing) {
  // An empty path, a relative one, and three with control characters. A line break would end the
  // Exec line early and turn the rest of the path into a line of its own.
  const char* const refused[] = {"", "relative/ORVEL", "/tmp/new\nline/ORVEL", "/tmp/tab\there/ORVEL",
                                 "/tmp/cr\rhere/ORVEL"};
  for (const char* p : refused) {
    const AutostartResult r = write_autostart_entry(true, QString::fromUtf8(p), entry());
    EXPECT_FALSE(r.ok) << p;
    EXPECT_FALSE(r.error.isEmpty()) << p;
    EXPECT_FALSE(QFileInfo::exists(entry())) << p;
  }
}

// A real launcher reads the entry back: the program it starts is the one at that odd path. (GLib
// looks the program up before it undoes "%%", so a '%' in the path is left to the validator above.)
TEST_F(AutostartTest, DesktopLauncherStartsTheQuotedPath) {
  if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) GTEST_SKIP() << "gio is missing";
  // Holds the four characters that need a quoting backslash, and spaces, all in one folder name.
  const QString dir = tmp_.filePath(QStringLiteral("Mein $HOME \"Ordner\" `x` \\ y"));
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString program = dir + QStringLiteral("/ORVEL");
  const QString marker = tmp_.filePath(QStringLiteral("started"));
  {
    // The block closes the file before the launch: that flushes the script, and Linux refuses to
    // execute a file that is still open for writing.
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script writes the path it was started by into the marker file, which is what the test
    // compares in the end.
    f.write(QStringLiteral("#!/bin/sh\necho \"$0\" > '%1'\n").arg(marker).toUtf8());
  }
  QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ASSERT_TRUE(write_autostart_entry(true, program, entry()).ok);

  QProcess gio;
  gio.setProcessChannelMode(QProcess::MergedChannels);
  gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), entry()});
  ASSERT_TRUE(gio.waitForFinished(20000));
  ASSERT_EQ(gio.exitCode(), 0) << gio.readAll().toStdString();
  // gio may return before the started program has written anything, so the marker is polled.
  ASSERT_TRUE(test::wait_until([&] { return !read_text(marker).isEmpty(); }));
  EXPECT_EQ(read_text(marker).trimmed(), program);
}

// Switching off needs no program path: the empty one that is refused when switching on is accepted
// here. The second call finds no file and must still succeed.
TEST_F(AutostartTest, OffDeletesAndAMissingFileIsFine) {
  ASSERT_TRUE(write_autostart_entry(true, QStringLiteral("/opt/orvel/ORVEL"), entry()).ok);
  ASSERT_TRUE(QFileInfo::exists(entry()));
  EXPECT_TRUE(write_autostart_entry(false, QString(), entry()).ok);
  EXPECT_FALSE(QFileInfo::exists(entry()));
  EXPECT_TRUE(write_autostart_entry(false, QString(), entry()).ok);
}

TEST_F(AutostartTest, RewriteReplacesTheWholeEntry) {
  // The longer path goes first, so an overwrite that did not cut the old content would leave its
  // tail behind.
  ASSERT_TRUE(write_autostart_entry(true, QStringLiteral("/a/very/long/path/that/is/longer/ORVEL"), entry()).ok);
  ASSERT_TRUE(write_autostart_entry(true, QStringLiteral("/b/ORVEL"), entry()).ok);
  const QString text = read_text(entry());
  EXPECT_TRUE(text.contains(QLatin1String("Exec=\"/b/ORVEL\"\n")));
  EXPECT_FALSE(text.contains(QLatin1String("longer")));
  EXPECT_EQ(QDir(QFileInfo(entry()).absolutePath()).entryList(QDir::Files).size(), 1) << "no temporary left";
}

// The folder cannot be made or written: the platform switch logs one line and the caller goes on.
TEST_F(AutostartTest, UnwritableFolderIsLoggedNotThrown) {
  const QString config = tmp_.filePath(QStringLiteral("xdg"));
  ASSERT_TRUE(QDir().mkpath(config));
  {
    // This obstacle also works for root, whom folder permissions would not stop.
    QFile blocker(config + QStringLiteral("/autostart"));  // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
  // apply_autostart() is given no path, so the test steers it through the environment. This checks
  // that the lookup follows the variable before anything is written.
  EXPECT_EQ(autostart_entry_path(), config + QStringLiteral("/autostart/orvel.desktop"));
  QStringList lines;
  const int sink = add_log_sink([&](const QString& l) { lines << l; });
  const AutostartResult r = apply_autostart(true);
  remove_log_sink(sink);
  qputenv("XDG_CONFIG_HOME", old);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(QLatin1String("Autostart-Eintrag fehlgeschlagen: "))) << lines[0].toStdString();

  // Root may write in spite of the permissions, so the read-only folder is tried only as another
  // user. The execute bit stays set to keep the folder reachable, leaving the missing write
  // permission as the obstacle.
  if (geteuid() != 0) {
    QFile::remove(config + QStringLiteral("/autostart"));
    ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/autostart")));
    QFile::setPermissions(config + QStringLiteral("/autostart"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(write_autostart_entry(true, QStringLiteral("/opt/ORVEL"), config + QStringLiteral("/autostart/orvel.desktop")).ok);
  }
}

TEST_F(AutostartTest, RelativeXdgConfigHomeIsIgnored) {
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(autostart_entry_path(), QDir::homePath() + QStringLiteral("/.config/autostart/orvel.desktop"));
  qputenv("XDG_CONFIG_HOME", old);
}

}  // namespace
}  // namespace orvel
