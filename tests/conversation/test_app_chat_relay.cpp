// The chat relay turn on the whole application object (offscreen) outside the realtime modes: a
// typed and a spoken turn end to end against a streaming fake relay, the answer read out by the
// speech pipeline against the stand-in speech service (the mixer plays into a file), hostile relay
// answers as a table, interruptions, turns meeting a running request, and spontaneous remarks on a
// camera fed from a clip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextEdit>

#include <SDL.h>
#include <SDL_mixer.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "avatars/avatar_files.h"
#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "camera/spontaneous.h"
#include "conversation/relay_cases.h"
#include "conversation/relay_client.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_tts_server.h"
#include "speech/mixer_stream.h"
#include "speech/speech_test_util.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "ui/speak_button.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpResponse;

// The speech clip is made once per process and kept in a function-local static, so later tests get
// the cached bytes instead of a new synthesis. A failed synthesis is cached too, as an empty
// array; SetUp asserts that the array is not empty, so the tests then fail before an application
// is built.
QByteArray sentence_mp3() {
  static QByteArray bytes = [] {
    static QTemporaryDir dir;
    QString path;
    if (!test::make_speech_mp3(dir.path(), QStringLiteral("s"), QStringLiteral("Ein Satz."), &path)) return QByteArray();
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  return bytes;
}

// SetUp puts this value into DASHSCOPE_API_KEY. The typed turn searches the relay request's body
// and headers for it, so it has to be a text that cannot turn up there by chance.
const char* const SECRET = "geheimer-dienst-schluessel-4711";

// One call of the application's _tts_queue_observer: either a sentence to be spoken or, with end
// set, the marker that closes a turn. Tests compare gen with _current_gen() to tell whether an
// entry still belongs to the running generation.
struct Queued {
  long long gen;
  QString sentence;
  bool end;
};

// Each test gets its own relay, speech service and data folder, and calls make_app() once its
// environment is ready. Routes are set before a turn starts, and turn_over() then waits for its
// end. The application's callbacks capture this and use mutex_, queued_ and extractions_, which
// are declared after app_ and so would be destroyed before it. TearDown must therefore destroy the
// application explicitly.
class AppChatRelay : public ::testing::Test {
 protected:
  // SDL reads these variables when it initialises a subsystem, so they are set before the first
  // test builds an application. The disk driver writes the mixed sound into mixer.raw and needs no
  // sound card.
  static void SetUpTestSuite() {
    record_dir_ = new QTemporaryDir;
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QDir(record_dir_->path()).filePath(QStringLiteral("mixer.raw")).toUtf8());
    qputenv("SDL_VIDEODRIVER", "dummy");
  }
  // The configuration file and the two service URLs must be in place before make_app() runs, as
  // the application is built against them. A test that needs other settings changes them between
  // SetUp and make_app().
  void SetUp() override {
    ASSERT_TRUE(tts_.ok()) << tts_.error().toStdString();
    ASSERT_FALSE(sentence_mp3().isEmpty());
    tts_.set_audio(sentence_mp3());
    data_ = std::make_unique<test::ScopedAppData>();
    data_->write_file(QStringLiteral("config.json"),
                      R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false,
                          "gpt_mode": "qwen_realtime", "app_lang": "de", "spontan_modus": "immer"})");
    qputenv("ORVEL_EDGE_TTS_WS_URL", tts_.url().toString().toUtf8());
    qputenv("ORVEL_CHAT_RELAY_URL", relay_.url(QStringLiteral("/relay")).toString().toUtf8());
    qputenv("DASHSCOPE_API_KEY", SECRET);
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
  }
  void TearDown() override {
    // Streams the relay still holds open are let go first, then the application is destroyed while
    // the fakes and the environment are still there. The variables are removed only after that.
    // The reset does nothing if a test built no application or has already destroyed it.
    relay_.close_stalled();
    app_.reset();
    MixerStream::instance().stop_all();
    set_program_assets_dir(QString());
    qunsetenv("ORVEL_EDGE_TTS_WS_URL");
    qunsetenv("ORVEL_CHAT_RELAY_URL");
    qunsetenv("DASHSCOPE_API_KEY");
  }

  // The window is not shown: showing would start the realtime session of the start-up mode. The
  // start-up stored "qwen_realtime"; the classic mode is chosen afterwards.
  ORVELApp& make_app(const char* gpt_mode = "mini") {
    app_ = std::make_unique<ORVELApp>();
    // Short limits keep the silent and the oversized answers quick to test. A test that holds a
    // stream open on purpose raises the silence timeout after make_app(), or the turn would end by
    // itself after half a second. The character limit is also what relay_cases() is given to build
    // its table.
    app_->_relay_options.silence_timeout_ms = 500;
    app_->_relay_options.max_answer_chars = 1000;
    app_->_tts_queue_observer = [this](long long gen, const QString& sentence, bool end) {
      // The lock is needed because relay and speech work does not stay on the test's thread, while
      // queued() reads the same vector from there.
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back({gen, sentence, end});
    };
    // Takes the place of the memory extraction and only records the exchange, so that a test can
    // check what would have been handed over.
    app_->_relay_memory_extraction = [this](const QString& user, const QString& answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      extractions_.push_back({user, answer});
    };
    const std::string mode = gpt_mode;
    EXPECT_TRUE(try_update_config([&](Json& c) { c["gpt_mode"] = mode; }));
    return *app_;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until(pred, timeout);
  }
  void type(const QString& text) {
    app_->input->setText(text);
    app_->handle_input();
  }
  QString chat() const { return app_->chat->toPlainText(); }
  // Counts over the whole chat text, so the number grows from turn to turn. A test with several
  // failing turns has to compare it with a running total, not with 1.
  int errors() const { return chat().count(QStringLiteral("Fehler: ")); }
  // Returns a copy made under the lock, so callers can walk through it while the observer goes on
  // appending.
  std::vector<Queued> queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  // Counts the end markers since make_app(), whatever their generation, so the marker of an
  // interrupted turn counts as well. That is why turn_over() takes a running total: the second
  // turn of a test waits for 2.
  int ends() {
    int n = 0;
    for (const Queued& q : queued()) n += q.end ? 1 : 0;
    return n;
  }
  // Probes the request lock without waiting and gives it back at once; false means that a turn
  // still holds it. The thread that calls this must not own the lock itself, as try_lock() on a
  // timed_mutex is undefined for its owner.
  bool lock_free() {
    std::timed_mutex& m = peer(*app_)._ask_lock;
    if (!m.try_lock()) return false;
    m.unlock();
    return true;
  }
  // The turn is over: its end marker queued and the relay lock given back.
  bool turn_over(int end_count) { return wait([&] { return ends() >= end_count && lock_free(); }); }
  // Written on the GUI thread, which is this one.
  QString mode() { return peer(*app_)._mode; }
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and no
  // request at all gives null. Neither is an object, so an is_object() check catches both cases.
  Json last_body() {
    const auto reqs = relay_.requests_to("/relay");
    if (reqs.isEmpty()) return Json();
    return Json::parse(reqs.last().body.toStdString(), nullptr, false);
  }
  // Counts the matching requests instead of only finding one, so a comparison with 1 also notices
  // a sentence that was sent to the speech service twice.
  int ssml_with(const QString& text) {
    int n = 0;
    for (const auto& r : tts_.requests()) n += QString::fromUtf8(r.ssml).contains(text) ? 1 : 0;
    return n;
  }

  static QTemporaryDir* record_dir_;
  QApplication* gui_ = test::gui_app();  // first: the fakes need the application object
  test::FakeHttpServer relay_;
  test::FakeTtsServer tts_;
  std::unique_ptr<test::ScopedAppData> data_;
  std::unique_ptr<ORVELApp> app_;
  std::mutex mutex_;
  std::vector<Queued> queued_;
  std::vector<std::pair<QString, QString>> extractions_;
};
QTemporaryDir* AppChatRelay::record_dir_ = nullptr;

