// Session files of the chat archive: names, renderings, the atomic write that never replaces a file,
// and loading damaged, foreign or hostile files without harm.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "conversation/chat_archive.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::ScopedAppData;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

Json msg(const char* role, const Json& content) { return Json{{"role", role}, {"content", content}}; }

// A minimal finished session. Only the question varies, because file names and snippets are
// derived from the first user message.
Json sample_history(const char* first_user) {
  Json h = Json::array();
  h.push_back(msg("system", "Heute ist der 2026-03-15. Du bist ORVEL."));
  h.push_back(msg("user", first_user));
  h.push_back(msg("assistant", "Sonnig, 18 Grad."));
  return h;
}

// A fixed day keeps the file names and time stamps expected below independent of when the test
// runs.
QDateTime at(int h, int m, int s) { return QDateTime(QDate(2026, 3, 15), QTime(h, m, s)); }

}  // namespace

// Letters, including umlauts, digits and "-" are kept, and any run of other characters becomes a
// single "_". Underscores at the ends are dropped, and "chat" stands in when nothing is left. The
// second row shows the order: its 27 characters would be followed by a "_" for the question mark,
// which is removed. No slash or dot survives, so a question cannot lead out of the folder.
TEST(ChatArchiveNames, FragmentRules) {
  struct Case {
    const char* in;
    int limit;
    const char* out;
  };
  const Case cases[] = {
      {"Wie wird das Wetter morgen in Köln?", 28, "Wie_wird_das_Wetter_morgen_i"},
      {"Hallo, wie geht es dir heute?", 28, "Hallo_wie_geht_es_dir_heute"},
      {"?!...,;", 28, "chat"},
      {"", 36, "chat"},
      {"../../etc/passwd", 28, "etc_passwd"},
      {"😀😀😀", 28, "chat"},
      {"__a__", 36, "a"},
      {"Größe  \t über   Maß-Band", 36, "Größe_über_Maß-Band"},
      {"manuell", 18, "manuell"},
      {"<img src=x onerror=alert(1)>", 28, "img_src_x_onerror_alert_1"},
      {"a         b", 2, "a"},  // cut to "a_", then the trailing "_" goes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_safe_filename_fragment(U(c.in), c.limit), U(c.out)) << c.in;
  }
  // A message can be of any length, so the limit is what keeps the file name within bounds.
  const QString long_text(10000, QLatin1Char('x'));
  EXPECT_EQ(_safe_filename_fragment(long_text, 28).size(), 28);
}

TEST(ChatArchiveNames, FileNameOfTheExample) {
  const Json h = sample_history("Wie wird das Wetter morgen in Köln?");
  // The name is made of the date, the time, the reason and the start of the first user message.
  // The time uses "-" in place of ":". The message is cut at 28 characters, which here falls after
  // the "i" of "in".
  EXPECT_EQ(chat_session_file_name(h, U("manuell"), at(14, 3, 27)),
            U("2026-03-15_14-03-27_manuell_Wie_wird_das_Wetter_morgen_i.json"));
}

TEST(ChatArchiveRender, ContentAndPlainText) {
  // The picture comes before the text in this message, and the rendering keeps that order, with
  // "[Bild]" in place of the path. Missing content gives an empty string, and plain text is
  // trimmed.
  const Json picture = Json::array({Json{{"type", "image"}, {"path", "/tmp/a.png"}}, Json{{"type", "text"}, {"text", "Was ist das?"}}});
  EXPECT_EQ(_content_to_str(picture), U("[Bild] Was ist das?"));
  EXPECT_EQ(_content_to_str(Json::array({Json{{"type", "image_url"}}})), U("[Bild]"));
  EXPECT_EQ(_content_to_str(Json()), QString());
  EXPECT_EQ(_content_to_str(Json("  hi  ")), U("hi"));

  Json h = Json::array();
  h.push_back(msg("system", "geheim"));
  h.push_back(msg("user", picture));
  h.push_back(msg("assistant", "Eine Katze."));
  h.push_back(msg("tool", "x"));
  h.push_back(msg("", "y"));
  h.push_back(msg("assistant", "   "));
  h.push_back(Json("kein Objekt"));
  // Of the seven entries four remain: the system message, the blank answer and the entry that is
  // not an object are left out. A role without a German label is shown with a capital first
  // letter, and an empty role as "Unbekannt".
  EXPECT_EQ(_history_to_plain_text(h), U("Du: [Bild] Was ist das?\n\nORVEL: Eine Katze.\n\nTool: x\n\nUnbekannt: y"));
  EXPECT_EQ(_message_snippet(h), U("[Bild] Was ist das?"));

  const Json reduced = reduce_session_messages(h);
  // The stored messages are filtered less than the transcript: the system message and the blank
  // answer stay, so seven entries become six.
  ASSERT_EQ(reduced.size(), 6u);  // the string entry is dropped
  EXPECT_EQ(reduced[1]["content"][0], (Json{{"type", "image"}, {"path", "/tmp/a.png"}}));
}

