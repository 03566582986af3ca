// Long-term memory, user profile and the extraction of facts through a chat-completions service.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>

#include "conversation/memory_profile.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::FakeHttpRequest;
using orvel::test::FakeHttpResponse;
using orvel::test::FakeHttpServer;

namespace {

// Decodes explicitly as UTF-8, so the umlauts in the literals do not depend on the system's
// locale.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Qt event loops (the fake server's and the extraction's) need an application object.
struct AppGuard {
  AppGuard() {
    // Static, because QCoreApplication keeps using argc and argv for as long as it lives.
    static int argc = 1;
    static char arg0[] = "test_memory_profile";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

// The base URL from options() ends in /compatible-mode/v1, so requests reach this route only if
// the extraction appends /chat/completions.
const char* const kPath = "/compatible-mode/v1/chat/completions";

// Builds a complete answer body around the text, which sits in choices[0].message.content.
// Serialising through Json escapes line breaks and quotes, so the content may hold several lines.
QByteArray completion(const QString& content) {
  Json j = {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"model", "qwen-plus"},
            {"choices", Json::array({Json{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content.toStdString()}}},
                                          {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 22}, {"completion_tokens", 17}, {"total_tokens", 39}}}};
  return QByteArray::fromStdString(j.dump());
}

// Counts from 1, so the number in a line is its 1-based position: numbered(3) ends with "- Fakt
// 3". The tests of the line limit read from it how many old lines were dropped.
QStringList numbered(int n) {
  QStringList l;
  for (int i = 1; i <= n; ++i) l << QStringLiteral("- Fakt %1").arg(i);
  return l;
}

class MemoryTest : public ::testing::Test {
 protected:
  MemoryExtractionOptions options(int timeout_ms = 10000) const {
    MemoryExtractionOptions o;
    o.base_url = server.url(QStringLiteral("/compatible-mode/v1"));
    o.timeout_ms = timeout_ms;
    // A fixed day makes the date line predictable: it is [05.03.2026] in the extraction tests.
    o.today = [] { return QDate(2026, 3, 5); };
    return o;
  }

  AppGuard app;  // first: the server below needs it
  test::ScopedAppData appdata;
  FakeHttpServer server;
};

}  // namespace

// ---- memory.txt -----------------------------------------------------------------------------------

TEST_F(MemoryTest, MemoryFileFormat) {
  // A missing file reads as empty memory, not as an error.
  EXPECT_EQ(_load_memory(), QString());
  EXPECT_TRUE(_load_memory_lines().isEmpty());

  _save_memory_lines({U("[05.03.2026]"), U("- Name: Tom"), U("- Wohnt in Köln")});
  // Lines are joined by a single line feed with none after the last, and ö is stored as the two
  // UTF-8 bytes C3 B6.
  EXPECT_EQ(appdata.read_file(U("memory.txt")), QByteArray("[05.03.2026]\n- Name: Tom\n- Wohnt in K\xc3\xb6ln"));
  EXPECT_EQ(_load_memory_lines(), QStringList({U("[05.03.2026]"), U("- Name: Tom"), U("- Wohnt in Köln")}));

  // A file edited by hand: surrounding blanks are trimmed for the prompt, line ends of any kind split lines.
  appdata.write_file(U("memory.txt"), "\n  [01.01.2026]\r\n- a\r- b\n\n- c\n");
  // Only the two ends are trimmed. The CRLF and the lone CR inside the text stay as they were.
  EXPECT_EQ(_load_memory(), U("[01.01.2026]\r\n- a\r- b\n\n- c"));
  // The line reader trims nothing, so the leading empty line and the indent survive. CRLF counts
  // as one break, a lone CR as one too, and the final line feed adds no empty entry.
  EXPECT_EQ(_load_memory_lines(), QStringList({U(""), U("  [01.01.2026]"), U("- a"), U("- b"), U(""), U("- c")}));
}

TEST_F(MemoryTest, SavingCreatesTheFolder) {
  QDir(appdata.orvel_dir()).removeRecursively();
  _save_memory_lines({U("- x")});
  EXPECT_EQ(appdata.read_file(U("memory.txt")), QByteArray("- x"));
}