// Builds a complete answer in the chat completion stream format: a first chunk with only the role,
// one chunk per delta, a usage chunk with an empty choices list, then [DONE]. Two deltas thus give
// five payloads. The deltas are pasted into the JSON text unescaped, so a quote or backslash in
// them would have to be escaped by the caller.
FakeHttpResponse answer_stream(const QList<QByteArray>& deltas, int interval_ms = 20) {
  QList<QByteArray> payloads{R"({"choices":[{"delta":{"content":"","role":"assistant"},"index":0}]})"};
  for (const QByteArray& d : deltas) payloads << QByteArray(R"({"choices":[{"delta":{"content":")") + d + "\"}}]}";
  payloads << R"({"choices":[],"usage":{"total_tokens":3}})" << "[DONE]";
  return FakeHttpResponse::sse(payloads, interval_ms);
}

TEST_F(AppChatRelay, TypedTurnStreamedReadOutSentenceBySentenceAndRemembered) {
  make_app();
  // The cuts between the deltas deliberately miss the sentence ends. The first sentence has to be
  // joined from two deltas, and the second arrives with a leading space that must be gone in the
  // speech queue but kept in the chat.
  relay_.route("POST", "/relay", answer_stream({"Mir geht ", "es gut.", " Und dir?"}));
  type(QStringLiteral("Wie geht es dir?"));
  ASSERT_TRUE(turn_over(1));
  // The end marker can be queued before the last text has reached the chat widget, so the chat
  // gets a wait of its own. The line may or may not be followed by a line break.
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Und dir?\n")) || chat().endsWith("Und dir?"); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Wie geht es dir?"))) << chat().toStdString();
  EXPECT_TRUE(chat().contains(QStringLiteral("ORVEL › Mir geht es gut. Und dir?"))) << chat().toStdString();
  EXPECT_EQ(errors(), 0);

  // The body: the model class of "mini", the history with the question last, no picture.
  const Json body = last_body();
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["mode"], "4.1-mini");
  EXPECT_EQ(body["has_image"], false);
  ASSERT_GE(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_FALSE(body["messages"][0]["content"].get<std::string>().empty());
  EXPECT_EQ(body["messages"].back(), (Json{{"role", "user"}, {"content", "Wie geht es dir?"}}));
  // Only our Content-Type; the service key goes nowhere near the relay.
  const test::FakeHttpRequest req = relay_.requests_to("/relay").last();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.body.contains(SECRET));
  for (const auto& h : req.headers) EXPECT_FALSE(h.second.contains(SECRET)) << h.first.toStdString();

  // Two sentences and one end marker, all of the answer's generation.
  const std::vector<Queued> q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].sentence, QStringLiteral("Mir geht es gut."));
  EXPECT_EQ(q[1].sentence, QStringLiteral("Und dir?"));
  EXPECT_TRUE(q[2].end);
  EXPECT_EQ(q[0].gen, q[2].gen);
  EXPECT_EQ(q[1].gen, q[2].gen);
  EXPECT_EQ(q[2].gen, app_->_current_gen());
  // The speech service is asked for both, and the avatar is idle once they have played.
  ASSERT_TRUE(wait([&] { return ssml_with("Mir geht es gut.") == 1 && ssml_with("Und dir?") == 1; }));
  // The longer limit leaves room for both sentences to be fetched and played to the end.
  ASSERT_TRUE(wait([&] { return mode() == QLatin1String("idle") && !app_->_tts_playing(); }, 30s));

  // Both histories; the memory extraction gets the exchange.
  const Json h = app_->conversation_history().history();
  // The system message, the question and the answer. Both lists are equal here because the turn
  // carries no picture; the dropped picture test shows where they differ.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1], (Json{{"role", "user"}, {"content", "Wie geht es dir?"}}));
  EXPECT_EQ(h[2], (Json{{"role", "assistant"}, {"content", "Mir geht es gut. Und dir?"}}));
  EXPECT_EQ(app_->conversation_history().full(), h);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(extractions_.size(), 1u);
  EXPECT_EQ(extractions_[0].first, QStringLiteral("Wie geht es dir?"));
  EXPECT_EQ(extractions_[0].second, QStringLiteral("Mir geht es gut. Und dir?"));
}

