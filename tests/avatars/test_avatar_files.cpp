/*
 * Checks how avatar clips are found, paired, remembered and listed, using real files in temporary
 * folders and the real configuration store. Clips lie in a base folder and a download folder; a
 * scan of both feeds the cached list, the partner lookup, the preferred pair and the full avatar
 * list. File names carry the meaning: a role word, idle or talk, and what is left of the name as
 * the family. The configuration adds a blacklist, hand-added avatars and the current choice, and
 * the tests write malformed values there on purpose. The avatar catalogue and the assets folder
 * are global to the process, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include "avatars/avatar_files.h"
#include "avatars/avatar_test_util.h"
#include "core/config_store.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Decodes UTF-8 explicitly, since some test names contain umlauts and an emoji.
QString Q(const char* s) { return QString::fromUtf8(s); }

QStringList names_of(const QStringList& paths, const QString& root) {
  QStringList out;
  for (const QString& p : paths) out << QDir(root).relativeFilePath(p);
  return out;
}

class AvatarFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalogue is global and some tests replace it, so it is reset before and after each
    // test.
    AVATAR_PROFILE_SPECS.reset();
    // This folder is never created, so the default avatar cannot turn up from a real assets folder
    // unless a test supplies one.
    set_program_assets_dir(join(tmp.path(), "no_assets"));
    QDir().mkpath(base());
  }
  void TearDown() override {
    set_program_assets_dir({});
    AVATAR_PROFILE_SPECS.reset();
  }
  // Asked anew on each call and not stored, so the path follows the application data folder in
  // force at that moment.
  QString base() const { return AVATAR_VIDEO_BASE_DIR(); }
  QString downloads() const { return AVATAR_DOWNLOAD_DIR(); }
  QString in_base(const char* rel) const { return touch(join(base(), Q(rel))); }
  QString in_downloads(const char* rel) const { return touch(join(downloads(), Q(rel))); }
  QString outside(const char* rel) const { return touch(join(tmp.path(), Q(rel))); }

  ScopedAppData app;
  QTemporaryDir tmp;
};

}  // namespace

TEST_F(AvatarFiles, ScanWalksTopDownKeepsMp4sAndSortsStablyByFileName) {
  in_base("b_idle.mp4");
  in_base("A_talk.MP4");
  in_base("notes.txt");
  in_base("clip.mp4.part");
  in_base("sub/a_idle.mp4");
  in_base("sub/Zed.mp4");
  in_base("Jürgen 😀 Müller_idle.mp4");
  in_base("zero_idle.mp4");
  touch(join(base(), "zero_idle.mp4"), QByteArray());  // zero bytes still count as a video file
  in_downloads("x/a_idle.mp4");
  // The entry is a file stem, so it removes sub/Zed.mp4 from the expected list.
  set_config("avatar_blacklist", Json::array({"Zed"}));

  const QStringList scan = _scan_avatar_video_files();
  // Sorting ignores case: a_idle comes before A_talk, which a comparison by character code would
  // turn round. The two files named a_idle.mp4 compare equal and keep their scan order, base
  // folder before download folder.
  const QStringList expected{join(base(), "sub/a_idle.mp4"), join(downloads(), "x/a_idle.mp4"),
                             join(base(), "A_talk.MP4"),     join(base(), "b_idle.mp4"),
                             join(base(), Q("Jürgen 😀 Müller_idle.mp4")), join(base(), "zero_idle.mp4")};
  EXPECT_EQ(scan, expected);

  // The download folder given as the base folder: each absolute path is listed once.
  EXPECT_EQ(_scan_avatar_video_files(downloads()), QStringList{join(downloads(), "x/a_idle.mp4")});
}

TEST_F(AvatarFiles, ScanSurvivesLinkLoopsMissingAndUnlistableFolders) {
  in_base("top_idle.mp4");
  in_base("deep/one/two_talk.mp4");
  // Two different loops: "back" leads to the base folder above, "again" to the folder that
  // contains it. A scan that follows links without remembering visited folders would go round or
  // list files twice.
  ASSERT_EQ(::symlink(base().toUtf8().constData(), join(base(), "deep/one/back").toUtf8().constData()), 0);
  ASSERT_EQ(::symlink(join(base(), "deep").toUtf8().constData(), join(base(), "deep/one/again").toUtf8().constData()), 0);
  const QString locked = join(base(), "locked");
  touch(join(locked, "hidden_idle.mp4"));
  QFile::setPermissions(locked, QFileDevice::Permissions());

  const QStringList scan = _scan_avatar_video_files();
  // Permissions are restored before any check, so the clean-up can remove the folder.
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Each real file once; the locked folder contributes nothing unless this user may read it anyway.
  QStringList listed = names_of(scan, base());
  listed.removeAll(QStringLiteral("locked/hidden_idle.mp4"));
  // The order is by file name and not by path: "top_idle.mp4" comes before "two_talk.mp4",
  // although "deep/" would sort first as a path.
  EXPECT_EQ(listed, (QStringList{"top_idle.mp4", "deep/one/two_talk.mp4"}));

  // A base folder that is missing or a plain file yields nothing from it.
  EXPECT_TRUE(_scan_avatar_video_files(join(tmp.path(), "missing")).isEmpty());
  // The path exists but is no folder, and even its .mp4 ending does not make it a result.
  EXPECT_TRUE(_scan_avatar_video_files(outside("plain_file.mp4")).isEmpty());
}

TEST_F(AvatarFiles, CachedListKeepsLiveEntriesInsideTheFoldersElseRescans) {
  const QString live = in_base("anna_idle.mp4");
  const QString dl = in_downloads("kat/kat_idle.mp4");
  const QString banned = in_base("banned_idle.mp4");
  const QString elsewhere = outside("elsewhere_idle.mp4");
  set_config("avatar_blacklist", Json::array({"banned_idle"}));
  // Each entry that must go has its own reason: gone.mp4 does not exist, banned is on the
  // blacklist, elsewhere lies outside both folders, and 5 and "" are no paths. The two survivors
  // keep their stored order.
  set_config("avatar_video_list_cache",
             Json::array({jstr(live), jstr(join(base(), "gone.mp4")), jstr(banned), jstr(elsewhere), 5, "",
                          jstr(dl)}));
  EXPECT_EQ(_load_cached_avatar_video_list(), (QStringList{live, dl}));

  // Nothing usable left: a fresh scan, stored back under the same key.
  set_config("avatar_video_list_cache", Json::array({jstr(elsewhere)}));
  // In scan order: "anna_idle" before "kat_idle".
  const QStringList fresh{live, dl};
  EXPECT_EQ(_load_cached_avatar_video_list(), fresh);
  EXPECT_EQ(cfg_str_list(_load_config(), "avatar_video_list_cache"), fresh);

  // A value of the wrong type counts as no cache and leads to a scan.
  set_config("avatar_video_list_cache", "not a list");
  EXPECT_EQ(_load_cached_avatar_video_list(), fresh);

  // The empty path is dropped on saving, so it never reaches the stored list.
  _save_cached_avatar_video_list({live, QString(), dl});
  EXPECT_EQ(cfg_str_list(_load_config(), "avatar_video_list_cache"), fresh);
}

TEST_F(AvatarFiles, PartnerByFamilyLooksBesideTheClipThenInTheScan) {
  // The two names differ in separator and case and both end in a digit, yet count as one family.
  // They lie in different folders, so the first lookup can succeed only through the scan.
  const QString idle = in_base("a/Anna-Idle2.mp4");
  const QString far_talk = in_base("b/Anna_Talk2.mp4");
  EXPECT_EQ(_resolve_avatar_partner_path(idle, "talk"), far_talk);
  EXPECT_EQ(_resolve_avatar_partner_path("  " + idle + " ", "talk"), far_talk);

  // Beside the clip, in candidate order: "_", "-", " ", nothing; names compared without case.
  const struct {
    const char* beside;
  } order[] = {{"annatalk.mp4"}, {"ANNA TALK.mp4"}, {"anna-talk.mp4"}, {"Anna_Talk.mp4"}};
  // The table runs from the weakest candidate to the strongest. Files of earlier rounds stay in
  // place, so each new file must beat all those before it: "annatalk" beats the clip found by the
  // scan, "ANNA TALK" beats "annatalk", and "Anna_Talk" wins in the end.
  for (const auto& c : order) {
    const QString p = in_base((std::string("a/") + c.beside).c_str());
    EXPECT_EQ(_resolve_avatar_partner_path(idle, "talk"), p) << c.beside;
  }
  // The other direction, and the rejections.
  EXPECT_EQ(_resolve_avatar_partner_path(far_talk, "idle"), idle);
  // Only idle and talk are roles; any other word gives an empty result, not an error.
  EXPECT_EQ(_resolve_avatar_partner_path(idle, "speak"), QString());
  EXPECT_EQ(_resolve_avatar_partner_path(in_base("a/idle.mp4"), "talk"), QString());  // no family
  EXPECT_EQ(_resolve_avatar_partner_path(in_base("a/anna.mp4"), "talk"), QString());  // no role
  EXPECT_EQ(_resolve_avatar_partner_path(QString(), "talk"), QString());
}

TEST_F(AvatarFiles, PartnerByFamilyIsNeverTheClipItself) {
  const QString talk = in_base("a/bob_talk.mp4");
  // A talk clip asked for its talk partner matches its own name, both beside itself and in the
  // scan. It must skip itself and return nothing until a second clip of the family exists.
  EXPECT_EQ(_resolve_avatar_partner_path(talk, "talk"), QString());
  const QString other = in_base("c/Bob-Talk.mp4");
  EXPECT_EQ(_resolve_avatar_partner_path(talk, "talk"), other);
}

TEST_F(AvatarFiles, PartnerByNameSubstitutionFollowsTheCandidateOrder) {
  // This folder lies outside the base and download folders, so the results can come only from the
  // clip's own folder.
  const QString dir = join(tmp.path(), "subst");
  const QString idle = touch(join(dir, "Anna-Idle2.mp4"));
  // Only the clip itself matches: callers read that as "no separate talk clip".
  EXPECT_EQ(_derive_partner_video_path(idle, "talk"), idle);
  touch(join(dir, "talk.mp4"));
  // talk.mp4 now exists, yet the clip itself is still returned: the bare role name ranks below it.
  EXPECT_EQ(_derive_partner_video_path(idle, "talk"), idle);
  // Swapping the role word keeps the rest of the name, so "Anna-Idle2" becomes a search for "talk"
  // in the same place with the 2 still behind it, and the match ignores case.
  const QString swapped = touch(join(dir, "ANNA-TALK2.mp4"));
  EXPECT_EQ(_derive_partner_video_path(idle, "talk"), swapped);

  // Without a role word: the role alone, then stem_role, then stemrole.
  const QString sam = touch(join(dir, "sam.mp4"));
  const QString sam_talk = touch(join(dir, "sam_talk.mp4"));
  // sam_talk.mp4 exists already, but the bare role name ranks first for a clip without a role
  // word.
  EXPECT_EQ(_derive_partner_video_path(sam, "talk"), join(dir, "talk.mp4"));
  QFile::remove(join(dir, "talk.mp4"));
  EXPECT_EQ(_derive_partner_video_path(sam, "talk"), sam_talk);
  // The extension of the given clip, case kept, and a talk clip finds its idle partner.
  const QString lea_idle = touch(join(dir, "Lea_Idle.MOV"));
  const QString lea_talk = touch(join(dir, "lea_TALK.mov"));
  EXPECT_EQ(_derive_partner_video_path(lea_idle, "talk"), lea_talk);
  // The first candidate replaces "idle", so for a talk clip the clip itself comes first.
  EXPECT_EQ(_derive_partner_video_path(lea_talk, "idle"), lea_talk);
  EXPECT_EQ(_derive_partner_video_path(idle, "both"), QString());
  EXPECT_EQ(_derive_partner_video_path(QString(), "talk"), QString());
}

TEST_F(AvatarFiles, PairNormalisationSortsByRoleAndDropsTheRest) {
  const QString idle = in_base("n/x_idle.mp4");
  const QString idle2 = in_base("n/y_idle.mp4");
  const QString talk = in_base("n/x_talk.mp4");
  const QString plain = in_base("n/plain.mp4");
  const QString gone = join(base(), "n/gone_idle.mp4");
  // In order, the cases show: swapped arguments end up under their roles; of two idle clips the
  // first stays; a missing file is dropped; a clip without a role word is dropped; two empty paths
  // give an empty pair; and surrounding blanks and line breaks are trimmed.
  const struct {
    QString a, b;
    AvatarPair want;
  } cases[] = {
      {talk, idle, {idle, talk}},  {idle, idle2, {idle, {}}},   {gone, talk, {{}, talk}},
      {plain, idle, {idle, {}}},   {{}, {}, {}},                {" " + idle, talk + "\n", {idle, talk}},
  };
  for (const auto& c : cases) {
    const AvatarPair got = _normalize_avatar_pair_paths(c.a, c.b);
    EXPECT_EQ(got.idle, c.want.idle) << c.a.toStdString() << " | " << c.b.toStdString();
    EXPECT_EQ(got.talk, c.want.talk) << c.a.toStdString() << " | " << c.b.toStdString();
  }
}

TEST_F(AvatarFiles, PreferredPairTakesKnownAvatarsFirstThenFamiliesInOrder) {
  in_base("anna_idle.mp4");
  in_base("anna_talk.mp4");
  in_base("bob_idle.mp4");
  in_base("bob_talk.mp4");
  in_base("aaron_idle.mp4");  // no talk clip: never a pair
  // aaron sorts first but has no talk clip, so the first complete family, anna, is taken.
  EXPECT_EQ(_find_preferred_avatar_pair(), (AvatarPair{join(base(), "anna_idle.mp4"), join(base(), "anna_talk.mp4")}));

  // A catalogue avatar that has both clips comes before the alphabetical families.
  AvatarSpec zed;
  zed.id = "zed";
  zed.label = "Zed";
  zed.names = QStringList{"zed"};
  auto specs = AvatarSpecList::builtin();
  specs.push_back(zed);
  // The built-in entries are kept and zed is added behind them. By alphabet zed would come last,
  // so its win over anna can only come from the catalogue.
  AVATAR_PROFILE_SPECS.replace(specs);
  const QString zed_idle = in_downloads("zed/zed_idle.mp4");
  const QString zed_talk = in_downloads("zed/zed_talk.mp4");
  EXPECT_EQ(_find_preferred_avatar_pair(), (AvatarPair{zed_idle, zed_talk}));

  // The built-in avatar comes first of all; of two clips with one role, the later in scan order wins.
  const QString of_idle = in_base("orvel_female_idle.mp4");
  in_base("orvel_female_talk.mp4");
  // The same file name exists in both folders. The base folder is scanned first, so the download
  // copy is the later one and wins. The idle clip exists only in the base folder; once another
  // base folder is passed, this pair is incomplete and zed is next in line.
  const QString of_talk_dl = in_downloads("orvel_female/orvel_female_talk.mp4");
  EXPECT_EQ(_find_preferred_avatar_pair(), (AvatarPair{of_idle, of_talk_dl}));

  // A base folder argument replaces only the base folder; the download folder is still scanned.
  EXPECT_EQ(_find_preferred_avatar_pair(join(tmp.path(), "empty")), (AvatarPair{zed_idle, zed_talk}));
}

TEST_F(AvatarFiles, NoVideosAnywhereGivesAnEmptyPairAndAnEmptyList) {
  // An empty result is a pair with two empty paths, so callers have to check for it.
  EXPECT_EQ(_find_preferred_avatar_pair(), AvatarPair{});
  EXPECT_EQ(_load_avatar_video_paths(), AvatarPair{});
  EXPECT_TRUE(_build_avatar_profile_entries().empty());
}

TEST_F(AvatarFiles, CurrentAvatarFallsBackFromSavedPathsToPartnersToThePreferredPair) {
  const QString anna_idle = in_base("anna_idle.mp4");
  const QString anna_talk = in_base("anna_talk.mp4");
  const QString bob_idle = in_base("bob_idle.mp4");
  // Placed in a subfolder, so the partner is not beside bob_idle and has to come from the scan.
  const QString bob_talk = in_base("x/bob_talk.mp4");

  _save_avatar_video_paths(bob_talk, bob_idle);  // roles are sorted on loading
  EXPECT_EQ(_load_avatar_video_paths(), (AvatarPair{bob_idle, bob_talk}));

  _save_avatar_video_paths("  " + bob_idle + "  ");  // no talk clip stored: partner by family
  EXPECT_EQ(cfg_str(_load_config(), "avatar_video_path"), bob_idle);
  // The previous call stored a talk clip; saving without one must remove that key, or the old clip
  // would live on with the new choice.
  EXPECT_FALSE(_load_config().contains("avatar_talk_video_path"));
  EXPECT_EQ(_load_avatar_video_paths(), (AvatarPair{bob_idle, bob_talk}));

  // The saved idle clip is gone and no talk clip is stored, so nothing of the choice is left and
  // the first complete family, anna, replaces bob.
  set_config("avatar_video_path", jstr(join(base(), "deleted_idle.mp4")));
  EXPECT_EQ(_load_avatar_video_paths(), (AvatarPair{anna_idle, anna_talk}));

  // The talk clip is stored only when it exists and differs from the idle clip.
  const struct {
    QString talk;
    bool stored;
  } saves[] = {{anna_idle, false}, {join(base(), "nope_talk.mp4"), false}, {QString(), false}, {anna_talk, true}};
  // The three refused values come first, so the key must stay absent through them and appear only
  // with the last save.
  for (const auto& s : saves) {
    _save_avatar_video_paths(anna_idle, s.talk);
    EXPECT_EQ(_load_config().contains("avatar_talk_video_path"), s.stored) << s.talk.toStdString();
  }
}

TEST_F(AvatarFiles, CurrentManualAvatarUsesItsOwnTalkClipOrTheIdleClip) {
  // Neither name has a role word, so family matching cannot join them; the link exists only in the
  // hand-added entry.
  const QString idle = outside("mine/first.mp4");
  const QString talk = outside("mine/second.mp4");
  _save_manual_avatar_entry({"Mine", idle, talk});
  // A talk clip equal to the idle clip is not stored, so the second clip must come from the list
  // of hand-added avatars.
  _save_avatar_video_paths(idle, idle);
  EXPECT_EQ(_load_avatar_video_paths(), (AvatarPair{idle, talk}));
  QFile::remove(talk);
  // With its talk clip deleted, a hand-added avatar uses the idle clip for both roles and does not
  // give way to another avatar.
  EXPECT_EQ(_load_avatar_video_paths(), (AvatarPair{idle, idle}));
}

TEST_F(AvatarFiles, BlacklistIgnoresWrongTypesTrimsAndStoresSorted) {
  // A string or an object in place of the list counts as empty. Inside a list, only the entries
  // that are no strings are dropped; the rest stay valid.
  const struct {
    Json stored;
    QSet<QString> want;
  } cases[] = {
      {"anna", {}},
      {Json::object({{"a", 1}}), {}},
      {Json::array({1, "b", nullptr, Json::object(), "a"}), {"a", "b"}},
  };
  for (const auto& c : cases) {
    set_config("avatar_blacklist", c.stored);
    EXPECT_EQ(_load_avatar_blacklist(), c.want) << c.stored.dump();
  }
  set_config("avatar_blacklist", 7);
  // The stored 7 is no list, so adding starts from an empty one. Names are trimmed, and blank ones
  // are left out.
  _add_to_avatar_blacklist(QStringList{" zed ", "", "  ", "Anna_idle"});
  _add_to_avatar_blacklist(QStringLiteral("bob"));
  EXPECT_EQ(cfg_str_list(_load_config(), "avatar_blacklist"), (QStringList{"Anna_idle", "bob", "zed"}));
  // Names are trimmed for removal too, and one that is not on the list changes nothing.
  _remove_from_avatar_blacklist(QStringList{" bob", "never"});
  EXPECT_EQ(cfg_str_list(_load_config(), "avatar_blacklist"), (QStringList{"Anna_idle", "zed"}));

  // Compared with stems exactly, case included.
  in_base("anna_idle.mp4");
  in_base("Anna_idle.mp4");
  EXPECT_EQ(names_of(_scan_avatar_video_files(), base()), QStringList{"anna_idle.mp4"});
}

TEST_F(AvatarFiles, ManualListSkipsMalformedEntriesAndReplacesByPathPair) {
  set_config("manual_avatar_list", Json::object({{"a", 1}}));
  EXPECT_TRUE(_load_manual_avatar_list().empty());
  // Only the last entry is usable. The others are a number, a string, an object without talk_path,
  // one with an empty idle_path and one whose idle_path is a number.
  set_config("manual_avatar_list",
             Json::array({5, "x", Json::object({{"idle_path", "a"}}),
                          Json::object({{"idle_path", ""}, {"talk_path", "b"}}),
                          Json::object({{"idle_path", 3}, {"talk_path", "b"}}),
                          Json::object({{"label", "L"}, {"idle_path", "/i.mp4"}, {"talk_path", "/t.mp4"}})}));
  auto list = _load_manual_avatar_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "L");

  set_config("manual_avatar_list", Json::array());
  // Label and paths are trimmed before saving. The entry below with the same two paths replaces
  // this one only because its blanks are gone. None of these files exists, so the list itself does
  // not check the disk.
  _save_manual_avatar_entry({" One ", " /a_idle.mp4 ", "/a_talk.mp4"});
  _save_manual_avatar_entry({"Two", "/b.mp4", "/b2.mp4"});
  _save_manual_avatar_entry({"One renamed", "/a_idle.mp4", "/a_talk.mp4"});  // moves to the end
  list = _load_manual_avatar_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "Two");
  EXPECT_EQ(list[1].label, "One renamed");
  EXPECT_EQ(list[1].idle_path, "/a_idle.mp4");

  // The idle path alone matches an entry, which must not be enough to delete it.
  _delete_manual_avatar_entry("/b.mp4", "/other.mp4");  // both paths must match
  EXPECT_EQ(_load_manual_avatar_list().size(), 2u);
  _delete_manual_avatar_entry(" /b.mp4", "/b2.mp4");
  list = _load_manual_avatar_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "One renamed");
}

TEST_F(AvatarFiles, AvatarListOrdersKnownThenFamiliesThenManualAvatars) {
  AvatarSpec kat;
  kat.id = "kat";
  // The blanks are deliberate: the list is expected to show "Kat Cat".
  kat.label = " Kat Cat ";
  kat.names = QStringList{"kat"};
  AvatarSpec evil;  // a catalogue id that would leave the download folder
  evil.id = "../videos";
  evil.label = "Evil";
  evil.names = QStringList{"evil"};
  // replace() swaps the whole catalogue, so the built-in avatars are copied in first; otherwise
  // the default avatar would be missing from the list.
  auto specs = AvatarSpecList::builtin();
  specs.push_back(kat);
  specs.push_back(evil);
  AVATAR_PROFILE_SPECS.replace(specs);

  // The default avatar only in the program's assets folder.
  const QString assets = join(tmp.path(), "assets");
  const QString of_idle = touch(join(assets, "orvel_female_idle.mp4"));
  const QString of_talk = touch(join(assets, "orvel_female_talk.mp4"));
  set_program_assets_dir(assets);
  // A blacklisted catalogue avatar is still listed from its own download folder.
  const QString kat_talk = in_downloads("kat/kat_talk.mp4");
  const QString kat_idle = in_downloads("kat/kat_idle.mp4");
  // The scan hides both clips because of this, so the entry can come only from a direct look into
  // the avatar's own folder.
  set_config("avatar_blacklist", Json::array({"kat_idle", "kat_talk"}));
  const QString bob_idle = in_base("bob_idle.mp4");
  const QString bob_talk = in_base("bob_talk.mp4");
  const QString al_idle = in_base("al_idle.mp4");
  const QString al_talk = in_base("al_talk.mp4");
  // Neither this family nor solo has a talk clip, so neither may appear in the list.
  in_base("evil_idle_only_idle.mp4");
  in_base("solo_idle.mp4");
  // Hand-added: one of an already listed family, one new, a duplicate, one with a missing clip.
  _save_manual_avatar_entry({"Bobby", outside("m/bob_idle.mp4"), outside("m/bob_talk.mp4")});
  // Without a role word the whole stem in lower case serves as the family, here "clipa".
  const QString lisa_a = outside("m/clipA.mp4");
  const QString lisa_b = outside("m/clipB.mp4");
  _save_manual_avatar_entry({" My Lisa ", lisa_a, lisa_b});
  // It shares the idle clip with My Lisa and therefore the family "clipa", so the earlier entry
  // stays and this one is left out.
  _save_manual_avatar_entry({"Lisa again", lisa_a, outside("m/clipC.mp4")});
  // The talk path points to a file that is never created. Saving accepts it, but the avatar list
  // leaves the entry out.
  _save_manual_avatar_entry({"Ghost", outside("m/ghost.mp4"), join(tmp.path(), "m/none.mp4")});

  const auto entries = _build_avatar_profile_entries();
  // One expected row of the list. The key is filled only for hand-added avatars and comes from the
  // trimmed label: "My Lisa" becomes "my_lisa".
  struct Want {
    const char* label;
    const char* family;
    QString idle, talk;
    bool manual;
    const char* key;
  };
  const Want want[] = {{"ORVEL Female", "orvel_female", of_idle, of_talk, false, ""},
                       {"Kat Cat", "kat", kat_idle, kat_talk, false, ""},
                       {"Al", "al", al_idle, al_talk, false, ""},
                       {"Bob", "bob", bob_idle, bob_talk, false, ""},
                       {"My Lisa", "clipa", lisa_a, lisa_b, true, "my_lisa"}};
  // This must stop the test on a mismatch, because the loop below uses the same index for both
  // arrays.
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, Q(want[i].label)) << i;
    EXPECT_EQ(entries[i].family, Q(want[i].family)) << i;
    EXPECT_EQ(entries[i].idle_path, want[i].idle) << i;
    EXPECT_EQ(entries[i].talk_path, want[i].talk) << i;
    EXPECT_EQ(entries[i].preview_path, want[i].idle) << i;
    EXPECT_EQ(entries[i].manual, want[i].manual) << i;
    EXPECT_EQ(entries[i].profile_key, Q(want[i].key)) << i;
  }

  // A given inventory replaces the scan.
  // A given inventory replaces the scan; the hand-added Bobby is no longer hidden by a scanned bob.
  QStringList families;
  // The inventory holds only the two al clips, talk first, and they are still paired. The default
  // avatar and kat stay listed because they are found in their own folders, and bob now stands for
  // the hand-added clips in m/.
  for (const auto& e : _build_avatar_profile_entries({al_talk, al_idle})) families << e.family;
  EXPECT_EQ(families, (QStringList{"orvel_female", "kat", "al", "bob", "clipa"}));
}

TEST_F(AvatarFiles, BaseFolderOverrideIsDroppedOnceItsFolderVanishes) {
  const QString custom = join(tmp.path(), "custom");
  QDir().mkpath(custom);
  _save_avatar_video_base_dir(" " + custom + " ");
  // The path was saved with blanks around it and comes back trimmed.
  EXPECT_EQ(_avatar_video_base_dir(), custom);
  QDir(custom).removeRecursively();
  // Reading is not free of side effects: when the folder is gone, this call also removes the key
  // from the configuration, as the next check shows.
  EXPECT_EQ(_avatar_video_base_dir(), AVATAR_VIDEO_BASE_DIR());
  EXPECT_FALSE(_load_config().contains("avatar_video_base_dir"));

  // The path exists but is a file, so it is not stored at all.
  _save_avatar_video_base_dir(outside("file_not_folder"));
  EXPECT_FALSE(_load_config().contains("avatar_video_base_dir"));
}

TEST_F(AvatarFiles, CaseInsensitiveLookupTakesTheFirstRegularFileCandidate) {
  const QString dir = join(tmp.path(), "ci");
  touch(join(dir, "Mixed_Case.MP4"));
  // A folder with the name of a video: it matches the second candidate but is no regular file, so
  // the search must go on to the third. The result carries the spelling on disk and not that of
  // the candidate.
  QDir().mkpath(join(dir, "folder_idle.mp4"));
  EXPECT_EQ(_find_case_insensitive_file(dir, {"", "folder_idle.mp4", "mixed_case.mp4"}), join(dir, "Mixed_Case.MP4"));
  EXPECT_EQ(_find_case_insensitive_file(dir, {"absent.mp4"}), QString());
  // The folder argument is a file here, which gives an empty result like a missing or empty
  // folder.
  EXPECT_EQ(_find_case_insensitive_file(join(dir, "Mixed_Case.MP4"), {"x"}), QString());
  EXPECT_EQ(_find_case_insensitive_file(QString(), {"x"}), QString());
}

TEST_F(AvatarFiles, MigrationCopiesNewVideosWithTimesAndThenRemovesTheOldFolder) {
  const QString program = join(tmp.path(), "program");
  const QString old_clip = touch(join(program, "videos/a_idle.mp4"), "old a");
  // A fixed time far in the past, so a copy that received the current time instead would be
  // noticed.
  const QDateTime then = QDateTime::fromSecsSinceEpoch(1500000000);
  set_mtime(old_clip, then);
  touch(join(program, "videos/B_talk.MP4"), "old b");
  touch(join(program, "videos/readme.txt"), "text");
  // The same name is already in the base folder with other content, so the copy must be skipped.
  touch(join(base(), "B_talk.MP4"), "newer b");

  _migrate_videos_to_appdata(program);
  EXPECT_EQ(slurp(join(base(), "a_idle.mp4")), "old a");
  EXPECT_EQ(QFileInfo(join(base(), "a_idle.mp4")).lastModified().toSecsSinceEpoch(), then.toSecsSinceEpoch());
  EXPECT_EQ(slurp(join(base(), "B_talk.MP4")), "newer b");  // never overwritten
  EXPECT_FALSE(QFileInfo::exists(join(base(), "readme.txt")));
  // The whole old folder goes once something was copied, including readme.txt and the skipped
  // B_talk.MP4, which are then gone for good.
  EXPECT_FALSE(QFileInfo::exists(join(program, "videos")));

  // Nothing new to copy: the old folder stays.
  touch(join(program, "videos/a_idle.mp4"), "again");
  // a_idle.mp4 exists in the base folder by now, so nothing is copied, and without a copy nothing
  // may be deleted.
  _migrate_videos_to_appdata(program);
  EXPECT_TRUE(QFileInfo::exists(join(program, "videos/a_idle.mp4")));
  EXPECT_EQ(slurp(join(base(), "a_idle.mp4")), "old a");
}

TEST_F(AvatarFiles, DefaultAvatarIsRefreshedWhenTheProgramIsMoreThanOneSecondNewer) {
  const QString assets = join(tmp.path(), "assets");
  touch(join(assets, "orvel_female_idle.mp4"), "idle v1");
  touch(join(assets, "orvel_female_talk.mp4"), "talk v1");
  const QString exe = outside("bin/ORVEL");
  // The half second is deliberate: the marker has to keep fractions, here 1700000000.5, for the
  // one-second limit to be exact.
  const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1700000000500LL);
  set_mtime(exe, t0);
  const QString dir = join(downloads(), "orvel_female");
  const QString idle = join(dir, "orvel_female_idle.mp4");
  const QString talk = join(dir, "orvel_female_talk.mp4");
  const QString marker = join(dir, ".bundle_ts");

  _install_bundled_orvel_female(assets, exe);
  EXPECT_EQ(slurp(idle), "idle v1");
  EXPECT_EQ(slurp(talk), "talk v1");
  EXPECT_DOUBLE_EQ(slurp(marker).trimmed().toDouble(), 1700000000.5);

  touch(join(assets, "orvel_female_idle.mp4"), "idle v2");
  touch(join(assets, "orvel_female_talk.mp4"), "talk v2");
  // Removed once before the loop, so the first step must restore talk from v2 while idle stays at
  // v1: a missing copy does not depend on the program's time.
  QFile::remove(talk);
  // Steps of the program's time against the marker: (offset in ms, copies refreshed).
  const struct {
    qint64 offset_ms;
    const char* idle_after;
  } steps[] = {{0, "idle v1"}, {1000, "idle v1"}, {1001, "idle v2"}};
  // The marker must stay at the first time during the +1000 step. If it moved along, the +1001
  // step would be only 1 ms newer and "idle v2" would never arrive.
  for (const auto& s : steps) {
    set_mtime(exe, t0.addMSecs(s.offset_ms));
    _install_bundled_orvel_female(assets, exe);
    EXPECT_EQ(slurp(idle), s.idle_after) << s.offset_ms;
    EXPECT_EQ(slurp(talk), "talk v2") << s.offset_ms;  // a missing copy is always restored
  }
  // The refresh stores the new program time: 1700000000.5 plus 1.001 seconds.
  EXPECT_DOUBLE_EQ(slurp(marker).trimmed().toDouble(), 1700000001.501);

  // An unreadable marker counts as 0.
  touch(marker, "garbage");
  touch(join(assets, "orvel_female_idle.mp4"), "idle v3");
  // The program's time has not changed since the last step, so only the broken marker can cause
  // this refresh: measured against 0, any current time is more than one second newer.
  _install_bundled_orvel_female(assets, exe);
  EXPECT_EQ(slurp(idle), "idle v3");

  // Without a shipped assets folder nothing happens.
  QDir(dir).removeRecursively();
  // The folder was removed just before, so its continued absence shows that not even an empty
  // folder or a marker is created.
  _install_bundled_orvel_female(QString(), exe);
  EXPECT_FALSE(QFileInfo::exists(dir));
}