// Lists the file names in sorted order. The test of the newest three reads them as oldest to
// newest, so the suffix after "damaged-" has to sort by age.
QStringList damaged_memory_copies(const test::ScopedAppData& appdata) {
  QStringList names = QDir(appdata.orvel_dir()).entryList({U("memory.txt.damaged-*")}, QDir::Files);
  names.sort();
  return names;
}

// memory.txt written in another encoding, or cut off mid-character, is kept before it is replaced;
// UTF-8 (also with a byte order mark) and an empty file are simply replaced.
TEST_F(MemoryTest, AMemoryFileThatIsNotUtf8IsKeptBeforeItIsReplaced) {
  const struct {
    const char* name;
    // A QByteArray, because the UTF-16 row contains zero bytes and needs its length of 8 given; a
    // plain C string would end at the first zero.
    QByteArray bytes;
    bool damaged;
  } cases[] = {
      {"Latin-1", "- Wohnt in K\xf6ln", true},
      {"cut-off sequence", "- Wohnt in K\xc3", true},
      {"lone continuation byte", "- \x80", true},
      {"overlong slash", "- \xc0\xaf", true},
      {"surrogate", "- \xed\xa0\x80", true},
      {"above U+10FFFF", "- \xf4\x90\x80\x80", true},
      {"UTF-16", QByteArray("\xff\xfe-\0 \0x\0", 8), true},
      {"empty", "", false},
      {"UTF-8", "- Wohnt in K\xc3\xb6ln \xf0\x9f\x98\x80", false},
      {"UTF-8 with byte order mark", "\xef\xbb\xbf- K\xc3\xb6ln", false},
  };
  for (const auto& c : cases) {
    // Removes the copies left by the previous row, so the count below belongs to one save only.
    for (const QString& name : damaged_memory_copies(appdata)) QFile::remove(QDir(appdata.orvel_dir()).filePath(name));
    appdata.write_file(U("memory.txt"), c.bytes);
    // The old bytes are examined when saving. The caller passes only the new lines and need not
    // know that the file was damaged.
    _save_memory_lines({U("- x")});
    EXPECT_EQ(appdata.read_file(U("memory.txt")), QByteArray("- x")) << c.name;
    const QStringList kept = damaged_memory_copies(appdata);
    ASSERT_EQ(kept.size(), c.damaged ? 1 : 0) << c.name;
    if (c.damaged) {
      // The copy holds the original bytes, not a decoded text in which unreadable characters would
      // already be replaced.
      EXPECT_EQ(appdata.read_file(kept[0]), c.bytes) << c.name;
    }
  }
}

TEST_F(MemoryTest, AnExtractionKeepsADamagedMemoryFileAndTheNewestThree) {
  server.route("POST", kPath, FakeHttpResponse::json(completion(U("- Mag Tee"))));
  for (int i = 1; i <= 4; ++i) {
    // E4 is ä in Latin-1, but in UTF-8 it opens a three-byte sequence that never follows here.
    // Writing it afresh makes the file damaged again in each round, so each round adds one copy.
    const QByteArray latin1 = "- Fakt " + QByteArray::number(i) + " \xe4";
    appdata.write_file(U("memory.txt"), latin1);
    const MemoryExtractionResult r = run_memory_extraction(U("Ich mag Tee"), U("Schön!"), U("sk-test"), options());
    ASSERT_EQ(int(r.outcome), int(MemoryExtractionOutcome::Saved)) << r.error.toStdString();
    // The new file holds what could be read of the old one, then the new facts.
    EXPECT_EQ(appdata.read_file(U("memory.txt")),
              "- Fakt " + QByteArray::number(i) + " \xef\xbf\xbd\n[05.03.2026]\n- Mag Tee");
  }
  const QStringList kept = damaged_memory_copies(appdata);
  ASSERT_EQ(kept.size(), 3);
  // Four rounds make four copies and the oldest is removed. Those of rounds 2, 3 and 4 remain, so
  // kept[0] holds "- Fakt 2" and index k belongs to round k + 2.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(appdata.read_file(kept[k]), "- Fakt " + QByteArray::number(k + 2) + " \xe4");
}

