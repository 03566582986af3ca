// Known faces: the introduction sentence, the file format with its bad inputs, the store on disk.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "camera/face_recognition.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Fills the slots with a rising ramp, so each position holds its own value: descriptor(0.1) starts
// 0.1, 0.101, 0.102. Equality checks then also notice swapped or shifted numbers, which a constant
// fill would hide.
FaceDescriptor descriptor(double base) {
  FaceDescriptor d{};
  for (int k = 0; k < FACE_DESCRIPTOR_SIZE; ++k) d[k] = base + k * 0.001;
  return d;
}

// Builds the array as text, with value pasted in unquoted, so tests can ask for content that a
// JSON writer would not produce, such as 1e999. numbers(2) gives [0.25,0.25] and a count of 0
// gives [].
std::string numbers(int count, const char* value = "0.25") {
  std::string s = "[";
  for (int k = 0; k < count; ++k) s += (k ? "," : "") + std::string(value);
  return s + "]";
}

// Both arguments are raw JSON, so a text name must bring its own quotes. That lets a test pass 7
// as the name and get a number instead of a string.
std::string entry(const std::string& name_json, const std::string& encoding_json) {
  return R"({"name": )" + name_json + R"(, "encoding": )" + encoding_json + "}";
}

// Entries are joined unchecked, so a bare 5 can stand where a person object belongs. An empty list
// still gives a valid document with an empty "personen" array.
QByteArray people(const std::vector<std::string>& entries) {
  std::string s = R"({"personen": [)";
  for (size_t k = 0; k < entries.size(); ++k) s += (k ? "," : "") + entries[k];
  return QByteArray::fromStdString(s + "]}");
}

}  // namespace

TEST(FaceName, ExtractsTheNameFromAnIntroduction) {
  // One visible character but two UTF-16 units. After 39 letters it is the 40th character although
  // the string is then 41 units long, so a cut by QString length would split the pair.
  const QString emoji = QString::fromUtf8("😀");
  // Three emoji held together by two zero-width joiners: 3 * 2 + 2 = 8 UTF-16 units that show as
  // one character. The length limit has to count it once and keep it whole.
  const QString family = QString::fromUtf8("👨‍👩‍👧");
  const QString a39(39, QLatin1Char('a'));
  // The rows fix the order of work: one introduction prefix is dropped in any letter case, runs of
  // spaces shrink to one, and at most two words remain. A prefix with nothing after it gives an
  // empty name, not the prefix itself. Markup passes through untouched, so whoever displays the
  // name has to treat it as plain text.
  struct Case {
    QString text, name;
  } cases[] = {
      {"Ich bin Anna", "Anna"},
      {"ich bin Anna Maria Schmidt", "Anna Maria"},
      {"my name is Anna", "Anna"},
      {"MY NAME IS   bob  ", "bob"},
      {QString::fromUtf8("Ich heiße Jörg"), QString::fromUtf8("Jörg")},
      {"ich heisse Udo", "Udo"},
      {"Mein Name ist Eva Lang", "Eva Lang"},
      {"I'm Tom", "Tom"},
      {"i am ich bin Max", "ich bin"},  // first prefix only
      {"call me Al", "Al"},
      {"nennt mich Kai", "Kai"},
      {"Anna", "Anna"},
      {"  Peter   Pan  Junior ", "Peter Pan"},
      {"", ""},
      {"   ", ""},
      {"ich bin", ""},
      {"ICH BIN   ", ""},
      {"my name is", ""},
      {"<b>Anna</b> hallo du", "<b>Anna</b> hallo"},
      {QString(45, QLatin1Char('x')), QString(40, QLatin1Char('x'))},
      {a39 + emoji + "zz", a39 + emoji},
      {a39 + family + "zz", a39 + family},
      {QString(40, QLatin1Char('b')) + emoji, QString(40, QLatin1Char('b'))},
  };
  // The rows have no label, so the input text itself is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(_extract_name_from_text(c.text), c.name) << c.text.toStdString();
}

