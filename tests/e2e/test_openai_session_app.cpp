// The OpenAI realtime mode on the whole application object (offscreen): gpt_mode "gpt_realtime",
// the OpenAI flavour of the fake realtime service, the answer played on the real default output
// device (the virtual sound devices of scripts/test.sh) and a test microphone. The session starts
// through _start_faster_talk, as the speak button does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "conversation/prompts.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/openai_session.h"
#include "realtime/orvel_realtime.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "ui/speak_button.h"
#include "ui/window_frame.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;
using steady = std::chrono::steady_clock;

// Source text is UTF-8 with an emoji, so the tests wrap it in QString::fromUtf8 before comparing.
// The same words are expected in the status line and in the chat after a refused, stalled, closed
// or dropped connection.
const char* const INTERRUPTED = "⚠️ Verbindung unterbrochen – bitte erneut starten";

// Shared by the fixture's server and the stalling one in the handshake test. The key has to equal
// the OPENAI_API_KEY that SetUp exports; with another one the service refuses the upgrade with
// 401.
test::FakeRealtimeServerOptions openai_service() {
  test::FakeRealtimeServerOptions o;
  o.openai = true;
  o.api_key = QStringLiteral("oa-key");
  return o;
}

// Microphone blocks of 1024 samples (about 42.7 ms at 24 kHz).
QByteArray block_of(int16_t value) { return test::mic_block(value); }

// Fixture for one application against one fake service. The hooks installed by make_app() capture
// `this` and use `written`, `mutex` and `lip_frames`, which are declared after `app` and so are
// destroyed before it. TearDown therefore has to reset `app` itself rather than leave it to the
// member destructors.
class OpenAISessionApp : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip returns from SetUp but TearDown still runs, with `mic` and `app` still null.
    if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
    test::gui_app();
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    data = std::make_unique<test::ScopedAppData>();
    write_config();
    qunsetenv("DASHSCOPE_API_KEY");
    qputenv("OPENAI_API_KEY", "oa-key");
    qputenv("ORVEL_OPENAI_WS_URL", server.url().toString().toUtf8());
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));  // the default avatar
    mic = test::FakeMicrophone::create();
    // 43 ms is the real length of a block, 1024 / 24000 s = 42.7 ms, rounded up. The constant 3000
    // is not zero, so a test can tell the microphone's voice from the silence of a muted one.
    mic->start_paced(43ms, [](int) { return block_of(3000); });
  }
  void TearDown() override {
    // The application goes first, while the microphone, the server and the members its hooks point
    // to still exist.
    app.reset();
    set_program_assets_dir(QString());
    if (mic) mic->stop_paced();
    qunsetenv("OPENAI_API_KEY");
    qunsetenv("ORVEL_OPENAI_WS_URL");
  }
  // `extra` holds further JSON members without a leading comma. A test that needs other settings
  // calls this again before make_app(), which replaces the file written in SetUp.
  void write_config(const std::string& extra = "") {
    std::string fields = R"("gpt_mode": "gpt_realtime", "realtime_voice": "cedar")";
    if (!extra.empty()) fields += ", " + extra;
    data->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config(fields)));
  }

  // Builds and shows the window but starts no session. The hooks are set between construction and
  // the test's _start_faster_talk(), so the session's client already gets the test microphone.
  ORVELApp& make_app() {
    app = std::make_unique<ORVELApp>();
    // The test's own `client_options` run after the microphone is set, so they can change any
    // option, including that one. They are looked up when the hook runs, not when it is installed.
    app->_realtime_client_options = [this](RealtimeQwenOptions& o) {
      o.audio_source = mic->factory();
      if (client_options) client_options(o);
    };
    // Adds up the frames handed to the output device. The lock pairs with the one in
    // frames_written(), so a test can read the total while the voice plays.
    app->_realtime_slot_observer = [this](size_t frames, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      written += frames;
    };
    QObject::connect(app.get(), &ORVELApp::ui_rt_next_frame, app.get(), [this] { ++lip_frames; });
    app->resize(700, 714);
    app->show();
    return *app;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(pred, timeout);
  }
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }
  // Null while no run exists, which is also the state after a connection has ended. The pointer
  // belongs to the run, so ask for it again each time instead of keeping it across a stop.
  RealtimeORVEL* client() {
    const std::shared_ptr<OpenAISessionRun>& run = peer(*app)._openai_run;
    return run ? run->client : nullptr;
  }
  // Connected, session.update in, the microphone streaming.
  bool wait_connected(int connection = 1) {
    // The server's counts run on over reconnects, so the second start has to pass 2. By then the
    // append count is already met by the first session; `_audio_sent` of the present client is
    // what shows that the new session streams too.
    return wait([&] {
      return server.connections() >= connection && server.count("session.update") >= connection &&
             server.count("input_audio_buffer.append") > 0 && client() && client()->_audio_sent;
    });
  }
  QString caption() const { return app->mic_label ? app->mic_label->text() : QString(); }
  QString status() const { return app->title_bar ? app->title_bar->status_lbl->text() : QString(); }
  QString chat() const { return app->chat ? app->chat->toPlainText() : QString(); }
  size_t frames_written() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }
  void send_all(const std::vector<FakeJson>& events) {
    for (const FakeJson& e : events) server.send_event(e);
  }
  // Every message the service received but the audio appends, in order.
  std::vector<test::ClientMessage> non_audio() {
    // Appends arrive all the time and would make positions unpredictable. Without them a test can
    // name messages by index: entry 0 is session.update, unless clear_messages() was called since,
    // in which case it is the first message after the clearing.
    std::vector<test::ClientMessage> out;
    for (const test::ClientMessage& m : server.messages()) {
      if (m.type != "input_audio_buffer.append") out.push_back(m);
    }
    return out;
  }

  QApplication* gui = test::gui_app();  // first: the fakes need the application object
  test::FakeRealtimeServer server{openai_service()};
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  std::function<void(RealtimeQwenOptions&)> client_options;
  std::unique_ptr<ORVELApp> app;
  std::mutex mutex;
  // Guarded by `mutex`. It is not reset within a test, so checks after a first answer compare with
  // a value read earlier.
  size_t written = 0;
  std::atomic<int> lip_frames{0};
};