TEST(Memory, AppendKeepsTheLastFortyLines) {
  struct Case {
    int existing;
    int facts;
    int first_kept;  // 1-based number of the first old line still there; 0: none left
  };
  // The total is old lines + 1 date line + facts, and whatever exceeds 40 is cut from the front.
  // For {45, 2, 9} that is 48, so 8 lines go and "- Fakt 9" comes first. For {39, 40, 0} it is 80,
  // so 40 go: the 39 old lines and the date line.
  const Case cases[] = {
      {0, 1, 0},
      {36, 3, 1},   // exactly 40
      {38, 3, 3},   // two oldest lines gone
      {40, 1, 3},
      {45, 2, 9},
      {39, 40, 0},  // more new lines than fit: even the date line drops out
  };
  for (const auto& c : cases) {
    const QStringList old = numbered(c.existing);
    QStringList facts;
    for (int i = 0; i < c.facts; ++i) facts << QStringLiteral("- neu %1").arg(i);
    const QStringList out = append_memory_facts(old, QDate(2026, 3, 5), facts);
    const int total = c.existing + 1 + c.facts;
    EXPECT_EQ(out.size(), std::min(total, MEMORY_MAX_LINES)) << c.existing << "+" << c.facts;
    EXPECT_EQ(out.last(), facts.last());
    if (c.first_kept > 0) {
      EXPECT_EQ(out.first(), QStringLiteral("- Fakt %1").arg(c.first_kept));
    } else {
      // With no old line left, the first line is either the date line, as for {0, 1}, or the first
      // new fact, as for {39, 40}. Both satisfy this check.
      EXPECT_FALSE(out.first().startsWith(U("- Fakt")));
    }
    if (total <= MEMORY_MAX_LINES) {
      // The date line follows directly after the old lines, so its index equals their number. This
      // holds only while nothing has been cut from the front.
      EXPECT_EQ(out.at(c.existing), U("[05.03.2026]"));
    }
  }
}

TEST(Memory, FactLinesOfAnAnswer) {
  struct Case {
    const char* answer;
    QStringList facts;
  };
  // A fact is a line whose first non-blank character is "-"; no blank has to follow it. Prose and
  // "*" bullets are passed over, the indent is kept and the CR of a CRLF is removed.
  const Case cases[] = {
      {"Der Nutzer heißt Tom.", {}},
      {"- Name: Tom\n- Wohnt in Köln", {U("- Name: Tom"), U("- Wohnt in Köln")}},
      {"Neu:\n  - eingerückt\n* Stern\n-ohne Blank\r\n- mit CRLF", {U("  - eingerückt"), U("-ohne Blank"), U("- mit CRLF")}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_fact_lines(U(c.answer)), c.facts) << c.answer;
}

TEST(Memory, RequestTextAndBody) {
  // The prompt is compared word for word, including its ae and ue spellings, so a change to the
  // wording has to be made here as well.
  const QString intro =
      U("Analysiere dieses Gespraech und extrahiere NUR wirklich wichtige persoenliche Informationen ueber den Nutzer "
        "(Name, Beruf, Wohnort, Familie, Hobbys, konkrete Probleme, Vorlieben, Zukunftsplaene).");
  const QString tail =
      U("Antworte NUR mit neuen Stichpunkten die noch nicht bekannt sind, Format '- Info'.\n"
        "Wenn nichts Neues dabei ist: NICHTS");
  // With nothing known yet, the whole "Bereits bekannt:" block is left out, heading included.
  // Otherwise it stands between the dialogue and the closing instruction.
  EXPECT_EQ(memory_request_text(U("Ich heiße Tom"), U("Hallo Tom!"), QString()),
            intro + U("\n\nNutzer: Ich heiße Tom\nORVEL: Hallo Tom!\n\n") + tail);
  EXPECT_EQ(memory_request_text(U("u"), U("a"), U("[05.03.2026]\n- Name: Tom")),
            intro + U("\n\nNutzer: u\nORVEL: a\n\nBereits bekannt:\n[05.03.2026]\n- Name: Tom\n\n") + tail);

  // The quotes and the ö in the question show that the text survives JSON escaping.
  const Json body = Json::parse(memory_request_body(U("Frage \"ö\"")).toStdString());
  // Comparing parsed values ignores whitespace and escaping, while an additional field would still
  // fail the test.
  EXPECT_EQ(body, Json::parse(R"({"model": "qwen-plus", "messages": [{"role": "user", "content": "Frage \"ö\""}],
                                  "max_tokens": 200})"));
}

