// Classic speech input on the whole application object (offscreen), outside the realtime modes: a
// test microphone plays espeak-ng's "Hallo ORVEL" and silence, the HTTP stand-in plays the online
// recognition service (it decodes the uploaded FLAC), and a recording stand-in takes the relay's turns.
// Clicks, the 2 s hold, continuous listening with its commands, the service's and the microphone's
// faults, hasty clicks and the live interim line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTextEdit>
#include <QUrlQuery>

#include <deque>
#include <mutex>

#include "avatars/avatar_files.h"
#include "core/config_store.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_microphone.h"
#include "speech/recognition_test_util.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "ui/speak_button.h"
#include "ui/window_frame.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpRequest;
using test::FakeHttpResponse;

const char* const PATH = "/speech-api/v2/recognize";

struct Turn {
  QString text, source;
};

class ListeningApp : public ::testing::Test {
 public:
  void SetUp() override {
    speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng and ffmpeg make the speech";
    data = std::make_unique<test::ScopedAppData>();
    write_config("");
    qputenv("ORVEL_SPEECH_RECOGNITION_URL", http.url(QString::fromLatin1(PATH)).toString().toUtf8());
    qputenv("ORVEL_SPEECH_RECOGNITION_KEY", "test-key");
    qputenv("ORVEL_EDGE_TTS_WS_URL", "ws://127.0.0.1:9/");  // no speech output in these tests
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
    // The service: the next scripted transcript, or an empty result.
    http.route("POST", PATH, [this](const FakeHttpRequest&) {
      std::lock_guard<std::mutex> lock(mutex);
      if (replies.empty()) return FakeHttpResponse::text("{\"result\":[]}\n");
      FakeHttpResponse r = replies.front();
      replies.pop_front();
      return r;
    });
    mic = test::FakeMicrophone::create();
    mic->start_paced(32ms, [this](int) { return script.next_block(); });  // twice as fast as a device
  }
  void TearDown() override {
    app.reset();
    if (mic) mic->stop_paced();
    http.close_stalled();
    set_program_assets_dir(QString());
    qunsetenv("ORVEL_SPEECH_RECOGNITION_URL");
    qunsetenv("ORVEL_SPEECH_RECOGNITION_KEY");
    qunsetenv("ORVEL_EDGE_TTS_WS_URL");
  }
  void write_config(const std::string& extra) {
    std::string e = R"("app_lang": "de")";
    if (!extra.empty()) e += ", " + extra;
    data->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config(e)));
  }

  // The window, shown, in a classic mode (set after start-up, as the start resets the mode).
  ORVELApp& show_app() {
    app = std::make_unique<ORVELApp>();
    try_update_config([](Json& c) { c["gpt_mode"] = "mini"; });
    app->_recognition_microphone = mic->factory();
    app->conversation_hooks.relay_request = [this](const QString& text, const QString& source, const QString&,
                                                   const QString&) {
      std::lock_guard<std::mutex> lock(mutex);
      turns.push_back({text, source});
    };
    app->_restart_wake_word = [this] { ++wake_restarts; };
    app->_tts_player_playing = [this] { return playing.load(); };
    ListenerOptions o;
    o.mic_silence_limit = 800ms;
    o.web.timeout_ms = 1500;
    app->_set_listener_options(o);
    app->resize(700, 714);
    app->show();
    return *app;
  }
  void reply(const QString& transcript) { reply(FakeHttpResponse::text(test::recognition_body(transcript))); }
  void reply(const FakeHttpResponse& r) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(r);
  }
  std::vector<Turn> seen_turns() {
    std::lock_guard<std::mutex> lock(mutex);
    return turns;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until(pred, timeout);
  }
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }
  void click() { QTest::mouseClick(app->speak_btn, Qt::LeftButton); }
  QString caption() const { return app->mic_label ? app->mic_label->text() : QString(); }
  QString status() const { return app->title_bar ? app->title_bar->status_lbl->text() : QString(); }
  QString look() const { return app->speak_btn->state(); }
  QString chat() const { return app->chat ? app->chat->toPlainText() : QString(); }
  QString mode() { return peer(*app)._mode; }
  long long gen() { return app->_current_gen(); }
  ClassicListener& listener() { return *peer(*app)._listener; }
  // The listening line is on screen and the microphone open: say the phrase.
  void say_when_listening(int lines = 1) {
    ASSERT_TRUE(wait([&] { return chat().count(QStringLiteral("ORVEL hört zu...")) >= lines && mic->is_open(); }));
    script.say(test::silence_pcm(0.3) + speech + test::silence_pcm(0.2));
  }
  bool idle_look() { return look() == QLatin1String("idle") && caption() == QLatin1String("Sprechen starten"); }
  bool settled_idle() {
    return idle_look() && !peer(*app)._listen_delay->isActive() && !listener().one_shot_running() &&
           !listener().continuous_alive() && !mic->is_open();
  }
  // Holds the speak button until the long press fired, then lets go.
  void hold() {
    QTest::mousePress(app->speak_btn, Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return app->continuous_listening.load(); }, 5s));
    QTest::mouseRelease(app->speak_btn, Qt::LeftButton);
  }

  QApplication* gui = test::gui_app();  // first: the fakes need the application object
  test::FakeHttpServer http;
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  test::MicScript script;
  QByteArray speech;
  std::unique_ptr<ORVELApp> app;
  std::mutex mutex;
  std::deque<FakeHttpResponse> replies;
  std::vector<Turn> turns;
  std::atomic<int> wake_restarts{0};
  std::atomic<bool> playing{false};
};

