// The chat relay's pure parts (body, hints, pictures as data URLs, sentences, history limit, stream
// lines) and the request against a streaming fake relay, with the relay's hostile answers as a table.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include "conversation/relay_cases.h"
#include "conversation/relay_client.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Exercises the chat relay client from its pure helpers up to whole requests against a fake
// server. The first tests cover what goes out: model class, voice hint, pictures and the shortened
// history. The next ones cover what comes back, from raw bytes joined into lines, through parsed
// deltas, to sentences. The RelayRequest fixture then posts through a real client with short
// bounds. Its server needs the one QCoreApplication made here, whose argc and argv are static
// because Qt keeps using them for as long as the application object lives.
void app() {
  static int argc = 1;
  static char name[] = "test_relay_client";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

QString U(const char* s) { return QString::fromUtf8(s); }

// ---- Request body ------------------------------------------------------------------------------

TEST(RelayBody, ModelClassByMode) {
  struct Case { const char* mode; const char* model; };
  // Any mode other than mini falls back to nano, and the comparison is case-sensitive, so MINI
  // does too.
  const Case cases[] = {{"mini", "4.1-mini"}, {"nano", "nano"}, {"", "nano"}, {"qwen_realtime", "nano"}, {"MINI", "nano"}};
  for (const auto& c : cases) EXPECT_EQ(relay_model_class(U(c.mode)), U(c.model)) << c.mode;
}

TEST(RelayBody, VoiceHintsByteForByteRightAfterTheFirstMessageOfSpokenTurnsOnly) {
  EXPECT_EQ(voice_group_hint("mann").toUtf8(),
            QByteArray("Hinweis: Der Nutzer ist vermutlich ein erwachsener Mann. Sprich ihn entsprechend an."));
  EXPECT_EQ(voice_group_hint("frau").toUtf8(),
            QByteArray("Hinweis: Der Nutzer ist vermutlich eine erwachsene Frau. Sprich sie entsprechend an."));
  EXPECT_EQ(voice_group_hint("kind").toUtf8(),
            QByteArray("Hinweis: Der Nutzer ist vermutlich ein Kind. Sprich einfacher, freundlicher und kindgerecht."));
  // An unknown group has no hint, which is an empty string and not an error.
  EXPECT_TRUE(voice_group_hint("unbekannt").isEmpty());

  const Json history = Json::array({Json{{"role", "system"}, {"content", "S"}}, Json{{"role", "user"}, {"content", "a"}},
                                    Json{{"role", "assistant"}, {"content", "b"}}, Json{{"role", "user"}, {"content", "c"}}});
  const Json mic = relay_messages(history, "mic", "frau");
  // Four messages plus the hint. It sits at index 1, so the system message stays first and the
  // first user message moves to index 2.
  ASSERT_EQ(mic.size(), 5u);
  EXPECT_EQ(mic[0]["content"], "S");
  EXPECT_EQ(mic[1]["role"], "system");
  EXPECT_EQ(QString::fromStdString(mic[1]["content"].get<std::string>()), voice_group_hint("frau"));
  EXPECT_EQ(mic[2]["content"], "a");
  // Typed turns, an empty group and the source spontan must leave the history untouched; mic is
  // the source that gets a hint here.
  EXPECT_EQ(relay_messages(history, "text", "frau"), history);
  EXPECT_EQ(relay_messages(history, "mic", ""), history);
  EXPECT_EQ(relay_messages(history, "spontan", "mann"), history);
}

TEST(RelayBody, FieldsInOrderAsUtf8Json) {
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "Grüß dich"}}});
  const QByteArray body = relay_request_body("4.1-mini", messages, true);
  // A byte comparison, so the order of the keys counts: a Json type that sorted them would put
  // has_image first. The ü must go out as UTF-8, not as an escape.
  EXPECT_EQ(body, QByteArray(R"({"mode":"4.1-mini","messages":[{"role":"user","content":"Grüß dich"}],"has_image":true})"));
}