TEST(Memory, CompletionContent) {
  struct Case {
    QByteArray body;
    bool ok;
    const char* content;
  };
  // Success needs a string at choices[0].message.content, which is returned trimmed. Null, a
  // missing field, the streaming form with "delta", an error object and anything that is not JSON
  // return false. NICHTS is a valid content here; only the extraction gives it a meaning.
  const Case cases[] = {
      {completion(U("  - Name: Tom \n")), true, "- Name: Tom"},
      {completion(U("NICHTS")), true, "NICHTS"},
      {R"({"choices": []})", false, ""},
      {R"({"choices": [{"message": {"content": null}}]})", false, ""},
      {R"({"choices": [{"message": {"role": "assistant"}}]})", false, ""},
      {R"({"choices": [{"delta": {"content": "x"}}]})", false, ""},
      {R"({"error": {"message": "Incorrect API key provided.", "code": "invalid_api_key"}})", false, ""},
      {R"([1])", false, ""},
      {"<html>502</html>", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    QString content = U("unchanged");
    EXPECT_EQ(parse_completion_content(c.body, &content), c.ok) << c.body.toStdString();
    // After a failure only the return value counts; the test makes no demand on the output string.
    if (c.ok) {
      EXPECT_EQ(content, U(c.content));
    }
  }
}

// ---- profile.json ---------------------------------------------------------------------------------

TEST_F(MemoryTest, ProfileFile) {
  // Without a file the result is an empty object and not null, so callers can look up fields
  // directly.
  EXPECT_EQ(_load_profile(), Json::object());
  const Json p = make_profile_record(U("  Zoë  "), U("33"), U("female"), U("tr"), U("Köchin"), U("Schach"), true);
  _save_profile(p);
  // Fixes the stored bytes: field order, a space after each colon and comma, and umlauts as plain
  // UTF-8. The literal is split after \xb6 because the c of "chin" is a hex digit and would
  // otherwise become part of the escape.
  EXPECT_EQ(appdata.read_file(U("profile.json")),
            QByteArray("{\"name\": \"Zo\xc3\xab\", \"age\": \"33\", \"gender\": \"female\", \"language\": \"tr\", "
                       "\"job\": \"K\xc3\xb6" "chin\", \"hobbies\": \"Schach\", \"consent\": true}"));
  EXPECT_EQ(_load_profile(), p);

  struct Damaged {
    const char* bytes;
  };
  // Covers cut-off JSON, valid JSON that is not an object, an empty file and bytes that are not
  // UTF-8. Each reads like a missing profile.
  const Damaged damaged[] = {{"{\"name\": "}, {"[1, 2]"}, {"\"text\""}, {""}, {"\xff\xfe{}"}};
  for (const auto& d : damaged) {
    appdata.write_file(U("profile.json"), d.bytes);
    EXPECT_EQ(_load_profile(), Json::object()) << d.bytes;
  }

  _save_profile(p);
  _clear_profile();
  EXPECT_FALSE(QFile::exists(profile_file_path()));
  _clear_profile();  // nothing to remove: no error
}

TEST(Profile, RecordLimits) {
  const QString long_name(100, QLatin1Char('n'));
  const QString long_hobbies(400, QLatin1Char('h'));
  // An unacceptable value empties its own field and leaves the rest of the record intact. Texts
  // that are too long are cut to their limit instead.
  const Json p = make_profile_record(long_name, U("1234"), U("robot"), U("nb"), U(" Koch "), long_hobbies, false);
  // The name is plain ASCII, so the byte count of the std::string equals the number of characters.
  EXPECT_EQ(p["name"].get<std::string>().size(), size_t(PROFILE_NAME_MAX));
  EXPECT_EQ(p["age"], "");  // more than three digits
  EXPECT_EQ(p["gender"], "");
  EXPECT_EQ(p["language"], "");  // not one of the profile languages
  EXPECT_EQ(p["job"], "Koch");
  EXPECT_EQ(p["hobbies"].get<std::string>().size(), size_t(PROFILE_HOBBIES_MAX));
  EXPECT_EQ(p["consent"], false);

  struct AgeCase {
    const char* in;
    const char* out;
  };
  // Age stays a text of at most three digits after trimming, and 0 is accepted. The last entry is
  // an Arabic-Indic digit: Unicode calls it a digit, but only 0 to 9 are accepted.
  const AgeCase ages[] = {{"0", "0"}, {"999", "999"}, {" 42 ", "42"}, {"4a", ""}, {"-1", ""}, {"", ""}, {"٣", ""}};
  for (const auto& a : ages)
    EXPECT_EQ(make_profile_record({}, U(a.in), {}, {}, {}, {}, true)["age"], a.out) << a.in;
}

TEST(Profile, SavingNeedsConsentWhenFilled) {
  struct Case {
    const char* profile;
    bool may_save;
  };
  // Consent is needed as soon as one field is filled, and a missing consent entry counts as none.
  // Blanks alone do not fill a field, so "   " may be saved without consent, while the number 30
  // does although it is not a string.
  const Case cases[] = {
      {R"({"name": "Tom", "consent": false})", false},
      {R"({"gender": "male"})", false},
      {R"({"hobbies": "Lesen", "consent": true})", true},
      {R"({"name": "", "age": "", "gender": "", "language": "", "job": "", "hobbies": "", "consent": false})", true},
      {R"({"name": "   ", "consent": false})", true},
      {R"({"age": 30, "consent": false})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_may_be_saved(Json::parse(c.profile)), c.may_save) << c.profile;
}

// ---- extraction -----------------------------------------------------------------------------------

TEST_F(MemoryTest, ExtractionAnswers) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    int timeout_ms;
    MemoryExtractionOutcome outcome;
    const char* added;  // lines appended, "\n"-joined; nullptr: file untouched
  };
  FakeHttpResponse drop;
  drop.drop = true;
  // The HTTP 500 row carries a perfectly good fact, so it shows that the status is judged before
  // the body. The stalled row has a short limit of 300 ms, because it always waits for its full
  // length.
  const Case cases[] = {
      {"two facts", FakeHttpResponse::json(completion(U("- Name: Tom\n- Wohnt in Köln"))), 10000,
       MemoryExtractionOutcome::Saved, "[05.03.2026]\n- Name: Tom\n- Wohnt in Köln"},
      {"facts among prose", FakeHttpResponse::json(completion(U("Neu:\n- Mag Tee\nSonst nichts."))), 10000,
       MemoryExtractionOutcome::Saved, "[05.03.2026]\n- Mag Tee"},
      {"NICHTS", FakeHttpResponse::json(completion(U("NICHTS"))), 10000, MemoryExtractionOutcome::NothingNew, nullptr},
      {"NICHTS with blanks", FakeHttpResponse::json(completion(U("  NICHTS\n"))), 10000,
       MemoryExtractionOutcome::NothingNew, nullptr},
      {"empty answer", FakeHttpResponse::json(completion(U("   "))), 10000, MemoryExtractionOutcome::NothingNew,
       nullptr},
      {"no dash lines", FakeHttpResponse::json(completion(U("Der Nutzer heißt Tom."))), 10000,
       MemoryExtractionOutcome::NoFactLines, nullptr},
      {"HTTP 500", FakeHttpResponse::json(completion(U("- Name: Tom")), 500), 10000, MemoryExtractionOutcome::Failed,
       nullptr},
      {"HTTP 401", FakeHttpResponse::json(R"({"error": {"code": "invalid_api_key"}})", 401), 10000,
       MemoryExtractionOutcome::Failed, nullptr},
      {"not JSON", FakeHttpResponse::text("- Name: Tom"), 10000, MemoryExtractionOutcome::Failed, nullptr},
      {"no choices", FakeHttpResponse::json(R"({"choices": []})"), 10000, MemoryExtractionOutcome::Failed, nullptr},
      {"time-out", FakeHttpResponse::stalled(), 300, MemoryExtractionOutcome::Failed, nullptr},
      {"connection dropped", drop, 10000, MemoryExtractionOutcome::Failed, nullptr},
  };
  // Has no line feed at the end, so the expected text below adds one before the new lines.
  const QByteArray before = "[01.03.2026]\n- Hat einen Hund";
  for (const auto& c : cases) {
    appdata.write_file(U("memory.txt"), before);
    // Routes and recorded requests outlive a row; clearing both makes the request count below
    // refer to this row alone.
    server.clear_routes();
    server.clear_requests();
    server.route("POST", kPath, c.response);
    const MemoryExtractionResult r =
        run_memory_extraction(U("Ich heiße Tom"), U("Schön dich kennenzulernen, Tom!"), U("sk-test"), options(c.timeout_ms));
    // Compared as int, so that a failure prints readable numbers for the enum class.
    EXPECT_EQ(int(r.outcome), int(c.outcome)) << c.name;
    EXPECT_GE(server.request_count(), 1) << c.name;  // the network stack retries once after a drop
    const QByteArray want = c.added ? before + "\n" + QByteArray(c.added) : before;
    EXPECT_EQ(appdata.read_file(U("memory.txt")), want) << c.name;
    if (c.added) {
      // The reported lines include the date line, exactly as they were added to the file.
      EXPECT_EQ(r.added.join(QLatin1Char('\n')), U(c.added)) << c.name;
    }
    if (c.outcome == MemoryExtractionOutcome::Failed) {
      // The error text must not contain the API key, whatever made the request fail.
      EXPECT_FALSE(r.error.contains(U("sk-test"))) << c.name;
    }
    // Lets go of the connection that the time-out row leaves unanswered before the next row
    // starts.
    server.close_stalled();
  }
}

TEST_F(MemoryTest, RequestOnTheWire) {
  // The line feeds at both ends must not reach the prompt: the text expected at the end of this
  // test has the memory trimmed.
  appdata.write_file(U("memory.txt"), "\n[01.03.2026]\n- Hat einen Hund\n");
  server.route("POST", kPath, FakeHttpResponse::json(completion(U("NICHTS"))));
  run_memory_extraction(U("Ich gehe joggen"), U("Super!"), U("sk-secret"), options());
  // Ends the test if no request came, since first() needs a non-empty list.
  ASSERT_EQ(server.request_count(), 1);
  const FakeHttpRequest req = server.requests().first();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kPath);
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // With exceptions switched off, a malformed body gives a discarded value, which the is_object()
  // check then reports.
  const Json body = Json::parse(req.body.toStdString(), nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["model"], "qwen-plus");
  EXPECT_EQ(body["max_tokens"], 200);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(QString::fromStdString(body["messages"][0]["content"].get<std::string>()),
            memory_request_text(U("Ich gehe joggen"), U("Super!"), U("[01.03.2026]\n- Hat einen Hund")));
}