TEST_F(ListeningApp, AClickListensAndTheWordsBecomeAMicTurn) {
  show_app();
  reply(QStringLiteral("Hallo ORVEL"));
  const long long before = gen();
  click();
  EXPECT_EQ(gen(), before + 1);  // the click ended the answer in progress
  // The 0.1 s wait, then the listening look.
  ASSERT_TRUE(wait([&] { return caption() == QStringLiteral("Bitte sprechen ..."); }));
  EXPECT_EQ(look(), QStringLiteral("active"));
  EXPECT_EQ(mode(), QStringLiteral("listening"));
  ASSERT_TRUE(wait([&] { return status() == QStringLiteral("HÖRT ZU"); }, 3s));
  EXPECT_TRUE(app->title_bar->status_lbl->styleSheet().contains(QLatin1String("#00cc44")));
  say_when_listening();
  EXPECT_TRUE(app->chat->toHtml().contains(QLatin1String("color:#808080")));  // grey italics

  ASSERT_TRUE(wait([&] { return seen_turns().size() == 1; }));
  EXPECT_EQ(seen_turns()[0].text, QStringLiteral("Hallo ORVEL"));
  EXPECT_EQ(seen_turns()[0].source, QStringLiteral("mic"));
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Hallo ORVEL")));
  ASSERT_TRUE(wait([&] { return settled_idle(); }));

  // On the wire: the German voice's language, and the utterance as 16 kHz FLAC of its own length.
  const auto reqs = http.requests_to(PATH);
  ASSERT_EQ(reqs.size(), 1);
  EXPECT_EQ(reqs[0].query, "client=chromium&lang=de-DE&key=test-key&pFilter=0");
  EXPECT_EQ(reqs[0].header("Content-Type"), "audio/x-flac; rate=16000");
  const test::DecodedFlac flac = test::decode_flac(reqs[0].body);
  ASSERT_TRUE(flac.ok);
  EXPECT_EQ(flac.rate, 16000u);
  EXPECT_EQ(flac.channels, 1u);
  const int voiced = test::voiced_samples(speech);
  EXPECT_GE(int(flac.samples.size()), voiced);
  EXPECT_LE(int(flac.samples.size()), voiced + 11 * 1024);  // 0.3 s of quiet each side, one buffer more
  EXPECT_EQ(test::voiced_samples(QByteArray(reinterpret_cast<const char*>(flac.samples.data()),
                                            int(flac.samples.size() * 2))),
            voiced);

  // The next click listens again.
  reply(QStringLiteral("Noch einmal"));
  click();
  say_when_listening(2);
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 2; }));
  EXPECT_EQ(seen_turns()[1].text, QStringLiteral("Noch einmal"));
}

