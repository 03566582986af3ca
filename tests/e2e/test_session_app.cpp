// The spoken conversation on the whole application object (offscreen), against the fake realtime
// service and the fake chat-completions endpoint, with the answer played on the real default output
// device (the virtual sound devices of scripts/test.sh) and a test microphone: start on show, the
// greeting, clicks on the speak button, a whole turn with lips and memory, barge-in, mute, drops,
// stalls, bad service input, typed text, a missing key and missing or vanishing devices.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>

#include "avatars/avatar_files.h"
#include "conversation/prompts.h"
#include "core/localization.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/private_sound_server.h"
#include "support/test_support.h"
#include "ui/api_key_dialog.h"
#include "ui/realtime_debug_window.h"
#include "ui/chat_bubble.h"
#include "ui/speak_button.h"
#include "ui/window_frame.h"
#include "support/app_peer.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;
using steady = std::chrono::steady_clock;

// UTF-8 text, so comparisons go through QString::fromUtf8. It contains the words "Verbindung
// unterbrochen", which the reconnect tests also count, so this message and a retry line both match
// that search.
const char* const INTERRUPTED = "⚠️ Verbindung unterbrochen – bitte erneut starten";

// PortAudio reads the sound setup once per process; a test that brings its own sound server must be
// the first to use it (ctest runs every test in a process of its own).
int& tests_in_this_process() {
  // Counts the SessionApp set-ups that got past the device check. A value above 1 tells a test
  // that another one ran earlier in this process and may have used the sound setup already.
  static int n = 0;
  return n;
}

// Holds the two fake services, the microphone and one window for a test. Tests steer the window
// through mouse clicks, signals and hooks, then compare what the server received with what the
// window shows and how many samples were written to the output.
class SessionApp : public ::testing::Test {
 public:
  // Prepares what the window needs at its start, but leaves the window itself to show_app, so a
  // test can still change the environment, the configuration or the microphone first.
  void SetUp() override {
    // A skip here leaves SetUp before mic exists, and GoogleTest still calls TearDown; hence the
    // null check on mic there.
    if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
    ++tests_in_this_process();
    test::gui_app();
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    data = std::make_unique<test::ScopedAppData>();
    data->write_file(QStringLiteral("config.json"),
                     QByteArray::fromStdString(test::unattended_config(R"("qwen_realtime_voice": "Cherry")")));
    // Set again for each test, because some tests remove the key or put another in its place, and
    // the environment is shared by the whole process.
    qputenv("DASHSCOPE_API_KEY", "test-key");
    qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
    qputenv("ORVEL_DASHSCOPE_HTTP_URL", (http.base_url() + QStringLiteral("/compatible-mode/v1")).toUtf8());
    // The reply to the memory request is fixed: whatever conversation is sent, the one fact
    // learned is the name Tom. Tests look for this line in memory.txt.
    http.route("POST", "/compatible-mode/v1/chat/completions",
               test::FakeHttpResponse::json(test::completion_body("- Name: Tom")));
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));  // the default avatar
    mic = test::FakeMicrophone::create();
    // Blocks of 2048 bytes are 1024 samples of 16 bits, so one every 64 ms makes 16000 samples per
    // second.
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
  }
  void TearDown() override {
    // The window goes first: its hooks write to mutex, written and last_write, which are declared
    // after app and so would be destroyed before it if the fixture's destructor had to end the
    // window.
    app.reset();
    set_program_assets_dir(QString());
    if (mic) mic->stop_paced();
  }

  // The window, shown; its session starts by itself 1200 ms later.
  ORVELApp& show_app() {
    // The hooks are set after construction and before the session starts. A test that needs a
    // second window resets app first, since this assignment would build the new window while the
    // old one still exists.
    app = std::make_unique<ORVELApp>();
    app->_realtime_client_options = [this](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    // Counts samples as they are written to the device. The mutex pairs with frames_written and
    // last_write_time, which read the same fields from the test's thread.
    app->_realtime_slot_observer = [this](size_t frames, bool loud) {
      std::lock_guard<std::mutex> lock(mutex);
      written += frames;
      if (loud) loud_written += frames;
      last_write = steady::now();
    };
    QObject::connect(app.get(), &ORVELApp::ui_rt_next_frame, app.get(), [this] { ++lip_frames; });
    app->resize(700, 714);
    app->show();
    return *app;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(pred, timeout);
  }
  // The predicate is never true, so wait_until runs for its whole time. Tests use this to give an
  // unwanted event the chance to show up before they check that it did not.
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }
  // Connected, session.update in, the microphone streaming.
  bool wait_connected(int connection = 1) {
    // The server's counts add up from one connection to the next, so connection 2 needs a second
    // session.update. The append count may still stem from the first connection; _audio_sent of
    // the current session is what proves that this one streams.
    return wait([&] {
      return server.connections() >= connection && server.count("session.update") >= connection &&
             server.count("input_audio_buffer.append") > 0 && peer(*app)._realtime_session.load() &&
             peer(*app)._realtime_session.load()->_audio_sent;
    });
  }
  void click() { QTest::mouseClick(app->speak_btn, Qt::LeftButton); }
  QString caption() const { return app->mic_label ? app->mic_label->text() : QString(); }
  QString status() const { return app->title_bar ? app->title_bar->status_lbl->text() : QString(); }
  QString chat() const { return app->chat ? app->chat->toPlainText() : QString(); }
  size_t frames_written() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }
  steady::time_point last_write_time() {
    std::lock_guard<std::mutex> lock(mutex);
    return last_write;
  }
  void send_all(const std::vector<FakeJson>& events) {
    for (const FakeJson& e : events) server.send_event(e);
  }

  QApplication* gui = test::gui_app();  // first: the fakes need the application object
  test::FakeRealtimeServer server;
  test::FakeHttpServer http;
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  std::unique_ptr<ORVELApp> app;
  std::mutex mutex;
  // Grows across sessions and windows within a test and is not reset, so tests take a value first
  // and compare later counts with it.
  size_t written = 0;
  size_t loud_written = 0;
  steady::time_point last_write{};
  std::atomic<int> lip_frames{0};
};

TEST_F(SessionApp, ShowConnectsAndGreetsOnceAndClicksStopAndStart) {
  show_app();
  ASSERT_TRUE(wait_connected());
  const FakeJson update = server.messages("session.update").front().json;
  EXPECT_EQ(update["session"]["voice"], "Cherry");
  const std::string instructions = update["session"]["instructions"];
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with". The
  // system prompt may stand anywhere in the text.
  EXPECT_EQ(instructions.rfind("Heute ist der ", 0), 0u);
  EXPECT_NE(instructions.find(SYSTEM_PROMPT), std::string::npos);
  EXPECT_NE(server.handshakes().front().target.indexOf("model=qwen3.5-omni-flash-realtime-2026-03-15"), -1);
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("active"));
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  // isVisibleTo asks whether the label would show if its title bar did, so the result does not
  // depend on the state of the window itself.
  EXPECT_TRUE(app->title_bar->timer_lbl->isVisibleTo(app->title_bar));
  EXPECT_TRUE(app->title_bar->timer_lbl->text().startsWith(QStringLiteral("<span style='color:#94a3b8;")));

  // The greeting, about a second after connecting.
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  ASSERT_EQ(test::item_texts(server).size(), 1u);
  EXPECT_EQ(test::item_texts(server)[0].rfind("Begrüße den Nutzer einmalig beim Start", 0), 0u);

  // A click stops: idle look, "Bereit", the socket closed normally, no interruption message.
  click();
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Sprechen starten"); }));
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_TRUE(wait([&] { return !server.closes().empty(); }));
  // 1000 is the WebSocket code for a normal closure, which tells the intended stop apart from a
  // broken connection.
  EXPECT_EQ(server.closes().front().code, 1000);
  EXPECT_FALSE(app->title_bar->timer_lbl->isVisibleTo(app->title_bar));
  pump(400ms);
  EXPECT_EQ(status(), QStringLiteral("Bereit"));
  EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED)));

  // The next click connects again, without a second greeting.
  click();
  ASSERT_TRUE(wait_connected(2));
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  // Longer than the delay of about a second before a greeting, so an unwanted second one would be
  // in the count by now.
  pump(1500ms);
  EXPECT_EQ(test::item_texts(server).size(), 1u);
}