TEST_F(AppChatRelay, SpokenTurnThinksCarriesTheVoiceHintAndEndsIdle) {
  make_app();
  app_->current_voice_group = [] { return QStringLiteral("frau"); };
  std::atomic<bool> release{false};
  FakeHttpResponse held = answer_stream({"Hallo, schön dich zu hören."});
  // The relay keeps the whole answer back until release is set. Without that the thinking state
  // could be over before the wait below gets to see it.
  held.release_when = [&] { return release.load(); };
  relay_.route("POST", "/relay", held);
  app_->_ui_handle_recognized(QStringLiteral("Hallo ORVEL"));
  // While the relay keeps the answer back: thinking, and the speak button says so.
  ASSERT_TRUE(wait([&] {
    return relay_.request_count() == 1 && mode() == QLatin1String("thinking") &&
           app_->speak_btn->state() == QLatin1String("thinking");
  }));
  release = true;
  ASSERT_TRUE(turn_over(1));
  const Json body = last_body();
  // At least the instructions, the voice hint and the question. The hint comes directly after the
  // instructions at index 1, and the question stays last.
  ASSERT_GE(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1],
            (Json{{"role", "system"},
                  {"content", "Hinweis: Der Nutzer ist vermutlich eine erwachsene Frau. Sprich sie entsprechend an."}}));
  EXPECT_EQ(body["messages"].back()["content"], "Hallo ORVEL");
  // The hint is sent, not kept.
  for (const Json& m : app_->conversation_history().history())
    EXPECT_EQ(m["content"].dump().find("Hinweis:"), std::string::npos);
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Hallo, schön dich zu hören.")); }));
  ASSERT_TRUE(wait([&] { return mode() == QLatin1String("idle") && app_->speak_btn->state() == QLatin1String("idle"); }, 30s));
}

