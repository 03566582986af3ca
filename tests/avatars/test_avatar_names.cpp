/*
 * Table tests for turning file names and labels into family keys, roles, display names, profile
 * keys and safe ids. The first table chains two steps: a path gives the family key, and that
 * computed key is what the display name is built from, so a wrong family can fail both checks. The
 * functions work on strings alone; no file is created and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include "avatars/avatar_files.h"

using namespace orvel;

TEST(AvatarNames, FamilyRoleAndDisplayNameOfFileNames) {
  struct Case {
    const char* file;
    const char* family;
    const char* role;
    const char* display;
  };
  // Family and role are independent: "idle.mp4" has a role but an empty family, which displays as
  // "Avatar", while "sam.mp4" has a family and no role. A family may keep a trailing separator, as
  // "model_" does, and the display name drops it.
  const Case cases[] = {
      {"orvel_female_idle.mp4", "orvel_female", "idle", "Orvel female"},
      {"orvel_female_talk.mp4", "orvel_female", "talk", "Orvel female"},
      {"Anna-Idle2.mp4", "anna", "idle", "Anna"},
      {"anna talk.MP4", "anna", "talk", "Anna"},
      {"annaidle.mp4", "anna", "idle", "Anna"},
      {"anna_idl.mp4", "anna", "idle", "Anna"},
      {"anna_talking.mp4", "anna", "talk", "Anna"},
      {"Avatar1_idle.mp4", "avatar", "idle", "Avatar"},
      {"avatar2_talk.mp4", "avatar", "talk", "Avatar"},
      {"model_01_idle.mp4", "model_", "idle", "Model"},
      {"x_talk_idle.mp4", "x", "talk", "X"},
      {"my_idle_clip.mp4", "my", "idle", "My"},
      {"Lisa_Idle-2.mp4", "lisa_idle-", "", "Lisa idle"},
      {"sam.mp4", "sam", "", "Sam"},
      {"idle.mp4", "", "idle", "Avatar"},
      // Beyond the basic rules: folders, blanks around the path, a second role tail, other scripts.
      {"/v/sub.dir/Anna_Idle.mp4", "anna", "idle", "Anna"},
      {"  /v/anna_talk.mp4  ", "anna", "talk", "Anna"},
      {"talk_x-idle.mp4", "", "idle", "Avatar"},
      {"Jürgen Müller talk.mp4", "jürgen müller", "talk", "Jürgen müller"},
      {"ÖZIL__IDLE.mp4", "özil", "idle", "Özil"},
      {"😀 emoji_idle.mp4", "😀 emoji", "idle", "😀 emoji"},
      {"", "", "", "Avatar"},
  };
  for (const Case& c : cases) {
    // The literals are UTF-8, which matters for the umlaut and emoji rows.
    const QString file = QString::fromUtf8(c.file);
    const QString family = _avatar_family_key(file);
    EXPECT_EQ(family, QString::fromUtf8(c.family)) << c.file;
    EXPECT_EQ(_avatar_role_from_path(file), QString::fromUtf8(c.role)) << c.file;
    EXPECT_EQ(_avatar_display_name_from_family(family), QString::fromUtf8(c.display)) << c.file;
  }
}

TEST(AvatarNames, StemKeepsCaseAndDropsOnlyTheLastExtension) {
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"/v/Anna_Idle.mp4", "Anna_Idle"},
      {"/v/anna.v2_idle.MP4", "anna.v2_idle"},
      {"/v/.hidden", ".hidden"},
      {"/v/noext", "noext"},
      {"rel/Ä b.mp4", "Ä b"},
      {" /v/x.mp4", "x"},  // not trimmed: the blank belongs to the folder part here
  };
  for (const auto& c : cases) EXPECT_EQ(_avatar_name(QString::fromUtf8(c.path)), QString::fromUtf8(c.stem)) << c.path;
}

TEST(AvatarNames, DisplayNameCollapsesSeparatorsAndRaisesOnlyTheFirstLetter) {
  // A run of separators becomes one blank, so "anna__maria--lee" has two blanks. A family of
  // separators alone leaves nothing and falls back to "Avatar".
  const struct {
    const char* family;
    const char* display;
  } cases[] = {
      {"anna__maria--lee", "Anna maria lee"},
      {"  _ - ", "Avatar"},
      {"mcDonald", "McDonald"},
      {"élodie", "Élodie"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_avatar_display_name_from_family(QString::fromUtf8(c.family)), QString::fromUtf8(c.display)) << c.family;
}

TEST(AvatarNames, ManualProfileKeyAndSafeIds) {
  EXPECT_EQ(_manual_profile_key(QStringLiteral("  Meine Lisa 2 ")), QStringLiteral("meine_lisa_2"));
  // Inner blanks are not collapsed: two of them give two underscores.
  EXPECT_EQ(_manual_profile_key(QStringLiteral("Ä  B")), QStringLiteral("ä__b"));

  // An id has to work as a single file name, so path separators, colons, wildcards, control
  // characters, a leading blank and a trailing dot are refused. Letters outside ASCII are fine.
  const struct {
    const char* id;
    bool safe;
  } ids[] = {{"orvel_female", true}, {"anna-2", true}, {"", false},      {".", false},
             {"..", false},          {"a/b", false},   {"..\\x", false}, {" lead", false},
             {"C:x", false},         {"a?b", false},   {"a*", false},    {"x.", false},
             {"tab\tid", false},     {"Jürgen", true}};
  for (const auto& c : ids) EXPECT_EQ(is_safe_avatar_id(QString::fromUtf8(c.id)), c.safe) << c.id;
  EXPECT_FALSE(is_safe_avatar_id(QString(300, QLatin1Char('z'))));  // no valid file name any more
  EXPECT_TRUE(is_safe_avatar_id(QString(100, QLatin1Char('z'))));
}

TEST(AvatarNames, VideoNamesAreMp4InAnyCase) {
  EXPECT_TRUE(is_avatar_video_name(QStringLiteral("a.mp4")));
  EXPECT_TRUE(is_avatar_video_name(QStringLiteral("a.Mp4")));
  // Only the final extension counts, so a partial download is not taken for a video.
  EXPECT_FALSE(is_avatar_video_name(QStringLiteral("a.mp4.part")));
  EXPECT_FALSE(is_avatar_video_name(QStringLiteral("a.avi")));
}