TEST_F(OpenAISessionApp, ConnectsWithPathModelAndBearerSendsTheSessionAndGreetsOncePerRun) {
  make_app();
  pump(1500ms);
  EXPECT_EQ(server.connections(), 0) << "showing the window starts no session in this mode";
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());

  const test::HandshakeRecord hs = server.handshakes().front();
  const QUrl target(QString::fromLatin1(hs.target));
  EXPECT_EQ(target.path(), QStringLiteral("/v1/realtime"));
  EXPECT_EQ(QUrlQuery(target).queryItemValue(QStringLiteral("model")), QStringLiteral("gpt-realtime-2"));
  EXPECT_EQ(hs.authorization, QByteArray("Bearer oa-key"));

  const std::vector<test::ClientMessage> all = server.messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, "session.update") << "the first message";
  const FakeJson& s = all.front().json["session"];
  EXPECT_EQ(s["type"], "realtime");
  EXPECT_EQ(s["audio"]["output"]["voice"], "cedar");
  EXPECT_EQ(s["tools"][0]["name"], "get_camera_image");
  const std::string instructions = s["instructions"];
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // check. The date line has to come first, and the system prompt may follow anywhere.
  EXPECT_EQ(instructions.rfind("Heute ist der ", 0), 0u);
  EXPECT_NE(instructions.find(SYSTEM_PROMPT), std::string::npos);
  EXPECT_EQ(status(), QStringLiteral("⚡ Faster Talk aktiv"));
  EXPECT_EQ(caption(), QStringLiteral("Freisprechen Aktiv"));

  // The microphone opens at 24 kHz in blocks of 1024 frames, and every block is one append.
  EXPECT_EQ(mic->sample_rate(), 24000);
  EXPECT_EQ(mic->frames_per_block(), 1024u);
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 10; }));
  for (const QByteArray& b : test::appended_audio(server)) EXPECT_EQ(b, block_of(3000));

  // The greeting (no camera here): the text, then the answer request.
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  std::vector<test::ClientMessage> rest = non_audio();
  // session.update, the greeting text and the answer request. With a camera picture there would be
  // a fourth message, as the camera test shows.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].type, "conversation.item.create");
  EXPECT_EQ(rest[1].json["item"]["content"],
            FakeJson::array({FakeJson{{"type", "input_text"}, {"text", "Begrüße mich kurz und natürlich auf Deutsch."}}}));
  EXPECT_EQ(rest[2].type, "response.create");

  // A stop closes normally; the next start does not greet again.
  app->_stop_faster_talk();
  ASSERT_TRUE(wait([&] { return !server.closes().empty(); }));
  EXPECT_EQ(server.closes().front().code, 1000);
  EXPECT_TRUE(wait([&] { return status() == QStringLiteral("Bereit"); }));
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected(2));
  // Leaves time for a second greeting to show up. The count still includes the first session's
  // request, so 1 means that the second start added none.
  pump(1500ms);
  EXPECT_EQ(server.count("response.create"), 1);
}

