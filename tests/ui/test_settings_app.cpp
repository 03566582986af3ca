// The settings dialog opened from the Einstellungen tab of the real window: the first page and its
// one scan, saving on different pages (what lands in config.json, what the user is told), refusals
// that keep the dialog open, the camera switched off and on, and the language switch.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "camera/face_models.h"
#include "camera/face_recognition.h"
#include "conversation/memory_profile.h"
#include "realtime/credentials.h"
#include "core/localization.h"
#include "ui/message_dialogs.h"
#include "ui/nav_bar.h"
#include "ui/settings_dialog.h"
#include "ui/stage_app_fixture.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Reads the literal as UTF-8, which the umlauts and the Arabic digit in these tests depend on.
QString U(const char* s) { return QString::fromUtf8(s); }

// Answers every message dialog that shows (OK, or "✔ Ja" for questions) and remembers its text.
class MessageCatcher {
 public:
  // A modal dialog blocks the code that opened it, but its event loop still delivers timers.
  // Polling is therefore how a message raised inside _save() gets answered while that call is
  // waiting.
  MessageCatcher() {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<MessageDialog*>(w);
        // The mark keeps a dialog that stays visible for more than one 5 ms tick from being
        // recorded and answered twice.
        if (!d || !d->isVisible() || d->property("caught").toBool()) continue;
        d->setProperty("caught", true);
        // Recorded before the click closes the dialog, as "title | text". The tests compare
        // against this form.
        texts << d->windowTitle() + QStringLiteral(" | ") + d->message_lbl->text();
        if (d->yes_btn) {
          d->yes_btn->click();
        } else {
          d->accept();
        }
      }
    });
    poll_.start();
  }
  // In the order shown. Declared before the timer, so it is destroyed after it and no tick can
  // append to a dead list.
  QStringList texts;

 private:
  QTimer poll_;
};

class SettingsApp : public StageApp {
 protected:
  // Opens the dialog from the tab, runs `act` on it, and waits until it is gone.
  void with_dialog(const std::function<void(SettingsDialog*)>& act) {
    bool done = false;
    // Started before the tab is clicked, so that the dialog can be driven even if the click does
    // not return until it closes.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, act, &done] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dlg = qobject_cast<SettingsDialog*>(w);
        if (dlg && dlg->isVisible()) {
          // Stopped before `act` runs: most actions process events themselves, and another tick
          // would start the action a second time.
          poll->stop();
          // The timer is still emitting its signal here, so it can only be deleted later.
          poll->deleteLater();
          act(dlg);
          // A save that went through has closed the dialog already. One that was refused, or an
          // action that only looked, leaves it open and it is dismissed here.
          if (dlg->isVisible()) dlg->reject();
          done = true;
          return;
        }
      }
    });
    poll->start();
    app->nav_bar->button(U("settings"))->click();
    // Waits for both: the action has finished, and the window no longer counts the dialog as open.
    // Otherwise the next with_dialog() could meet the old one.
    ASSERT_TRUE(wait_until([&] { return done && !app->_settings_dialog_open(); }, 20s));
    settle();
  }
  void SetUp() override {
    StageApp::SetUp();
    catcher = std::make_unique<MessageCatcher>();  // its timer needs the application object
  }
  void TearDown() override {
    // The reverse of SetUp: the timer goes while the application object still exists.
    catcher.reset();
    StageApp::TearDown();
    // The camera's worker may still be probing devices after a scan: it ends before the process does.
    camera_service().stop(std::chrono::seconds(15));
  }
  Json cfg() const { return _load_config(); }
  // A pointer and not a plain member, because it has to be created after the base SetUp and
  // dropped before the base TearDown.
  std::unique_ptr<MessageCatcher> catcher;
  QStringList& texts() { return catcher->texts; }
};