TEST_F(SessionApp, AWholeTurnSpeaksWithMovingLipsAndIsRemembered) {
  show_app();
  ASSERT_TRUE(wait_connected());
  // Nothing in the test answers this request, so the samples counted below come from the one
  // answer sent later.
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));  // the greeting request

  server.speech_started();
  server.user_transcript(FakeJson("<b>Ich bin Tom</b>"));
  server.speech_stopped();
  // The talk clip is decoded on a worker after start-up.
  ASSERT_TRUE(wait([&] {
    // The entry may exist while its frame list is still null or empty, so all three are checked.
    // Waiting here keeps the later check of the talk mode from depending on decoding speed.
    return peer(*app)._video_frames_by_mode.count(QStringLiteral("talk")) && peer(*app)._video_frames_by_mode["talk"] &&
           !peer(*app)._video_frames_by_mode["talk"]->empty();
  }));
  // 1.5 s at 24000 samples per second are 36000 samples or 72000 bytes; halving the byte count
  // gives the number of frames expected at the device.
  const QByteArray pcm = test::answer_pcm(1.5);
  send_all(test::answer_events(QStringLiteral("Hallo Tom, schön dich zu hören."), pcm, 6));

  // Playing: talking avatar, the "speaking" button, the lips moving.
  ASSERT_TRUE(wait([&] { return app->_is_speaking(); }));
  EXPECT_EQ(caption(), QStringLiteral("🔊 ORVEL spricht..."));
  EXPECT_EQ(peer(*app)._video_mode, QStringLiteral("talk")) << "the talk clip plays with the answer";
  ASSERT_TRUE(wait([&] { return frames_written() >= size_t(pcm.size() / 2); }));
  const auto played = last_write_time();
  EXPECT_EQ(frames_written(), size_t(pcm.size() / 2)) << "every answer sample reached the device once";

  // Soon after the last sample (the silence wait counts 1.5 s from the last block's arrival, the player
  // 0.8 s from the end of playback) the avatar is idle again and the button listens.
  ASSERT_TRUE(wait([&] { return !app->_is_speaking(); }, 5s));
  EXPECT_NE(peer(*app)._video_mode, QStringLiteral("talk"));
  // Runs from the last device write to the moment the speaking state was seen to end, both on the
  // steady clock. The limit of 2 s leaves half a second above the 1.5 s silence wait.
  const double idle_after = std::chrono::duration<double>(steady::now() - played).count();
  EXPECT_LT(idle_after, 2.0);
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Freisprechen Aktiv"); }));
  // 1.5 s of speech: about 40 frames (the run-on needs played silence to run into).
  EXPECT_GE(lip_frames.load(), 38);
  EXPECT_LE(lip_frames.load(), 42);

  // The chat: the user's words as text (no markup), then the answer line.
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Hallo Tom, schön dich zu hören.")); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › <b>Ich bin Tom</b>")));
  EXPECT_LT(chat().indexOf(QStringLiteral("DU ›")), chat().indexOf(QStringLiteral("ORVEL › Hallo")));

  // Memory: the exchange went to the text model; its fact is in memory.txt.
  ASSERT_TRUE(wait([&] { return test::read_all(data->orvel_dir() + "/memory.txt").contains("- Name: Tom"); }));
  const auto requests = http.requests_to("/compatible-mode/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests.front().header("Authorization"), QByteArray("Bearer test-key"));
  EXPECT_TRUE(requests.front().body.contains("Ich bin Tom"));
  EXPECT_TRUE(requests.front().body.contains("Hallo Tom"));
  EXPECT_FALSE(test::read_all(data->orvel_dir() + "/config.json").contains("test-key"));
}

TEST_F(SessionApp, BargeInSilencesTheVoiceAtOnceAndCancelsTheAnswer) {
  show_app();
  ASSERT_TRUE(wait_connected());
  const QByteArray pcm = test::answer_pcm(10.0);
  send_all(test::answer_events(QStringLiteral("Eine sehr lange Antwort."), pcm, 40));
  ASSERT_TRUE(wait([&] { return frames_written() >= 24000; }));  // a second is playing
  ASSERT_TRUE(wait([&] { return caption() == QStringLiteral("🔊 ORVEL spricht..."); }));

  const double sent_at = server.now();
  // Taken before the speech event is sent, so samples written while the event travels count
  // against the limit further down, which is 7200 samples or 0.3 s of sound.
  const size_t at_barge_in = frames_written();
  server.speech_started();
  ASSERT_TRUE(wait([&] { return server.count("response.cancel") >= 1; }));
  EXPECT_GE(server.messages("response.cancel").front().t, sent_at);
  pump(300ms);
  const size_t after = frames_written();
  pump(500ms);
  EXPECT_EQ(frames_written(), after) << "nothing of the old answer plays any more";
  // What was already on its way to the device: at most the slot being written and the device's
  // room ahead of it, far from the 9 s left of the answer.
  EXPECT_LT(after - at_barge_in, size_t(24000 * 0.3));
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  EXPECT_TRUE(wait([&] { return !app->_is_speaking(); }, 3s));
}

TEST_F(SessionApp, MuteSendsSilenceAndTheNextSessionStartsMuted) {
  show_app();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 3; }));
  EXPECT_FALSE(test::all_zero(test::appended_audio(server).back())) << "the microphone is heard";

  // A long press (1 s) during a session mutes.
  QTest::mousePress(app->speak_btn, Qt::LeftButton);
  // 1300 ms is past the 1 s of a long press, and the release comes after the mute has happened.
  // The session must stay on: the release may not count as an ordinary click.
  pump(1300ms);
  QTest::mouseRelease(app->speak_btn, Qt::LeftButton);
  ASSERT_TRUE(peer(*app)._mic_muted);
  EXPECT_TRUE(app->speak_btn->muted());
  EXPECT_TRUE(peer(*app)._faster_talk_active.load()) << "the long press does not stop the session";
  pump(100ms);
  EXPECT_EQ(status(), QStringLiteral("🔇 Mikrofon stumm (Strg+M)"));
  // With n = 20 the wait ends at 25 appends and the check starts at index 21; the first block
  // after the count is left out, as it may have been under way.
  const int n = server.count("input_audio_buffer.append");
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= n + 5; }));
  const auto blocks = test::appended_audio(server);
  for (size_t i = size_t(n) + 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].size(), 2048);
    EXPECT_TRUE(test::all_zero(blocks[i])) << "append " << i;
  }

  // Stop, start: still muted.
  click();
  ASSERT_TRUE(wait([&] { return !peer(*app)._faster_talk_active.load(); }));
  // The old connection has to be gone before the count is taken; a late block of the first session
  // would otherwise shift the range. From before_second on, with no block left out, the new
  // session must send zeros.
  ASSERT_TRUE(wait([&] { return !server.client_connected(); }));
  const int before_second = server.count("input_audio_buffer.append");
  click();
  ASSERT_TRUE(wait_connected(2));
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= before_second + 4; }));
  const auto second = test::appended_audio(server);
  for (size_t i = size_t(before_second); i < second.size(); ++i) EXPECT_TRUE(test::all_zero(second[i])) << i;

  // Ctrl+M unmutes; the microphone is heard again.
  app->activateWindow();
  QTest::keyClick(app.get(), Qt::Key_M, Qt::ControlModifier);
  // The direct call takes over when the shortcut had no effect, so the microphone is open after
  // this line either way.
  if (peer(*app)._mic_muted) app->_toggle_mic_mute();  // no keyboard focus on this platform
  EXPECT_FALSE(app->speak_btn->muted());
  server.clear_messages();
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 3; }));
  EXPECT_FALSE(test::all_zero(test::appended_audio(server).back()));
}