TEST_F(OpenAISessionApp, MuteUploadsSilenceAtTheMicrophonePace) {
  make_app();
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());
  app->_toggle_mic_mute();
  // Both counters are read together so that appends sent and blocks delivered can be compared over
  // the same stretch further down.
  const int n = server.count("input_audio_buffer.append");
  const int fed = mic->delivered();
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= n + 8; }));
  const auto blocks = test::appended_audio(server);
  // The append at index n may have been captured before the mute took hold, so the check starts
  // one later. Each block stays at 1024 samples of 2 bytes, 2048 bytes in all.
  for (size_t i = size_t(n) + 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].size(), 2048);
    EXPECT_TRUE(test::all_zero(blocks[i])) << "append " << i;
  }
  // Still one append per block: muting replaces the voice, it does not stop the stream.
  EXPECT_LE(std::abs((server.count("input_audio_buffer.append") - n) - (mic->delivered() - fed)), 2);
  app->_toggle_mic_mute();
  server.clear_messages();
  // Three new appends are awaited and only the last is examined, because the first may still hold
  // silence from before the unmuting.
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") >= 3; }));
  EXPECT_FALSE(test::all_zero(test::appended_audio(server).back()));
}

TEST_F(OpenAISessionApp, AnAnswerPlaysWithTheTalkClipAndMovingLipsAndGoesToTheChat) {
  make_app();
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());
  // The clip has to be loaded before the answer starts, or the "talk" checks below would depend on
  // loading speed. count() comes first because operator[] would insert an empty entry for a
  // missing mode.
  ASSERT_TRUE(wait([&] {
    return peer(*app)._video_frames_by_mode.count(QStringLiteral("talk")) && peer(*app)._video_frames_by_mode["talk"] &&
           !peer(*app)._video_frames_by_mode["talk"]->empty();
  }));
  const QByteArray pcm = test::answer_pcm(1.5);
  send_all(test::answer_events(QStringLiteral("Hallo, ich sehe dich."), pcm, 6, true));
  ASSERT_TRUE(wait([&] { return app->_is_speaking(); }));
  EXPECT_EQ(caption(), QStringLiteral("🔊 ORVEL spricht..."));
  EXPECT_EQ(peer(*app)._video_mode, QStringLiteral("talk"));
  // response.done came right behind the deltas; the button still says so while the voice plays.
  ASSERT_TRUE(wait([&] { return frames_written() >= size_t(pcm.size() / 4); }));
  EXPECT_EQ(caption(), QStringLiteral("🔊 ORVEL spricht..."));
  ASSERT_TRUE(wait([&] { return frames_written() >= size_t(pcm.size() / 2); }));
  EXPECT_EQ(frames_written(), size_t(pcm.size() / 2)) << "every sample reached the device once";
  ASSERT_TRUE(wait([&] { return !app->_is_speaking(); }, 5s));
  EXPECT_TRUE(wait([&] { return caption() == QStringLiteral("Freisprechen Aktiv"); }));
  // About 40 lip frames belong to the 36000 audio frames, roughly one per 900. The range allows
  // two either way.
  EXPECT_GE(lip_frames.load(), 38);
  EXPECT_LE(lip_frames.load(), 42);
  EXPECT_TRUE(wait([&] { return chat().contains(QStringLiteral("ORVEL › Hallo, ich sehe dich.")); }));
}