TEST_F(SettingsApp, OpensOnTheCameraPageScansOnceAndARequestRaisesIt) {
  with_dialog([&](SettingsDialog* dlg) {
    EXPECT_EQ(dlg->shown_page(), SettingsPage::Camera);
    EXPECT_EQ(dlg->windowTitle(), U("Einstellungen"));
    // The count shows that the scan began, the enabled search button that it has ended.
    EXPECT_TRUE(wait_until([&] { return dlg->scans_started() == 1 && dlg->_cam_search_btn->isEnabled(); }, 15s));
    EXPECT_EQ(dlg->_cam_combo->itemText(0), U("Automatisch"));
    EXPECT_FALSE(dlg->_cam_status->text().isEmpty());
    dlg->_switch_page(1);
    dlg->_switch_page(0);
    // A condition that is never met makes this a plain pause with events running. It gives a
    // second scan, wrongly started by the page change, time to show up in the count.
    wait_until([] { return false; }, 150ms);
    EXPECT_EQ(dlg->scans_started(), 1);
    // Another request while it is open: still one dialog.
    emit app->ui_open_settings();
    wait_until([] { return false; }, 50ms);
    int open = 0;
    // Adds 1 for each visible settings dialog, so a second one would make the sum 2.
    for (QWidget* w : QApplication::topLevelWidgets()) open += qobject_cast<SettingsDialog*>(w) && w->isVisible();
    EXPECT_EQ(open, 1);
  });
}