TEST_F(ListeningApp, AnEnglishVoiceIsRecognisedInEnglishThenInGerman) {
  write_config(R"("tts_backend": "edge", "tts_voice_name": "en-US-JennyNeural")");
  show_app();
  reply(FakeHttpResponse::text("{\"result\":[]}\n"));  // English: nothing understood
  reply(QStringLiteral("Hallo ORVEL"));
  click();
  say_when_listening();
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 1; }));
  const auto reqs = http.requests_to(PATH);
  ASSERT_EQ(reqs.size(), 2);
  EXPECT_EQ(QUrlQuery(QString::fromLatin1(reqs[0].query)).queryItemValue(QStringLiteral("lang")), QStringLiteral("en-US"));
  EXPECT_EQ(QUrlQuery(QString::fromLatin1(reqs[1].query)).queryItemValue(QStringLiteral("lang")), QStringLiteral("de-DE"));
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST_F(ListeningApp, ServiceFaultsDropTheUtteranceQuietlyAndTheNextTurnWorks) {
  show_app();
  QStringList logged;
  std::mutex log_mutex;
  const int sink = add_log_sink([&](const QString& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    logged << line;
  });
  struct Case {
    const char* name;
    FakeHttpResponse response;
  };
  const Case cases[] = {
      {"403", FakeHttpResponse::text("forbidden", 403)},
      {"500 html", FakeHttpResponse::text("<html>oops</html>", 500, "text/html")},
      {"only an empty result", FakeHttpResponse::text("{\"result\":[]}\n")},
      {"no alternative", FakeHttpResponse::text("{\"result\":[]}\n{\"result\":[{\"final\":true}]}\n")},
      {"5 MB body", FakeHttpResponse::generated(5 * 1024 * 1024)},
      {"stall", FakeHttpResponse::stalled()},
  };
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int requests = http.request_count();
    reply(c.response);
    click();
    say_when_listening(++lines);
    ASSERT_TRUE(wait([&] { return http.request_count() == requests + 1; }));
    ASSERT_TRUE(wait([&] { return settled_idle(); }));
    EXPECT_TRUE(seen_turns().empty());
    EXPECT_FALSE(chat().contains(QStringLiteral("DU ›")));
    http.close_stalled();
  }
  // Markup in the transcript is text in the chat.
  reply(QStringLiteral("<b>fett</b> & <i>so</i>"));
  click();
  say_when_listening(++lines);
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 1; }));
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › <b>fett</b> & <i>so</i>")));
  EXPECT_FALSE(app->chat->toHtml().contains(QLatin1String("<b>fett")));

  // Every failure was noted on the console, none with the address or the key.
  remove_log_sink(sink);
  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_GE(logged.filter(QStringLiteral("Spracherkennung")).size(), int(std::size(cases)));
  for (const QString& line : logged) {
    EXPECT_FALSE(line.contains(QLatin1String("test-key"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("key="))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("speech-api"))) << line.toStdString();
  }
}

TEST_F(ListeningApp, ListeningWorksInTheRealtimeModesForTheGestureTrigger) {
  show_app();
  try_update_config([](Json& c) { c["gpt_mode"] = "qwen_realtime"; });
  QStringList started;
  app->conversation_hooks.start_session_with_text = [&](const QString& text) { started << text; };
  reply(QStringLiteral("Was siehst du?"));
  ASSERT_TRUE(app->start_listening);
  app->start_listening();
  EXPECT_EQ(caption(), QStringLiteral("Bitte sprechen ..."));
  say_when_listening();
  ASSERT_TRUE(wait([&] { return started.size() == 1; }));
  EXPECT_EQ(started[0], QStringLiteral("Was siehst du?"));
  EXPECT_TRUE(seen_turns().empty());  // the session answers, not the relay
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Was siehst du?")));
}

TEST_F(ListeningApp, ClosingDuringAHangingRequestEndsPromptly) {
  show_app();
  reply(FakeHttpResponse::stalled());
  click();
  say_when_listening();
  ASSERT_TRUE(wait([&] { return http.request_count() == 1; }));
  app.reset();  // the destructor cancels the request and waits a bounded time for the recording
  EXPECT_FALSE(mic->is_open());
  pump(200ms);
  EXPECT_TRUE(seen_turns().empty());
}

TEST_F(ListeningApp, MicrophoneFaultsEndTheTurnQuietly) {
  show_app();
  struct Case {
    const char* name;
    bool fail_open;
  };
  const Case cases[] = {{"open fails", true}, {"vanishes mid-phrase", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply(QStringLiteral("nie gesendet"));
    if (c.fail_open) mic->fail_next_open(QStringLiteral("Gerät nicht gefunden"));
    click();
    if (!c.fail_open) {
      ASSERT_TRUE(wait([&] { return mic->is_open(); }));
      script.say(test::silence_pcm(0.3) + speech.left(speech.size() / 2));
      ASSERT_TRUE(wait([&] { return script.idle(); }));
      mic->stop_paced();
    }
    ASSERT_TRUE(wait([&] { return settled_idle(); }));
    EXPECT_TRUE(seen_turns().empty());
    if (!c.fail_open) mic->start_paced(32ms, [this](int) { return script.next_block(); });
  }
  EXPECT_EQ(http.request_count(), 0);
  // And the next turn works.
  {
    std::lock_guard<std::mutex> lock(mutex);
    replies.clear();
  }
  reply(QStringLiteral("Hallo ORVEL"));
  click();
  say_when_listening(2);
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 1; }));
}