TEST_F(OpenAISessionApp, SpeechInTheFirstThreeSecondsIsIgnoredLaterItSilencesTheAnswer) {
  make_app();
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());
  const auto started = steady::now();
  // Twelve seconds are 288000 frames, far more than can play before the second speech event. The
  // silence found at the end is therefore the interruption and not the answer running out.
  send_all(test::answer_events(QStringLiteral("Eine lange Antwort."), test::answer_pcm(12.0), 40, true));
  ASSERT_TRUE(wait([&] { return frames_written() >= 4800; }));
  server.speech_started();
  pump(400ms);
  // The first half proves something only if the speech event fell within the first three seconds.
  // `started` is taken after the connection was up, so the limit is 2.5 s to leave some room.
  ASSERT_LT(steady::now() - started, 2500ms) << "too slow a machine for this check";
  const size_t early = frames_written();
  // 4800 frames are 0.2 s of sound at 24 kHz, enough to show that playback continued past the
  // ignored event.
  ASSERT_TRUE(wait([&] { return frames_written() >= early + 4800; })) << "the answer plays on";
  EXPECT_TRUE(app->_is_speaking());

  ASSERT_TRUE(wait([&] { return steady::now() - started > 3200ms; }, 5s));
  server.speech_started();
  ASSERT_TRUE(wait([&] { return caption() == QStringLiteral("Freisprechen Aktiv"); }));
  // Frames already on their way to the device may still be counted for a moment. After that pause
  // the total has to stand still for half a second.
  pump(300ms);
  const size_t after = frames_written();
  pump(500ms);
  EXPECT_EQ(frames_written(), after) << "nothing of the old answer plays any more";
  EXPECT_EQ(server.count("response.cancel"), 0) << "the service is not asked to cancel";
  EXPECT_TRUE(wait([&] { return !app->_is_speaking(); }, 3s));
}

TEST_F(OpenAISessionApp, TheGreetingAndTheCameraToolCarryThePictureOrSayThereIsNone) {
  QTemporaryDir clips;
  const QString clip = clips.filePath(QStringLiteral("desk.avi"));
  ASSERT_TRUE(test::write_clip(clip, {320, 240}, 40, test::ClipLook::Noise));
  qputenv("ORVEL_CAMERA_SOURCE", clip.toLocal8Bit());
  write_config(R"("camera_enabled": true)");
  make_app();
  start_camera_service();
  // Without a first picture the greeting would go out as text only, and the message positions
  // below would be off by one.
  ASSERT_TRUE(wait([] { return _grab_camera_b64().has_value(); }));
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());

  // Greeting: the picture as a message of its own, then the text, then the answer request.
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  std::vector<test::ClientMessage> rest = non_audio();
  ASSERT_EQ(rest.size(), 4u);
  const FakeJson picture = rest[1].json["item"]["content"];
  ASSERT_EQ(picture.size(), 1u);
  EXPECT_EQ(picture[0]["type"], "input_image");
  // "/9j/" is the base64 form of the bytes FF D8 FF with which a JPEG begins, so this checks the
  // content as well as the declared type.
  EXPECT_EQ(picture[0]["image_url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(rest[2].json["item"]["content"][0]["text"], "Begrüße mich kurz und natürlich auf Deutsch.");
  EXPECT_EQ(rest[3].type, "response.create");

  // The model asks for the picture: the answer carries it, then a new answer is requested.
  server.clear_messages();
  server.function_call(QStringLiteral("get_camera_image"), QStringLiteral("call_pic"));
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  rest = non_audio();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].json["item"]["type"], "function_call_output");
  EXPECT_EQ(rest[0].json["item"]["call_id"], "call_pic");
  EXPECT_EQ(rest[0].json["item"]["output"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);

  // Camera off: the answer says so.
  set_camera_enabled(false);
  ASSERT_FALSE(_grab_camera_b64().has_value());
  server.clear_messages();
  server.function_call(QStringLiteral("get_camera_image"), QStringLiteral("call_none"));
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));
  rest = non_audio();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].json["item"],
            FakeJson({{"type", "function_call_output"}, {"call_id", "call_none"}, {"output", "Kamera nicht verfügbar."}}));
  qunsetenv("ORVEL_CAMERA_SOURCE");
}