TEST_F(SettingsApp, SavingEdgeCases) {
  // A row goes through in this order: `config` is written to disk, the dialog opens, `act` edits
  // it, _save() runs, and then the last message, the open state and the stored files are checked.
  struct Case {
    const char* name;
    const char* config;
    std::function<void(SettingsDialog*)> act;
    std::function<void(const Json&)> check;
    const char* message;  // the last message shown
    bool stays_open;
  };
  const Case cases[] = {
      {"manual index wins over the combo", R"({"camera_index": -1})",
       [](SettingsDialog* d) {
         d->_cam_combo->addItem(U("Kamera 1"), 1);
         d->_cam_combo->setCurrentIndex(1);
         // The combo holds 1 and the field " 2". The leading blank is ignored and 2 is stored.
         d->_cam_manual->setText(U(" 2"));
       },
       [](const Json& c) { EXPECT_EQ(c["camera_index"], 2); }, "Gespeichert | Kamera-Einstellungen gespeichert.", false},
      {"a non-ASCII digit is no index", R"({"camera_index": 5})",
       [](SettingsDialog* d) {
         d->_cam_combo->addItem(U("Kamera 1"), 1);
         // The new row is the last one, however many cameras the scan has listed before it.
         d->_cam_combo->setCurrentIndex(d->_cam_combo->count() - 1);
         // An Arabic-Indic two, which Unicode counts as a digit. It must not be read as 2, so the
         // combo's 1 is stored.
         d->_cam_manual->setText(U("٢"));
       },
       [](const Json& c) { EXPECT_EQ(c["camera_index"], 1); }, "Gespeichert | Kamera-Einstellungen gespeichert.", false},
      {"-1 and huge numbers fall back to the combo", R"({"camera_index": 5})",
       [](SettingsDialog* d) {
         d->_cam_combo->setCurrentIndex(0);
         // Too large for an int, so the field is ignored and the first combo row, "Automatisch",
         // is stored as -1.
         d->_cam_manual->setText(U("99999999999"));
       },
       [](const Json& c) { EXPECT_EQ(c["camera_index"], -1); }, "Gespeichert | Kamera-Einstellungen gespeichert.", false},
      {"combo only, saved on the Tray page: camera untouched", R"({"camera_index": 3})",
       [](SettingsDialog* d) {
         d->_cam_manual->clear();
         d->_cam_combo->addItem(U("Kamera 1"), 1);
         d->_cam_combo->setCurrentIndex(d->_cam_combo->count() - 1);
         d->_switch_page(d->page_position(SettingsPage::Tray));
         d->cb_tray->setChecked(true);
       },
       [](const Json& c) {
         // Still 3 and not the combo's 1: the camera choice is saved from its own page, and the
         // Tray page was showing.
         EXPECT_EQ(c["camera_index"], 3);
         EXPECT_EQ(c["tray_enabled"], true);
         // Stored together with tray_enabled, although the action touches no control for it.
         EXPECT_EQ(c["tray_first_start_done"], true);
       },
       "Gespeichert | Tray-Einstellungen gespeichert.", false},
      {"occupation without consent saves nothing", R"({"spontan_modus": "immer"})",
       [](SettingsDialog* d) {
         d->_switch_page(d->page_position(SettingsPage::Features));
         d->_pf_job->setText(U("Koch"));
         // A second, valid change on the same page. It must be held back too, so the stored mode
         // stays "immer": the consent check comes before anything is written.
         d->_sp_aus->setChecked(true);
       },
       [](const Json& c) {
         EXPECT_EQ(c["spontan_modus"], "immer");
         EXPECT_FALSE(c.contains("tray_enabled"));
         EXPECT_FALSE(QFileInfo::exists(profile_file_path()));
       },
       "Profil | Bitte das Einverständnis ankreuzen, um zu speichern.", true},
      {"wake word unticked on Features unticks the Tray box", R"({"wake_word_enabled": true})",
       [](SettingsDialog* d) {
         d->_switch_page(d->page_position(SettingsPage::Features));
         EXPECT_TRUE(d->cb_wakeword->isChecked());
         d->cb_wakeword_feat->setChecked(false);
         // Checked before the save: the two boxes follow each other at once, so the Tray box
         // cannot bring the old value back.
         EXPECT_FALSE(d->cb_wakeword->isChecked());
         d->cb_face->setChecked(false);
       },
       [](const Json& c) {
         EXPECT_EQ(c["wake_word_enabled"], false);
         EXPECT_EQ(c["feature_face_recognition"], false);
         // Written as false as well, although this row switches off only the face box.
         EXPECT_EQ(c["feature_gesture"], false);
       },
       "Gespeichert | Feature-Einstellungen gespeichert.", false},
      {"profile with consent; a 5000-character name is cut", R"({})",
       [](SettingsDialog* d) {
         d->_switch_page(d->page_position(SettingsPage::Profile));
         d->_pf_name->setText(QString(5000, QLatin1Char('N')));
         d->_pf_consent->setChecked(true);
       },
       [](const Json& c) {
         (void)c;
         // 5000 characters go in and 80 are kept. The profile has its own file, so this row reads
         // that and leaves the config argument unused.
         EXPECT_EQ(_load_profile()["name"], std::string(80, 'N'));
         EXPECT_EQ(_load_profile()["consent"], true);
       },
       "Gespeichert | Profil gespeichert.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a profile and with its own config, both set before the dialog opens.
    // Otherwise a row could pass or fail on what the one before it saved.
    QFile::remove(profile_file_path());
    data.write_file(U("config.json"), c.config);
    texts().clear();
    bool open_after = false;
    with_dialog([&](SettingsDialog* d) {
      // The scan has to be over first, because results arriving later could change the combo rows
      // that `act` adds and selects.
      ASSERT_TRUE(wait_until([&] { return d->_cam_search_btn->isEnabled() && d->scans_started() == 1; }, 15s));
      c.act(d);
      d->_save();
      settle();
      // Read inside the callback, since with_dialog() closes a dialog that is still open right
      // after it.
      open_after = d->isVisible();
    });
    // Messages are picked up by a timer, so the text may arrive a little after the save.
    ASSERT_TRUE(wait_until([&] { return !texts().isEmpty(); }));
    EXPECT_EQ(texts().last(), U(c.message));
    EXPECT_EQ(open_after, c.stays_open);
    c.check(cfg());
  }
}

TEST_F(SettingsApp, AStoreThatFailsKeepsTheDialogOpenWithTheReason) {
  // profile.json made a folder: the profile cannot be written.
  ASSERT_TRUE(QDir(data.orvel_dir()).mkpath(U("profile.json/inner")));
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Profile));
    d->_pf_name->setText(U("Tom"));
    d->_pf_consent->setChecked(true);
    d->_save();
    settle();
    EXPECT_TRUE(d->isVisible());
  });
  ASSERT_TRUE(wait_until([&] { return !texts().isEmpty(); }));
  // Only the beginning is compared, as the reason after the colon comes from the failed write.
  EXPECT_TRUE(texts().last().startsWith(U("Profil | Das Profil konnte nicht gespeichert werden:")));
  EXPECT_FALSE(texts().join(U("\n")).contains(U("Gespeichert |")));
  // The folder and its content are still there: the failed save did not clear them away to make
  // room for the file.
  EXPECT_TRUE(QFileInfo(data.orvel_dir() + U("/profile.json/inner")).isDir());
}