TEST_F(SessionApp, ALostConnectionTellsTheUserAndTheNextClickConnectsAgain) {
  struct Case {
    const char* what;
    std::function<void(test::FakeRealtimeServer&)> end;
  };
  // The two endings differ on the wire: the first breaks the connection without a close frame, the
  // second sends one with code 1011, a server error. The user has to see the same result for both.
  const Case cases[] = {
      {"dropped without closing", [](test::FakeRealtimeServer& s) { s.drop_connection(); }},
      {"closed by the service", [](test::FakeRealtimeServer& s) { s.close_connection(1011, QStringLiteral("boom")); }},
  };
  show_app();
  int connection = 0;
  for (const Case& c : cases) {
    ++connection;
    if (connection > 1) click();
    ASSERT_TRUE(wait_connected(connection)) << c.what;
    // In the middle of an answer.
    send_all(test::answer_events(QStringLiteral("Gleich bricht es ab."), test::answer_pcm(3.0), 10));
    ASSERT_TRUE(wait([&] { return frames_written() > 0; })) << c.what;
    c.end(server);
    EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); })) << c.what;
    EXPECT_EQ(caption(), QStringLiteral("Sprechen starten")) << c.what;
    EXPECT_FALSE(peer(*app)._faster_talk_active.load());
    EXPECT_TRUE(chat().contains(QString::fromUtf8(INTERRUPTED))) << c.what;
    const size_t w = frames_written();
    pump(300ms);
    // 2400 samples are 0.1 s, the room given for what was being written when the session ended.
    // The whole answer has 72000.
    EXPECT_LE(frames_written(), w + 2400) << "the voice stops with the session";
  }
}

TEST_F(SessionApp, StoppingWhileTheServiceStallsKeepsTheWindowResponsive) {
  show_app();
  ASSERT_TRUE(wait_connected());
  // A stalled server does not answer the closing handshake, so the stop has to end without its
  // help.
  server.stall();
  pump(100ms);
  const auto t0 = steady::now();
  click();
  // Times the click call alone; the end of the session's threads gets its own wait of up to 8 s
  // below, so closing must not block the window.
  EXPECT_LT(steady::now() - t0, 500ms) << "the click returns at once";
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Sprechen starten"); }, 2s));
  // The session's threads end (the close handshake gives up) and a new session can start.
  EXPECT_TRUE(wait_for_stop_workers(8s));
  click();
  // The server is still stalled, so no reply can be expected from it. A second connection and a
  // client object are enough to show that a new session was started.
  EXPECT_TRUE(wait([&] { return server.connections() >= 2 && peer(*app)._realtime_session.load(); }));
}

TEST_F(SessionApp, AServiceThatStallsIsADropAndTheNextClickConnectsAgain) {
  struct Case {
    const char* what;
    std::function<void(test::FakeRealtimeServer&)> stall;
  };
  const Case cases[] = {
      {"during the greeting",  // the first session's greeting request is out, its answer has begun
       [](test::FakeRealtimeServer& s) {
         // The server must have the greeting request before the reply to it is sent. In a void
         // lambda the ASSERT leaves the lambda alone, without the stall.
         ASSERT_TRUE(s.wait_for("response.create"));
         s.send_event({{"type", "response.created"}, {"response", {{"id", "resp_greeting"}, {"status", "in_progress"}}}});
         s.stall();
       }},
      {"after session.updated", [](test::FakeRealtimeServer& s) { s.stall(); }},
      {"half-way through an answer",
       [](test::FakeRealtimeServer& s) {
         const auto events = test::answer_events(QStringLiteral("Das wird nie fertig."), test::answer_pcm(2.0), 4);
         for (size_t i = 0; i < events.size() / 2; ++i) s.send_event(events[i]);
         s.stall();
       }},
  };
  show_app();
  // Short liveness limits; everything else as the program has it.
  app->_realtime_client_options = [this](RealtimeQwenOptions& o) {
    o.audio_source = mic->factory();
    o.ping_interval_ms = 100;
    o.silence_limit_ms = 800;
  };
  int connection = 0;
  for (const Case& c : cases) {
    ++connection;
    if (connection > 1) {
      // The stall stays in force on the server until it is released; without this the next
      // connection would get no events either.
      server.release_events();  // the next connection is served again
      click();
    }
    ASSERT_TRUE(wait_connected(connection)) << c.what;
    EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
    c.stall(server);
    // Reported like any drop: the chat line, the idle button, the socket closed by the client.
    EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); })) << c.what;
    EXPECT_TRUE(chat().contains(QString::fromUtf8(INTERRUPTED))) << c.what;
    EXPECT_EQ(caption(), QStringLiteral("Sprechen starten")) << c.what;
    EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle")) << c.what;
    EXPECT_FALSE(peer(*app)._faster_talk_active.load());
    EXPECT_FALSE(app->title_bar->timer_lbl->isVisibleTo(app->title_bar)) << "the talk time stops";
    EXPECT_TRUE(server.wait_for_disconnect()) << c.what;
    EXPECT_EQ(server.connections(), connection) << "no reconnect by itself";
  }
  server.release_events();
  click();
  EXPECT_TRUE(wait_connected(connection + 1));
}

TEST_F(SessionApp, AQuietServiceThatAnswersPingsStaysConnected) {
  show_app();
  app->_realtime_client_options = [this](RealtimeQwenOptions& o) {
    o.audio_source = mic->factory();
    o.ping_interval_ms = 100;
    o.silence_limit_ms = 800;
  };
  ASSERT_TRUE(wait_connected());
  // Holds back events while the server goes on answering pings, unlike a stall; the client has to
  // take the pongs as a sign of life.
  server.hold_events();
  RealtimeQwen* client = peer(*app)._realtime_session.load();
  ASSERT_TRUE(client);
  const int pongs = client->_pongs.load();
  // Twenty pongs: more than twice the silence limit without a single event.
  ASSERT_TRUE(wait([&] { return client->_pongs.load() >= pongs + 20; }));
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED)));
  EXPECT_TRUE(server.client_connected());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(SessionApp, ARefusedKeySaysWhatToDo) {
  struct Case {
    const char* what;
    const char* lang;
    bool from_environment;
    const char* note;
    const char* status;
  };
  // Two sources of the key in two languages. The source decides the outcome: a key from the
  // environment gets a note naming the variable, an entered one brings the key dialog back.
  const Case cases[] = {
      {"environment, German", "de", true,
       "Der Dienst hat den API-Schlüssel abgelehnt (HTTP 401). Er stammt aus der Umgebungsvariablen DASHSCOPE_API_KEY",
       "⚠️ API-Schlüssel abgelehnt"},
      {"environment, English", "en", true,
       "The service refused the API key (HTTP 401). It comes from the environment variable DASHSCOPE_API_KEY",
       "⚠️ API key refused"},
      {"entered key, German", "de", false,
       "Der Dienst hat den API-Schlüssel abgelehnt (HTTP 401). Bitte im geöffneten Fenster einen gültigen Schlüssel eingeben.",
       "⚠️ API-Schlüssel abgelehnt"},
      {"entered key, English", "en", false,
       "The service refused the API key (HTTP 401). Please enter a valid key in the window that opened.",
       "⚠️ API key refused"},
  };
  server.reject_handshakes(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_app_language(QString::fromLatin1(c.lang));
    const size_t before = server.handshakes().size();
    if (c.from_environment) {
      qputenv("DASHSCOPE_API_KEY", "refused-key");
      show_app();  // starts by itself
    } else {
      // A key typed into the key dialog (the environment holds none).
      qunsetenv("DASHSCOPE_API_KEY");
      show_app();
      ASSERT_TRUE(wait([&] { return !peer(*app)._api_key_dialog.isNull() && peer(*app)._api_key_dialog->isVisible(); }));
      // The dialog for the missing key opens by itself and is dismissed first, so the one seen at
      // the end must have been opened by the refusal.
      peer(*app)._api_key_dialog->reject();
      ASSERT_TRUE(wait([&] { return peer(*app)._api_key_dialog.isNull() || !peer(*app)._api_key_dialog->isVisible(); }));
      // What a key entered there starts (the keyring may be missing here).
      peer(*app)._faster_talk_active = true;
      emit app->ui_qwen_start_with_key(QStringLiteral("refused-key"));
    }
    ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(c.note)); })) << chat().toStdString();
    EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED))) << "starting again cannot help";
    EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(c.status); }));
    EXPECT_FALSE(peer(*app)._faster_talk_active.load());
    EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
    EXPECT_EQ(server.handshakes().size(), before + 1) << "one try with that key";
    if (c.from_environment) {
      EXPECT_TRUE(peer(*app)._api_key_dialog.isNull() || !peer(*app)._api_key_dialog->isVisible()) << "no dialog: the variable decides";
    } else {
      // The key dialog opens at once, saying the key was refused.
      ASSERT_TRUE(wait([&] { return !peer(*app)._api_key_dialog.isNull() && peer(*app)._api_key_dialog->isVisible(); }));
      ApiKeyDialog* dlg = peer(*app)._api_key_dialog.data();
      EXPECT_EQ(dlg->reason(), ApiKeyDialog::Reason::Refused);
      EXPECT_EQ(dlg->message_lbl->text(),
                ApiKeyDialog::message_text(dlg->keyring_available(), QString::fromLatin1(c.lang), ApiKeyDialog::Reason::Refused));
      if (dlg->keyring_available()) EXPECT_TRUE(dlg->key_edit);
    }
    for (const QString& line : {chat(), status()}) EXPECT_FALSE(line.contains(QStringLiteral("refused-key")));
    app.reset();
  }
  // The language belongs to the process and not to the window, so German is put back for tests
  // that run after this one.
  set_app_language(QStringLiteral("de"));
}