TEST_F(AppChatRelay, AnswerLineGrowsWhileTheStreamRuns) {
  make_app();
  FakeHttpResponse open = test::raw_stream({test::delta_record("Erst das, "), test::delta_record("dann mehr")});
  open.hold_open = true;
  relay_.route("POST", "/relay", open);
  // With the 500 ms from make_app() the client could give up the held stream while the checks
  // below still expect a running request.
  app_->_relay_options.silence_timeout_ms = 30000;
  type(QStringLiteral("Erzähl"));
  // Shown while the relay still holds the stream open: no end marker yet, the request still runs.
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Erst das, dann mehr")); }));
  EXPECT_EQ(ends(), 0);
  EXPECT_FALSE(lock_free());
  // The text can reach the chat before the fake counts the stream as held. Waiting for the count
  // makes sure that close_stalled() has a stream to let go.
  ASSERT_TRUE(wait([&] { return relay_.held_count() == 1; }));
  relay_.close_stalled();
  ASSERT_TRUE(turn_over(1));
  // The stream was cut without [DONE], so the turn ends with an error line although text had
  // already been shown. Its end marker is queued all the same.
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Fehler: Verbindung abgebrochen")); }));
}

// Each row of the table runs two turns: the row's own answer and then a normal one, which proves
// that nothing of the first is left stuck. The counters run on over all rows, since the chat and
// the queue are not cleared in between.
TEST_F(AppChatRelay, HostileRelayAnswersEachEndInOneGreyLineOneEndMarkerAndANextTurnThatWorks) {
  make_app();
  int end_count = 0;
  int error_count = 0;
  int turn = 0;
  for (const test::RelayCase& c : test::relay_cases(app_->_relay_options.max_answer_chars)) {
    SCOPED_TRACE(c.name);
    relay_.route("POST", "/relay", c.response);
    type(QStringLiteral("Frage %1").arg(++turn));
    ASSERT_TRUE(turn_over(++end_count));
    // Called only after the turn is over, so a row whose stream stalls has to be ended by the
    // client itself and not by the relay letting go.
    relay_.close_stalled();
    if (c.ok) {
      ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › ") + QString::fromUtf8(c.answer)); }))
          << chat().toStdString();
    } else {
      ++error_count;
      const QString line = QStringLiteral("Fehler: ") + QString::fromUtf8(c.error);
      // Waits for the exact total, so exactly one error line must be added per failing row. A
      // second line arriving later is caught by the comparisons that follow.
      ASSERT_TRUE(wait([&] { return errors() == error_count; })) << chat().toStdString();
      EXPECT_TRUE(chat().contains(line)) << chat().toStdString();
      // The line is grey italics and the relay's text in it is only text.
      const QString html = app_->chat->toHtml();
      EXPECT_FALSE(html.contains(QStringLiteral("<b>kaputt")));
      ASSERT_TRUE(wait([&] { return mode() == QLatin1String("idle"); }));
    }
    // Checked for the good rows as well: an accepted answer must not add an error line.
    EXPECT_EQ(errors(), error_count) << chat().toStdString();

    // The next turn works.
    relay_.route("POST", "/relay", answer_stream({"Wieder da."}));
    type(QStringLiteral("Frage %1").arg(++turn));
    ASSERT_TRUE(turn_over(++end_count));
    // Every row uses two question numbers, so turn / 2 is the number of rows done so far. After
    // the third row turn is 6, and the chat must hold the recovery answer three times.
    ASSERT_TRUE(wait([&] { return chat().count(QStringLiteral("ORVEL › Wieder da.")) == turn / 2; })) << chat().toStdString();
    EXPECT_EQ(errors(), error_count);
  }
  // Looked up once after the loop, as the chat keeps the lines of all rows. The markup in the
  // relay's error text must show up escaped, that is, as visible characters and not as formatting.
  EXPECT_TRUE(app_->chat->toHtml().contains(QStringLiteral("&lt;b&gt;kaputt&lt;/b&gt; &amp; weg")));
  EXPECT_TRUE(app_->chat->toHtml().contains(QStringLiteral("font-style:italic")));
}