TEST_F(OpenAISessionApp, BadServiceInputNeitherCrashesNorHangsAndTheSessionGoesOn) {
  make_app();
  app->_start_faster_talk();
  ASSERT_TRUE(wait_connected());
  // The greeting also creates an item and requests an answer. It has to be through before the
  // clearing, or the two zero counts at the end would catch it.
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));  // the greeting
  server.clear_messages();

  // Tool calls that are not answered: no call_id, another tool.
  server.function_call(QStringLiteral("get_camera_image"), QString());
  server.send_event({{"type", "response.function_call_arguments.done"}, {"name", "get_camera_image"}, {"call_id", 42}});
  server.function_call(QStringLiteral("rm_rf"), QStringLiteral("call_x"));
  // Deltas that are not base64, of odd length, of the wrong type; an error without a message;
  // binary frames; text that is no JSON.
  server.send_event({{"type", "response.output_audio.delta"}, {"delta", "***kein base64***"}});
  // A single byte is half a sample, so this delta adds no frame to the total checked below.
  server.send_event({{"type", "response.output_audio.delta"}, {"delta", QByteArray(1, '\x33').toBase64().toStdString()}});
  // 0.1 s is 2400 frames, and the extra 'x' makes the length odd. The whole samples still play.
  server.send_event({{"type", "response.output_audio.delta"}, {"delta", (test::answer_pcm(0.1) + 'x').toBase64().toStdString()}});
  server.send_event({{"type", "response.output_audio.delta"}, {"delta", FakeJson::object()}});
  server.send_event({{"type", "response.output_audio_transcript.delta"}, {"delta", 7}});
  server.send_event({{"type", "error"}, {"error", {{"code", "x"}}}});
  server.send_event({{"type", "error"}});
  server.send_binary(QByteArray(3000, '\x01'));
  server.send_text("{nope");
  server.send_event({{"type", "response.done"}});
  // The session goes on: a proper answer plays and the microphone keeps streaming.
  const size_t before = frames_written();
  send_all(test::answer_events(QStringLiteral("Noch da."), test::answer_pcm(0.5), 2, true));
  ASSERT_TRUE(wait([&] { return frames_written() >= before + 2400 + 12000; }));
  EXPECT_EQ(frames_written(), before + 2400 + 12000) << "the odd delta lost only its stray byte";
  const int appends = server.count("input_audio_buffer.append");
  ASSERT_TRUE(wait([&] { return server.count("input_audio_buffer.append") > appends + 5; }));
  EXPECT_EQ(server.count("conversation.item.create"), 0) << "no tool call was answered";
  EXPECT_EQ(server.count("response.create"), 0);
  EXPECT_TRUE(peer(*app)._faster_talk_active.load());
  EXPECT_TRUE(server.client_connected());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(OpenAISessionApp, EndsOfTheConnectionAreDropsTheNextStartConnectsAgain) {
  struct Case {
    const char* what;
    std::function<void(test::FakeRealtimeServer&)> end;
  };
  const Case cases[] = {
      {"closed 1001 by the service",
       [](test::FakeRealtimeServer& s) {
         s.close_connection(1001, QStringLiteral("Your session hit the maximum duration of 60 minutes."));
       }},
      {"dropped without closing", [](test::FakeRealtimeServer& s) { s.drop_connection(); }},
  };
  make_app();
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One server serves both cases and keeps counting, so the second case waits for connection 2.
    ++connection;
    app->_start_faster_talk();
    ASSERT_TRUE(wait_connected(connection));
    // Three seconds of voice, so the connection ends in the middle of an answer.
    send_all(test::answer_events(QStringLiteral("Gleich bricht es ab."), test::answer_pcm(3.0), 10, true));
    ASSERT_TRUE(wait([&] { return frames_written() > 0; }));
    c.end(server);
    EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }));
    EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
    EXPECT_FALSE(peer(*app)._faster_talk_active.load());
    EXPECT_FALSE(peer(*app)._openai_run);
    EXPECT_TRUE(chat().contains(QString::fromUtf8(INTERRUPTED)));
    const size_t w = frames_written();
    pump(300ms);
    // 2400 frames, 0.1 s, may still reach the device after the end. The rest of the three seconds
    // must not.
    EXPECT_LE(frames_written(), w + 2400) << "the voice stops with the session";
    EXPECT_EQ(server.connections(), connection) << "no reconnect by itself";
  }
}