TEST(RelayBody, PlainTextAndCameraPicture) {
  // The arguments are text, picture path and camera picture in Base64. The result has two forms,
  // one for the relay and one to be kept in the history.
  const RelayUserContent plain = relay_user_content("Hallo", "", "");
  EXPECT_EQ(plain.relay, "Hallo");
  EXPECT_EQ(plain.history, "Hallo");
  EXPECT_FALSE(plain.has_image);

  const RelayUserContent cam = relay_user_content("", "", "QUJD");
  ASSERT_TRUE(cam.relay.is_array());
  EXPECT_EQ(cam.relay[0], (Json{{"type", "text"}, {"text", " "}}));  // a single blank without text
  EXPECT_EQ(cam.relay[1], (Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}}}}));
  // The camera picture goes to the relay but leaves no trace in the history, which keeps the plain
  // text.
  EXPECT_EQ(cam.history, "");
  EXPECT_TRUE(cam.has_image);

  // A picture path that does not exist: the camera picture (or the text) goes instead.
  const RelayUserContent missing = relay_user_content("Was ist das?", "/nicht/da.png", "QUJD");
  EXPECT_EQ(missing.relay[0]["text"], "Was ist das?");
  EXPECT_EQ(missing.history, "Was ist das?");
}

// The format is passed explicitly and does not follow from a file name, which lets the table below
// put PNG or BMP bytes under other extensions.
QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// Splits the URL at the first semicolon and the first comma. In data:image/jpeg;base64, the
// semicolon is at index 15, so the type is the 15 - 11 = 4 characters jpeg.
QImage data_url_image(const std::string& url, QByteArray* type) {
  const QByteArray u = QByteArray::fromStdString(url);
  const int semi = u.indexOf(';');
  *type = u.mid(11, semi - 11);  // after "data:image/"
  EXPECT_TRUE(u.mid(semi).startsWith(";base64,"));
  return QImage::fromData(QByteArray::fromBase64(u.mid(u.indexOf(',') + 1)));
}

TEST(RelayBody, PictureFilesAsDataUrlsByType) {
  QTemporaryDir dir;
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(QColor(10, 200, 30));
  // No TIFF writer here: the .tif files hold BMP bytes, which the reader recognises by content.
  struct Case { const char* name; const char* format; const char* type; bool same_bytes; };
  // The announced type follows the extension, not the content: h.webp holds PNG bytes and is still
  // announced as webp, and a name without extension counts as jpeg. The bmp and tif rows are
  // converted to real JPEG data; the others must go out byte for byte.
  const Case cases[] = {{"a.png", "PNG", "png", true},   {"b.jpg", "JPEG", "jpeg", true},
                        {"c.JPEG", "JPEG", "jpeg", true}, {"d.bmp", "BMP", "jpeg", false},
                        {"e.tif", "BMP", "jpeg", false}, {"f.tiff", "BMP", "jpeg", false},
                        {"g", "PNG", "jpeg", true},       {"h.webp", "PNG", "webp", true}};
  for (const auto& c : cases) {
    const QString path = dir.filePath(c.name);
    const QByteArray bytes = encoded(image, c.format);
    ASSERT_FALSE(bytes.isEmpty()) << c.name;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the buffered bytes, so the code under test reads the complete file.
    f.close();
    // A camera picture is passed as well, to show that an existing file takes precedence over it.
    const RelayUserContent content = relay_user_content("", path, "QUJD");
    ASSERT_TRUE(content.error.isEmpty()) << c.name;
    EXPECT_TRUE(content.has_image);
    // With a picture file an empty text becomes a standard question, while a camera picture gets a
    // single blank.
    EXPECT_EQ(content.relay[0]["text"], "Was ist auf diesem Bild?") << c.name;
    EXPECT_EQ(content.history[0]["text"], "Was ist auf diesem Bild?");
    // The history stores the path and not the encoded picture, which keeps it small.
    EXPECT_EQ(content.history[1], (Json{{"type", "image"}, {"path", path.toStdString()}})) << c.name;
    const std::string url = content.relay[1]["image_url"]["url"].get<std::string>();
    QByteArray type;
    const QByteArray prefix = QByteArray("data:image/") + c.type + ";base64,";
    EXPECT_EQ(QByteArray::fromStdString(url).left(prefix.size()), prefix) << c.name;
    if (c.same_bytes) {
      EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(url).mid(prefix.size())), bytes) << c.name;
    } else {
      const QImage back = data_url_image(url, &type);
      EXPECT_EQ(back.size(), image.size()) << c.name;
      // JPEG data starts with these two bytes, so this proves a real conversion and not merely a
      // changed label.
      EXPECT_TRUE(QByteArray::fromBase64(QByteArray::fromStdString(url).mid(prefix.size())).startsWith("\xff\xd8"));
    }
  }
}

