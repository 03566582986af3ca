// The developer window: presets, saving for scanned and hand-added avatars, the start-up values, the
// backup round trip and a refused backup, and the one window the shortcut opens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "avatars/avatar_manage.h"
#include "avatars/avatar_test_util.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/dev_settings_dialog.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// QApplication keeps references to argc and argv, so they are static and live as long as it does.
// The object is created on the first call and shared by the tests, since a process may have only
// one.
QApplication* dev_app() {
  static int argc = 1;
  static char arg0[] = "dev_settings_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return a;
}

// Gives the dialog a host made of lambdas over the fixture's members. A test sets tuning before
// opening a dialog and afterwards reads back tuning and the applied count, with no real
// application window.
class DevSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_app();
    set_program_assets_dir(assets.path());
    // This file does not exist, so the profile table starts from the built-in entries and not from
    // a shipped file.
    set_shipped_defaults_store_path(join(assets.path(), QStringLiteral("none.json")));
    AVATAR_PROFILES.reload();
    host.current_frame = [this] { return frame; };
    // A count of -1 stands for an unknown number of frames, which the dialog shows as a dash.
    host.decoded_frames = [](const QString& mode) { return mode == QLatin1String("idle") ? 120 : -1; };
    host.tuning = [this] { return tuning; };
    host.set_tuning = [this](const DevTuning& t) {
      tuning = t;
      ++applied;
    };
    host.idle_path = QStringLiteral("/v/anna_idle.mp4");
  }
  void TearDown() override {
    set_program_assets_dir({});
    set_shipped_defaults_store_path({});
    AVATAR_PROFILES.reload();
  }
  // Replaces the dialog's prompts so that no real message box blocks the test. Questions are
  // answered with yes and their titles recorded. The name is captured by value, so each call sets
  // the answer for the prompts that follow, and leaving it out means no name was entered.
  void answer(DevSettingsDialog& d, std::optional<QString> name = std::nullopt) {
    d.prompts.confirm = [this](QWidget*, const QString& title, const QString&) {
      asked << title;
      return true;
    };
    d.prompts.info = [this](QWidget*, const QString& title, const QString& text) { told << title + QLatin1Char('|') + text; };
    d.prompts.ask_text = [name](QWidget*, const QString&, const QString&, const QString&) { return name; };
  }

  ScopedAppData appdata;
  QTemporaryDir assets;
  DevSettingsHost host;
  DevTuning tuning;
  int frame = 41;
  int applied = 0;
  QStringList asked, told;
};

}  // namespace

TEST_F(DevSettings, FieldsOpenWithTheAppValuesAndResetsDifferAsDocumented) {
  tuning.talk_start = 4;
  tuning.talk_end = 99;
  tuning.greeting_delay = 1500;
  DevSettingsDialog d(nullptr, host);
  // The app counts frames from 0 and the fields from 1, so 4 opens as 5 and 99 as 100. The delay
  // is in milliseconds and is not shifted.
  EXPECT_EQ(d.talk_start->value(), 5);
  EXPECT_EQ(d.talk_end->value(), 100);
  EXPECT_EQ(d.delay->value(), 1500);
  d.refresh_live_line();
  EXPECT_EQ(d.frame_lbl->text(), QStringLiteral("Aktueller Frame: 42"));
  EXPECT_EQ(d.idle_lbl->text(), QStringLiteral("Idle Frames: 120"));
  EXPECT_EQ(d.talk_lbl->text(), QStringLiteral("Talk Frames: –"));
  d.reset_all_standards();
  EXPECT_EQ(d.talk_start->value(), 1);
  EXPECT_EQ(d.fade->value(), 16);
  EXPECT_EQ(d.nachlauf->value(), 5);
  // The row's own reset gives 2 for the talk start.
  for (QPushButton* b : d.findChildren<QPushButton*>())
    if (b->toolTip() == QStringLiteral("Standard: 2")) b->click();
  EXPECT_EQ(d.talk_start->value(), 2);
  EXPECT_EQ(applied, 0);  // nothing applied yet
}

TEST_F(DevSettings, PresetTable) {
  DevSettingsDialog d(nullptr, host);
  answer(d, QStringLiteral("  schnell  "));
  d.talk_end->setValue(300);
  d.save_preset();
  // The blanks around the entered name are removed before the preset is stored.
  EXPECT_EQ(d.preset_combo->currentText(), QStringLiteral("schnell"));
  answer(d, QStringLiteral("langsam"));
  d.talk_end->setValue(600);
  d.save_preset();
  EXPECT_EQ(d.preset_combo->count(), 2);

  d.preset_combo->setCurrentIndex(d.preset_combo->findText(QStringLiteral("schnell")));
  d.load_preset();
  // The field held 600 from the second preset, so 300 must have come from the loaded one.
  EXPECT_EQ(d.talk_end->value(), 300);
  answer(d, QStringLiteral("langsam"));  // taken: nothing happens
  d.rename_preset();
  EXPECT_EQ(d.preset_combo->count(), 2);
  EXPECT_EQ(d.preset_combo->currentText(), QStringLiteral("schnell"));
  answer(d, QStringLiteral("flott"));
  d.rename_preset();
  EXPECT_EQ(d.preset_combo->currentText(), QStringLiteral("flott"));
  answer(d, QStringLiteral("   "));  // blanks: nothing
  d.save_preset();
  EXPECT_EQ(d.preset_combo->count(), 2);
  answer(d);
  d.delete_preset();
  // This is the first recorded question, so neither saving nor renaming a preset asked for
  // confirmation.
  EXPECT_EQ(asked.value(0), QStringLiteral("Löschen"));
  EXPECT_EQ(d.preset_combo->count(), 1);
  // Loading a preset only fills the fields; the host receives nothing until the values are
  // applied.
  EXPECT_EQ(applied, 0);
}