TEST_F(AppChatRelay, DroppedPictureGoesAsDataUrlAndTheHistoryKeepsItsPath) {
  make_app();
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("bild.png"));
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(png, "PNG"));
  relay_.route("POST", "/relay", answer_stream({"Ein rotes Bild."}));
  // Dropping a file starts a turn by itself; nothing is typed, and the question checked below is
  // put in by the application.
  app_->_on_image_dropped(png);
  ASSERT_TRUE(turn_over(1));
  const Json body = last_body();
  EXPECT_EQ(body["has_image"], true);
  const Json content = body["messages"].back()["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(content[0]["text"], "Was siehst du auf diesem Bild?");
  const QByteArray url = QByteArray::fromStdString(content[1]["image_url"]["url"].get<std::string>());
  ASSERT_TRUE(url.startsWith("data:image/png;base64,"));
  // Decodes the picture again instead of comparing bytes, so another PNG encoding of the same size
  // would pass. For this prefix the comma is at index 21 and the base64 text starts at 22.
  EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(url.mid(url.indexOf(',') + 1))).size(), QSize(40, 30));
  // The full history keeps the file, the short one what was sent.
  const Json full = app_->conversation_history().full();
  ASSERT_GE(full.size(), 3u);
  EXPECT_EQ(full[1]["content"][1]["type"], "image");
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(full[1]["content"][1]["path"].get<std::string>())));
  EXPECT_EQ(app_->conversation_history().history()[1]["content"][1]["type"], "image_url");
}

TEST_F(AppChatRelay, EndMarkerBringsContinuousListeningBack) {
  make_app();
  std::atomic<int> resumed{0};
  // A counter stands in for the start of the listening thread, so no microphone is needed. Waiting
  // for exactly 1 shows that the turn's end asks for it once.
  app_->ensure_continuous_thread = [&] { ++resumed; };
  app_->continuous_listening = true;
  relay_.route("POST", "/relay", answer_stream({"Ich bin da."}));
  type(QStringLiteral("Bist du da?"));
  ASSERT_TRUE(turn_over(1));
  ASSERT_TRUE(wait([&] { return resumed.load() == 1; }, 30s));
  ASSERT_TRUE(wait([&] { return app_->mic_label->text().contains(QStringLiteral("Freisprechen Aktiv")); }));
  // The hook refers to the local counter, which is gone before TearDown destroys the application,
  // so listening is switched off first.
  app_->continuous_listening = false;
}

TEST_F(AppChatRelay, WithoutARelayATurnEndsInOneLine) {
  // SetUp has set the relay address, so it must be removed before the application is built. The
  // turn then has to fail without any request, but still with an end marker and an idle avatar.
  qunsetenv("ORVEL_CHAT_RELAY_URL");
  make_app("nano");
  type(QStringLiteral("Hallo?"));
  ASSERT_TRUE(turn_over(1));
  ASSERT_TRUE(wait([&] { return errors() == 1; }));
  EXPECT_TRUE(chat().contains(QStringLiteral("Fehler: kein Chat-Relay eingestellt")));
  EXPECT_EQ(relay_.request_count(), 0);
  ASSERT_TRUE(wait([&] { return mode() == QLatin1String("idle"); }));
}