TEST(RelayBody, PictureFileOverTenMegabytesGoesAsJpegOfAtMost2048Pixels) {
  QTemporaryDir dir;
  // Noise does not compress: 3000 x 1200 pixels make a PNG of about 11 MB.
  QImage image(3000, 1200, QImage::Format_RGB888);
  // A fixed seed gives the same picture, and so the same file size, on each run.
  quint32 seed = 12345;
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    // Three bytes per pixel in RGB888, so a row has 3000 x 3 = 9000 bytes to fill.
    for (int x = 0; x < image.width() * 3; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat quickly; the lowest one
      // merely alternates, and a regular pattern would compress.
      line[x] = uchar(seed >> 24);
    }
  }
  const QString path = dir.filePath("gross.png");
  // Quality 0 asks Qt for the strongest PNG compression, so the size comes from the noise alone:
  // 3000 x 1200 x 3 = 10.8 million bytes.
  ASSERT_TRUE(image.save(path, "PNG", 0));
  // Guards the premise: a file below the limit would go out unchanged, and the checks that follow
  // would be testing another path.
  ASSERT_GT(QFileInfo(path).size(), RELAY_IMAGE_MAX_FILE_BYTES);
  QString url, error;
  ASSERT_TRUE(image_file_data_url(path, &url, &error)) << error.toStdString();
  QByteArray type;
  const QImage back = data_url_image(url.toStdString(), &type);
  EXPECT_EQ(type, "jpeg");
  // The longer side is reduced to 2048 and the shape is kept: 1200 x 2048 / 3000 = 819.2, cut to
  // 819.
  EXPECT_EQ(back.size(), QSize(2048, 819));
  EXPECT_LT(url.size(), 4 * 1024 * 1024);
}

TEST(RelayBody, UnreadablePictureIsAnError) {
  QTemporaryDir dir;
  // A bmp has to be decoded before it can go out as JPEG, so unreadable content comes to light
  // here.
  const QString path = dir.filePath("kaputt.bmp");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("kein Bild");
  f.close();
  const RelayUserContent content = relay_user_content("Hier", path, "");
  // An existing but unreadable file is reported, whereas a path that does not exist falls back to
  // the camera picture or the text.
  EXPECT_FALSE(content.error.isEmpty());
}

// ---- History limit -----------------------------------------------------------------------------

TEST(RelayHistory, CutToTheSystemMessageAndTheLastTenAboveFifteen) {
  Json h = Json::array({Json{{"role", "system"}, {"content", "S"}}});
  for (int i = 1; i <= 14; ++i) h.push_back(Json{{"role", "user"}, {"content", std::to_string(i)}});
  EXPECT_EQ(limit_history(h), h);  // 15 messages stay
  h.push_back(Json{{"role", "user"}, {"content", "15"}});
  h.push_back(Json{{"role", "user"}, {"content", "16"}});  // 17: the eighth exchange
  // The system message plus the last ten: of the messages 1 to 16 that leaves 7 to 16, eleven
  // entries in all.
  const Json cut = limit_history(h);
  ASSERT_EQ(cut.size(), 11u);
  EXPECT_EQ(cut[0]["content"], "S");
  EXPECT_EQ(cut[1]["content"], "7");
  EXPECT_EQ(cut[10]["content"], "16");
}

// ---- Sentences ---------------------------------------------------------------------------------

