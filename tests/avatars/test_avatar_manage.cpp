// Delete, rename and add on config.json and the defaults store; presets; start-up values; backups.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "avatars/avatar_manage.h"
#include "avatars/avatar_test_util.h"
#include "core/config_store.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Both overrides and AVATAR_PROFILES are process-wide, so SetUp points them at per-test paths and
// TearDown puts them back; otherwise a later test would run on this one's state. No test here
// creates no_shipped.json, so profiles found in the store come from the test itself. TearDown runs
// before the members are destroyed, so the folders still exist when it reloads.
class AvatarManage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_shipped_defaults_store_path(join(appdata.base(), QStringLiteral("no_shipped.json")));
    set_program_assets_dir(assets.path());
    AVATAR_PROFILES.reload();
  }
  void TearDown() override {
    set_shipped_defaults_store_path({});
    set_program_assets_dir({});
    AVATAR_PROFILES.reload();
  }
  // Asks read_defaults_store() again on each call, so a check sees the stored document and not the
  // table held in AVATAR_PROFILES. The tests check the two separately, because a change has to
  // reach both.
  nlohmann::ordered_json store_profiles() { return defaults_store_profiles(read_defaults_store().doc); }

  // Declared first, hence built first: SetUp needs its base path for the override.
  ScopedAppData appdata;
  QTemporaryDir assets;
};

}  // namespace

TEST_F(AvatarManage, DeletingRemovesFilesEntryAndProfilesButNeverAssets) {
  const QString dir = appdata.orvel_dir() + QStringLiteral("/videos");
  const QString idle = touch(join(dir, "anna_idle.mp4"));
  const QString talk = touch(join(dir, "anna_talk.mp4"));
  // Two entries are keyed by the clips' stems, and "other" is the control that must survive. They
  // go to the store, and the reload below brings them into AVATAR_PROFILES.
  _write_avatar_profile_to_code(QStringLiteral("anna_idle"), AvatarProfile());
  _write_avatar_profile_to_code(QStringLiteral("anna_talk"), AvatarProfile());
  _write_avatar_profile_to_code(QStringLiteral("other"), AvatarProfile());
  AVATAR_PROFILES.reload();

  // The false and the empty last field mark a scanned avatar, whose profiles are found by file
  // stem. A hand-added one, as further down, has true and its own profile key.
  AvatarProfileEntry scanned{QStringLiteral("Anna"), QStringLiteral("anna"), idle, talk, idle, false, {}};
  const AvatarDeleteResult r = delete_avatar(scanned);
  EXPECT_EQ(r.deleted, (QStringList{"anna_idle.mp4", "anna_talk.mp4"}));
  EXPECT_FALSE(QFileInfo::exists(idle));
  const auto profiles = store_profiles();
  EXPECT_FALSE(profiles.contains("anna_idle"));
  EXPECT_FALSE(profiles.contains("anna_talk"));
  EXPECT_TRUE(profiles.contains("other"));
  EXPECT_FALSE(AVATAR_PROFILES.contains(QStringLiteral("anna_idle")));
  EXPECT_TRUE(_load_avatar_blacklist().isEmpty());  // deleting does not blacklist

  // The shipped default avatar's assets copy is never deleted.
  const QString a_idle = touch(join(assets.path(), "orvel_female_idle.mp4"));
  const QString a_talk = touch(join(assets.path(), "orvel_female_talk.mp4"));
  AvatarProfileEntry builtin{QStringLiteral("ORVEL Female"), QStringLiteral("orvel_female"), a_idle, a_talk, a_idle, false, {}};
  // The list of files to delete is checked before the delete itself, so a wrong list shows up
  // while both files still exist.
  EXPECT_TRUE(avatar_files_to_delete(builtin).isEmpty());
  EXPECT_TRUE(delete_avatar(builtin).deleted.isEmpty());
  EXPECT_TRUE(QFileInfo::exists(a_idle));

  // A hand-added avatar loses its entry and its label's profile.
  const QString m_idle = touch(join(dir, "x/mine.mp4"));
  // The stems "mine" and "mine2" share nothing with the label, so the key meine_lisa expected
  // below can come only from "Meine Lisa".
  const QString m_talk = touch(join(dir, "x/mine2.mp4"));
  // The result is an error text, and empty means success.
  ASSERT_TRUE(add_manual_avatar(QStringLiteral("Meine Lisa"), m_idle, m_talk).isEmpty());
  EXPECT_TRUE(store_profiles().contains("meine_lisa"));
  AvatarProfileEntry manual{QStringLiteral("Meine Lisa"), QStringLiteral("mine"), m_idle, m_talk, m_idle, true,
                            QStringLiteral("meine_lisa")};
  EXPECT_EQ(delete_avatar(manual).deleted.size(), 2);
  EXPECT_TRUE(_load_manual_avatar_list().empty());
  EXPECT_FALSE(store_profiles().contains("meine_lisa"));
}

