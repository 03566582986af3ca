// The realtime debug window on its own: lines from other threads, the hidden window dropping them,
// the line cap, markup of outside text and the level row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ui/realtime_debug_window.h"

using namespace orvel;

namespace {
QApplication* ensure_qapp() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so these must be
  // static rather than locals.
  static int argc = 1;
  static char arg0[] = "test_debug_window";
  static char* argv[] = {arg0, nullptr};
  // If an application already exists, the static stays null and null is returned. The callers
  // ignore the result; they only need an application to be there.
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                 ? nullptr
                                 : new QApplication(argc, argv);
  return app;
}

QString plain(const QwenDebugWindow& w) { return w.log_view()->toPlainText(); }
}  // namespace

TEST(QwenDebugWindow, LooksAsDrawn) {
  ensure_qapp();
  QwenDebugWindow w;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Qwen Debug"));
  EXPECT_EQ(w.size(), QSize(360, 220));
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w.log_view()->isReadOnly());
  EXPECT_EQ(w.clear_button()->text(), QStringLiteral("Leeren"));
  EXPECT_EQ(w.state_label()->text(), QStringLiteral("● STUMM"));
  EXPECT_TRUE(w.state_label()->styleSheet().contains(QStringLiteral("#ff5252")));
  EXPECT_FALSE(w.level_bar()->isTextVisible());
}

TEST(QwenDebugWindow, LinesFromOtherThreadsArriveOnlyWhileShown) {
  ensure_qapp();
  QwenDebugWindow w;
  // Hidden: lost, also from another thread.
  std::thread([&] { w.log(QStringLiteral("lost")); }).join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(plain(w).contains(QStringLiteral("lost")));

  w.show();
  ASSERT_TRUE(w.shown());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&w, t] {
      for (int i = 0; i < 50; ++i) w.log(QStringLiteral("<span style='color:#0f0'>t%1-%2</span>").arg(t).arg(i));
    });
  // The GUI thread blocks here without running events, so log() must not wait for it. The 4 * 50 =
  // 200 lines are drawn only once the next check runs the event loop.
  for (auto& th : writers) th.join();
  QTRY_COMPARE(w.log_view()->document()->blockCount(), 200);
  const QString first = w.log_view()->document()->firstBlock().text();
  // hh:mm:ss.zzz, a space, then the line.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d t\\d-0$")).match(first).hasMatch())
      << first.toStdString();

  w.hide();
  EXPECT_FALSE(w.shown());
  w.log(QStringLiteral("after hide"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(plain(w).contains(QStringLiteral("after hide")));

  w.clear_button()->click();
  EXPECT_TRUE(plain(w).isEmpty());
}

TEST(QwenDebugWindow, KeepsTheLastLinesOnly) {
  ensure_qapp();
  QwenDebugWindow w;
  for (int i = 0; i < QwenDebugWindow::MAX_LINES + 300; ++i) w._do_log(QStringLiteral("line %1").arg(i));
  const QTextDocument* doc = w.log_view()->document();
  EXPECT_EQ(doc->blockCount(), QwenDebugWindow::MAX_LINES);
  EXPECT_TRUE(doc->firstBlock().text().endsWith(QStringLiteral(" line 300")));
  EXPECT_TRUE(doc->lastBlock().text().endsWith(QStringLiteral(" line %1").arg(QwenDebugWindow::MAX_LINES + 299)));
}

TEST(QwenDebugWindow, EscapedOutsideTextStaysText) {
  ensure_qapp();
  QwenDebugWindow w;
  const QString outside = QStringLiteral("<b>x</b><img src='file:///etc/passwd'>&amp;");
  // The window renders each line as HTML, so the caller has to escape outside text before putting
  // it into the markup. Even "&amp;" comes back as those five characters.
  w._do_log(QStringLiteral("<span style='color:#f44'>❌ Fehler: %1</span>").arg(outside.toHtmlEscaped()));
  EXPECT_TRUE(plain(w).endsWith(QStringLiteral("❌ Fehler: ") + outside)) << plain(w).toStdString();
  EXPECT_FALSE(w.log_view()->toHtml().contains(QStringLiteral("<img")));
}

TEST(QwenDebugWindow, LevelRowFollowsTheProbe) {
  ensure_qapp();
  DebugLevelProbe probe;
  // The probe is captured by reference, so each assignment below is what the window reads next.
  QwenDebugWindow w([&probe] { return probe; });
  struct Case {
    DebugLevelProbe in;
    int level;
    const char* bar;
    const char* state;
    const char* color;
  };
  // The expected level is rms * 600, cut to a whole number and capped at 100: 0.0625 gives 37.5
  // and so 37, and 0.9 gives 540 and so 100. NaN counts as 0. A false first field gives level 0
  // and a dash whatever the rest says; otherwise 1 is AKTIV, 0 is STUMM and -1 a dash.
  const Case cases[] = {
      {{false, 0.5f, 1}, 0, nullptr, "● –", "#888"},
      {{true, 0.0078125f, -1}, 4, "#00e676", "● –", "#888"},
      {{true, 0.0625f, 1}, 37, "#ffeb3b", "● AKTIV", "#00e676"},
      {{true, 0.03125f, 0}, 18, "#00e676", "● STUMM", "#ff5252"},
      {{true, 0.125f, 1}, 75, "#ff5252", "● AKTIV", "#00e676"},
      {{true, 0.9f, 0}, 100, "#ff5252", "● STUMM", "#ff5252"},
      {{true, std::numeric_limits<float>::quiet_NaN(), 1}, 0, "#00e676", "● AKTIV", "#00e676"},
  };
  for (const Case& c : cases) {
    probe = c.in;
    w.update_level();
    EXPECT_EQ(w.level_bar()->value(), c.level) << c.in.rms;
    if (c.bar) {
      EXPECT_TRUE(w.level_bar()->styleSheet().contains(QLatin1String(c.bar))) << c.in.rms;
    }
    EXPECT_EQ(w.state_label()->text(), QString::fromUtf8(c.state)) << c.in.rms;
    EXPECT_TRUE(w.state_label()->styleSheet().contains(QLatin1String(c.color))) << c.in.rms;
  }
  // The timer keeps the row current on its own.
  probe = {true, 0.05f, 0};
  // update_level() is not called here; the window's own timer has to fetch the new value, and it
  // does so although the window was never shown.
  QTRY_COMPARE_WITH_TIMEOUT(w.state_label()->text(), QStringLiteral("● STUMM"), 2000);
  probe = {true, 0.05f, 1};
  QTRY_COMPARE_WITH_TIMEOUT(w.state_label()->text(), QStringLiteral("● AKTIV"), 2000);
}

TEST(QwenDebugWindow, AThrowingProbeChangesNothing) {
  ensure_qapp();
  QwenDebugWindow w([]() -> DebugLevelProbe { throw std::runtime_error("gone"); });
  w.update_level();
  // The exception must not leave update_level(), and the label keeps the text it had from
  // construction.
  EXPECT_EQ(w.state_label()->text(), QStringLiteral("● STUMM"));
}