TEST_F(MemoryTest, SkipsWithoutKeyOrText) {
  // The route would deliver a fact, so a run that wrongly went ahead would show up both in the
  // request count and as a new memory file.
  server.route("POST", kPath, FakeHttpResponse::json(completion(U("- x"))));
  struct Case {
    const char* user;
    const char* assistant;
    const char* key;
  };
  // The last row shows that text made only of blanks counts as empty.
  const Case cases[] = {{"u", "a", ""}, {"", "a", "k"}, {"u", "", "k"}, {"  ", "a", "k"}};
  for (const auto& c : cases) {
    const auto r = run_memory_extraction(U(c.user), U(c.assistant), U(c.key), options());
    EXPECT_EQ(int(r.outcome), int(MemoryExtractionOutcome::Skipped)) << c.user << "|" << c.assistant << "|" << c.key;
  }
  // A key that would break the header line is not sent.
  EXPECT_EQ(int(run_memory_extraction(U("u"), U("a"), U("k\r\nX-Evil: 1"), options()).outcome),
            int(MemoryExtractionOutcome::Failed));
  // Covers the key with the line break as well: it ends as Failed and not as Skipped, but equally
  // without a request.
  EXPECT_EQ(server.request_count(), 0);
  EXPECT_FALSE(QFile::exists(memory_file_path()));
}