TEST_F(AvatarManage, RenameTable) {
  const QString dir = appdata.orvel_dir() + QStringLiteral("/videos");
  const QString idle = touch(join(dir, "anna_idle.mp4"));
  const QString talk = touch(join(dir, "anna_talk.mp4"));
  AvatarProfileEntry scanned{QStringLiteral("Anna"), QStringLiteral("anna"), idle, talk, idle, false, {}};

  // A blank name and the unchanged name are both refused with false, and neither may leave an
  // entry behind.
  EXPECT_FALSE(rename_avatar(scanned, QStringLiteral("  ")));
  EXPECT_FALSE(rename_avatar(scanned, QStringLiteral("Anna")));
  EXPECT_TRUE(_load_manual_avatar_list().empty());

  // A scanned avatar with a profile under its stem: a hand-added entry and a copy of the profile.
  AvatarProfile p;
  // 321 is a marker: finding it under a new key shows that the profile was carried over and not
  // created afresh.
  p.talk_end_frame = 321;
  AVATAR_PROFILES.set(QStringLiteral("anna_idle"), p.to_json());
  ASSERT_TRUE(rename_avatar(scanned, QStringLiteral(" Anna Neu ")));
  auto list = _load_manual_avatar_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, QStringLiteral("Anna Neu"));
  // The new name was passed as " Anna Neu ": trimmed it becomes the label, and lowercased with an
  // underscore it becomes the key anna_neu.
  EXPECT_EQ(_load_avatar_profile(idle, QStringLiteral("anna_neu")).talk_end_frame, 321);
  EXPECT_TRUE(store_profiles().contains("anna_neu"));
  EXPECT_TRUE(AVATAR_PROFILES.contains(QStringLiteral("anna_idle")));  // the old entry stays

  // A hand-added one moves: old key gone, new key has the profile; without one, the manual default.
  AvatarProfileEntry manual{QStringLiteral("Anna Neu"), QStringLiteral("anna"), idle, talk, idle, true,
                            QStringLiteral("anna_neu")};
  // The list must still hold one entry afterwards. Two would mean the rename had added Zoe beside
  // Anna Neu instead of replacing it.
  ASSERT_TRUE(rename_avatar(manual, QStringLiteral("Zoe")));
  list = _load_manual_avatar_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, QStringLiteral("Zoe"));
  EXPECT_FALSE(store_profiles().contains("anna_neu"));
  // The stored JSON is laid over a default profile, so fields it lacks take their defaults before
  // the comparison.
  EXPECT_EQ(AvatarProfile().overlaid(*AVATAR_PROFILES.get(QStringLiteral("zoe"))).talk_end_frame, 321);

  AvatarProfileEntry bare{QStringLiteral("Zoe"), QStringLiteral("anna"), idle, talk, idle, true, QStringLiteral("zoe")};
  // Taking the profile away leaves the rename nothing to copy, which forces the fallback to the
  // manual default.
  AVATAR_PROFILES.remove(QStringLiteral("zoe"));
  ASSERT_TRUE(rename_avatar(bare, QStringLiteral("Yara")));
  EXPECT_EQ(AvatarProfile().overlaid(*AVATAR_PROFILES.get(QStringLiteral("yara"))), manual_avatar_default_profile());
}

TEST_F(AvatarManage, AddingChecksItsFields) {
  // Each of the three calls breaks a single field, so the expected text also tells which check
  // answered.
  EXPECT_EQ(add_manual_avatar(QStringLiteral("x"), {}, QStringLiteral("/t")), QStringLiteral("Bitte ein Idle-Video wählen."));
  EXPECT_EQ(add_manual_avatar(QStringLiteral("x"), QStringLiteral("/i"), {}), QStringLiteral("Bitte ein Talk-Video wählen."));
  EXPECT_EQ(add_manual_avatar(QStringLiteral(" "), QStringLiteral("/i"), QStringLiteral("/t")), QStringLiteral("Bitte einen Namen eingeben."));
  // A refused add must not leave a half-filled entry in the list.
  EXPECT_TRUE(_load_manual_avatar_list().empty());
}

