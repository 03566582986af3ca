// The settings dialog's rules without a window: the manual camera index, entry and status texts, the
// page messages, the hobbies cut, and the stores (one config.json cycle, profile.json kept when damaged).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "conversation/memory_profile.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "support/test_support.h"
#include "ui/settings_rules.h"

using namespace orvel;
using orvel::test::ScopedAppData;

namespace {
// Checks the settings rules by their return values, then the stores by what ends up on disk. The
// SettingsRules tests call functions and touch no files. Each SettingsStore test creates a
// ScopedAppData before its first store call; those about damaged or existing files first put raw
// content in place, run the store, then compare what the loaders or the files give back. U turns
// the UTF-8 literals into QString, which the German texts and symbols need.
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TEST(SettingsRules, ManualIndexIsAsciiDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<int> combo;
    int chosen;
  };
  // The combo value is the fallback whenever the text is not a usable number, and -1 results when
  // there is no combo value either. Surrounding spaces are dropped, so " 2 " gives 2. 99999999999
  // does not fit an int and falls back to 1, while 999999999 fits and is taken.
  const Case cases[] = {
      {"2", 1, 2},           {" 2 ", 1, 2},  {"0", 3, 0},        {"٢", 1, 1},  // Arabic-Indic two is no number here
      {"-1", 4, 4},          {"", 4, 4},     {"1a", std::nullopt, -1},      {"99999999999", 1, 1},
      {"999999999", 1, 999999999},           {"²", 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen_camera_index(U(c.text), c.combo), c.chosen) << c.text;
}

TEST(SettingsRules, CameraTextsAndStatus) {
  EXPECT_EQ(camera_entry_text({2, U("HD Pro Webcam C920"), 640, 480}), U("HD Pro Webcam C920"));
  EXPECT_EQ(camera_entry_text({1, QString(), 640, 480}), U("Kamera 1"));
  // A generic name carrying another number is replaced by one built from the index, so index 3
  // never shows as "Kamera 0".
  EXPECT_EQ(camera_entry_text({3, U("Kamera 0"), 640, 480}), U("Kamera 3"));
  EXPECT_EQ(scan_status_text(0), U("⚠  Keine Kamera gefunden"));
  EXPECT_EQ(scan_status_text(1), U("✓  1 Kamera gefunden"));
  EXPECT_EQ(scan_status_text(2), U("✓  2 Kameras gefunden"));
  EXPECT_EQ(scan_status_color(0), U("#ff6b6b"));
  EXPECT_EQ(scan_status_color(2), U("#4ade80"));
  EXPECT_EQ(spontan_mode_shown(U("immer")), U("immer"));
  EXPECT_EQ(spontan_mode_shown(U("aus")), U("aus"));
  // The match is case-sensitive, and an unknown mode is shown as "5min".
  EXPECT_EQ(spontan_mode_shown(U("IMMER")), U("5min"));
}

TEST(SettingsRules, PagesAndCameraSaving) {
  EXPECT_EQ(saved_message(SettingsPage::Camera), U("Kamera-Einstellungen gespeichert."));
  EXPECT_EQ(saved_message(SettingsPage::Manual), U("Einstellungen gespeichert."));
  EXPECT_EQ(saved_message(SettingsPage::ServiceKey), U("Einstellungen gespeichert."));
  // Either condition is enough: the flag being true, or the page being Camera. Only with both
  // missing are the camera values left out.
  EXPECT_TRUE(camera_is_saved(false, SettingsPage::Camera));
  EXPECT_TRUE(camera_is_saved(true, SettingsPage::Tray));
  EXPECT_FALSE(camera_is_saved(false, SettingsPage::Tray));
}

TEST(SettingsRules, HobbiesCutKeepsTheCursor) {
  // 301 characters with the X at position 150, so cursor 151 sits right behind it. Cutting one
  // character from the end leaves that cursor alone, while a cursor at 301 is pulled back to the
  // new end, 300.
  const QString over = QString(150, QLatin1Char('a')) + QLatin1Char('X') + QString(150, QLatin1Char('b'));
  const CutText at_middle = cut_to_limit(over, 151, 300);
  EXPECT_TRUE(at_middle.changed);
  EXPECT_EQ(at_middle.text.size(), 300);
  EXPECT_EQ(at_middle.cursor, 151);
  EXPECT_EQ(cut_to_limit(over, 301, 300).cursor, 300);
  EXPECT_FALSE(cut_to_limit(U("kurz"), 2, 300).changed);
}

TEST(SettingsStore, OneCycleInTheOrderOfTheSave) {
  ScopedAppData data;
  // The stored camera values differ from those in v (3 against 7, true against false), so an
  // unwanted write would show.
  data.write_file(U("config.json"), R"({"camera_index": 3, "camera_enabled": true, "app_lang": "de"})");
  SettingsValues v;
  v.tray_enabled = true;
  v.wake_word_enabled = true;
  v.store_camera = false;
  v.camera_enabled = false;
  v.camera_index = 7;
  v.face_recognition = false;
  v.spontan_modus = U("aus");
  store_settings(v);
  const Json cfg = _load_config();
  EXPECT_EQ(cfg["camera_index"], 3) << "camera values only when they are saved";
  EXPECT_EQ(cfg["camera_enabled"], true);
  EXPECT_EQ(cfg["tray_enabled"], true);
  EXPECT_EQ(cfg["tray_first_start_done"], true);
  EXPECT_EQ(cfg["wake_word_enabled"], true);
  EXPECT_EQ(cfg["feature_gesture"], false);
  EXPECT_EQ(cfg["feature_face_recognition"], false);
  EXPECT_EQ(cfg["spontan_modus"], "aus");
  // Only this flag changes between the two saves, so the new camera values in the file come from
  // it alone.
  v.store_camera = true;
  store_settings(v);
  EXPECT_EQ(_load_config()["camera_index"], 7);
  EXPECT_EQ(_load_config()["camera_enabled"], false);
}

TEST(SettingsStore, ConfigFolderInTheWayIsAClearFailure) {
  ScopedAppData data;
  ASSERT_TRUE(QDir(data.orvel_dir()).mkdir(U("config.json")));
  // The file inside makes the folder non-empty, so a plain rmdir cannot clear it and a loss of its
  // content would be noticed.
  QFile inside(data.orvel_dir() + U("/config.json/keep.txt"));
  ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
  inside.write("x");
  inside.close();
  bool threw = false;
  // Two outcomes are accepted: an exception with a non-empty message and the folder untouched, or
  // no exception, a regular config.json and the old folder kept under another name.
  try {
    store_settings(SettingsValues{});
  } catch (const std::exception& e) {
    threw = true;
    EXPECT_STRNE(e.what(), "");
  }
  if (!threw) {
    // Moved aside as a damaged file instead: nothing lost.
    EXPECT_TRUE(QFileInfo(data.orvel_dir() + U("/config.json")).isFile());
    bool kept = false;
    // entryList without a filter lists folders as well as files, which is needed because the thing
    // moved aside is a folder.
    for (const QString& n : QDir(data.orvel_dir()).entryList()) kept = kept || n.startsWith(U("config.json.damaged"));
    EXPECT_TRUE(kept);
  } else {
    EXPECT_TRUE(QFileInfo::exists(data.orvel_dir() + U("/config.json/keep.txt")));
  }
}

TEST(SettingsStore, DamagedProfileIsKeptBeforeTheSave) {
  ScopedAppData data;
  const Json record = make_profile_record(U("Tom"), U("40"), U("male"), U("de"), U("Koch"), U("Kochen"), true);
  struct Case {
    QByteArray bytes;
    bool kept;
  };
  // A copy is kept when the file has content that is not a JSON object: cut-off text, an array, or
  // bytes that are not UTF-8. An empty file and a readable object are replaced without one.
  const Case cases[] = {{"{\"name\": \"Al", true}, {"[1]", true}, {"\xff\xfe", true}, {"", false}, {"{\"name\": \"Alt\"}", false}};
  for (const Case& c : cases) {
    // Without this clearing, profile.damaged.json from an earlier case would still exist and break
    // the check in the cases that expect no copy.
    for (const QString& n : QDir(data.orvel_dir()).entryList(QDir::Files)) QFile::remove(data.orvel_dir() + "/" + n);
    data.write_file(U("profile.json"), c.bytes);
    QString error;
    ASSERT_TRUE(store_profile_checked(record, &error)) << error.toStdString();
    EXPECT_EQ(_load_profile(), record);
    EXPECT_EQ(QFileInfo::exists(data.orvel_dir() + U("/profile.damaged.json")), c.kept) << c.bytes.toStdString();
    if (c.kept) EXPECT_EQ(data.read_file(U("profile.damaged.json")), c.bytes);
  }
  // A second damaged file does not replace the first kept one.
  data.write_file(U("profile.damaged.json"), "kaputt 1");
  // The first kept name is already taken here, so this content has to go to the numbered one.
  data.write_file(U("profile.json"), "kaputt 2");
  QString error;
  ASSERT_TRUE(store_profile_checked(record, &error));
  EXPECT_EQ(data.read_file(U("profile.damaged_2.json")), QByteArray("kaputt 2"));
  EXPECT_EQ(data.read_file(U("profile.damaged.json")), QByteArray("kaputt 1"));
}

TEST(SettingsStore, StoredLanguageIsFollowedAtOnce) {
  ScopedAppData data;
  set_app_language(U("de"));
  // No set_app_language call follows, so the changed text shows that saving alone switches the
  // running language.
  _save_app_lang(U("en"));
  EXPECT_EQ(TR(U("cancel")), U("Cancel"));
  _save_app_lang(U("de"));
  EXPECT_EQ(TR(U("cancel")), U("Abbrechen"));
}
