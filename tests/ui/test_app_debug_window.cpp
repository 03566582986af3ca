// The debug window as the application object makes it: shown by ORVEL_DEBUG or the stored
// debug_mode, and its lines from any thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QLabel>
#include <QProgressBar>
#include <QTextEdit>

#include <cstdlib>
#include <memory>
#include <thread>

#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/test_support.h"
#include "ui/realtime_debug_window.h"
#include "support/widget_support.h"

using namespace orvel;

namespace {

// Builds the application object under chosen values of ORVEL_DEBUG and the stored debug_mode, then
// checks whether the debug window shows and which lines reach its log. The setting and the
// variable are put in place before the ORVELApp is constructed, and reverse destruction takes the
// application down before either is undone. The guard unsets ORVEL_DEBUG when it ends and does not
// bring back a value set before the test.
struct ScopedDebugEnv {
  explicit ScopedDebugEnv(const char* value) {
    if (value)
      qputenv("ORVEL_DEBUG", value);
    else
      qunsetenv("ORVEL_DEBUG");
  }
  ~ScopedDebugEnv() { qunsetenv("ORVEL_DEBUG"); }
};

}  // namespace

TEST(AppDebugWindow, ShownByTheEnvironmentOrTheStoredSetting) {
  test::gui_app();
  struct Case {
    const char* env;
    bool stored;
    bool shown;
  };
  // A recognised word in the variable beats the stored setting, whatever its case or surrounding
  // blanks: " No" hides the window although debug_mode is stored as true. An unset variable or an
  // unknown word such as "maybe" leaves the decision to the stored value.
  const Case cases[] = {
      {nullptr, false, false}, {nullptr, true, true},   {"1", false, true},     {" On ", false, true},
      {"TRUE", false, true},   {"yes", false, true},    {"off", true, false},   {"0", true, false},
      {" No", true, false},    {"maybe", true, true},   {"maybe", false, false},
  };
  for (const Case& c : cases) {
    test::ScopedAppData data;
    update_config([&](Json& cfg) { cfg["debug_mode"] = c.stored; });
    ScopedDebugEnv env(c.env);
    ORVELApp w;
    QwenDebugWindow* dw = w._debug_window();
    ASSERT_NE(dw, nullptr);
    const std::string what = std::string(c.env ? c.env : "(unset)") + (c.stored ? " stored on" : " stored off");
    EXPECT_EQ(dw->isVisible(), c.shown) << what;
    EXPECT_EQ(dw->shown(), c.shown) << what;
    // Written from another thread: kept only while the window shows.
    std::thread([&w] { w._qwen_debug(QStringLiteral("<span style='color:#0f0'>✅ response.done</span>")); }).join();
    // The join proves only that the call returned, not that the line has reached the log, so the
    // shown case polls while events run. The hidden case processes pending events first, so that a
    // line still queued would turn up before the log is expected to be empty.
    if (c.shown) {
      QTRY_VERIFY(dw->log_view()->toPlainText().contains(QStringLiteral("✅ response.done")));
    } else {
      QApplication::processEvents();
      EXPECT_TRUE(dw->log_view()->toPlainText().isEmpty()) << what;
    }
  }
}

TEST(AppDebugWindow, NoSessionShowsNoLevel) {
  test::gui_app();
  test::ScopedAppData data;
  ScopedDebugEnv env("1");
  ORVELApp w;
  QwenDebugWindow* dw = w._debug_window();
  ASSERT_NE(dw, nullptr);
  QTRY_COMPARE(dw->state_label()->text(), QStringLiteral("● –"));
  EXPECT_EQ(dw->level_bar()->value(), 0);
}

TEST(AppDebugWindow, APictureWithoutASessionIsNotedThereToo) {
  test::gui_app();
  test::ScopedAppData data;
  ScopedDebugEnv env("1");
  ORVELApp w;
  QwenDebugWindow* dw = w._debug_window();
  ASSERT_NE(dw, nullptr);
  const QString path = QDir(data.base()).filePath(QStringLiteral("bild.png"));
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(path));
  w._on_image_dropped(path);
  QTRY_VERIFY(dw->log_view()->toPlainText().contains(QStringLiteral("Bild: keine aktive Sitzung.")));
}