TEST(RelaySentences, Table) {
  struct Case {
    const char* name;
    std::vector<QString> deltas;
    std::vector<QString> sentences;  // all released pieces, finish() last when not empty
  };
  // Joined with the 150 letters below this makes 400 characters without a sentence end. The cut
  // falls on the blank at index 249, which is dropped, leaving pieces of 249 and 150.
  const QString a250 = QString(249, QLatin1Char('a')) + QLatin1Char(' ');  // blank at position 249 ...
  const QString b150 = QString(150, QLatin1Char('b'));
  // Without a blank the cut is made by length: 300, 300, and the last 100 come from finish().
  const QString nospace = QString(700, QLatin1Char('x'));
  // The blank at index 2 would split off a tiny piece, so it is passed over. The 403 characters
  // are cut at 300 instead, which leaves 103.
  const QString early = QStringLiteral("ab ") + QString(400, QLatin1Char('y'));  // blank before position 20
  const std::vector<Case> cases = {
      {"a short answer waits for the end", {"Hallo."}, {"Hallo."}},
      {"a sentence at its full stop", {"Mir geht ", "es gut.", " Und dir?"}, {"Mir geht es gut.", "Und dir?"}},
      {"a question and an exclamation", {"Wie heißt du? ", "Sag es mir!"}, {"Wie heißt du?", "Sag es mir!"}},
      {"400 characters cut at the last blank", {a250 + b150}, {QString(249, QLatin1Char('a')), b150}},
      {"a long run without blanks cut every 300", {nospace},
       {QString(300, QLatin1Char('x')), QString(300, QLatin1Char('x')), QString(100, QLatin1Char('x'))}},
      {"a blank before position 20 does not count", {early}, {early.left(300), early.mid(300)}},
      {"blanks only", {"   "}, {}},
  };
  for (const auto& c : cases) {
    SentenceChunker chunker;
    std::vector<QString> out;
    for (const QString& d : c.deltas)
      for (const QString& s : chunker.push(d)) out.push_back(s);
    // Text without a sentence end stays in the chunker until this call; leaving it out would lose
    // the end of an answer.
    const QString rest = chunker.finish();
    if (!rest.isEmpty()) out.push_back(rest);
    EXPECT_EQ(out, c.sentences) << c.name;
  }
  // The first 250 characters go at once; the rest stays in the buffer.
  SentenceChunker chunker;
  const QStringList first = chunker.push(a250 + b150);
  ASSERT_EQ(first.size(), 1);
  EXPECT_EQ(first[0].size(), 249);
  // Trimmed, so the check does not depend on whether the blank at the cut still leads the buffer.
  EXPECT_EQ(chunker.pending().trimmed(), b150);
}

// ---- Stream lines ------------------------------------------------------------------------------

TEST(RelayLines, Table) {
  using K = RelayLine::Kind;
  struct Case { const char* line; K kind; const char* text; };
  // Lines that are no data, no JSON object or have an unexpected shape are passed over, so one odd
  // line does not end the stream. An error counts when it is true or an object, not when it is
  // false or null. Its message is passed on unchanged, markup included, and a missing or non-text
  // message gives the fixed wording.
  const Case cases[] = {
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", K::Delta, "Hi"},
      {R"(data:{"choices":[{"delta":{"content":"ohne Blank"}}]}   )", K::Delta, "ohne Blank"},
      {"  data: [DONE]\r", K::Done, ""},
      {"data: [DONE]", K::Done, ""},
      {": keep-alive", K::Ignored, ""},
      {"event: message", K::Ignored, ""},
      {"", K::Ignored, ""},
      {"data: kein json", K::Ignored, ""},
      {"data: [1,2]", K::Ignored, ""},
      {"data: \"text\"", K::Ignored, ""},
      {R"(data: {"choices":[]})", K::Ignored, ""},
      {R"(data: {"choices":{}})", K::Ignored, ""},
      {R"(data: {"choices":[{"delta":{"content":null}}]})", K::Ignored, ""},
      {R"(data: {"choices":[{"delta":{"content":7}}]})", K::Ignored, ""},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", K::Ignored, ""},
      {R"(data: {"choices":[{"delta":"x"}]})", K::Ignored, ""},
      {R"(data: {"choices":[5]})", K::Ignored, ""},
      {R"(data: {"error":true,"message":"<i>weg</i>"})", K::Error, "<i>weg</i>"},
      {R"(data: {"error":true})", K::Error, "Lambda Fehler"},
      {R"(data: {"error":true,"message":3})", K::Error, "Lambda Fehler"},
      {R"(data: {"error":{"message":"Incorrect API key"}})", K::Error, "Incorrect API key"},
      {R"(data: {"error":false,"choices":[{"delta":{"content":"ok"}}]})", K::Delta, "ok"},
      {R"(data: {"error":null,"choices":[{"delta":{"content":"ok"}}]})", K::Delta, "ok"},
  };
  for (const auto& c : cases) {
    const RelayLine l = parse_relay_line(QByteArray(c.line));
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.text, U(c.text)) << c.line;
  }
}

