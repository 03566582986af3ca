// Catalogue parsing, the merge into the known-avatar list, the cache and the catalogue address.
#include <gtest/gtest.h>

#include <QFile>

#include "avatars/avatar_catalogue.h"
#include "avatars/avatar_test_util.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

QStringList ids_of(const std::vector<CatalogueAvatar>& v) {
  QStringList out;
  for (const auto& a : v) out << a.id;
  return out;
}

// Changes one environment variable for a scope and restores it on exit. A null value unsets the
// variable; an empty one sets it to empty text. The old state is read in the initialiser list,
// before the body changes anything, and had_ keeps an unset variable apart from one set to empty.
// The name is held as a pointer, so it must outlive the guard.
struct EnvGuard {
  explicit EnvGuard(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    if (value.isNull()) qunsetenv(name);
    else qputenv(name, value);
  }
  ~EnvGuard() {
    if (had_) qputenv(name_, old_);
    else qunsetenv(name_);
  }
  const char* name_;
  QByteArray old_;
  bool had_;
};

}  // namespace

TEST(AvatarCatalogue, UnusableAnswersAreRefusedWhole) {
  const struct {
    const char* name;
    QByteArray body;
  } cases[] = {
      {"not json", "<html>hi</html>"},
      {"a list", R"([{"github_id":"a"}])"},
      {"avatars an object", R"({"avatars":{"github_id":"a"}})"},
      {"avatars a string", R"({"avatars":"a"})"},
      {"deep nesting", QByteArray(1 << 20, '[')},
      {"cut short", R"({"avatars":[{"github_id":"a")"},
      {"empty", ""},
  };
  // Refusal shows in all three fields: not ok, a reason, and no entries. The deep case is
  // 1,048,576 opening brackets, which would exhaust the stack of a parser that recursed without a
  // limit.
  for (const auto& c : cases) {
    const CatalogueParse p = parse_avatar_catalogue(c.body);
    EXPECT_FALSE(p.ok) << c.name;
    EXPECT_FALSE(p.error.isEmpty()) << c.name;
    EXPECT_TRUE(p.entries.empty()) << c.name;
  }
  // A missing or null list is an empty catalogue, not an error.
  EXPECT_TRUE(parse_avatar_catalogue(R"({"other":1})").ok);
  EXPECT_TRUE(parse_avatar_catalogue(R"({"avatars":null})").entries.empty());
}

TEST(AvatarCatalogue, HostileEntriesAreSkippedOneLineEach) {
  // The body is spliced so that one id is 300 characters long. Inside the raw string \n stays a
  // JSON escape, so that id holds a real newline once parsed.
  const QByteArray body = QByteArray(R"({"avatars":[
    7, "x", null,
    {"label":"no id"},
    {"github_id":""}, {"github_id":".."}, {"github_id":"a/b"}, {"github_id":"C:x"},
    {"github_id":" x"}, {"github_id":"x\ny"}, {"github_id":42},
    {"github_id":")") + QByteArray(300, 'z') + R"("},
    {"github_id":"anna","label":"<img src=x>","idle_url":"https://h/a_idle.mp4","talk_url":"https://h/a_talk.mp4",
     "updated_at":" 2024-05-01 ","thumb_url":"https://h/a.jpg","gender":"female"},
    {"github_id":"ANNA","label":"second by case"},
    {"github_id":"ben","updated_at":1714550400},
    {"github_id":"cleo","updated_at":1.5,"label":7},
    {"github_id":"Jürgen"}
  ]})";
  const CatalogueParse p = parse_avatar_catalogue(body);
  ASSERT_TRUE(p.ok) << p.error.toStdString();
  EXPECT_EQ(ids_of(p.entries), (QStringList{"anna", "ben", "cleo", QString::fromUtf8("Jürgen")}));
  // Three non-objects, one missing id, seven bad ids, the 300-character id and ANNA, which repeats
  // anna in other case, make 13. With the four kept entries that gives the 17 received.
  EXPECT_EQ(p.skipped.size(), 13);
  for (const QString& line : p.skipped) EXPECT_FALSE(line.contains(QLatin1Char('\n')));
  EXPECT_EQ(p.avatars.size(), 17u);  // the list as received, for the cache

  const CatalogueAvatar& anna = p.entries[0];
  EXPECT_EQ(anna.label, QStringLiteral("<img src=x>"));  // kept literally; views show plain text
  EXPECT_EQ(anna.idle_url, QStringLiteral("https://h/a_idle.mp4"));
  EXPECT_EQ(anna.talk_url, QStringLiteral("https://h/a_talk.mp4"));
  EXPECT_EQ(anna.updated_at, QStringLiteral("2024-05-01"));
  EXPECT_EQ(anna.thumb_url, QStringLiteral("https://h/a.jpg"));
  EXPECT_EQ(anna.gender, QStringLiteral("female"));
  EXPECT_EQ(p.entries[1].label, QStringLiteral("ben"));  // no label: the id
  EXPECT_EQ(p.entries[1].updated_at, QStringLiteral("1714550400"));
  EXPECT_EQ(p.entries[2].updated_at, QStringLiteral("1.5"));
  // A label of the wrong type costs the entry nothing but its label: 7 is dropped and the id
  // stands in.
  EXPECT_EQ(p.entries[2].label, QStringLiteral("cleo"));
}

