/*
 * These tests pin where avatar profiles come from and where changes to them go. The fixture points
 * the shipped defaults path at a small JSON file in a temporary folder and reloads the global
 * table AVATAR_PROFILES from it, so a path change takes effect only after a reload. Lookups are
 * then compared with three layers: that table, the configuration and the defaults. Writes and
 * deletions are checked twice, once in the writable store file on disk and once in the table in
 * memory, because the two can differ until the next reload. Log lines are collected to check the
 * messages.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "avatars/avatar_files.h"
#include "avatars/avatar_profiles.h"
#include "avatars/avatar_test_util.h"
#include "core/config_store.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// A partial record: only the end frame is set, so a lookup that returns it must fill the other
// fields from the defaults.
Json profile_with_talk_end(int end) { return Json::object({{"talk_end_frame", end}}); }

// Parsing runs with exceptions off, so malformed text gives a discarded value for which
// is_object() is false, and the test fails at its own check rather than by a throw.
Json read_json(const QString& path) {
  const QByteArray b = slurp(path);
  return Json::parse(b.constData(), b.constData() + b.size(), nullptr, false);
}

class AvatarProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    shipped = join(tmp.path(), "shipped/orvel_defaults.json");
    Json doc = Json::object();
    // The two end frames differ from each other and from the default 9999, so the number a lookup
    // returns tells which entry answered.
    doc["avatar_profiles"] = Json::object({{"tkey", profile_with_talk_end(111)}, {"stem_a", profile_with_talk_end(222)}});
    doc["startup"] = Json::object({{"timer_interval", 25}});
    touch(shipped, QByteArray::fromStdString(doc.dump(2)));
    set_shipped_defaults_store_path(shipped);
    // The reload must follow the path change, otherwise the table would still hold the entries of
    // the earlier path.
    AVATAR_PROFILES.reload();
    sink = add_log_sink([this](const QString& line) { lines << line; });
  }
  // The sink goes first because its lambda writes into this fixture's line list. The table is
  // shared by the whole process, so it is reloaded after the path is cleared and the next test
  // does not see tkey or stem_a.
  void TearDown() override {
    remove_log_sink(sink);
    set_shipped_defaults_store_path({});
    AVATAR_PROFILES.reload();
  }
  // Matches a complete log line, not a part of one.
  bool logged(const QString& text) const { return lines.contains(text); }

  ScopedAppData app;
  QTemporaryDir tmp;
  QString shipped;
  QStringList lines;
  int sink = 0;
};

}  // namespace

TEST(AvatarProfileRecord, DefaultsAndKeyByKeyOverlay) {
  const AvatarProfile d;
  // Comparing the dumped text fixes the order of the keys and the number format as well as the
  // values.
  EXPECT_EQ(d.to_json().dump(),
            R"({"talk_start_frame":1,"talk_end_frame":9999,"idle_start_frame":1,"idle_end_frame":9999,)"
            R"("talk_step":0.005,"talk_nachlauf":5,"timer_interval":25,"dev_fade_steps":8,"greeting_delay":800})");
  // A value replaces a field only if it is a number that fits. 300 and 16 are taken and 1500.7 is
  // cut to 1500, while the string, the boolean, null and 1e12, which is too large for an int,
  // leave the defaults 0.005, 25, 5 and 9999.
  const AvatarProfile p = d.overlaid(Json::parse(
      R"({"talk_end_frame": 300, "talk_step": "fast", "greeting_delay": 1500.7, "timer_interval": true,
          "idle_end_frame": 1e12, "talk_nachlauf": null, "dev_fade_steps": 16, "extra": 1})"));
  EXPECT_EQ(p.talk_end_frame, 300);
  EXPECT_EQ(p.talk_step, 0.005);
  EXPECT_EQ(p.greeting_delay, 1500);
  EXPECT_EQ(p.timer_interval, 25);
  EXPECT_EQ(p.idle_end_frame, 9999);
  EXPECT_EQ(p.talk_nachlauf, 5);
  EXPECT_EQ(p.dev_fade_steps, 16);
  // A document that is not an object changes nothing.
  EXPECT_EQ(d.overlaid(Json::array({1, 2})), d);
  EXPECT_EQ(manual_avatar_default_profile().greeting_delay, 1200);
  // The key is built from the trimmed path without its folder and extension; upper and lower case
  // are kept.
  EXPECT_EQ(_avatar_profile_key(" /v/Anna_Idle.mp4 "), "avatar_profile_Anna_Idle");
}

TEST_F(AvatarProfiles, LookupOrderIsTableByKeyTableByStemConfigByKeyConfigByStemDefaults) {
  // tkey and stem_a also exist in the table, with other numbers. If the configuration were asked
  // first, the first row below would give 666 instead of 111 and the second 444 instead of 222.
  set_config("avatar_profile_ckey", profile_with_talk_end(333));
  set_config("avatar_profile_stem_a", profile_with_talk_end(444));
  set_config("avatar_profile_stem_b", profile_with_talk_end(555));
  set_config("avatar_profile_tkey", profile_with_talk_end(666));
  set_config("avatar_profile_stem_bad", "not a record");
  const struct {
    const char* path;
    const char* key;
    int talk_end;
  } cases[] = {
      {"/v/stem_a.mp4", "tkey", 111},   // table by key
      {"/v/stem_a.mp4", "", 222},       // table by stem
      {"/v/stem_a.mp4", "ckey", 222},   // the table's stem beats the configuration's key
      {"/v/stem_b.mp4", "ckey", 333},   // configuration by key
      {"/v/stem_b.mp4", "", 555},       // configuration by stem
      {"/v/stem_c.mp4", "nokey", 9999}, // defaults
      {"/v/stem_bad.mp4", "", 9999},    // a malformed entry is skipped
      {"", "", 9999},
  };
  for (const auto& c : cases) {
    const AvatarProfile p = _load_avatar_profile(c.path, c.key);
    EXPECT_EQ(p.talk_end_frame, c.talk_end) << c.path << " / " << c.key;
    EXPECT_EQ(p.idle_end_frame, 9999) << "missing keys come from the defaults";
  }
  // Only the first row has both names, so this looks for a message about the lookup that was given
  // a key as well as a path.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.contains("stem_a") && l.contains("tkey");
  }));
}

TEST_F(AvatarProfiles, TheBuiltInTableWinsOverASavedProfileUntilTheNextRun) {
  // The fixture has already loaded its own small file, so the table must be reloaded to hold the
  // real shipped entries.
  set_shipped_defaults_store_path(QDir(source_dir()).filePath("assets/orvel_defaults.json"));
  AVATAR_PROFILES.reload();
  const QString path = "/v/demo_avatar_idle.mp4";
  const AvatarProfile shipped_demo = _load_avatar_profile(path);
  EXPECT_EQ(shipped_demo.talk_end_frame, 634);
  EXPECT_EQ(shipped_demo.idle_end_frame, 315);
  EXPECT_EQ(shipped_demo.greeting_delay, 3000);

  // The other fields keep their defaults, for example a greeting delay of 800 against the shipped
  // 3000, so comparing whole records cannot confuse the two profiles.
  AvatarProfile mine;
  mine.talk_end_frame = 50;
  _save_avatar_profile(path, mine);
  EXPECT_EQ(_load_config()["avatar_profile_demo_avatar_idle"], mine.to_json());
  EXPECT_TRUE(logged("AVATAR_PROFILES: Erfolgreich gespeichert!"));
  EXPECT_EQ(_load_avatar_profile(path), shipped_demo);  // the in-memory table is unchanged

  AVATAR_PROFILES.reload();  // the next run starts from the written defaults store
  EXPECT_EQ(_load_avatar_profile(path), mine);
}

TEST_F(AvatarProfiles, WritingGoesToTheWritableCopyAndKeepsTheRestOfTheStore) {
  const QByteArray shipped_before = slurp(shipped);
  AvatarProfile p;
  p.greeting_delay = 1234;
  _write_avatar_profile_to_code("my_lisa", p);
  // The shipped file stays byte for byte the same; the writable copy carries its content along
  // with the new entry.
  EXPECT_EQ(slurp(shipped), shipped_before);
  const Json doc = read_json(writable_defaults_store_path());
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["startup"]["timer_interval"], 25);
  EXPECT_EQ(doc["avatar_profiles"]["tkey"], profile_with_talk_end(111));
  EXPECT_EQ(doc["avatar_profiles"]["my_lisa"], p.to_json());
  // Writing to the store does not touch the table in memory; a reload is needed before the entry
  // can be found there.
  EXPECT_FALSE(AVATAR_PROFILES.contains("my_lisa"));

  // A damaged writable copy: nothing is written, the failure goes to the console only.
  touch(writable_defaults_store_path(), "{ broken");
  // Cleared so that the last line can only come from the failing write.
  lines.clear();
  _write_avatar_profile_to_code("other", p);
  EXPECT_EQ(slurp(writable_defaults_store_path()), "{ broken");
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().startsWith("AVATAR_PROFILES Code-Update fehlgeschlagen: "));
}

TEST_F(AvatarProfiles, DeletingFromTheStoreAlsoDropsTheInMemoryEntry) {
  EXPECT_FALSE(_delete_avatar_profile_from_code("absent"));
  EXPECT_TRUE(logged(QString::fromUtf8("AVATAR_PROFILES: 'absent' nicht gefunden – nichts zu löschen")));

  // In memory only (set during the run): not in the store, so nothing is removed.
  AVATAR_PROFILES.set("run_only", profile_with_talk_end(7));
  EXPECT_FALSE(_delete_avatar_profile_from_code("run_only"));
  EXPECT_TRUE(AVATAR_PROFILES.contains("run_only"));

  // tkey came from the store, so this deletion succeeds and removes it from the file and from
  // memory together.
  EXPECT_TRUE(_delete_avatar_profile_from_code("tkey"));
  EXPECT_FALSE(AVATAR_PROFILES.contains("tkey"));
  EXPECT_FALSE(read_json(writable_defaults_store_path())["avatar_profiles"].contains("tkey"));

  // An unreadable store: false, and the in-memory entry stays.
  touch(writable_defaults_store_path(), "[]");
  EXPECT_FALSE(_delete_avatar_profile_from_code("stem_a"));
  EXPECT_TRUE(AVATAR_PROFILES.contains("stem_a"));
}

TEST_F(AvatarProfiles, CleanupRemovesBlacklistedStemsFromTheStore) {
  // One name is in the table and one is not; the unknown name must not stop the cleanup.
  set_config("avatar_blacklist", Json::array({"stem_a", "not_in_table"}));
  _cleanup_blacklisted_profiles();
  EXPECT_FALSE(AVATAR_PROFILES.contains("stem_a"));
  EXPECT_TRUE(AVATAR_PROFILES.contains("tkey"));
  const Json doc = read_json(writable_defaults_store_path());
  EXPECT_FALSE(doc["avatar_profiles"].contains("stem_a"));
  EXPECT_TRUE(doc["avatar_profiles"].contains("tkey"));
  EXPECT_TRUE(logged(
      QString::fromUtf8("AVATAR_PROFILES Cleanup: 'stem_a' ist auf Blacklist aber noch im Code – wird entfernt")));
  EXPECT_TRUE(logged("AVATAR_PROFILES Cleanup: abgeschlossen"));

  // Nothing removable: no closing line.
  lines.clear();
  // The blacklist still names stem_a, but the first run has removed it, so this run finds nothing
  // to do.
  _cleanup_blacklisted_profiles();
  EXPECT_FALSE(logged("AVATAR_PROFILES Cleanup: abgeschlossen"));
}

TEST_F(AvatarProfiles, WithoutAnyStoreFileTheCompiledInTableIsUsed) {
  // No file exists at this path, so the reload has to fall back to the table built into the
  // program.
  set_shipped_defaults_store_path(join(tmp.path(), "nowhere/orvel_defaults.json"));
  AVATAR_PROFILES.reload();
  EXPECT_EQ(AVATAR_PROFILES.keys(), QStringList{"demo_avatar_idle"});
  EXPECT_EQ(_load_avatar_profile("/x/demo_avatar_idle.mp4").talk_end_frame, 634);
  // A damaged shipped file: the run falls back to the compiled-in table as well.
  touch(join(tmp.path(), "nowhere/orvel_defaults.json"), "nonsense");
  AVATAR_PROFILES.reload();
  EXPECT_EQ(AVATAR_PROFILES.keys(), QStringList{"demo_avatar_idle"});
}
