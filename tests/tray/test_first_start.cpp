// The first-start dialog on real widgets (offscreen): what each way of answering stores, the
// language switch, and that the dialog does not come back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <optional>

#include "core/config_store.h"
#include "core/localization.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "tray/first_start.h"
#include "ui/window_frame.h"

namespace orvel {
namespace {

// One row of the answers table: act presses buttons on the open dialog, and the remaining fields
// are what must be true once the dialog has closed. The name goes into the failure messages,
// because all rows share one test body.
struct AnswerCase {
  const char* name;
  std::function<void(TraySetupDialog*)> act;
  bool tray;
  bool autostart;
  std::optional<bool> autostart_applied;  // empty: the entry was left alone
  const char* lang;
};

// The app language belongs to the whole process, so it is put back to German after a test as well
// as before it. Without that, the row that switches to English could leak into tests that expect
// German texts.
class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gui_app();
    set_app_language(QStringLiteral("de"));
  }
  void TearDown() override { set_app_language(QStringLiteral("de")); }
};

TEST_F(FirstStart, AnswersTable) {
  // The checkboxes are toggled by clicks, so a row depends on the offered state: tray on,
  // autostart off. "both on" therefore clicks only autostart. Two of the dismissing rows tick
  // autostart first, which proves that the tick is dropped. Dismissing also stores tray as false,
  // not as the offered true.
  const AnswerCase cases[] = {
      {"save as offered", [](TraySetupDialog* d) { d->save_btn->click(); }, true, false, false, "de"},
      {"both on", [](TraySetupDialog* d) { d->cb_autostart->click(); d->save_btn->click(); }, true, true, true, "de"},
      {"tray off", [](TraySetupDialog* d) { d->cb_tray->click(); d->save_btn->click(); }, false, false, false, "de"},
      {"only English, then save",
       [](TraySetupDialog* d) { d->btn_en->click(); d->save_btn->click(); }, true, false, false, "en"},
      {"cancel button", [](TraySetupDialog* d) { d->cb_autostart->click(); d->cancel_btn->click(); }, false, false,
       std::nullopt, "de"},
      {"title bar x", [](TraySetupDialog* d) { d->title_bar()->close_btn->click(); }, false, false, std::nullopt, "de"},
      {"escape", [](TraySetupDialog* d) { d->cb_autostart->click(); test::press_escape(d); }, false, false, std::nullopt,
       "de"},
  };
  for (const AnswerCase& c : cases) {
    // A fresh data folder per row, otherwise the tray_first_start_done flag of the row before
    // would suppress the dialog.
    test::ScopedAppData data;
    data.write_file(QStringLiteral("config.json"), R"({"app_lang": "de"})");
    set_app_language(QStringLiteral("de"));
    std::optional<bool> applied;
    // Has to be set up before the call below, which returns only after the dialog has been
    // answered.
    test::when_dialog_shows<TraySetupDialog>(c.act);
    ASSERT_TRUE(_run_first_start({}, [&](bool on) { applied = on; })) << c.name;
    const Json cfg = _load_config();
    // The default is the opposite of the expected value, so a key that was never written fails
    // too: for an expected true, a missing key reads as false.
    EXPECT_EQ(cfg_bool(cfg, "tray_enabled", !c.tray), c.tray) << c.name;
    EXPECT_EQ(cfg_bool(cfg, "autostart_enabled", !c.autostart), c.autostart) << c.name;
    EXPECT_TRUE(cfg_bool(cfg, "tray_first_start_done", false)) << c.name;
    // Compares optionals, so "called with false" (save as offered) and "not called" (cancel) stay
    // distinct.
    EXPECT_EQ(applied, c.autostart_applied) << c.name;
    EXPECT_EQ(cfg_str(cfg, "app_lang"), QString::fromLatin1(c.lang)) << c.name;
    EXPECT_EQ(app_language(), QString::fromLatin1(c.lang)) << c.name << ": the running language";
    // Never again.
    bool shown = false;
    // The asking function is replaced here by one that only records that it ran; the assignment
    // inside the return is intended. Both the result and the flag are checked, so asking again is
    // noticed even if the result were right.
    EXPECT_FALSE(_run_first_start([&](FirstStartChoice&) { return shown = true; })) << c.name;
    EXPECT_FALSE(shown) << c.name;
  }
}

TEST_F(FirstStart, LayoutAndLanguageSwitchRewritesEveryText) {
  test::ScopedAppData data;
  TraySetupDialog d;
  EXPECT_EQ(d.size(), QSize(700, 380));
  EXPECT_EQ(d.windowTitle(), QStringLiteral("ORVEL Einrichtung"));
  EXPECT_EQ(d.title_bar()->title_lbl->text(), QStringLiteral("ORVEL Einrichtung"));
  EXPECT_EQ(d.cb_tray->text(), QStringLiteral("Im Tray minimieren statt beenden"));
  EXPECT_TRUE(d.cb_tray->isChecked());
  EXPECT_FALSE(d.cb_autostart->isChecked());
  EXPECT_EQ(d.lang_title_lbl->text(), QStringLiteral("🌐 App-Sprache:"));
  EXPECT_TRUE(d.btn_de->isChecked());
  EXPECT_EQ(d.btn_de->styleSheet(), TraySetupDialog::lang_button_style(true));
  EXPECT_EQ(d.btn_en->styleSheet(), TraySetupDialog::lang_button_style(false));

  // The switch is stored at once, without Save: the config already says "en" on the next line
  // while the dialog is still unanswered.
  d._setup_set_lang(QStringLiteral("en"));
  EXPECT_EQ(cfg_str(_load_config(), "app_lang"), QStringLiteral("en"));
  EXPECT_EQ(d.windowTitle(), QStringLiteral("ORVEL Setup"));
  EXPECT_EQ(d.title_bar()->title_lbl->text(), QStringLiteral("ORVEL Setup"));
  EXPECT_EQ(d.question_lbl->text(), TR(QStringLiteral("setup_question"), QStringLiteral("en")));
  EXPECT_EQ(d.desc_lbl->text(), TR(QStringLiteral("setup_desc"), QStringLiteral("en")));
  EXPECT_EQ(d.note_lbl->text(), TR(QStringLiteral("setup_note"), QStringLiteral("en")));
  // Only the first line of the translated text is used as the label; a text "A\nB" would give "A".
  EXPECT_EQ(d.cb_tray->text(), TR(QStringLiteral("tray_cb1"), QStringLiteral("en")).section(QLatin1Char('\n'), 0, 0));
  EXPECT_FALSE(d.cb_autostart->text().contains(QLatin1Char('\n')));
  EXPECT_EQ(d.lang_title_lbl->text(), QStringLiteral("🌐 App language:"));
  EXPECT_EQ(d.cancel_btn->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(d.save_btn->text(), QStringLiteral("✔ Save"));
  EXPECT_TRUE(d.btn_en->isChecked());
  EXPECT_FALSE(d.btn_de->isChecked());
  EXPECT_EQ(d.btn_en->styleSheet(), TraySetupDialog::lang_button_style(true));
  EXPECT_TRUE(d.cb_tray->isChecked()) << "the choices stay";
}

}  // namespace
}  // namespace orvel