TEST_F(AvatarManage, PresetTable) {
  // No such file is created: presets depend on the path's stem alone, with the folder and
  // extension dropped.
  const QString clip = QStringLiteral("/v/anna_idle.mp4");
  EXPECT_EQ(_preset_key(clip), QStringLiteral("presets_anna_idle"));
  AvatarProfile a, b;
  a.talk_end_frame = 100;
  b.talk_end_frame = 200;
  _save_preset(clip, QStringLiteral(" schnell "), a);
  _save_preset(clip, QStringLiteral("langsam"), b);
  _save_preset(clip, QStringLiteral("   "), b);                // blanks: nothing
  _save_preset(clip, QString(5000, QLatin1Char('n')), b);      // cut to a sane length
  auto presets = _load_presets(clip);
  // Four saves give three presets: the blank name is ignored, " schnell " is stored trimmed, and
  // the 5000 letters are cut to PRESET_NAME_MAX.
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets.at(QStringLiteral("schnell")).talk_end_frame, 100);
  EXPECT_TRUE(presets.count(QString(PRESET_NAME_MAX, QLatin1Char('n'))));

  _save_preset(clip, QStringLiteral("schnell"), b);  // same name replaces
  EXPECT_EQ(_load_presets(clip).at(QStringLiteral("schnell")).talk_end_frame, 200);
  _rename_preset(clip, QStringLiteral("schnell"), QStringLiteral("langsam"));  // existing name: nothing
  // The count would fall to 2 if the rename had overwritten "langsam".
  EXPECT_EQ(_load_presets(clip).size(), 3u);
  _rename_preset(clip, QStringLiteral("schnell"), QStringLiteral("flott"));
  presets = _load_presets(clip);
  EXPECT_TRUE(presets.count(QStringLiteral("flott")));
  EXPECT_FALSE(presets.count(QStringLiteral("schnell")));
  _delete_preset(clip, QStringLiteral("flott"));
  // Deleting an unknown name is a no-op, so the three presets drop by one, for "flott", and leave
  // two.
  _delete_preset(clip, QStringLiteral("nie da"));
  EXPECT_EQ(_load_presets(clip).size(), 2u);
  EXPECT_TRUE(_load_presets(QStringLiteral("/v/other_idle.mp4")).empty());

  // A value of the wrong type under the preset key reads as no presets instead of raising an
  // error.
  set_config("presets_broken_idle", "not a map");
  EXPECT_TRUE(_load_presets(QStringLiteral("/v/broken_idle.mp4")).empty());
}

TEST_F(AvatarManage, StartupValuesAndBackupRoundTrip) {
  StartupValues v;
  v.timer_interval = 16;
  v.talk_end = 99;
  ASSERT_TRUE(write_startup_values(v).isEmpty());
  ASSERT_TRUE(read_startup_values().has_value());
  EXPECT_EQ(read_startup_values()->timer_interval, 16);
  EXPECT_EQ(read_startup_values()->talk_end, 99);

  _write_avatar_profile_to_code(QStringLiteral("anna_idle"), AvatarProfile());
  QTemporaryDir out;
  QString error;
  // Returns the path of the written file. An empty path means failure, with the reason in error.
  const QString backup = save_defaults_backup(out.path(), &error);
  ASSERT_FALSE(backup.isEmpty()) << error.toStdString();
  EXPECT_TRUE(QFileInfo(backup).fileName().contains(QRegularExpression(QStringLiteral("^orvel_defaults_backup_\\d{8}_\\d{6}\\.json$"))));
  EXPECT_TRUE(check_defaults_backup(backup).isEmpty());

  // The entry has to go after the backup is made, or the restore would have nothing visible to
  // bring back.
  _delete_avatar_profile_from_code(QStringLiteral("anna_idle"));
  ASSERT_FALSE(store_profiles().contains("anna_idle"));
  ASSERT_TRUE(restore_defaults_backup(backup).isEmpty());
  EXPECT_TRUE(store_profiles().contains("anna_idle"));
  // The test calls no reload() after the restore, so AVATAR_PROFILES has to hold the entry without
  // its help.
  EXPECT_TRUE(AVATAR_PROFILES.contains(QStringLiteral("anna_idle")));

  // A byte-for-byte snapshot: a refused restore may not even reformat the store.
  const QByteArray before = slurp(writable_defaults_store_path());
  // The cases go from unparsable to well-formed but unacceptable. The last has a proper
  // avatar_profiles object and is refused for its size: 1 << 20 is 1,048,576 padding letters, so
  // the file is just over 1 MiB.
  const struct {
    const char* name;
    QByteArray bytes;
  } garbage[] = {
      {"not json", "garbage"},
      {"a list", "[1,2]"},
      {"no profiles", R"({"x":1})"},
      {"profiles not object", R"({"avatar_profiles":[]})"},
      {"too large", "{\"avatar_profiles\":{},\"pad\":\"" + QByteArray(1 << 20, 'p') + "\"}"},
  };
  for (const auto& g : garbage) {
    // The same path is overwritten in each round, so a file from an earlier case can't influence
    // the next.
    const QString bad = touch(join(out.path(), QStringLiteral("bad.json")), g.bytes);
    EXPECT_FALSE(check_defaults_backup(bad).isEmpty()) << g.name;
    EXPECT_FALSE(restore_defaults_backup(bad).isEmpty()) << g.name;
    EXPECT_EQ(slurp(writable_defaults_store_path()), before) << g.name;
  }
}