TEST_F(SessionApp, BadServiceInputNeitherCrashesNorHangs) {
  show_app();
  ASSERT_TRUE(wait_connected());
  const auto delta = [](const QByteArray& pcm) {
    return FakeJson{{"type", "response.audio.delta"}, {"delta", pcm.toBase64().toStdString()}};
  };
  const FakeJson done = {{"type", "response.done"}, {"response", {{"status", "completed"}}}};

  // response.done before any audio, empty and odd-sized deltas.
  server.send_event(done);
  server.send_event({{"type", "response.audio.delta"}, {"delta", ""}});
  // 0.1 s is 2400 samples or 4800 bytes; with the extra byte the delta has 4801. The next one
  // holds a single byte, half a sample. The wait below asks for the 2400 whole samples.
  server.send_event(delta(test::answer_pcm(0.1) + QByteArray(1, '\x33')));
  server.send_event(delta(QByteArray(1, '\x33')));
  server.send_event({{"type", "response.audio_transcript.delta"}, {"delta", "<img src=x onerror=alert(1)> & <script>"}});
  server.user_transcript(FakeJson("<a href='file:///etc/passwd'>klick</a>"));
  server.send_event(done);
  ASSERT_TRUE(wait([&] { return frames_written() >= 2400; }));
  EXPECT_TRUE(wait([&] { return chat().contains(QStringLiteral("<img src=x onerror=alert(1)> & <script>")); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("<a href='file:///etc/passwd'>klick</a>")));
  // In the HTML of the chat an image element would appear with its quotes; text that was escaped
  // does not produce this string.
  EXPECT_FALSE(app->chat->toHtml().contains(QStringLiteral("<img src=\"x\"")));

  // One 30 s delta (1.4 MB), then a storm of 100 speech starts in a second.
  server.send_event(delta(test::answer_pcm(30.0)));
  ASSERT_TRUE(wait([&] { return frames_written() >= 2400 + 24000; }));
  // The test sleeps without handling window events, so whatever the speech starts queue for the
  // GUI thread piles up and is worked off afterwards.
  for (int i = 0; i < 100; ++i) {
    server.speech_started();
    QThread::msleep(10);
  }
  // Only while the old answer still plays does a speech start cancel: not once per speech start.
  ASSERT_TRUE(wait([&] { return server.count("response.cancel") >= 1; }));
  pump(300ms);
  EXPECT_LT(server.count("response.cancel"), 100);
  const size_t w = frames_written();
  pump(500ms);
  EXPECT_LE(frames_written(), w + 2400) << "the 30 s answer stopped";
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));

  // Still a working session.
  send_all(test::answer_events(QStringLiteral("Noch da."), test::answer_pcm(0.5), 2));
  // w was read after the long answer had stopped, so the 12000 further samples, 0.5 s, have to
  // come from the new answer.
  EXPECT_TRUE(wait([&] { return frames_written() >= w + 12000; }));
  EXPECT_TRUE(server.client_connected());
}

TEST_F(SessionApp, TypedTextStartsASessionAndGoesOutAfterTheFirstMicrophoneBlock) {
  show_app();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  app->_toggle_text_input();
  app->input->setText(QStringLiteral("Wie spät ist es?"));
  // Sent within the 1200 ms before the automatic start, so the text itself has to start the
  // session. The later automatic start must find it running and leave it alone.
  app->handle_input();  // before the session the show starts would run
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Wie spät ist es?")));
  ASSERT_TRUE(wait([&] {
    for (const std::string& t : test::item_texts(server)) if (t == "Wie spät ist es?") return true;
    return false;
  }));
  EXPECT_EQ(server.connections(), 1) << "the start after showing found the session running";
  const auto msgs = server.messages();
  // -1 means not found. A missing append fails the check for 0 or more, and a missing item fails
  // the order check, since no index is smaller than -1.
  int first_append = -1, item = -1;
  for (int i = 0; i < int(msgs.size()); ++i) {
    if (msgs[i].type == "input_audio_buffer.append" && first_append < 0) first_append = i;
    if (msgs[i].type == "conversation.item.create" && msgs[i].text.contains("Wie sp")) {
      item = i;
      EXPECT_EQ(msgs[i].json["item"]["content"].size(), 1u) << "no camera picture";
      ASSERT_LT(i + 1, int(msgs.size()));
    }
  }
  ASSERT_GE(first_append, 0);
  EXPECT_LT(first_append, item);
  EXPECT_TRUE(peer(*app)._pending_qwen_text.isEmpty());
}

TEST_F(SessionApp, TypedTextIsDroppedWhenTheSessionNeverSendsAudio) {
  // SetUp has already started the microphone; stopping it before the window is shown leaves a
  // session that connects but sends no audio.
  mic->stop_paced();  // a microphone that delivers nothing
  show_app();
  app->_toggle_text_input();
  app->input->setText(QStringLiteral("Hörst du mich?"));
  app->handle_input();
  // Waits for the set-up message and does not use wait_connected, which also asks for audio and
  // would run into its limit here.
  ASSERT_TRUE(wait([&] { return server.count("session.update") >= 1; }));
  // 500 ms, then 50 retries every 100 ms: about 5.5 s.
  pump(6500ms);
  // Audio is back after the text's time ran out. Had the text still been kept, it would go out
  // with these blocks, so the check after them has something to catch.
  mic->start_paced(64ms, [](int) { return test::mic_block(); });
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 3; }));
  pump(300ms);
  for (const std::string& t : test::item_texts(server)) EXPECT_NE(t, "Hörst du mich?");
  EXPECT_TRUE(peer(*app)._faster_talk_active.load()) << "the session itself goes on";
}