TEST(ChatArchiveWrite, WritesOrderedIndentedFileAndNeverReplaces) {
  ScopedAppData data;
  const Json h = sample_history("Hallo, wie geht es dir heute?");
  // The transcript passed in is only spaces, so the snapshot builds it from the messages instead.
  const ChatSessionSnapshot snap = make_chat_session_snapshot(h, U("  "), U("ctrl_del"), at(9, 5, 1));
  EXPECT_EQ(snap.transcript, U("Du: Hallo, wie geht es dir heute?\n\nORVEL: Sonnig, 18 Grad."));

  const ArchiveResult first = _write_chat_session(snap);
  ASSERT_TRUE(first.written()) << first.error.toStdString();
  EXPECT_EQ(QFileInfo(first.path).fileName(), U("2026-03-15_09-05-01_ctrl_del_Hallo_wie_geht_es_dir_heute.json"));
  QFile f(first.path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // The order of the keys belongs to the file format. Sorted by name, "messages" would come first,
  // so this also fails if the JSON type stops keeping the order of insertion.
  EXPECT_TRUE(bytes.startsWith("{\n  \"saved_at\": \"2026-03-15T09:05:01\",\n  \"reason\": \"ctrl_del\",\n  \"messages\": ["));
  EXPECT_TRUE(bytes.contains("\"transcript\": \"Du: Hallo"));
  EXPECT_TRUE(bytes.contains("Grad")) << "non-ASCII written as is";

  // The same second: new names, the first file untouched.
  const ArchiveResult second = _write_chat_session(snap);
  const ArchiveResult third = _write_chat_session(snap);
  ASSERT_TRUE(second.written() && third.written());
  EXPECT_TRUE(second.path.endsWith(U("heute_2.json")));
  EXPECT_TRUE(third.path.endsWith(U("heute_3.json")));
  QFile again(first.path);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), bytes);
  // No temporary file is left behind.
  EXPECT_EQ(QDir(chat_history_dir()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST(ChatArchiveWrite, NothingWithoutUserMessage) {
  ScopedAppData data;
  Json h = Json::array();
  h.push_back(msg("system", "x"));
  // A user message of spaces does not count as one, and the transcript passed in below does not
  // make up for it. The result is Nothing and not a failure, and even the folder is not created.
  h.push_back(msg("user", "   "));
  const ArchiveResult r = _write_chat_session(make_chat_session_snapshot(h, U("Bubble"), U("ctrl_del")));
  EXPECT_EQ(r.outcome, ArchiveResult::Outcome::Nothing);
  EXPECT_FALSE(QFileInfo::exists(chat_history_dir()));
}

TEST(ChatArchiveWrite, FolderBlockedByAFileFails) {
  ScopedAppData data;
  // A regular file takes the place of the folder. The write must report an error with a text and
  // leave the file's content as it was.
  data.write_file(U("chat_history"), "ich bin eine Datei");
  const ArchiveResult r =
      _write_chat_session(make_chat_session_snapshot(sample_history("Hallo"), QString(), U("manuell")));
  EXPECT_TRUE(r.failed());
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_EQ(data.read_file(U("chat_history")), QByteArray("ich bin eine Datei"));
}

TEST(ChatArchiveLoad, DamagedAndForeignFiles) {
  ScopedAppData data;
  const QString dir = _ensure_chat_history_dir();
  ASSERT_FALSE(dir.isEmpty());
  // The file is closed when the lambda returns, so its bytes are on disk before anything is
  // loaded.
  auto put = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir + QLatin1Char('/') + U(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  put("good.json", R"({"saved_at": "2026-03-15T14:03:27", "reason": "manuell", "transcript": "Du: Hallo\n\nORVEL: Hi", "messages": []})");
  put("truncated.json", R"({"saved_at": "2026-03-15T14:03:27", "reas)");
  put("list.json", "[1, 2, 3]");
  put("empty.json", "");
  put("badutf8.json", "{\"transcript\": \"\xff\xfe\"}");
  {
    QFile big(dir + U("/big.json"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(100LL * 1000 * 1000));  // sparse 100 MB
  }
  // Opening a FIFO for reading waits for a writer, and none ever comes here. The loader must
  // recognise the file type without such an open, or the test would hang.
  ASSERT_EQ(::mkfifo(QFile::encodeName(dir + U("/fifo.json")).constData(), 0600), 0);
  ASSERT_TRUE(QDir(dir).mkdir(U("folder.json")));
  // The link points to a file outside the chat folder. The link itself has to be refused, whatever
  // kind of file its target is.
  ASSERT_EQ(::symlink("/etc/hostname", QFile::encodeName(dir + U("/link.json")).constData()), 0);

  struct Case {
    const char* name;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"good.json", true, ""},
      {"truncated.json", false, "JSON"},
      {"list.json", false, "kein JSON-Objekt"},
      {"empty.json", false, "leer"},
      {"badutf8.json", false, "UTF-8"},
      {"big.json", false, "zu groß"},
      {"fifo.json", false, "reguläre"},  // would block a plain open
      {"folder.json", false, "reguläre"},
      {"link.json", false, "reguläre"},
  };
  for (const Case& c : cases) {
    const QString path = dir + QLatin1Char('/') + U(c.name);
    const ChatSessionLoad load = _load_chat_session(path);
    EXPECT_EQ(load.ok, c.ok) << c.name;
    EXPECT_TRUE(load.error.contains(U(c.error_part))) << c.name << ": " << load.error.toStdString();
    const QString preview = chat_session_preview(path, load);
    if (c.ok) {
      EXPECT_EQ(preview, U("Datei: good.json\nGespeichert: 2026-03-15T14:03:27\nGrund: manuell\n\nDu: Hallo\n\nORVEL: Hi"));
    } else {
      EXPECT_TRUE(preview.startsWith(U("Fehler beim Laden:\n"))) << c.name;
      // A damaged session still gets an entry: the title carries the warning and the subtitle the
      // load error, so the user sees why it cannot be opened.
      const ChatSessionSummary s = summarize_chat_session(path, load);
      EXPECT_TRUE(s.title.startsWith(U("⚠ beschädigt"))) << c.name;
      EXPECT_EQ(s.subtitle, load.error);
    }
  }

  // Listed: the regular files only, the damaged ones among them.
  QStringList names;
  for (const QString& p : _list_chat_session_files()) names << QFileInfo(p).fileName();
  // Sorted by name because the files were written almost at the same moment; the order of the list
  // has a test of its own. Of the nine entries the FIFO, the folder and the link are missing.
  names.sort();
  EXPECT_EQ(names, (QStringList{U("badutf8.json"), U("big.json"), U("empty.json"), U("good.json"), U("list.json"),
                                U("truncated.json")}));
}

TEST(ChatArchiveList, NewestFirstThenNameDescending) {
  ScopedAppData data;
  const QString dir = _ensure_chat_history_dir();
  const QDateTime base = QDateTime::currentDateTime().addSecs(-100);
  const char* names[] = {"a.json", "b.JSON", "c.json", "d.txt"};
  // Seconds added to base, so the larger number is the newer file: c.json with 50 comes first. The
  // two files with 10 tie and are ordered by name, descending, which puts b.JSON before a.json.
  // The upper-case ending must be accepted, while d.txt is left out for its ending.
  const int ages[] = {10, 10, 50, 0};
  for (int i = 0; i < 4; ++i) {
    QFile f(dir + QLatin1Char('/') + U(names[i]));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{}");
    ASSERT_TRUE(f.setFileTime(base.addSecs(ages[i]), QFileDevice::FileModificationTime));
  }
  QStringList got;
  for (const QString& p : _list_chat_session_files()) got << QFileInfo(p).fileName();
  EXPECT_EQ(got, (QStringList{U("c.json"), U("b.JSON"), U("a.json")}));
}

TEST(ChatArchiveSummary, TitleFromTranscriptOrFileName) {
  ChatSessionLoad load;
  load.ok = true;
  // The title is the first line of the transcript, cut to 70 characters: 100 times "x" gives 70,
  // and the second line is not used.
  load.data = Json{{"saved_at", "2026-03-15T14:03:27"}, {"transcript", std::string(100, 'x') + "\nzweite"}};
  const ChatSessionSummary s = summarize_chat_session(U("/x/a.json"), load);
  EXPECT_EQ(s.title, QString(70, QLatin1Char('x')));
  EXPECT_EQ(s.subtitle, U("2026-03-15T14:03:27"));
  // A transcript of the wrong type must not throw; the title falls back to the file name. Without
  // saved_at the subtitle falls back to the reason.
  load.data = Json{{"transcript", 5}, {"reason", "manuell"}};
  const ChatSessionSummary t = summarize_chat_session(U("/x/a.json"), load);
  EXPECT_EQ(t.title, U("a.json"));
  EXPECT_EQ(t.subtitle, U("manuell"));
  // An empty session previews as such.
  load.data = Json::object();
  EXPECT_TRUE(chat_session_preview(U("/x/a.json"), load).endsWith(U("Gespeichert: -\nGrund: -\n\nDieser Verlauf ist leer.")));
}

TEST(ConversationHistoryTest, ResetAndArchiveSource) {
  ConversationHistory h;
  EXPECT_TRUE(h.archive_source().empty());
  h.reset(U("sys"));
  // Goes into the full list only, so full() holds two entries and history() just the system
  // message. The snippet below finds "Hallo", which shows that archive_source() draws on the full
  // list.
  h.add_full(U("user"), Json("Hallo"));
  EXPECT_EQ(h.full().size(), 2u);
  EXPECT_EQ(h.history().size(), 1u);
  EXPECT_EQ(_message_snippet(h.archive_source()), U("Hallo"));
  h.add_both(U("assistant"), Json("Hi"));
  EXPECT_EQ(h.history().size(), 2u);
  // A reset starts over with the new system message alone; nothing of the earlier exchange may
  // remain.
  h.reset(U("neu"));
  EXPECT_EQ(h.full(), (Json::array({Json{{"role", "system"}, {"content", "neu"}}})));
}

// New instructions replace the head of each list only where that head is a system message.
TEST(ConversationHistoryTest, ReplaceSystemTouchesOnlyASystemHead) {
  ConversationHistory h;
  h.replace_system(U("x"));  // empty lists stay empty
  EXPECT_TRUE(h.full().empty());
  EXPECT_TRUE(h.history().empty());

  h.reset(U("alt"));
  h.add_both(U("user"), Json("Hallo"));
  h.add_full(U("system"), Json("später"));  // a later system message is not the head
  h.replace_system(U("neu"));
  EXPECT_EQ(h.history()[0]["content"], "neu");
  EXPECT_EQ(h.full()[0]["content"], "neu");
  EXPECT_EQ(h.history()[1]["content"], "Hallo");
  EXPECT_EQ(h.full()[2]["content"], "später");

  // The head is a user message here, so it must neither be overwritten nor get a system message
  // put in front of it.
  ConversationHistory no_head;
  no_head.add_both(U("user"), Json("Hallo"));
  no_head.replace_system(U("neu"));
  EXPECT_EQ(no_head.full(), (Json::array({Json{{"role", "user"}, {"content", "Hallo"}}})));
}