TEST_F(ListeningApp, AClickDuringTheRecordingEndsItUnsentAndHastyClicksSettle) {
  show_app();
  reply(QStringLiteral("nie gesendet"));
  click();
  ASSERT_TRUE(wait([&] { return listener().one_shot_running() && mic->is_open(); }));
  click();  // one recording at a time: this one ends, nothing is sent
  EXPECT_TRUE(idle_look());
  script.say(speech + test::silence_pcm(1.5));
  ASSERT_TRUE(wait([&] { return script.idle() && !mic->is_open(); }));
  pump(300ms);
  EXPECT_TRUE(seen_turns().empty());
  EXPECT_EQ(http.request_count(), 0);

  // Ten clicks a second.
  for (int i = 0; i < 10; ++i) {
    click();
    pump(100ms);
  }
  // Whatever the last click left running ends by itself (silence) or with one more click.
  ASSERT_TRUE(wait([&] { return !listener().one_shot_running() || mic->is_open(); }));
  if (listener().one_shot_running() || peer(*app)._listen_delay->isActive()) click();
  ASSERT_TRUE(wait([&] { return settled_idle(); }));
  EXPECT_TRUE(seen_turns().empty());
  EXPECT_LE(mic->opens(), 7);
}

TEST_F(ListeningApp, HoldingTwoSecondsListensContinuouslyUntilTheDeactivatePhrase) {
  show_app();
  hold();
  EXPECT_EQ(look(), QStringLiteral("cont"));
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  ASSERT_TRUE(wait([&] { return status() == QStringLiteral("HÖRT ZU"); }, 3s));
  EXPECT_TRUE(app->title_bar->status_lbl->styleSheet().contains(QLatin1String("#007bff")));
  EXPECT_TRUE(app->continuous_listening_on());

  // Two phrases, two turns; the line "ORVEL hört zu..." once, in the accent colour.
  reply(QStringLiteral("Erste Frage"));
  say_when_listening();
  EXPECT_TRUE(app->chat->toHtml().contains(QLatin1String("color:#00b4d8")));
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 1; }));
  reply(QStringLiteral("Zweite Frage"));
  script.say(speech + test::silence_pcm(0.2));
  ASSERT_TRUE(wait([&] { return seen_turns().size() == 2; }));
  EXPECT_EQ(seen_turns()[0].text, QStringLiteral("Erste Frage"));
  EXPECT_EQ(seen_turns()[1].text, QStringLiteral("Zweite Frage"));
  EXPECT_EQ(seen_turns()[1].source, QStringLiteral("mic"));
  EXPECT_EQ(chat().count(QStringLiteral("ORVEL hört zu...")), 1);
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Zweite Frage")));

  // While an answer plays: "Stopp" ends it, other words go nowhere.
  playing = true;
  long long before = gen();
  reply(QStringLiteral("Stopp"));
  script.say(speech + test::silence_pcm(0.2));
  ASSERT_TRUE(wait([&] { return gen() > before; }));
  reply(QStringLiteral("Und noch was"));
  const int requests = http.request_count();
  script.say(speech + test::silence_pcm(0.2));
  ASSERT_TRUE(wait([&] { return http.request_count() == requests + 1 && script.idle(); }));
  pump(300ms);
  EXPECT_EQ(seen_turns().size(), 2u);
  EXPECT_TRUE(app->continuous_listening.load());

  // "ORVEL deaktivieren": idle look, "BEREIT", the loop ends; no wake word without the setting.
  before = gen();
  reply(QStringLiteral("ORVEL deaktivieren"));
  script.say(speech + test::silence_pcm(0.2));
  ASSERT_TRUE(wait([&] { return !app->continuous_listening.load(); }));
  ASSERT_TRUE(wait([&] { return settled_idle(); }));
  EXPECT_GT(gen(), before);
  ASSERT_TRUE(wait([&] { return status() == QStringLiteral("BEREIT"); }, 3s));
  EXPECT_EQ(wake_restarts.load(), 0);
  EXPECT_EQ(seen_turns().size(), 2u);
}