TEST_F(AppChatRelay, RealtimeModeSendsNothingToTheRelay) {
  make_app("qwen_realtime_plus");
  // There is no turn to wait for here: in a realtime mode ask_ki() must leave both the relay and
  // the speech queue untouched, so the checks follow at once.
  app_->ask_ki(QStringLiteral("Hallo"), QStringLiteral("text"));
  EXPECT_EQ(relay_.request_count(), 0);
  EXPECT_TRUE(queued().empty());
}

TEST_F(AppChatRelay, InterruptionAbortsTheRequestAtOnceAndANewTurnWorks) {
  make_app();
  app_->_relay_options.silence_timeout_ms = 60000;  // only the interruption can end it
  FakeHttpResponse open = test::raw_stream({test::delta_record("Es war einmal ")});
  open.hold_open = true;
  relay_.route("POST", "/relay", open);
  type(QStringLiteral("Erzähl ein Märchen"));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Es war einmal")); }));
  const auto t0 = std::chrono::steady_clock::now();
  type(QStringLiteral("Stopp"));
  ASSERT_TRUE(turn_over(1));
  // The stream is held open and the silence timeout is 60 s, so an end within 5 s can only come
  // from the interruption.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(errors(), 0);
  // The interruption has raised the current generation, so the marker of the aborted turn carries
  // an older number than _current_gen().
  EXPECT_LT(queued().back().gen, app_->_current_gen());  // its end marker is void

  relay_.route("POST", "/relay", answer_stream({"Gut, ich höre auf."}));
  type(QStringLiteral("Dann was anderes"));
  ASSERT_TRUE(turn_over(2));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Gut, ich höre auf.")); }));
}

TEST_F(AppChatRelay, UserTurnFollowsARunningRemarkAndARemarkMeetingATurnIsDropped) {
  make_app();
  app_->_relay_options.silence_timeout_ms = 60000;
  std::atomic<int> calls{0};
  relay_.route("POST", "/relay", [&](const test::FakeHttpRequest&) {
    // The answer is chosen per request and not by changing the route, because the question's
    // request follows the remark's without a point where the test could step in. The first request
    // gets the stream that stays open, later ones a complete answer.
    if (calls++ == 0) {
      FakeHttpResponse open = test::raw_stream({test::delta_record("Du sitzt ")});
      open.hold_open = true;
      return open;
    }
    return answer_stream({"Die Antwort auf deine Frage."});
  });
  // A remark in flight ...
  std::thread remark([&] {
    app_->conversation_hooks.relay_request(QStringLiteral("Schau"), QStringLiteral("spontan"), QString(), QStringLiteral("QUJD"));
  });
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Du sitzt")); }));
  // ... is interrupted by the user's question, which is answered.
  type(QStringLiteral("Meine Frage"));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Die Antwort auf deine Frage.")); }));
  remark.join();
  // Two markers: one from the interrupted remark and one from the answered question.
  ASSERT_TRUE(turn_over(2));
  EXPECT_EQ(relay_.request_count(), 2);
  EXPECT_EQ(errors(), 0);
  EXPECT_EQ(last_body()["messages"].back()["content"], "Meine Frage");
  relay_.close_stalled();  // the remark's stream, which the client gave up
  ASSERT_TRUE(wait([&] { return relay_.held_count() == 0; }));

  // A remark while the user's turn runs goes nowhere.
  relay_.route("POST", "/relay", [&](const test::FakeHttpRequest&) {
    FakeHttpResponse open = test::raw_stream({test::delta_record("Lange Antwort ")});
    open.hold_open = true;
    return open;
  });
  type(QStringLiteral("Noch eine Frage"));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Lange Antwort")); }));
  // Called on this thread, unlike the first remark, because a dropped remark has to return without
  // waiting for the running turn.
  app_->conversation_hooks.relay_request(QStringLiteral("Schau"), QStringLiteral("spontan"), QString(), QStringLiteral("QUJD"));
  // The first remark, the first question and the one now running make three; a fourth would be the
  // remark that should have been dropped.
  EXPECT_EQ(relay_.request_count(), 3);
  ASSERT_TRUE(wait([&] { return relay_.held_count() == 1; }));
  relay_.close_stalled();
  ASSERT_TRUE(turn_over(3));
}