TEST_F(SettingsApp, WakeWordOffStopsTheListenerThroughTheTrayHooks) {
  int stops = 0, setups = 0;
  std::vector<bool> autostart;
  // The hooks take the place of the real tray code. A manager without an icon is the state in
  // which saving with the tray ticked has to call setup_tray, hence one setup below.
  app->settings_hooks.has_tray_manager = [] { return true; };
  app->settings_hooks.tray_icon_exists = [] { return false; };
  app->settings_hooks.setup_tray = [&] { ++setups; };
  app->settings_hooks.stop_wake_word = [&] { ++stops; };
  // Returning true reports the entry as written, which lets the save go on and store
  // autostart_enabled.
  app->settings_hooks.set_autostart = [&](bool on, QString*) {
    autostart.push_back(on);
    return true;
  };
  // Starts enabled, so that unticking the box is a change and there is a listener to stop.
  data.write_file(U("config.json"), R"({"wake_word_enabled": true})");
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Tray));
    d->cb_tray->setChecked(true);
    d->cb_autostart->setChecked(true);
    d->cb_wakeword->setChecked(false);
    d->_save();
  });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(setups, 1);
  // One call, with true. A second call or a false would change the vector.
  EXPECT_EQ(autostart, std::vector<bool>{true});
  EXPECT_EQ(cfg()["autostart_enabled"], true);
}

TEST_F(SettingsApp, AFailingAutostartEntryKeepsTheDialogOpen) {
  // Reports failure together with a reason. The reason has to reach the user, and the dialog stays
  // open so that the choice can be corrected.
  app->settings_hooks.set_autostart = [](bool, QString* error) {
    *error = U("Ordner nicht beschreibbar");
    return false;
  };
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Tray));
    d->cb_autostart->setChecked(true);
    d->_save();
    settle();
    EXPECT_TRUE(d->isVisible());
  });
  ASSERT_FALSE(texts().isEmpty());
  EXPECT_TRUE(texts().last().contains(U("Ordner nicht beschreibbar")));
}

TEST_F(SettingsApp, LanguageButtonsStoreAtOnceAndRestart) {
  data.write_file(U("config.json"), R"({"app_lang": "de"})");
  // Config and running language both start as German, so that the click on the German button below
  // meets the current language.
  set_app_language(U("de"));
  int restarts = 0;
  // Replaces the real restart, which would end the test process. Reporting a failure also brings
  // up the second message, so both texts can be checked.
  app->_restart_program = [&](QString* error) {
    ++restarts;
    *error = U("Startfehler");
    return false;
  };
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Language));
    d->_lang_de->click();  // the current language: nothing
    EXPECT_EQ(restarts, 0);
    EXPECT_TRUE(texts().isEmpty());
    // No _save() follows: the button alone stores the language and asks for the restart.
    d->_lang_en->click();
  });
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(cfg()["app_lang"], "en");
  // The new language is active in the running process too, even though the restart failed.
  EXPECT_EQ(TR(U("cancel")), U("Cancel"));
  ASSERT_EQ(texts().size(), 2);
  // Still in German, because this notice is shown for the language being left.
  EXPECT_EQ(texts()[0], U("Sprache / Language | Die Sprache wurde geändert.\nORVEL wird jetzt neu gestartet."));
  EXPECT_TRUE(texts()[1].contains(U("Startfehler")));
  // The language is shared by the whole process, so it is put back for the tests that follow.
  set_app_language(U("de"));
}