TEST_F(ListeningApp, TheDeactivatePhraseRestartsTheWakeWordWhenItIsEnabled) {
  write_config(R"("wake_word_enabled": true)");
  show_app();
  hold();
  reply(QStringLiteral("ORVEL deaktivieren"));
  say_when_listening();
  ASSERT_TRUE(wait([&] { return wake_restarts.load() == 1; }));
  ASSERT_TRUE(wait([&] { return settled_idle(); }));
  EXPECT_TRUE(seen_turns().empty());

  // A second hold announces again (a new activation); a click ends it without the wake word.
  hold();
  ASSERT_TRUE(wait([&] { return chat().count(QStringLiteral("ORVEL hört zu...")) == 2; }));
  click();
  EXPECT_FALSE(app->continuous_listening.load());
  ASSERT_TRUE(wait([&] { return settled_idle(); }));
  ASSERT_TRUE(wait([&] { return status() == QStringLiteral("BEREIT"); }, 3s));
  EXPECT_EQ(wake_restarts.load(), 1);
}

TEST_F(ListeningApp, AHoldWithAMicrophoneThatNeverWorksStaysResponsive) {
  show_app();
  ListenerOptions o;
  o.first_retry = 50ms;
  o.max_retry = 200ms;
  app->_set_listener_options(o);
  app->_recognition_microphone = []() -> std::unique_ptr<AudioInputSource> { return nullptr; };
  hold();
  pump(1500ms);
  EXPECT_TRUE(listener().continuous_alive());
  EXPECT_EQ(chat().count(QStringLiteral("ORVEL hört zu...")), 0);
  click();
  ASSERT_TRUE(wait([&] { return !listener().continuous_alive() && idle_look(); }, 3s));
}

TEST_F(ListeningApp, TheEndOfAnAnswerBringsTheLoopBackWhileContinuousListeningIsOn) {
  show_app();
  hold();
  ASSERT_TRUE(wait([&] { return listener().continuous_alive() && mic->is_open(); }));
  // The loop ends (the microphone went off and continuous listening with it) ...
  app->continuous_listening = false;
  listener().wake();
  ASSERT_TRUE(wait([&] { return !listener().continuous_alive(); }));
  // ... and the next answer's end marker starts it again while the flag is back on.
  app->continuous_listening = true;
  app->_queue_tts_answer_end();
  ASSERT_TRUE(wait([&] { return listener().continuous_alive() && mic->is_open(); }));
  ASSERT_TRUE(wait([&] { return caption() == QStringLiteral("🎤 Freisprechen Aktiv"); }));
  click();
  ASSERT_TRUE(wait([&] { return settled_idle(); }));
}

TEST_F(ListeningApp, InterimTextsKeepOneLiveLine) {
  show_app();
  emit app->ui_update_interim(QStringLiteral("Hal"), false);
  emit app->ui_update_interim(QStringLiteral("Hallo <b>OR"), false);
  ASSERT_TRUE(wait([&] { return chat().endsWith(QStringLiteral("DU › Hallo <b>OR")); }));
  EXPECT_EQ(chat().count(QStringLiteral("DU ›")), 1);
  emit app->ui_update_interim(QStringLiteral("Hallo <b>ORVEL</b>"), true);
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("DU › Hallo <b>ORVEL</b>\n")); }));
  EXPECT_FALSE(app->chat->toHtml().contains(QLatin1String("<b>ORVEL")));
  emit app->ui_update_interim(QStringLiteral("Zweite"), false);
  ASSERT_TRUE(wait([&] { return chat().endsWith(QStringLiteral("DU › Zweite")); }));
  EXPECT_EQ(chat().count(QStringLiteral("DU ›")), 2);
  emit app->ui_update_interim(QStringLiteral("Zweite Zeile"), true);
  pump(100ms);

  // With a realtime session the session writes the user's words itself.
  const QString before = chat();
  app->conversation_hooks.session_exists = [] { return true; };
  emit app->ui_update_interim(QStringLiteral("nicht hier"), false);
  pump(100ms);
  EXPECT_EQ(chat(), before);
}

}  // namespace
}  // namespace orvel