TEST_F(MemoryTest, EndpointFromTheConfiguration) {
  server.route("POST", kPath, FakeHttpResponse::json(completion(U("- Name: Tom"))));
  MemoryExtractionOptions o = options();
  // An empty base URL makes the extraction take dashscope_http_url from config.json. The address
  // written there ends in a slash, and the request must still arrive at kPath without a doubled
  // one.
  o.base_url = QUrl();
  appdata.write_file(U("config.json"),
                     QStringLiteral(R"({"dashscope_http_url": "%1/compatible-mode/v1/"})").arg(server.base_url()).toUtf8());
  EXPECT_EQ(int(run_memory_extraction(U("u"), U("a"), U("k"), o).outcome), int(MemoryExtractionOutcome::Saved));
  EXPECT_EQ(server.requests_to(kPath).size(), 1);

  // Plain HTTP to anything but this machine is refused before a byte is sent.
  appdata.write_file(U("config.json"), R"({"dashscope_http_url": "http://example.invalid/compatible-mode/v1"})");
  EXPECT_EQ(int(run_memory_extraction(U("u"), U("a"), U("k"), o).outcome), int(MemoryExtractionOutcome::Failed));
  // The one request is that of the first extraction.
  EXPECT_EQ(server.request_count(), 1);
}

TEST_F(MemoryTest, BackgroundExtractionReportsItsEnd) {
  server.route("POST", kPath, FakeHttpResponse::json(completion(U("- Name: Tom"))));
  // Atomic, because the callback may run on another thread than the test. It is captured by
  // reference and so has to outlive the extraction, which is why the future is waited for.
  std::atomic<int> callbacks{0};
  MemoryExtractionOptions o = options();
  o.on_done = [&](const MemoryExtractionResult& r) {
    if (r.outcome == MemoryExtractionOutcome::Saved) ++callbacks;
  };
  auto done = _extract_and_save_memory(U("Ich heiße Tom"), U("Hallo Tom"), U("k"), o);
  // A bounded wait, so that an extraction that hangs fails the test; calling get() straight away
  // would block without limit.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(int(done.get().outcome), int(MemoryExtractionOutcome::Saved));
  // Read right after the future is ready, so on_done has to have run before the result is handed
  // over.
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(appdata.read_file(U("memory.txt")), QByteArray("[05.03.2026]\n- Name: Tom"));

  // A skipped extraction finishes too.
  auto skipped = _extract_and_save_memory(U("u"), U("a"), QString(), o);
  ASSERT_EQ(skipped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(int(skipped.get().outcome), int(MemoryExtractionOutcome::Skipped));
}

TEST_F(MemoryTest, OverlappingExtractionsBothLand) {
  // 37 old lines leave room for three more, while the two extractions add four together.
  appdata.write_file(U("memory.txt"), QStringList(numbered(37)).join(QLatin1Char('\n')).toUtf8());
  // Both requests are answered only once both are in flight, so both read the same old file first.
  server.route("POST", kPath, [this](const FakeHttpRequest& req) {
    // The request body also contains the memory known so far. "Tom" marks the first extraction
    // only because neither fact can be saved before both requests have been sent.
    const bool tom = req.body.contains("Tom");
    FakeHttpResponse r = FakeHttpResponse::json(completion(tom ? U("- Name: Tom") : U("- Wohnt in Köln")));
    r.release_when = [this] { return server.request_count() >= 2; };
    return r;
  });
  auto a = _extract_and_save_memory(U("Ich heiße Tom"), U("Hallo"), U("k"), options());
  auto b = _extract_and_save_memory(U("Ich wohne in Köln"), U("Schön"), U("k"), options());
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(int(a.get().outcome), int(MemoryExtractionOutcome::Saved));
  EXPECT_EQ(int(b.get().outcome), int(MemoryExtractionOutcome::Saved));

  // Both prompts were built from the same 37 lines. For both facts to be here, the later save has
  // to append to the file as it is by then and not to the text it read for its prompt.
  const QStringList lines = _load_memory_lines();
  EXPECT_EQ(lines.size(), MEMORY_MAX_LINES);  // 37 + 2 + 2 = 41: the oldest line dropped out
  EXPECT_EQ(lines.first(), U("- Fakt 2"));
  // Either extraction may save first, so the facts are counted and not looked up at fixed
  // positions.
  EXPECT_EQ(lines.count(U("- Name: Tom")), 1);
  EXPECT_EQ(lines.count(U("- Wohnt in Köln")), 1);
  // Each extraction writes its own date line, even when the same date is already in the file.
  EXPECT_EQ(lines.count(U("[05.03.2026]")), 2);
}