TEST_F(SessionApp, TheStartWaitsForTheCameraQuestionAndIgnoresClicksUnderAMenu) {
  show_app();
  // Set right after showing, inside the 1200 ms before the automatic start. The 2500 ms that
  // follow cover that moment with more than a second to spare.
  peer(*app)._camera_dialog_open = true;
  pump(2500ms);  // the start after showing is due, but the camera question is open
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  peer(*app)._camera_dialog_open = false;
  const auto closed = steady::now();
  ASSERT_TRUE(wait([&] { return server.connections() >= 1; }));
  EXPECT_LT(steady::now() - closed, 2s);
  ASSERT_TRUE(wait_connected());
  click();
  ASSERT_TRUE(wait([&] { return !peer(*app)._faster_talk_active.load(); }));

  QMenu menu(app.get());
  menu.addAction(QStringLiteral("x"));
  menu.popup(app->mapToGlobal(QPoint(20, 20)));
  ASSERT_TRUE(wait([&] { return QApplication::activePopupWidget() != nullptr; }, 2s));
  // Called directly, since a mouse event would go to the open menu first. The same call after the
  // menu closes starts the session, which shows that the menu was what held it back.
  app->_start_faster_talk();
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  menu.close();
  app->_start_faster_talk();
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
}

TEST_F(SessionApp, AMissingKeyIsAskedForAndNeverStored) {
  qunsetenv("DASHSCOPE_API_KEY");
  show_app();
  ASSERT_TRUE(wait([&] { return !peer(*app)._api_key_dialog.isNull() && peer(*app)._api_key_dialog->isVisible(); }));
  ApiKeyDialog* dlg = peer(*app)._api_key_dialog.data();
  EXPECT_EQ(caption(), QStringLiteral("Sprechen starten"));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_EQ(server.connections(), 0);
  // The dialog has two forms, chosen by whether a keyring is available, so the test checks the one
  // it finds. With a keyring the key field hides its text; without one, the dialog names the
  // variable.
  if (dlg->keyring_available()) {
    ASSERT_TRUE(dlg->key_edit);
    EXPECT_EQ(dlg->key_edit->echoMode(), QLineEdit::Password);
  } else {
    EXPECT_TRUE(dlg->message_lbl->text().contains(QStringLiteral("DASHSCOPE_API_KEY")));
    QTest::mouseClick(dlg->ok_btn, Qt::LeftButton);
    EXPECT_TRUE(wait([&] { return peer(*app)._api_key_dialog.isNull() || !peer(*app)._api_key_dialog->isVisible(); }));
    // The user's own click asks again.
    click();
    EXPECT_TRUE(wait([&] { return !peer(*app)._api_key_dialog.isNull() && peer(*app)._api_key_dialog->isVisible(); }));
  }
}

// Needs no window and no server: the second constructor argument decides whether the dialog has a
// keyring, so both forms are tested whatever the machine offers.
TEST(ApiKeyDialogTest, TheEnteredKeyLeavesTheFieldTrimmedAndOnlyOnSave) {
  test::gui_app();
  for (const char* lang : {"de", "en"}) {
    ApiKeyDialog dlg(nullptr, true, QString::fromLatin1(lang));
    QString got;
    int emitted = 0;
    QObject::connect(&dlg, &ApiKeyDialog::key_entered, [&](const QString& k) {
      got = k;
      ++emitted;
    });
    EXPECT_FALSE(dlg.save_btn->isEnabled());
    // Blanks count as empty: three spaces leave Save disabled. With "  sk-abc123  " it is enabled,
    // and the signal carries the 9 characters without the spaces around them.
    dlg.key_edit->setText(QStringLiteral("   "));
    EXPECT_FALSE(dlg.save_btn->isEnabled());
    dlg.key_edit->setText(QStringLiteral("  sk-abc123  "));
    EXPECT_TRUE(dlg.save_btn->isEnabled());
    QTest::mouseClick(dlg.save_btn, Qt::LeftButton);
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(got, QStringLiteral("sk-abc123"));
    EXPECT_TRUE(dlg.key_edit->text().isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(dlg.message_lbl->text().contains(QStringLiteral("sk-abc123")));
  }
  // The refused key: the texts say so and, without a keyring, name the variable.
  for (const char* lang : {"de", "en"}) {
    ApiKeyDialog refused(nullptr, true, QString::fromLatin1(lang), ApiKeyDialog::Reason::Refused);
    EXPECT_TRUE(refused.key_edit);
    // The text for a refused key must differ from the one for a missing key, or the user could not
    // tell that the entered key was the trouble.
    EXPECT_NE(refused.message_lbl->text(), ApiKeyDialog::message_text(true, QString::fromLatin1(lang)));
    EXPECT_NE(ApiKeyDialog::title_text(QString::fromLatin1(lang), ApiKeyDialog::Reason::Refused),
              ApiKeyDialog::title_text(QString::fromLatin1(lang)));
    ApiKeyDialog refused_no_keyring(nullptr, false, QString::fromLatin1(lang), ApiKeyDialog::Reason::Refused);
    EXPECT_EQ(refused_no_keyring.key_edit, nullptr);
    EXPECT_TRUE(refused_no_keyring.message_lbl->text().contains(QStringLiteral("DASHSCOPE_API_KEY")));
  }
  ApiKeyDialog none(nullptr, false, QStringLiteral("en"));
  EXPECT_EQ(none.key_edit, nullptr);
  EXPECT_TRUE(none.message_lbl->text().contains(QStringLiteral("DASHSCOPE_API_KEY")));
  EXPECT_TRUE(none.message_lbl->text().contains(QStringLiteral("no keyring")));
}

TEST_F(SessionApp, EchoCancellationOffSendsTheMicrophoneAsItCameAndOnKeepsItsLevel) {
  // A 250 Hz tone: 16 whole periods per block, so every block is the same.
  QByteArray tone(2048, '\0');
  for (int i = 0; i < 1024; ++i) {
    // 16 periods in 1024 samples at 16000 per second make 250 Hz. The sine ends where it began, so
    // repeated blocks join without a jump.
    const int16_t v = int16_t(std::lround(6000.0 * std::sin(2.0 * M_PI * 16.0 * i / 1024.0)));
    std::memcpy(tone.data() + 2 * i, &v, 2);
  }
  // Root of the mean square over the 16-bit samples. The divisor is at least 1, so an empty block
  // gives 0 and not a division by zero.
  const auto rms = [](const QByteArray& b) {
    double e = 0;
    const auto* p = reinterpret_cast<const int16_t*>(b.constData());
    for (int i = 0; i < b.size() / 2; ++i) e += double(p[i]) * p[i];
    return std::sqrt(e / std::max(1, int(b.size() / 2)));
  };
  mic->start_paced(64ms, [tone](int) { return tone; });
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    data->write_file(QStringLiteral("config.json"),
                     QByteArray::fromStdString(test::unattended_config(
                         std::string(R"("qwen_realtime_voice": "Cherry", "echo_cancellation": )") +
                         (on ? "true" : "false"))));
    // Cleared before the window starts, so the blocks compared below belong to this round's
    // setting and not to the one before.
    server.clear_messages();
    show_app();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 30; }));  // about 2 s
    const std::vector<QByteArray> blocks = test::appended_audio(server);
    size_t same = 0;
    for (const QByteArray& b : blocks) same += b == tone;
    if (!on) {
      EXPECT_EQ(same, blocks.size()) << "byte for byte";
    } else {
      EXPECT_LT(same, blocks.size()) << "the blocks went through the canceller";
      // Nothing plays, so nothing is taken away: the tone keeps its level.
      const double level = 20.0 * std::log10(rms(blocks.back()) / rms(tone));
      // 1 dB either way allows a ratio between about 0.89 and 1.12. The last block is measured,
      // after about 2 s of sound.
      EXPECT_NEAR(level, 0.0, 1.0);
      EXPECT_EQ(blocks.back().size(), tone.size());
    }
    app.reset();
    // Without this wait a block of the old session could arrive after the next round has cleared
    // the record, and be counted there.
    ASSERT_TRUE(wait([&] { return !server.client_connected(); }));
  }
}