TEST(KnownFacesFormat, GoodEntriesSurviveBadOnes) {
  const std::string good = entry(R"("Anna")", numbers(128));
  // Bad entries stand before the good one in some rows and after it in others, so a parser that
  // stops at the first fault fails as surely as one that forgets what it has already read.
  struct Case {
    const char* what;
    // The row with -1e999 swaps the opening bracket of numbers(127) for a comma, which makes 1 +
    // 127 = 128 values. The length is right, so only the number too large for a double can cost
    // the entry. The same digits inside a quoted name are harmless and must be kept.
    QByteArray bytes;
    // Speaks for the document as a whole: broken JSON, a wrong top level, "personen" of the wrong
    // type or invalid UTF-8 make it false. A missing "personen" key still counts as readable, with
    // no faces.
    bool readable;
    // Entries dropped one by one from a readable document. An unreadable document reports 0 here,
    // so this count alone does not tell that something was wrong.
    int faces, skipped;
  } cases[] = {
      {"not JSON", "{personen: [", false, 0, 0},
      {"a list", "[" + QByteArray::fromStdString(good) + "]", false, 0, 0},
      {"personen a string", R"({"personen": "Anna"})", false, 0, 0},
      {"no personen", R"({"other": 1})", true, 0, 0},
      {"invalid UTF-8", "{\"personen\": [{\"name\": \"\xff\"}]}", false, 0, 0},
      {"good", people({good, good}), true, 2, 0},
      {"127 numbers", people({good, entry(R"("B")", numbers(127))}), true, 1, 1},
      {"129 numbers", people({entry(R"("B")", numbers(129)), good}), true, 1, 1},
      {"strings", people({good, entry(R"("B")", numbers(128, "\"0.1\""))}), true, 1, 1},
      {"1e999", people({entry(R"("B")", numbers(128, "1e999")), good}), true, 1, 1},
      {"-1e999 in one place", people({good, entry(R"("B")", "[-1e999" + numbers(127).replace(0, 1, ","))}), true, 1, 1},
      {"name a number", people({entry("7", numbers(128)), good}), true, 1, 1},
      {"name empty", people({entry(R"("  ")", numbers(128)), good}), true, 1, 1},
      {"no encoding", people({R"({"name": "B"})", good}), true, 1, 1},
      {"entry a number", people({"5", good}), true, 1, 1},
      {"1e999 in a name", people({entry(R"("1e999")", numbers(128)), good}), true, 2, 0},
  };
  for (const auto& c : cases) {
    const KnownFacesParse p = parse_known_faces(c.bytes);
    EXPECT_EQ(p.readable, c.readable) << c.what;
    EXPECT_EQ(int(p.faces.size()), c.faces) << c.what;
    EXPECT_EQ(p.skipped, c.skipped) << c.what;
  }
  // A 10,000-character name is kept, cut to 40 characters.
  const auto p = parse_known_faces(people({entry("\"" + std::string(10000, 'n') + "\"", numbers(128))}));
  // Fatal on purpose, because the next line reads the first element.
  ASSERT_EQ(p.faces.size(), 1u);
  EXPECT_EQ(p.faces[0].name, QString(40, QLatin1Char('n')));
}

TEST(KnownFacesFormat, WritesTheFormatAndReadsItBack) {
  const std::vector<KnownFace> faces{{QString::fromUtf8("Jörg"), descriptor(0.1)}, {"Anna", descriptor(-0.2)}};
  const QByteArray bytes = serialize_known_faces(faces);
  // The line break and the two spaces pin the indented layout, which keeps the file readable for
  // people.
  EXPECT_TRUE(bytes.contains("\n  \"personen\": [")) << bytes.left(40).toStdString();
  EXPECT_TRUE(bytes.contains(QString::fromUtf8("\"Jörg\"").toUtf8()));  // non-ASCII as it is
  // Looks at the bytes with plain JSON access before parse_known_faces sees them, so a key
  // misspelt in both the writer and the reader would still be noticed.
  const auto doc = nlohmann::json::parse(bytes.toStdString());
  ASSERT_EQ(doc["personen"].size(), 2u);
  EXPECT_EQ(doc["personen"][1]["encoding"].size(), 128u);
  const auto back = parse_known_faces(bytes);
  ASSERT_EQ(back.faces.size(), 2u);
  EXPECT_EQ(back.faces[0].name, faces[0].name);
  // Compared without a tolerance: the writer has to print enough digits for the reader to get back
  // the very same values.
  EXPECT_EQ(back.faces[1].encoding, faces[1].encoding);
}