TEST_F(SettingsApp, CameraOffStopsFramesAndOnBringsThemBack) {
  QTemporaryDir clips;
  const QString clip = clips.filePath(U("desk.avi"));
  ASSERT_TRUE(write_clip(clip, {320, 240}, 20, ClipLook::Noise));
  // Makes a recorded clip the camera source, so the test needs no device. It has to be set before
  // the camera starts.
  ScopedEnv source("ORVEL_CAMERA_SOURCE", clip.toLocal8Bit());
  data.write_file(U("config.json"), R"({"camera_enabled": true, "camera_dialog_shown": true})");
  set_camera_enabled(true);
  app->_start_camera();
  // Frames must be flowing first. Otherwise their absence after switching off would prove nothing.
  ASSERT_TRUE(wait_until([] { return _grab_camera_b64().has_value(); }, 10s));

  with_dialog([&](SettingsDialog* d) {
    ASSERT_TRUE(wait_until([&] { return d->_cam_search_btn->isEnabled() && d->scans_started() == 1; }, 15s));
    d->cb_camera->setChecked(false);
    d->_save();
  });
  EXPECT_FALSE(camera_enabled());
  EXPECT_FALSE(_grab_camera_b64().has_value());
  EXPECT_EQ(camera_service().camera_device(), nullptr) << "off frees the device";
  // Snapshot of the counter once the camera is off. It must be unchanged after 300 ms, and higher
  // than this once the camera is on again.
  const auto grabbed = camera_service().frames_grabbed();
  wait_until([] { return false; }, 300ms);
  EXPECT_EQ(camera_service().frames_grabbed(), grabbed) << "no frames while off";
  EXPECT_EQ(cfg()["camera_enabled"], false);

  with_dialog([&](SettingsDialog* d) {
    // The newly opened dialog has to show the stored "off" before the box is ticked again.
    EXPECT_FALSE(d->cb_camera->isChecked());
    d->cb_camera->setChecked(true);
    d->_switch_page(d->page_position(SettingsPage::Tray));  // the box changed: saved on any page
    d->_save();
  });
  EXPECT_TRUE(camera_enabled());
  EXPECT_TRUE(wait_until([] { return _grab_camera_b64().has_value(); }, 10s));
  // Higher than the snapshot, so these are newly grabbed frames and not an old one handed out
  // again.
  EXPECT_GT(camera_service().frames_grabbed(), grabbed);
  EXPECT_EQ(cfg()["camera_enabled"], true);
}