TEST_F(SessionApp, NoOutputDeviceEndsTheSessionLikeADropAndTheNextClickTriesAgain) {
  show_app();
  std::atomic<bool> device_there{false};
  // Kept for when the device appears. Until device_there is set, the hook below fails with a null
  // stream and a reason, and that reason has to turn up in the chat.
  AudioOutputFactory real = portaudio_output_factory();
  app->_realtime_output_factory = [&](int rate, int ch, int frames, QString* error) -> std::unique_ptr<AudioOutputStream> {
    if (!device_there) {
      *error = QStringLiteral("kein Ausgabegerät");
      return nullptr;
    }
    return real(rate, ch, frames, error);
  };
  EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }));
  EXPECT_EQ(caption(), QStringLiteral("Sprechen starten"));
  EXPECT_TRUE(chat().contains(QStringLiteral("kein Ausgabegerät")));
  // The output is opened before the service is contacted; with no device the session ends without
  // a connection.
  EXPECT_EQ(server.connections(), 0) << "no connection without an output";
  device_there = true;
  click();
  ASSERT_TRUE(wait_connected());
  send_all(test::answer_events(QStringLiteral("Jetzt geht es."), test::answer_pcm(0.5), 2));
  EXPECT_TRUE(wait([&] { return frames_written() >= 12000; }));
}

TEST_F(SessionApp, ASoundServerThatDiesMidAnswerEndsTheSessionAndALaterClickWorksAgain) {
  if (tests_in_this_process() > 1) GTEST_SKIP() << "run on its own: it replaces the sound setup of the process";
  test::PrivateSoundServer sound;
  ASSERT_TRUE(sound.start());
  show_app();
  ASSERT_TRUE(wait_connected());
  send_all(test::answer_events(QStringLiteral("Mitten im Satz."), test::answer_pcm(8.0), 20));
  // A full second has to be out before the server is killed, so the loss hits a running playback
  // with about 7 s still to come.
  ASSERT_TRUE(wait([&] { return frames_written() >= 24000; }));
  sound.kill();
  EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }, 8s));
  EXPECT_EQ(caption(), QStringLiteral("Sprechen starten"));
  EXPECT_TRUE(chat().contains(QStringLiteral("Audioausgabe verloren")));
  EXPECT_TRUE(wait_for_stop_workers(8s)) << "nothing hangs";

  // With the server back, the next click plays again.
  ASSERT_TRUE(sound.start());
  // written goes on from the first session, so the 12000 samples of the new answer are measured
  // from here.
  const size_t before = frames_written();
  click();
  ASSERT_TRUE(wait_connected(2));
  send_all(test::answer_events(QStringLiteral("Wieder da."), test::answer_pcm(0.5), 2));
  EXPECT_TRUE(wait([&] { return frames_written() >= before + 12000; }));
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Every tenth microphone copy ends an utterance; the others are partial text.
class EveryTenthBlockRecogniser : public SpeechRecogniser {
 public:
  explicit EveryTenthBlockRecogniser(std::atomic<int>* fed) : _fed(fed) {}
  // The counter is raised first and then divided: calls 10, 20 and 30 return 1, an ended
  // utterance, those between return 0. It lives outside the recogniser, so a new recogniser counts
  // on.
  int accept(const QByteArray&) override { return ++*_fed % 10 == 0 ? 1 : 0; }
  QString result_json() override { return QStringLiteral("{\"text\": \" hallo welt \"}"); }
  QString partial_json() override { return QStringLiteral("{\"partial\": \"hallo\"}"); }

 private:
  std::atomic<int>* _fed;
};

TEST_F(SessionApp, TheOfflineChannelHearsTheSharedMicrophoneAndSendsOnlyInSttOnlyMode) {
  std::atomic<int> fed{0};
  std::atomic<int> finals{0}, partials{0};
  // Builds the window without show_app, so that the recogniser factory is in place before the
  // window is shown. No slot observer is set, so frames_written stays 0 in this test.
  app = std::make_unique<ORVELApp>();
  app->_stt_recogniser_factory = [&fed](const auto&) { return std::make_unique<EveryTenthBlockRecogniser>(&fed); };
  app->_realtime_client_options = [this](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
  QObject::connect(app.get(), &ORVELApp::ui_update_interim, app.get(), [&](const QString& text, bool final) {
    (final ? finals : partials)++;
    EXPECT_EQ(text, final ? QStringLiteral("hallo welt") : QStringLiteral("hallo"));
  });
  app->resize(700, 714);
  app->show();
  ASSERT_TRUE(wait_connected());
  EXPECT_TRUE(app->_qwen_stt_active());
  ASSERT_TRUE(wait([&] { return finals.load() >= 1 && partials.load() >= 1; }, 20s));
  // The session set-up keeps stt_only_mode off: nothing of it reaches the service.
  for (const std::string& t : test::item_texts(server)) EXPECT_NE(t, "hallo welt");
  EXPECT_FALSE(chat().contains(QStringLiteral("hallo welt"))) << "no chat line while the session runs";

  // Switched on in the running client, with no new session. Ten blocks of 64 ms take 0.64 s, so
  // the next finished utterance comes well within the 20 s and has to appear as an item.
  peer(*app)._realtime_session.load()->stt_only_mode = true;
  ASSERT_TRUE(wait([&] {
    for (const std::string& t : test::item_texts(server)) if (t == "hallo welt") return true;
    return false;
  }, 20s));

  // The stop ends the loop; the next session starts a new one.
  click();
  EXPECT_FALSE(app->_qwen_stt_active());
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Sprechen starten"); }));
  click();
  ASSERT_TRUE(wait_connected(2));
  EXPECT_TRUE(app->_qwen_stt_active());
}

TEST_F(SessionApp, AMissingOfflineModelLeavesTheSessionUnharmed) {
  // The recogniser factory is left alone here, so the program's own loading runs with this path.
  // The channel has to give up by itself while the microphone goes on to the service.
  qputenv("ORVEL_VOSK_LIBRARY", QDir(test::build_dir()).filePath(QStringLiteral("libvosk.so")).toUtf8());
  show_app();
  ASSERT_TRUE(wait_connected());
  EXPECT_TRUE(wait([&] { return !app->_qwen_stt_active(); }));
  const int appends = server.count("input_audio_buffer.append");
  EXPECT_TRUE(wait([&] { return server.count("input_audio_buffer.append") > appends + 5; }));
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
  qunsetenv("ORVEL_VOSK_LIBRARY");
}

TEST_F(SessionApp, TheDebugWindowFollowsMuteAndLogsTheDrop) {
  // The variable is set just for the time the window is built and shown, and removed at once, so
  // later windows in this process do not see it.
  qputenv("ORVEL_DEBUG", "1");
  show_app();
  qunsetenv("ORVEL_DEBUG");
  QwenDebugWindow* dw = app->_debug_window();
  ASSERT_NE(dw, nullptr);
  ASSERT_TRUE(dw->isVisible());
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return dw->state_label()->text() == QStringLiteral("● AKTIV"); }));
  app->_toggle_mic_mute();
  ASSERT_TRUE(wait([&] { return dw->state_label()->text() == QStringLiteral("● STUMM"); }, 2s));
  app->_toggle_mic_mute();
  ASSERT_TRUE(wait([&] { return dw->state_label()->text() == QStringLiteral("● AKTIV"); }, 2s));
  // A dropped connection ends the session with its line.
  server.drop_connection();
  ASSERT_TRUE(wait([&] { return dw->log_view()->toPlainText().contains(QStringLiteral("⚠️ Session beendet!")); }));
  ASSERT_TRUE(wait([&] { return dw->state_label()->text() == QStringLiteral("● –"); }));
}

// ---- Auto-reconnect -------------------------------------------------------------------------------

const char* const RETRY_HEAD = "Verbindung unterbrochen – neuer Versuch in ";
const char* const RESTORED = "✅ Verbindung wiederhergestellt";