TEST(RelayLines, ReaderJoinsPiecesAndRefusesAnOverlongLine) {
  RelayLineReader reader(16);
  QList<QByteArray> lines;
  EXPECT_TRUE(reader.push("data: a", &lines));
  EXPECT_TRUE(lines.isEmpty());
  // CR, LF and the pair of both each end a line, and empty lines are dropped. The first piece
  // completes the waiting text to data: abc, and the lone CR separates x from y.
  EXPECT_TRUE(reader.push("bc\r\n\r\nx\ry\n", &lines));
  EXPECT_EQ(lines, (QList<QByteArray>{"data: abc", "x", "y"}));
  lines.clear();
  EXPECT_TRUE(reader.push(QByteArray(16, 'z'), &lines));  // as long as allowed
  EXPECT_FALSE(reader.push("z", &lines));                 // one more without a line end
  // The line end comes too late: the refusal is permanent, and the 16 bytes already collected must
  // not appear as a line.
  EXPECT_FALSE(reader.push("\n", &lines));                // and refused from then on
  EXPECT_TRUE(lines.isEmpty());
}

// ---- The request against the fake relay --------------------------------------------------------

class RelayRequest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }
  // Returns when the request is over, by which time the callback has filled deltas. The list is
  // emptied first, so several posts in one test do not mix.
  RelayStreamResult post(RelayClient& client, const QByteArray& body = "{}", std::function<bool()> stale = {}) {
    deltas.clear();
    return client.post(server.url("/relay"), body, stale, [this](const QString& d) { deltas << d; });
  }
  // Bounds small enough for a silent or endless answer to run into them quickly; other options
  // keep their defaults.
  RelayClientOptions quick() {
    RelayClientOptions o;
    o.silence_timeout_ms = 400;
    o.max_answer_chars = 1000;
    return o;
  }
  // Members are initialised in the order of declaration and before SetUp() runs, so this line has
  // to stay above the server.
  bool app_first_ = (app(), true);  // before the fake: it needs the application object
  test::FakeHttpServer server;
  QStringList deltas;
};

TEST_F(RelayRequest, SilenceBoundIsThirtySecondsByDefault) {
  // Reads the options of a default-built client, since the other request tests shorten this bound
  // or set it themselves.
  EXPECT_EQ(RelayClient().options().silence_timeout_ms, 30000);
  EXPECT_EQ(RelayClient().options().max_line_bytes, 1024 * 1024);
  EXPECT_EQ(RelayClient().options().max_answer_chars, 100000);
}

TEST_F(RelayRequest, StreamsDeltasAndSendsOnlyContentTypeOfOurs) {
  server.route("POST", "/relay",
               test::FakeHttpResponse::sse({R"({"choices":[{"delta":{"content":"","role":"assistant"}}]})",
                                            R"({"choices":[{"delta":{"content":"Hallo"}}]})",
                                            R"({"choices":[{"delta":{"content":" Welt."}}]})", "[DONE]"},
                                           5));
  RelayClient client(quick());
  const RelayStreamResult r = post(client, R"({"mode":"nano"})");
  EXPECT_EQ(r.status, RelayStreamResult::Status::Done) << r.error.toStdString();
  EXPECT_EQ(r.answer, "Hallo Welt.");
  // Four records arrive but just two deltas: the opening one has empty content and [DONE] carries
  // no text.
  EXPECT_EQ(deltas, (QStringList{"Hallo", " Welt."}));
  ASSERT_EQ(server.requests().size(), 1);
  const test::FakeHttpRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"mode":"nano"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.has_header("Authorization"));
  // Looks for the word in any header name, so a key sent under an unforeseen name is noticed too.
  for (const auto& h : req.headers) EXPECT_FALSE(h.first.toLower().contains("key")) << h.first.toStdString();
}

TEST_F(RelayRequest, HostileAnswersTable) {
  // One client serves all the rows, so a failed answer must not affect the request after it.
  RelayClient client(quick());
  // The table is given the client's own limit of 1000 characters, so its cases stay in step with
  // the bound in quick().
  for (const test::RelayCase& c : test::relay_cases(client.options().max_answer_chars)) {
    server.route("POST", "/relay", c.response);
    QElapsedTimer t;
    t.start();
    const RelayStreamResult r = post(client);
    // Releases an answer the server may still be holding open before the next row replaces the
    // route.
    server.close_stalled();
    if (c.ok) {
      EXPECT_EQ(r.status, RelayStreamResult::Status::Done) << c.name << ": " << r.error.toStdString();
    } else {
      EXPECT_EQ(r.status, RelayStreamResult::Status::Failed) << c.name;
      EXPECT_TRUE(r.error.startsWith(QString::fromUtf8(c.error))) << c.name << ": " << r.error.toStdString();
    }
    // Checked for failed rows too: text received before the failure has to match the table as
    // well.
    EXPECT_EQ(r.answer, QString::fromUtf8(c.answer)) << c.name;
    EXPECT_LT(t.elapsed(), 10000) << c.name;
  }
}