TEST(FaceMatching, NearestWithinTheTolerance) {
  const FaceDescriptor zero{};
  // With a single slot set, the distance to the zero descriptor is simply the absolute value of
  // first, so the expected results can be read off the numbers.
  auto at = [](double first) {
    FaceDescriptor d{};
    d[0] = first;
    return d;
  };
  // B and C are both 0.3 away and A, the first in the list, is 0.6 away. Taking the first entry
  // would give index 0, and letting a later equal distance win would give 2.
  const std::vector<std::pair<QString, FaceDescriptor>> known{{"A", at(0.6)}, {"B", at(0.3)}, {"C", at(-0.3)}};
  auto m = nearest_known_face(zero, known);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1);  // the first of the tie
  EXPECT_DOUBLE_EQ(m->distance, 0.3);
  // 0.5 has an exact binary form, so this tests the edge itself and not a rounding error beside
  // it.
  EXPECT_TRUE(nearest_known_face(zero, {{"A", at(0.5)}}));  // exactly the tolerance matches
  EXPECT_FALSE(nearest_known_face(zero, {{"A", at(0.5001)}}));
  EXPECT_FALSE(nearest_known_face(zero, {}));
}

TEST(KnownFacesStore, PathComesFromTheConfigurationFolder) {
  // Has to stand before the first path lookup or store in every test here, since the paths are
  // expected to lie below its folder.
  test::ScopedAppData appdata;
  EXPECT_EQ(QFileInfo(_faces_db_path()).absoluteFilePath(),
            QFileInfo(QDir(appdata.base()).filePath("ORVEL/known_faces.json")).absoluteFilePath());
}

TEST(KnownFacesStore, SavesForTheUserOnlyAndReplacesByNameInAnyCase) {
  test::ScopedAppData appdata;
  KnownFaces store;
  store.load();  // no file yet
  EXPECT_EQ(store.size(), 0u);
  ASSERT_TRUE(store.save("Anna", descriptor(0.1)).written);
  ASSERT_TRUE(store.save("Bob", descriptor(0.2)).written);
  // Differs from the first name only in case, so it must replace that entry. The checks below
  // expect the old spelling "Anna" and its first place to stay while the encoding becomes the new
  // one.
  ASSERT_TRUE(store.save("ANNA", descriptor(0.3)).written);
  const auto perms = QFileInfo(_faces_db_path()).permissions();
  EXPECT_TRUE(perms.testFlag(QFile::ReadOwner) && perms.testFlag(QFile::WriteOwner));
  // Descriptors are biometric data, so neither the group nor others may read or write the file.
  EXPECT_FALSE(perms & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));

  // A second store has nothing in memory, so what it returns can only come from the file.
  KnownFaces again;
  again.load();
  const auto enc = again.encodings();
  ASSERT_EQ(enc.size(), 2u);
  EXPECT_EQ(enc[0].first, "Anna");
  EXPECT_EQ(enc[0].second, descriptor(0.3));
  EXPECT_EQ(enc[1].first, "Bob");
}