// Adds reconnecting to the fixture: a configuration that turns it on, a hook that shortens the
// waits, and helpers that split the server's record by connection to show what was sent on which.
class SessionReconnect : public SessionApp {
 public:
  // realtime_auto_reconnect on; the retry waits are recorded and shortened by `divisor`.
  ORVELApp& show_reconnecting_app(int divisor = 20, const std::function<void(RealtimeQwenOptions&)>& options = {}) {
    // The configuration is written before the window is built. The hooks below can come after
    // show_app, because the session starts 1200 ms later.
    data->write_file(QStringLiteral("config.json"),
                     QByteArray::fromStdString(test::unattended_config(
                         R"("qwen_realtime_voice": "Cherry", "realtime_auto_reconnect": true)")));
    show_app();
    // Replaces show_app's hook, so the microphone has to be given again. options is captured by
    // value, as the hook is called after this function has returned.
    app->_realtime_client_options = [this, options](RealtimeQwenOptions& o) {
      o.audio_source = mic->factory();
      if (options) options(o);
    };
    // The recorded wait is the one the program planned; the one really waited is shorter. With
    // divisor 20, 1000 ms become 50 and 16000 become 800.
    app->_realtime_retry_wait = [this, divisor](int scheduled_ms) {
      scheduled.push_back(scheduled_ms);
      return scheduled_ms / divisor;
    };
    return *app;
  }
  // What the client sent on the connection of handshake i (0 = the first).
  std::vector<test::ClientMessage> sent_on(size_t i) {
    // Messages carry the server's time, so connection i covers the span from its handshake to the
    // next one. The last has no upper end, hence 1e300. An index without a handshake gives an
    // empty list.
    std::vector<test::ClientMessage> out;
    const auto hs = server.handshakes();
    if (i >= hs.size()) return out;
    const double from = hs[i].t;
    const double to = i + 1 < hs.size() ? hs[i + 1].t : 1e300;
    for (const test::ClientMessage& m : server.messages()) {
      if (m.t >= from && m.t < to) out.push_back(m);
    }
    return out;
  }
  // "role: text" of the conversation items sent on connection i.
  std::vector<std::string> items_on(size_t i) {
    std::vector<std::string> out;
    for (const test::ClientMessage& m : sent_on(i)) {
      if (m.type != "conversation.item.create") continue;
      out.push_back(m.json["item"]["role"].get<std::string>() + ": " +
                    m.json["item"]["content"][0]["text"].get<std::string>());
    }
    return out;
  }
  // Counts in the whole chat text. Both the retry line and the final drop message contain
  // "Verbindung unterbrochen", so a count of 1 shows that one took the place of the other.
  int occurrences(const char* text) { return chat().count(QString::fromUtf8(text)); }
  // One spoken turn with its whole answer.
  void whole_turn(const QString& user, const QString& answer) {
    server.speech_started();
    server.user_transcript(FakeJson(user.toStdString()));
    server.speech_stopped();
    send_all(test::answer_events(answer, test::answer_pcm(0.3), 2));
  }

  std::vector<int> scheduled;  // GUI thread
};

TEST_F(SessionReconnect, ADropMidAnswerReconnectsWithTheConversationAsContextAndNoSecondGreeting) {
  show_reconnecting_app(4);
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));  // the greeting request
  whole_turn(QStringLiteral("Ich heiße Tom."), QStringLiteral("Hallo Tom, schön dich zu hören."));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Hallo Tom, schön dich zu hören.")); }));
  ASSERT_TRUE(wait([&] { return caption() == QStringLiteral("Freisprechen Aktiv"); }));
  // Memory has changed before the drop. This gives the later comparison of both set-ups its
  // meaning: the instructions are taken over and not built again.
  ASSERT_TRUE(wait([&] { return test::read_all(data->orvel_dir() + "/memory.txt").contains("- Name: Tom"); }));

  // The second answer is cut off half-way.
  server.speech_started();
  server.user_transcript(FakeJson("Erzähl mir einen Witz."));
  server.speech_stopped();
  const auto events = test::answer_events(QStringLiteral("Treffen sich zwei Jäger im Wald."), test::answer_pcm(3.0), 4);
  // The 32 characters in four parts are 8 each; after two text deltas the transcript stands at the
  // first 16, "Treffen sich zwe". This cut text is what the next connection has to carry over.
  for (size_t i = 0; i < 5; ++i) server.send_event(events[i]);  // created, two deltas of each kind
  ASSERT_TRUE(wait([&] { return frames_written() > 0 && chat().contains(QStringLiteral("Treffen sich")); }));
  server.drop_connection();

  // Waiting for the first attempt: one line, the connecting button, the session still on.
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RETRY_HEAD)); }));
  EXPECT_TRUE(chat().contains(QString::fromUtf8("🔄 Verbindung unterbrochen – neuer Versuch in 1 s (1/5)")));
  EXPECT_EQ(caption(), QStringLiteral("Verbinde..."));
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
  EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED)));
  EXPECT_TRUE(app->title_bar->timer_lbl->isVisibleTo(app->title_bar)) << "the conversation's talk time goes on";
  const size_t w = frames_written();
  pump(300ms);
  EXPECT_LE(frames_written(), w + 2400) << "the cut answer stops playing";

  // The next connection: the same set-up, then the turns so far as items (the cut one as far as it got).
  ASSERT_TRUE(wait_connected(2));
  EXPECT_EQ(scheduled, (std::vector<int>{1000}));
  const auto second = sent_on(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().type, "session.update");
  EXPECT_EQ(second.front().json["session"], sent_on(0).front().json["session"])
      << "the same set-up, although memory learned something meanwhile";
  EXPECT_EQ(second.front().json["session"]["instructions"].get<std::string>().find("Ich heiße Tom"), std::string::npos)
      << "the context does not go into the instructions";
  // Spoken turns are sent with their roles and in their order, and the greeting request is not
  // among them.
  EXPECT_EQ(items_on(1), (std::vector<std::string>{"user: Ich heiße Tom.", "assistant: Hallo Tom, schön dich zu hören.",
                                                   "user: Erzähl mir einen Witz.", "assistant: Treffen sich zwe"}))
      << "the answer's transcript as far as it arrived";
  ASSERT_GE(second.size(), 5u);
  // Index 0 is session.update, 1 to 4 are the four items, so no audio block or other message gets
  // between the set-up and the context.
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(second[i].type, "conversation.item.create") << "right after the set-up";

  // Restored: the same line says so, the button listens; no second greeting.
  EXPECT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RESTORED)); }));
  EXPECT_EQ(occurrences("Verbindung unterbrochen"), 0) << chat().toStdString();
  EXPECT_EQ(occurrences(RESTORED), 1);
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
  EXPECT_EQ(status(), QStringLiteral("🟣 Verbunden"));
  pump(1500ms);
  for (const test::ClientMessage& m : sent_on(1)) EXPECT_NE(m.type, "response.create") << "no greeting on the new connection";

  // The conversation goes on: a later line goes below the restored one.
  whole_turn(QStringLiteral("Und weiter?"), QStringLiteral("Geht weiter."));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Geht weiter.")); }));
  EXPECT_LT(chat().indexOf(QString::fromUtf8(RESTORED)), chat().indexOf(QStringLiteral("ORVEL › Geht weiter.")));
  EXPECT_EQ(occurrences(RESTORED), 1);
}

TEST_F(SessionReconnect, ADropDuringTheGreetingDoesNotGreetAgain) {
  show_reconnecting_app();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  server.send_event({{"type", "response.created"}, {"response", {{"id", "resp_greeting"}, {"status", "in_progress"}}}});
  server.send_event({{"type", "response.audio_transcript.delta"}, {"delta", "Hallo, ich bin "}});
  server.send_event({{"type", "response.audio.delta"}, {"delta", test::answer_pcm(1.0).toBase64().toStdString()}});
  ASSERT_TRUE(wait([&] { return frames_written() > 0; }));
  server.drop_connection();
  ASSERT_TRUE(wait_connected(2));
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RESTORED)); }));
  pump(1500ms);
  // One item with the assistant's role and no user turn before it; the blank at the end of the
  // partial text is gone.
  EXPECT_EQ(items_on(1), (std::vector<std::string>{"assistant: Hallo, ich bin"}));
  EXPECT_EQ(server.count("response.create"), 1) << "the greeting went out once";
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
}