TEST_F(OpenAISessionApp, ARefusedOrStalledHandshakeEndsTheStartWithoutHanging) {
  make_app();
  // 401: the key is not the service's.
  qputenv("OPENAI_API_KEY", "wrong-key");
  app->_start_faster_talk();
  ASSERT_TRUE(wait([&] { return !server.handshakes().empty(); }));
  EXPECT_FALSE(server.handshakes().front().accepted);
  EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("HTTP 401")));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
  // The refusal is reported with its HTTP status, but the key itself must not appear in anything
  // the user sees.
  for (const QString& line : {chat(), status()}) EXPECT_FALSE(line.contains(QStringLiteral("wrong-key")));
  app.reset();

  // A service that takes the connection and never answers the upgrade: the handshake time-out ends it.
  test::FakeRealtimeServerOptions stalled = openai_service();
  stalled.stall_handshakes = true;
  test::FakeRealtimeServer silent(stalled);
  ASSERT_TRUE(silent.ok());
  qputenv("OPENAI_API_KEY", "oa-key");
  qputenv("ORVEL_OPENAI_WS_URL", silent.url().toString().toUtf8());
  // Shortens the time-out so that the test need not sit through the default, which is checked on
  // its own at the end.
  client_options = [](RealtimeQwenOptions& o) { o.handshake_timeout_ms = 600; };
  make_app();
  app->_start_faster_talk();
  EXPECT_TRUE(wait([&] { return status() == QString::fromUtf8(INTERRUPTED); }));
  EXPECT_TRUE(chat().contains(QStringLiteral("Zeitüberschreitung beim Verbindungsaufbau")));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_TRUE(wait_for_stop_workers(8s)) << "nothing hangs";
  EXPECT_EQ(RealtimeTransportOptions().handshake_timeout_ms, 15000) << "what the program uses";
}

TEST_F(OpenAISessionApp, WithoutAKeyNothingConnects) {
  qunsetenv("OPENAI_API_KEY");
  // Makes sure the start fails for want of the right key even though another service's key is
  // present.
  qputenv("DASHSCOPE_API_KEY", "test-key");  // the other service's key is not taken
  make_app();
  app->_start_faster_talk();
  EXPECT_TRUE(wait([&] { return status().contains(QStringLiteral("OpenAI-API-Schlüssel")); }));
  EXPECT_FALSE(peer(*app)._faster_talk_active.load());
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
  pump(300ms);
  // Refused handshakes are recorded as well, so zero here means that no attempt reached the
  // service at all, which is stronger than zero connections. The pause before it gives a late
  // attempt time to show.
  EXPECT_EQ(server.handshakes().size(), 0u);
  qunsetenv("DASHSCOPE_API_KEY");
}

}  // namespace
}  // namespace orvel