TEST(AvatarCatalogue, MergeKeepsTheBuiltInEntryFirstAndReplacesTheRest) {
  // The list is shared by the whole process, so the test resets it here and again at the end to
  // leave other tests just the built-in entry.
  AVATAR_PROFILE_SPECS.reset();
  // Nothing usable: the list stays as it was.
  _apply_server_avatars_to_specs({});
  ASSERT_EQ(AVATAR_PROFILE_SPECS.snapshot().size(), 1u);

  CatalogueAvatar same_as_builtin;
  same_as_builtin.id = QStringLiteral("orvel_female");
  same_as_builtin.label = QStringLiteral("Replaced?");
  _apply_server_avatars_to_specs({same_as_builtin});
  ASSERT_EQ(AVATAR_PROFILE_SPECS.snapshot().size(), 1u);
  EXPECT_EQ(AVATAR_PROFILE_SPECS.snapshot()[0].label, QStringLiteral("ORVEL Female"));

  CatalogueAvatar a, b;
  a.id = QStringLiteral("anna");
  a.label = QStringLiteral("Anna");
  a.thumb_url = QStringLiteral("https://h/t.jpg");
  a.gender = QStringLiteral("female");
  b.id = QStringLiteral("ben");
  b.label = QStringLiteral("Ben");
  _apply_server_avatars_to_specs({same_as_builtin, a, b});
  auto specs = AVATAR_PROFILE_SPECS.snapshot();
  // The built-in entry plus anna and ben: the catalogue entry that reuses the built-in id adds no
  // second row, even in a list with new ids.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].id, QStringLiteral("orvel_female"));
  EXPECT_EQ(specs[1].id, QStringLiteral("anna"));
  EXPECT_EQ(specs[1].names, QStringList{QStringLiteral("anna")});
  EXPECT_EQ(specs[1].thumb_url, QStringLiteral("https://h/t.jpg"));
  EXPECT_EQ(specs[1].gender, QStringLiteral("female"));
  EXPECT_EQ(specs[2].label, QStringLiteral("Ben"));

  // A later catalogue replaces the catalogue part whole.
  _apply_server_avatars_to_specs({b});
  specs = AVATAR_PROFILE_SPECS.snapshot();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1].id, QStringLiteral("ben"));
  AVATAR_PROFILE_SPECS.reset();
}

TEST(AvatarCatalogue, CacheRoundTripKeepsUtf8AndIgnoresBrokenFiles) {
  ScopedAppData appdata;
  EXPECT_TRUE(_load_cached_avatar_specs().empty());  // missing

  const CatalogueParse p = parse_avatar_catalogue(
      QByteArray(R"({"avatars":[{"github_id":"j","label":"Jürgen 😀"},{"github_id":"../x"}]})"));
  ASSERT_TRUE(p.ok);
  // The raw list goes to disk with ../x still in it, so the single entry loaded below shows that
  // reading applies the id rules itself.
  ASSERT_TRUE(_save_avatar_specs_cache(p.avatars));
  const QByteArray raw = slurp(avatar_specs_cache_path());
  EXPECT_TRUE(raw.contains(QString::fromUtf8("Jürgen 😀").toUtf8()));  // written as itself, not escaped
  const auto back = _load_cached_avatar_specs();
  ASSERT_EQ(back.size(), 1u);  // the unsafe id is filtered again on reading
  EXPECT_EQ(back[0].label, QString::fromUtf8("Jürgen 😀"));

  const QByteArray broken[] = {"{not json", R"({"avatars":[]})", QByteArray(1 << 20, '['), "null"};
  // Each write truncates the file, so one broken content replaces the last. All of them must load
  // as no avatars, the same result as a missing file.
  for (const QByteArray& b : broken) {
    touch(avatar_specs_cache_path(), b);
    EXPECT_TRUE(_load_cached_avatar_specs().empty()) << b.left(20).toStdString();
  }
}

TEST(AvatarCatalogue, CatalogueAddressComesFromTheEndpointKey) {
  ScopedAppData appdata;
  {
    // The null value unsets the variable, so the address can come from the config key alone in
    // this block.
    EnvGuard env("ORVEL_AVATAR_CATALOG_URL", QByteArray());
    QString error;
    EXPECT_TRUE(avatar_catalogue_url(&error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("avatar_catalog_url")));
    set_config("avatar_catalog_url", "https://cat.example/base/");
    EXPECT_EQ(avatar_catalogue_url().toString(), QStringLiteral("https://cat.example/base/api_avatars.php"));
  }
  const struct {
    const char* value;
    const char* url;  // empty: refused
  } cases[] = {
      {"https://cat.example", "https://cat.example/api_avatars.php"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x/api_avatars.php"},
      {"http://cat.example", ""},
      {"ftp://cat.example", ""},
      {"file:///etc", ""},
      {"https://cat.example/?q=1", ""},
  };
  for (const auto& c : cases) {
    EnvGuard env("ORVEL_AVATAR_CATALOG_URL", c.value);
    EXPECT_EQ(avatar_catalogue_url().toString(), QString::fromLatin1(c.url)) << c.value;
  }
}