TEST_F(AppChatRelay, ClosingTheWindowEndsARunningRequest) {
  make_app();
  app_->_relay_options.silence_timeout_ms = 60000;
  FakeHttpResponse open = test::raw_stream({test::delta_record("Noch nicht fertig ")});
  open.hold_open = true;
  relay_.route("POST", "/relay", open);
  type(QStringLiteral("Sag was"));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Noch nicht fertig")); }));
  const auto t0 = std::chrono::steady_clock::now();
  // Destroys the application while its request still waits on an open stream. The 60 s silence
  // timeout cannot end it within the 5 s allowed, so the destructor itself has to abort the
  // request.
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(AppChatRelay, SpontaneousRemarkSendsTheCameraPictureAsJpegDataUrl) {
  QTemporaryDir clips;
  const QString clip = clips.filePath(QStringLiteral("room.avi"));
  ASSERT_TRUE(test::write_clip(clip, cv::Size(320, 240), 30, test::ClipLook::Noise));
  test::ScopedEnv source("ORVEL_CAMERA_SOURCE", clip.toLocal8Bit());
  // Replaces the "immer" from SetUp before the application is built, since the timer checked below
  // has to exist with this setting right after the start.
  ASSERT_TRUE(try_update_config([](Json& c) {
    c["camera_enabled"] = true;
    c["spontan_modus"] = "5min";
  }));
  make_app();
  ASSERT_NE(app_->_spontan_timer_object(), nullptr);
  EXPECT_EQ(app_->_spontan_timer_object()->interval(), SPONTAN_TIMER_MS);
  EXPECT_TRUE(app_->_spontan_timer_object()->isActive());
  set_camera_enabled(true);
  app_->_start_camera();
  // Waits for the first frame of the clip; before that a due remark would have no picture to send.
  ASSERT_TRUE(wait([] { return _grab_camera_b64().has_value(); }));

  double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  // The test moves this clock by hand, so the five minutes need no real waiting. The checks fall
  // at 0 s and 200 s, where nothing may be sent, and at 301 s, just past the 300 s limit.
  app_->_spontan_clock = [&] { return now; };
  relay_.route("POST", "/relay", answer_stream({"Du sitzt am Schreibtisch."}));
  app_->_check_spontan_reaction();  // too soon after the start
  now += 200;
  app_->_check_spontan_reaction();
  EXPECT_EQ(relay_.request_count(), 0);
  now += 101;
  app_->_check_spontan_reaction();
  ASSERT_TRUE(relay_.wait_for_requests(1));
  ASSERT_TRUE(turn_over(1));
  const Json body = last_body();
  EXPECT_EQ(body["has_image"], true);
  const Json content = body["messages"].back()["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(QByteArray::fromStdString(content[0]["text"].get<std::string>()), QByteArray(SPONTAN_PROMPT));
  const QByteArray url = QByteArray::fromStdString(content[1]["image_url"]["url"].get<std::string>());
  ASSERT_TRUE(url.startsWith("data:image/jpeg;base64,"));
  // These three bytes open every JPEG file, so the data itself is checked and not only the type
  // named in the URL.
  EXPECT_TRUE(QByteArray::fromBase64(url.mid(url.indexOf(',') + 1)).startsWith("\xff\xd8\xff"));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Du sitzt am Schreibtisch.")); }));
  // The remark counts as the last input: the next one waits its five minutes again.
  now += 299;
  app_->_check_spontan_reaction();
  EXPECT_EQ(relay_.request_count(), 1);
  // Waits until the first remark has been played, so that only the clock decides about the next
  // check.
  ASSERT_TRUE(wait([&] { return mode() == QLatin1String("idle") && !app_->_tts_playing(); }, 30s));
  now += 2;
  app_->_check_spontan_reaction();
  ASSERT_TRUE(relay_.wait_for_requests(2));
  ASSERT_TRUE(turn_over(2));
  // The camera is released while the clip and the variable that names it still exist; both go away
  // at the end of this scope.
  set_camera_enabled(false);
  app_->_release_camera();
}

}  // namespace
}  // namespace orvel