TEST(KnownFacesStore, AnUnreadableFileIsSetAsideAndNeverOverwritten) {
  struct Case {
    const char* what;
    // Puts the bad item at the given path. It may be a folder as well as a file, so setting it
    // aside must work for both.
    std::function<void(const QString& path)> make;
  } cases[] = {
      {"not JSON", [](const QString& p) {
         QFile f(p);
         f.open(QIODevice::WriteOnly);
         f.write("{ not json");
       }},
      {"a folder", [](const QString& p) { QDir().mkpath(p); }},
      {"50 MB", [](const QString& p) {
         QFile f(p);
         f.open(QIODevice::WriteOnly);
         // Grows the file to 52,428,800 bytes without the test having to build that content in
         // memory.
         f.resize(50LL * 1024 * 1024);
       }},
  };
  for (const auto& c : cases) {
    test::ScopedAppData appdata;
    const QString path = _faces_db_path();
    // QFile does not create parent folders, so the configuration folder must be there before the
    // bad item is put into it.
    appdata.orvel_dir();
    c.make(path);
    const QString aside = QDir(appdata.orvel_dir()).filePath(KNOWN_FACES_UNREADABLE);
    KnownFaces store;
    store.load();
    EXPECT_EQ(store.size(), 0u) << c.what;
    EXPECT_TRUE(QFileInfo::exists(aside)) << c.what;
    // Once the bad item has been moved away its path is free, so saving works again and starts a
    // file with this one entry.
    ASSERT_TRUE(store.save("Anna", descriptor(0.1)).written) << c.what;
    EXPECT_EQ(parse_known_faces(appdata.read_file("known_faces.json")).faces.size(), 1u) << c.what;

    // A second bad file goes beside the first one instead of replacing it.
    QFile::remove(path);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("[1, 2");
    // QFile buffers what it writes. Without the close, the second store could find an empty file
    // instead of the broken text.
    f.close();
    KnownFaces second;
    second.load();
    EXPECT_TRUE(QFileInfo::exists(aside)) << c.what;
    EXPECT_TRUE(QFileInfo::exists(aside + "-2")) << c.what;
    // The content shows that the numbered copy is the second bad file and that the two were not
    // mixed up.
    EXPECT_EQ(appdata.read_file(QString(KNOWN_FACES_UNREADABLE) + "-2"), "[1, 2") << c.what;

    // Deleting removes the file and the copies set aside.
    ASSERT_TRUE(second.save("Bob", descriptor(0.2)).written);
    // The folder now holds the fresh file and both copies. In the folder case the first copy is
    // itself a directory, which a plain file removal would leave behind.
    EXPECT_TRUE(second.remove_all()) << c.what;
    EXPECT_EQ(second.size(), 0u);
    // Hidden entries are listed too, so a leftover dot file would also fail the test.
    EXPECT_TRUE(QDir(appdata.orvel_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << c.what;
  }
}

TEST(KnownFacesStore, GoodEntriesAreKeptAndWrittenBackWithoutTheBadOnes) {
  test::ScopedAppData appdata;
  appdata.write_file("known_faces.json",
                     people({entry(R"("Anna")", numbers(128)), entry(R"("B")", numbers(127)),
                             entry(R"("C")", numbers(128, "1e999"))}));
  KnownFaces store;
  store.load();
  // Two bad entries do not make the file unreadable: it is loaded with the one good face instead
  // of being set aside.
  ASSERT_EQ(store.size(), 1u);
  ASSERT_TRUE(store.save("Eva", descriptor(0.0)).written);
  const auto back = parse_known_faces(appdata.read_file("known_faces.json"));
  ASSERT_EQ(back.faces.size(), 2u);
  // The save rewrites the file from memory, so the two bad entries are gone from disk and Anna and
  // Eva remain.
  EXPECT_EQ(back.skipped, 0);
  EXPECT_EQ(back.faces[0].name, "Anna");
}

TEST(KnownFacesStore, AnUnwritableFolderKeepsTheEntryInMemory) {
  test::ScopedAppData appdata;
  // The configuration folder's place is taken by a file, so it cannot be created.
  QFile blocker(QDir(appdata.base()).filePath("ORVEL"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  KnownFaces store;
  store.load();
  const auto r = store.save("Anna", descriptor(0.1));
  EXPECT_FALSE(r.written);
  // A failed write is reported in the result and not thrown, and the face stays usable for as long
  // as the store lives.
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(store.encodings().size(), 1u);
}

TEST(KnownFacesStore, AFileThatCannotBeSetAsideBlocksEverySave) {
  test::ScopedAppData appdata;
  const QString dir = appdata.orvel_dir();
  appdata.write_file("known_faces.json", "{ broken");
  // Renaming an entry needs write permission on its folder. Without it the store can still read
  // the broken file but cannot move it away.
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
  {
    // Root ignores permission bits, so the test first tries whether the folder really refuses a
    // new file. If it does not, the situation cannot be set up and the test is skipped.
    QFile probe(QDir(dir).filePath("probe"));
    if (probe.open(QIODevice::WriteOnly)) {
      probe.remove();
      // Restored before the skip, which leaves the test at once, so that the temporary folder can
      // be cleared.
      QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      GTEST_SKIP() << "folder permissions do not hold for this user (root)";
    }
  }
  KnownFaces store;
  store.load();
  // Write permission returns before the save. The refusal below must therefore come from what
  // load() found out, not from a folder that still rejects writes.
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_FALSE(store.save("Anna", descriptor(0.1)).written);
  EXPECT_EQ(appdata.read_file("known_faces.json"), "{ broken");
}