TEST_F(RelayRequest, AbortFromAnotherThreadEndsAtOnceAndStaleStopsAtTheNextLine) {
  test::FakeHttpResponse held = test::raw_stream({test::delta_record("Erst ")});
  held.hold_open = true;
  server.route("POST", "/relay", held);
  RelayClientOptions o = quick();
  // Much longer than the 5 seconds allowed below, so an early end cannot come from the silence
  // bound and must come from abort().
  o.silence_timeout_ms = 30000;
  RelayClient client(o);
  // Written by the delta callback and read by the other thread, hence atomic. It makes the abort
  // wait until a delta has arrived, so it hits a running request.
  std::atomic<bool> started{false};
  std::thread aborter([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    client.abort();
  });
  QElapsedTimer t;
  t.start();
  const RelayStreamResult r =
      client.post(server.url("/relay"), "{}", {}, [&](const QString&) { started = true; });
  // Must come before the thread object is destroyed, since destroying a joinable std::thread ends
  // the program.
  aborter.join();
  EXPECT_EQ(r.status, RelayStreamResult::Status::Stopped);
  // Stopping keeps the text that had already arrived.
  EXPECT_EQ(r.answer, "Erst ");
  EXPECT_LT(t.elapsed(), 5000);
  server.close_stalled();

  // A generation that changed before the request: nothing goes out.
  const int before = server.request_count();
  const RelayStreamResult stale = post(client, "{}", [] { return true; });
  EXPECT_EQ(stale.status, RelayStreamResult::Status::Stopped);
  EXPECT_EQ(server.request_count(), before);

  // Stale after the first line: the rest is not read.
  server.route("POST", "/relay",
               test::raw_stream({test::delta_record("Eins "), test::delta_record("Zwei "), test::DONE_RECORD}, 50));
  int calls = 0;
  // The generation counts as stale once a delta has been delivered: Eins raises calls to 1, the
  // next check says stop, and Zwei is never handed over. The same client was aborted above, so an
  // abort ends the running request and does not block later ones.
  const RelayStreamResult cut =
      client.post(server.url("/relay"), "{}", [&] { return calls > 0; }, [&](const QString&) { ++calls; });
  EXPECT_EQ(cut.status, RelayStreamResult::Status::Stopped);
  EXPECT_EQ(cut.answer, "Eins ");
}

TEST_F(RelayRequest, ClosedClientSendsNothingMore) {
  server.route("POST", "/relay", test::FakeHttpResponse::sse({R"({"choices":[{"delta":{"content":"x"}}]})", "[DONE]"}));
  RelayClient client(quick());
  // Closed before any request. Unlike an abort, this is lasting: a later post reports Stopped and
  // nothing reaches the server.
  client.close();
  EXPECT_EQ(post(client).status, RelayStreamResult::Status::Stopped);
  EXPECT_EQ(server.request_count(), 0);
}

TEST(RelayEndpoint, UnsetIsNotSetAndPlainHttpOnlyOnLoopback) {
  test::ScopedAppData data;
  // Cleared first, because a value set on the machine running the test would hide the missing
  // setting.
  qunsetenv("ORVEL_CHAT_RELAY_URL");
  EndpointResult r = chat_relay_endpoint();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "kein Chat-Relay eingestellt");
  data.write_file("config.json", R"({"chat_relay_url": "http://relay.example.com/chat"})");
  // Plain http to a host other than the loopback is refused; the same host is accepted below with
  // https.
  EXPECT_FALSE(chat_relay_endpoint().ok);
  data.write_file("config.json", R"({"chat_relay_url": "https://relay.example.com/chat"})");
  r = chat_relay_endpoint();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.url.toString(), "https://relay.example.com/chat");
  // config.json still holds the https address, so port 9 in the result shows that the environment
  // variable takes precedence. It also shows that plain http is accepted on the loopback.
  qputenv("ORVEL_CHAT_RELAY_URL", "http://127.0.0.1:9/relay");
  r = chat_relay_endpoint();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.url.port(), 9);
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  qunsetenv("ORVEL_CHAT_RELAY_URL");
}

}  // namespace
}  // namespace orvel