TEST_F(SettingsApp, ServiceKeyWithoutKeyringNeedsTheOptInAndNeverLandsInConfig) {
  // qgetenv gives an empty array both for an unset and for an empty variable. The restore at the
  // end therefore treats the two alike and unsets the key.
  const QByteArray old_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  const QByteArray old_env = qgetenv(DASHSCOPE_KEY_ENV);
  // No socket exists at this path, so the session bus cannot be reached and no keyring is found,
  // whatever the machine offers.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test-bus");
  // A key in the environment wins over the file, so it has to be gone for the first half.
  qunsetenv(DASHSCOPE_KEY_ENV);
  data.write_file(U("config.json"), R"({"app_lang": "de"})");
  QString source_before, source_after;
  bool note_shown = false;
  bool open_after_refusal = false;
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::ServiceKey));
    // The state of the key is looked up in the background. Before it is known, the source text and
    // the note would not be final.
    ASSERT_TRUE(wait_until([&] { return d->key_state_known() && !d->key_busy(); }));
    source_before = d->_key_source->text();
    note_shown = d->_key_note->isVisible() && d->_key_file_optin->isVisible();
    EXPECT_EQ(d->_key_edit->echoMode(), QLineEdit::Password);

    // Typed but no opt-in: "✔ Speichern" stores nothing and stays open.
    d->_key_edit->setText(U("sk-test-123"));
    d->_save();
    settle();
    // Kept for a check after the dialog has gone, together with the two values read above.
    open_after_refusal = d->isVisible();
    EXPECT_FALSE(QFileInfo::exists(credentials_file_path()));

    // A line break is refused at once by the page's own button.
    d->_key_edit->setText(U("sk-a\nb"));
    d->_key_store();
    // Waits until the page is idle, so that a late write would be seen by the check for the file.
    EXPECT_TRUE(wait_until([&] { return !d->key_busy(); }));
    EXPECT_FALSE(QFileInfo::exists(credentials_file_path()));

    // The same key as in the refused attempt. The ticked box is the only difference, so it is what
    // lets the save go through.
    d->_key_file_optin->setChecked(true);
    d->_key_edit->setText(U("sk-test-123"));
    d->_save();
  });
  EXPECT_TRUE(note_shown);
  EXPECT_TRUE(open_after_refusal);
  EXPECT_TRUE(source_before.startsWith(U("Es ist kein Schlüssel hinterlegt.")));
  EXPECT_FALSE(source_before.contains(U("sk-")));
  ASSERT_TRUE(QFileInfo::exists(credentials_file_path()));
  // Masks out the read bits for group and others. Mode 0600 gives 0, while 0644 would leave both
  // bits set and fail.
  EXPECT_EQ(QFileInfo(credentials_file_path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  EXPECT_EQ(read_credentials_file().key, U("sk-test-123"));
  EXPECT_FALSE(data.read_file(U("config.json")).contains("sk-test"));
  ASSERT_FALSE(texts().isEmpty());
  EXPECT_TRUE(texts().first().startsWith(U("Dienst-Schlüssel | Kein Schlüsselbund-Dienst verfügbar.")));
  // Covers the refusals as well as the success: no message may repeat the key that was typed.
  EXPECT_FALSE(texts().join(U("\n")).contains(U("sk-test")));

  // The page names the file now; the environment variable wins and is said to.
  qputenv(DASHSCOPE_KEY_ENV, "sk-env");
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::ServiceKey));
    ASSERT_TRUE(wait_until([&] { return d->key_state_known() && !d->key_busy(); }));
    // Taken before the removal below, which may change the text.
    source_after = d->_key_source->text();
    d->_key_remove();
    // Idle alone is not enough. The stored file must be gone too, although the environment still
    // supplies a key.
    EXPECT_TRUE(wait_until([&] { return !d->key_busy() && !QFileInfo::exists(credentials_file_path()); }));
  });
  EXPECT_TRUE(source_after.contains(U("DASHSCOPE_API_KEY")));
  // The page names the variable but must not show its value.
  EXPECT_FALSE(source_after.contains(U("sk-env")));
  // The environment belongs to the whole process, so both variables are put back for later tests.
  qputenv("DBUS_SESSION_BUS_ADDRESS", old_bus);
  if (old_env.isEmpty()) {
    qunsetenv(DASHSCOPE_KEY_ENV);
  } else {
    qputenv(DASHSCOPE_KEY_ENV, old_env);
  }
}

// The Features page tells why face recognition is off and deletes the known faces after asking.
TEST_F(SettingsApp, FeaturesPageShowsTheFaceModelsNoteAndDeletesFaces) {
  // Set before the dialog opens, since the label exists only if the models are missing at that
  // point. The second half sets it to true and expects the label.
  _set_face_models_missing(false);
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Features));
    EXPECT_EQ(d->face_models_note_lbl, nullptr);  // the models are fine: no note
  });
  _set_face_models_missing(true);
  FaceDescriptor face{};
  // Saves a face so that there is something to delete. The next check makes sure the file exists,
  // or its absence at the end would mean nothing.
  ASSERT_TRUE(app->_known_faces_store()->save("Anna", face).written);
  ASSERT_TRUE(QFileInfo::exists(_faces_db_path()));
  with_dialog([&](SettingsDialog* d) {
    d->_switch_page(d->page_position(SettingsPage::Features));
    ASSERT_NE(d->face_models_note_lbl, nullptr);
    EXPECT_EQ(d->face_models_note_lbl->text(), U("Gesichtserkennung aus: Modelldateien fehlen"));
    // Looked up by its object name, so renaming the button breaks this test.
    auto* button = d->findChild<QPushButton*>(U("deleteFacesButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), U("Gesichter löschen"));
    button->click();  // the question is answered with yes
  });
  // The flag is shared by the process and is reset for the tests that follow.
  _set_face_models_missing(false);
  EXPECT_FALSE(QFileInfo::exists(_faces_db_path()));
  // The store in memory has to be empty as well. If only the file were deleted, the known faces
  // would stay in use until the next start.
  EXPECT_EQ(app->_known_faces_store()->size(), 0u);
}

}  // namespace
}  // namespace orvel::test