TEST_F(DevSettings, ApplyStoresForScannedAndHandAddedAvatars) {
  {
    DevSettingsDialog d(nullptr, host);
    d.talk_end->setValue(222);
    d.delay->setValue(1700);
    d._apply();
    EXPECT_EQ(applied, 1);
    // Applying turns the field value back into a frame counted from 0, so 222 becomes 221, while
    // the saved profile below keeps 222.
    EXPECT_EQ(tuning.talk_end, 221);
    EXPECT_EQ(tuning.greeting_delay, 1700);
    const Json cfg = _load_config();
    EXPECT_EQ(cfg["avatar_profile_anna_idle"]["talk_end_frame"], 222);
    EXPECT_TRUE(defaults_store_profiles(read_defaults_store().doc).contains("anna_idle"));
  }
  // A hand-added avatar: found again after a restart through its label key.
  host.idle_path = QStringLiteral("/v/clip.mp4");
  host.manual_profile_key = QStringLiteral("meine_lisa");
  {
    DevSettingsDialog d(nullptr, host);
    d.idle_end->setValue(77);
    d._apply();
  }
  EXPECT_EQ(_load_config()["avatar_profile_meine_lisa"]["idle_end_frame"], 77);
  AVATAR_PROFILES.reload();  // a new run
  // The file's stem is clip, but the profile was saved under the label key, so the key has to be
  // passed along with the path.
  EXPECT_EQ(_load_avatar_profile(QStringLiteral("/v/clip.mp4"), QStringLiteral("meine_lisa")).idle_end_frame, 77);
}

TEST_F(DevSettings, BackupRoundTripAndARefusedOne) {
  // A marker entry: it goes into the backup, is deleted afterwards, and can only return through
  // the restore.
  _write_avatar_profile_to_code(QStringLiteral("keep_me"), AvatarProfile());
  QTemporaryDir out;
  DevSettingsDialog d(nullptr, host);
  answer(d);
  d.prompts.pick_folder = [&](QWidget*) { return out.path(); };
  d.save_backup();
  const QStringList files = QDir(out.path()).entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith(QStringLiteral("orvel_defaults_backup_")));
  _delete_avatar_profile_from_code(QStringLiteral("keep_me"));

  const QString garbage = touch(join(out.path(), "garbage.json"), "[[[[not a backup");
  // Taken after the deletion, so that the refused backup can be shown to leave the store unchanged
  // to the byte.
  const QByteArray before = slurp(writable_defaults_store_path());
  d.prompts.pick_file = [&](QWidget*) { return garbage; };
  // Drops earlier questions, so the counts below belong to the two load attempts alone.
  asked.clear();
  d.load_backup();
  EXPECT_TRUE(asked.isEmpty());  // refused before the confirm
  EXPECT_TRUE(told.last().startsWith(QStringLiteral("Fehler|")));
  EXPECT_EQ(slurp(writable_defaults_store_path()), before);

  d.prompts.pick_file = [&](QWidget*) { return join(out.path(), files[0]); };
  d.load_backup();
  EXPECT_EQ(asked.size(), 1);
  EXPECT_EQ(told.last(), QStringLiteral("Fertig|Backup wurde übernommen.\nBitte die App neu starten."));
  // The entry was written to the store only, and then deleted there. Finding it in memory shows
  // that loading a backup also refreshes the table.
  EXPECT_TRUE(AVATAR_PROFILES.contains(QStringLiteral("keep_me")));
}

TEST_F(DevSettings, CodeButtonsWriteStartupValuesThatTheNextStartReads) {
  {
    DevSettingsDialog d(nullptr, host);
    answer(d);
    d.timer_ms->setValue(16);
    d.talk_end->setValue(500);
    d.write_current_code();
    EXPECT_EQ(told.value(0), QStringLiteral("Gespeichert|Werte wurden erfolgreich in den Code geschrieben!"));
  }
  const auto sv = read_startup_values();
  // Stops the test here if no values were stored, because the next lines dereference the optional.
  ASSERT_TRUE(sv.has_value());
  EXPECT_EQ(sv->timer_interval, 16);
  // The end frame is stored counted from 0, so the field's 500 reads back as 499.
  EXPECT_EQ(sv->talk_end, 499);
  EXPECT_EQ(sv->greeting_delay, 1000);

  // Created only after the values were written, because the app takes them over when it starts.
  ORVELApp app;  // no avatar anywhere: the start-up values stay in effect
  EXPECT_EQ(ORVELAppTestPeer(app)._talk_end_frame, 499);
  EXPECT_EQ(app._playback_tuning().timer_interval, 16);
}

TEST_F(DevSettings, TheShortcutOpensOneModelessWindow) {
  ORVELApp app;
  app.show();
  app._open_dev_settings();
  DevSettingsDialog* first = app._dev_settings_window();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(first->isModal());
  app._open_dev_settings();
  // While the window is open, the shortcut returns the same object instead of creating a second
  // one.
  EXPECT_EQ(app._dev_settings_window(), first);
  first->delay->setValue(2500);
  first->_apply();  // saves, applies and closes
  EXPECT_EQ(app._greeting_delay_ms(), 2500);
  EXPECT_FALSE(first->isVisible());
  app._open_dev_settings();  // a fresh window after closing
  ASSERT_TRUE(app._dev_settings_window());
  EXPECT_TRUE(app._dev_settings_window()->isVisible());
  // The new window reads its fields from the app, so it shows the delay applied through the closed
  // one.
  EXPECT_EQ(app._dev_settings_window()->delay->value(), 2500);
}