TEST_F(SessionReconnect, ADropInTheVeryFirstSecondIsRetried) {
  show_reconnecting_app();
  ASSERT_TRUE(wait([&] { return server.count("session.update") >= 1; }));
  server.drop_connection();  // before the first microphone block, before the greeting
  ASSERT_TRUE(wait_connected(2));
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RESTORED)); }));
  EXPECT_EQ(scheduled, (std::vector<int>{1000}));
  EXPECT_TRUE(items_on(1).empty()) << "nothing said yet, nothing to carry over";
  pump(1500ms);
  // item_texts covers both connections, so 0 means that the greeting was sent on neither.
  EXPECT_EQ(test::item_texts(server).size(), 0u) << "the greeting belongs to the first connection";
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));
}

TEST_F(SessionReconnect, ServiceThatNeverAnswersUsesEveryRetryThenTheDropMessageStands) {
  // The short handshake timeout ends each attempt after 300 ms, since the server lets the upgrade
  // hang without an error.
  show_reconnecting_app(20, [](RealtimeQwenOptions& o) { o.handshake_timeout_ms = 300; });
  ASSERT_TRUE(wait_connected());
  // Order matters: the handshakes are stalled before the drop, so that the first retry already
  // meets the silent server.
  server.stall_handshakes(true);  // TCP is accepted, the upgrade is never answered
  const auto dropped = steady::now();
  server.drop_connection();

  // During the retries: one line, counting up, and the connecting button.
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("(3/5)")); }));
  EXPECT_EQ(occurrences("Verbindung unterbrochen"), 1) << chat().toStdString();
  EXPECT_EQ(caption(), QStringLiteral("Verbinde..."));
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle")) << "the connecting look";

  ASSERT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }, 20s));
  const double took = std::chrono::duration<double>(steady::now() - dropped).count();
  // Waits double from 1 s to 16 s over five attempts. Divided by 20 they add up to 1.55 s; with
  // five timeouts of 0.3 s the least total is 3.05 s.
  EXPECT_EQ(scheduled, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_GE(took, 1.55 + 5 * 0.3) << "each attempt waited its turn and its handshake timeout";
  // The line became the drop message; nothing else was added.
  EXPECT_EQ(occurrences("Verbindung unterbrochen"), 1) << chat().toStdString();
  EXPECT_EQ(occurrences(INTERRUPTED), 1);
  EXPECT_FALSE(chat().contains(QString::fromUtf8(RETRY_HEAD)));
  EXPECT_EQ(caption(), QStringLiteral("Sprechen starten"));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_FALSE(app->title_bar->timer_lbl->isVisibleTo(app->title_bar));
  pump(500ms);
  EXPECT_EQ(server.connections(), 1);

  // The user starts again: a fresh row of retries for the next drop.
  server.stall_handshakes(false);
  click();
  ASSERT_TRUE(wait_connected(2));
  // The list still holds the five waits of the first drop. After clearing, a lone 1000 shows that
  // the next drop starts again at the first step.
  scheduled.clear();
  server.drop_connection();
  ASSERT_TRUE(wait_connected(3));
  EXPECT_EQ(scheduled, (std::vector<int>{1000}));
}

TEST_F(SessionReconnect, AKeyRefusedOnRetryStopsTheRetriesAndSaysSo) {
  show_reconnecting_app();
  ASSERT_TRUE(wait_connected());
  server.reject_handshakes(true);
  server.drop_connection();
  const char* const refused = "Der Dienst hat den API-Schlüssel abgelehnt (HTTP 401). Er stammt aus der Umgebungsvariablen";
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(refused)); })) << chat().toStdString();
  EXPECT_TRUE(wait([&] { return status() == QStringLiteral("⚠️ API-Schlüssel abgelehnt"); }));
  EXPECT_FALSE(chat().contains(QString::fromUtf8(RETRY_HEAD))) << "the retry line says it";
  EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED)));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
  pump(1000ms);
  EXPECT_EQ(scheduled, (std::vector<int>{1000}));
  // The two handshakes are the first session's and the refused retry. A refusal ends the row of
  // five, as the same key would be refused again.
  EXPECT_EQ(server.handshakes().size(), 2u) << "no attempt after the refusal";
}

TEST_F(SessionReconnect, AClickStopsTheRetriesAndQuittingDuringOneNeitherHangsNorCrashes) {
  show_reconnecting_app(1);  // waits as scheduled: the first is 1 s
  ASSERT_TRUE(wait_connected());
  server.drop_connection();
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RETRY_HEAD)); }));
  EXPECT_EQ(caption(), QStringLiteral("Verbinde..."));
  click();
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Sprechen starten"); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("Wiederverbinden abgebrochen")));
  EXPECT_FALSE(chat().contains(QString::fromUtf8(RETRY_HEAD)));
  // The planned attempt was due 1 s after the drop, so 1.5 s of waiting would show one that the
  // click had failed to stop.
  pump(1500ms);
  EXPECT_EQ(server.connections(), 1) << "no attempt after the click";
  EXPECT_EQ(status(), QStringLiteral("Bereit"));
  EXPECT_FALSE(chat().contains(QString::fromUtf8(INTERRUPTED)));

  // Quitting while waiting for an attempt, and while an attempt hangs in its handshake.
  for (const bool in_attempt : {false, true}) {
    SCOPED_TRACE(in_attempt ? "during an attempt" : "between attempts");
    click();
    ASSERT_TRUE(wait_connected(server.connections() + 1));
    if (in_attempt) server.stall_handshakes(true);
    server.drop_connection();
    ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RETRY_HEAD)); }));
    if (in_attempt) ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("verbinde erneut (1/5)")); }));
    const auto t0 = steady::now();
    // Quitting is the destruction of the window. It has to end the wait or the hanging handshake
    // by itself, and the pause after it gives late events the chance to hit the destroyed window.
    app.reset();
    EXPECT_LT(steady::now() - t0, 4s);
    pump(1500ms);
    server.stall_handshakes(false);
    show_reconnecting_app(1);
  }
}

TEST_F(SessionReconnect, TextTypedWhileReconnectingGoesOutOnceOnTheNewConnection) {
  show_reconnecting_app(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  ASSERT_TRUE(wait_connected());
  whole_turn(QStringLiteral("Ich heiße Tom."), QStringLiteral("Hallo Tom."));
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Hallo Tom.")); }));
  server.drop_connection();
  ASSERT_TRUE(wait([&] { return chat().contains(QString::fromUtf8(RETRY_HEAD)); }));
  app->_toggle_text_input();
  app->input->setText(QStringLiteral("Bist du noch da?"));
  app->handle_input();
  EXPECT_TRUE(chat().contains(QStringLiteral("DU › Bist du noch da?")));
  ASSERT_TRUE(wait_connected(2));
  ASSERT_TRUE(wait([&] {
    const auto items = items_on(1);
    return !items.empty() && items.back() == "user: Bist du noch da?";
  }));
  // The full list is compared, so a text that went out twice would show as a fourth item.
  EXPECT_EQ(items_on(1), (std::vector<std::string>{"user: Ich heiße Tom.", "assistant: Hallo Tom.", "user: Bist du noch da?"}))
      << "the context, then the typed text as its own prompt";
  ASSERT_TRUE(wait([&] {
    bool typed = false;
    for (const test::ClientMessage& m : sent_on(1)) {
      // response.create counts once the typed item has been seen, so an earlier request on this
      // connection cannot pass for the one that belongs to it.
      if (m.type == "conversation.item.create" && m.text.contains("Bist du noch da?")) typed = true;
      if (typed && m.type == "response.create") return true;
    }
    return false;
  })) << "the typed text asks for an answer";
}

}  // namespace
}  // namespace orvel
