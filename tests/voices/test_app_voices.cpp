// The voices on the whole application object (offscreen): the picker from a right click on the
// video, saving and cancelling, the automatic voice for an avatar, and the realtime restart a voice
// change makes during a session (against the stand-in realtime service).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "avatars/avatar_files.h"
#include "conversation/prompts.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "speech/speech_test_util.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "ui/video_widget.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/realtime_audio_player.h"
#include "speech/mixer_stream.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "ui/speak_button.h"
#include "ui/voice_picker_dialog.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Returns the first visible picker, or null. The visibility check matters because a closed dialog
// can remain among the top-level widgets until it is deleted; the tests take null to mean that it
// has been closed.
VoicePickerDialog* open_picker() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<VoicePickerDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

// An output device that takes everything at once (the answers are not listened to here).
class NullOutput : public AudioOutputStream {
 public:
  // Reports success at once, so playback is neither held up nor failed by a device.
  WriteResult write(const int16_t*, size_t, QString*) override { return WriteResult::Ok; }
  void close() override {}
};

class AppVoices : public ::testing::Test {
 protected:
  // The environment and the configuration are prepared before any application object exists; the
  // tests build theirs afterwards through show_app or start_session.
  void SetUp() override {
    qputenv("SDL_AUDIODRIVER", "dummy");
    data_ = std::make_unique<test::ScopedAppData>();
    config(R"("gpt_mode": "nano", "app_lang": "de", "qwen_realtime_voice": "Jennifer")");
    qputenv("ORVEL_EDGE_TTS_WS_URL", "ws://127.0.0.1:9/none");  // nothing is spoken here
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
  }
  // Open pickers are rejected while the application still exists, and the application goes before
  // the assets directory and the variable it was started with are reset.
  void TearDown() override {
    while (VoicePickerDialog* d = open_picker()) d->reject();
    app_.reset();
    set_program_assets_dir(QString());
    qunsetenv("ORVEL_EDGE_TTS_WS_URL");
  }
  // Replaces the whole file. The extra text is a list of JSON members without the surrounding
  // braces, and a test that wants other settings has to call this before it builds the
  // application.
  void config(const std::string& extra) {
    data_->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config(extra)));
  }
  ORVELApp& show_app() {
    // The new object is built before the old one is released by the assignment, so a test that
    // calls this repeatedly has to reset app_ first to avoid having two at once.
    app_ = std::make_unique<ORVELApp>();
    app_->resize(700, 714);
    app_->show();
    return *app_;
  }
  QString chat() const { return app_->chat->toPlainText(); }
  // The window in a realtime mode against the fake service; its session starts 1200 ms after showing.
  std::shared_ptr<test::FakeMicrophone> start_session(test::FakeRealtimeServer& server) {
    // The key and the address are set before the application is built, so that the session finds
    // the fake service.
    qputenv("DASHSCOPE_API_KEY", "test-key");
    qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
    auto mic = test::FakeMicrophone::create();
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
    app_ = std::make_unique<ORVELApp>();
    // The hooks go in between construction and show(), because showing starts the countdown to the
    // session. The captured shared pointer keeps the microphone alive for as long as the
    // application holds the hook.
    app_->_realtime_client_options = [mic](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    app_->_realtime_output_factory = [](int, int, int, QString*) -> std::unique_ptr<AudioOutputStream> {
      return std::make_unique<NullOutput>();
    };
    app_->resize(700, 714);
    app_->show();
    return mic;
  }
  // The application is destroyed first, so its session is gone before the microphone stops. The
  // variables are then removed so that later tests do not start with them.
  void end_session(const std::shared_ptr<test::FakeMicrophone>& mic) {
    app_.reset();
    mic->stop_paced();
    qunsetenv("DASHSCOPE_API_KEY");
    qunsetenv("ORVEL_DASHSCOPE_WS_URL");
  }

  // Declared first, so the QApplication exists before the other members. app_ comes last and is
  // therefore destroyed before the data directory it works in.
  QApplication* gui_ = test::gui_app();
  std::unique_ptr<test::ScopedAppData> data_;
  std::unique_ptr<ORVELApp> app_;
};

// A picker has two stages of storing: a click on a row saves the realtime voice immediately, while
// the speech voice waits for the save button.
TEST_F(AppVoices, RightClickOpensThePickerAndSpeichernSavesTheSpeechVoice) {
  show_app();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
  QTest::mouseClick(app_->vid_label, Qt::RightButton, {}, app_->vid_label->rect().center());
  ASSERT_TRUE(test::wait_until([] { return open_picker() != nullptr; }, 3s));
  VoicePickerDialog* d = open_picker();
  // The picker must not block: the test goes on driving it from the same thread.
  EXPECT_FALSE(d->isModal());
  EXPECT_EQ(d->current_tab(), QStringLiteral("weiblich"));
  d->_on_voice_clicked(d->row_of(QStringLiteral("Mia")));
  // Checked before the save button is pressed, so the value can only come from the click on the
  // row.
  EXPECT_EQ(cfg_str(_load_config(), "qwen_realtime_voice"), QStringLiteral("Mia"));
  QTest::mouseClick(d->save_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([] { return open_picker() == nullptr; }, 3s));
  const Json cfg = _load_config();
  EXPECT_EQ(cfg_str(cfg, "tts_backend"), QStringLiteral("edge"));
  EXPECT_EQ(cfg_str(cfg, "tts_voice_name"), QStringLiteral("Mia"));
  EXPECT_EQ(app_->_tts_voice_name(), QStringLiteral("Mia"));
  EXPECT_TRUE(chat().contains(QStringLiteral("Stimme: Mia")));
  // The conversation's instructions follow the new voice in both histories.
  const QString prompt = voice_change_prompt(QStringLiteral("Mia"));
  // The first entry holds the instructions. Both lists are checked because updating just one would
  // leave the two histories disagreeing about the voice.
  EXPECT_EQ(QString::fromStdString(app_->conversation_history().history()[0]["content"].get<std::string>()), prompt);
  EXPECT_EQ(QString::fromStdString(app_->conversation_history().full()[0]["content"].get<std::string>()), prompt);
}

TEST_F(AppVoices, CancelKeepsTheClickedRealtimeVoiceButNotTheSpeechVoice) {
  show_app();
  // Remembered before the picker opens, because cancelling has to leave exactly this voice in
  // place.
  const QString speech_before = app_->_tts_voice_name();
  app_->_open_voice_picker();
  VoicePickerDialog* d = open_picker();
  ASSERT_NE(d, nullptr);
  // The picker opens on the female tab, so the male one is selected before Ethan's row is looked
  // up.
  QTest::mouseClick(d->male_tab(), Qt::LeftButton);
  d->_on_voice_clicked(d->row_of(QStringLiteral("Ethan")));
  QTest::mouseClick(d->cancel_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([] { return open_picker() == nullptr; }, 3s));
  // Cancelling does not roll back what the click on the row has already stored.
  EXPECT_EQ(cfg_str(_load_config(), "qwen_realtime_voice"), QStringLiteral("Ethan"));
  EXPECT_EQ(app_->_tts_voice_name(), speech_before);
  EXPECT_FALSE(chat().contains(QStringLiteral("Stimme: Ethan")));
  EXPECT_FALSE(peer(*app_)._ft_restarting);  // no session: nothing restarts
}

// A stored realtime voice is replaced only where it does not fit the avatar, while the speech
// voice is set whenever the avatar is recognised.
TEST_F(AppVoices, AutomaticVoiceForAvatars) {
  const struct {
    const char* path;
    const char* key;
    const char* qwen_before;
    const char* realtime_before;
    const char* tts;          // nullptr: unchanged
    const char* qwen_after;
    const char* realtime_after;
    // In the second case the key alone decides, since the path gives no hint, and both realtime
    // voices change: Ethan and cedar. The third matches nothing and leaves everything alone. The
    // fourth contains both words and counts as female, so Tina and coral stay. The fifth keeps
    // Bodega and ash, because they already fit a male avatar.
    bool line;
  } cases[] = {
      {"/a/orvel_female_idle.mp4", "", "Ethan", "marin", "de-DE-KatjaNeural", "Jennifer", "marin", true},
      {"/a/clip_idle.mp4", "stuntman", "Jennifer", "marin", "de-DE-ConradNeural", "Ethan", "cedar", true},
      {"/a/clip.mp4", "mona", "Jennifer", "marin", nullptr, "Jennifer", "marin", false},
      {"/a/female_male.mp4", "", "Tina", "coral", "de-DE-KatjaNeural", "Tina", "coral", true},
      {"/a/asian_male.mp4", "", "Bodega", "ash", "de-DE-ConradNeural", "Bodega", "ash", true},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, so no voice chosen in the previous case carries over.
    config(std::string(R"("gpt_mode": "nano", "app_lang": "de", "qwen_realtime_voice": ")") + c.qwen_before +
           R"(", "realtime_voice": ")" + c.realtime_before + R"(")");
    show_app();
    const QString tts_before = app_->_tts_voice_name();
    app_->_auto_select_voice_for_avatar(QString::fromUtf8(c.path), QString::fromUtf8(c.key));
    const Json cfg = _load_config();
    EXPECT_EQ(app_->_tts_voice_name(), c.tts ? QString::fromUtf8(c.tts) : tts_before) << c.path;
    if (c.tts) {
      EXPECT_EQ(cfg_str(cfg, "tts_voice_name"), QString::fromUtf8(c.tts)) << c.path;
    }
    EXPECT_EQ(cfg_str(cfg, "qwen_realtime_voice"), QString::fromUtf8(c.qwen_after)) << c.path;
    EXPECT_EQ(cfg_str(cfg, "realtime_voice"), QString::fromUtf8(c.realtime_after)) << c.path;
    const QString line = QStringLiteral("🔊 Stimme auto-gewechselt: ") + QString::fromUtf8(c.qwen_after);
    EXPECT_EQ(chat().contains(line), c.line) << c.path;
    // This second message belongs to the realtime_voice setting and is expected just when that
    // value changes: in this table, for marin to cedar alone.
    EXPECT_EQ(chat().contains(QStringLiteral("Stimme automatisch gewechselt")),
              QString::fromUtf8(c.realtime_before) != QString::fromUtf8(c.realtime_after))
        << c.path;
    if (c.line) {
      // The same avatar again: the line again.
      app_->_auto_select_voice_for_avatar(QString::fromUtf8(c.path), QString::fromUtf8(c.key));
      EXPECT_EQ(chat().count(line), 2) << c.path;
    }
    // Releases the window before the next case builds a new one.
    app_.reset();
  }
}

// A preview plays on the music stream: the avatar talks while it plays and is idle after it.
TEST_F(AppVoices, APreviewMovesTheLipsForItsLength) {
  test::FakeHttpServer http;
  QTemporaryDir dir;
  const QString wav = dir.filePath(QStringLiteral("s.wav"));
  // Makes a real 1.5 s tone, long enough for the talking state to be seen and its length measured.
  ASSERT_TRUE(test::run_tool(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                                        "sine=frequency=330:sample_rate=24000:duration=1.5", wav}));
  QFile f(wav);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  http.route("GET", "/s/Tina.wav", test::FakeHttpResponse::text(f.readAll(), 200, "audio/wav"));
  // Set before the application is built and removed at the end, so the sample is fetched from the
  // local server.
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", (http.base_url() + QStringLiteral("/s")).toUtf8());
  show_app();
  // The talk clip must have frames before the mode is tested, so the test waits until they are
  // loaded.
  ASSERT_TRUE(test::wait_until([&] {
    auto& m = peer(*app_)._video_frames_by_mode;
    return m.count(QStringLiteral("talk")) && m[QStringLiteral("talk")] && !m[QStringLiteral("talk")]->empty();
  }, 15s));
  // The start-up greeting (not spoken here: no service) is over and the avatar idles.
  ASSERT_TRUE(test::wait_until([&] {
    return peer(*app_)._startup_greeting_begun && !app_->_startup_greeting_started.load() &&
           peer(*app_)._video_mode == QLatin1String("idle") && peer(*app_)._mode == QLatin1String("idle");
  }, 10s));
  app_->_open_voice_picker();
  VoicePickerDialog* d = open_picker();
  ASSERT_NE(d, nullptr);
  // The button text changes at once, before any sound is heard; playback itself is waited for
  // below.
  d->_toggle_preview(QStringLiteral("Tina"));
  EXPECT_EQ(d->row_button(QStringLiteral("Tina"))->text(), QStringLiteral("■ Stop"));
  ASSERT_TRUE(test::wait_until([&] { return app_->_tts_playing(); }, 5s));
  // The clock starts when playback is first noticed, which can be a little after it began. That is
  // why the limit below is 1400 ms and not the full 1500.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::wait_until([&] { return peer(*app_)._video_mode == QLatin1String("talk"); }, 2s));
  ASSERT_TRUE(test::wait_until([&] { return d->previewing().isEmpty(); }, 5s));
  EXPECT_EQ(d->row_button(QStringLiteral("Tina"))->text(), QStringLiteral("Hören"));
  ASSERT_TRUE(test::wait_until([&] { return peer(*app_)._video_mode == QLatin1String("idle"); }, 10s));
  // Going idle much earlier would mean that the lips had stopped before the sound did.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
}

// A voice click during a running session: a stop, then a new session whose session.update carries it.
TEST_F(AppVoices, AClickDuringASessionRestartsItWithTheNewVoice) {
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok());
  config(R"("gpt_mode": "qwen_realtime", "qwen_realtime_voice": "Jennifer")");
  auto mic = start_session(server);
  // The first session.update shows that the session is up; a click before that would not test a
  // restart.
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 1; }, 15s));
  EXPECT_EQ(server.messages("session.update").front().json["session"]["voice"], "Jennifer");
  app_->_open_voice_picker();
  VoicePickerDialog* d = open_picker();
  ASSERT_NE(d, nullptr);
  d->_on_voice_clicked(d->row_of(QStringLiteral("Jennifer")));  // the same voice: nothing restarts
  EXPECT_FALSE(peer(*app_)._ft_restarting);
  // The flag is set within the click itself, so the next click already meets a restart in
  // progress.
  d->_on_voice_clicked(d->row_of(QStringLiteral("Tina")));
  EXPECT_TRUE(peer(*app_)._ft_restarting);
  d->_on_voice_clicked(d->row_of(QStringLiteral("Mia")));  // during the restart: stored, no second restart
  // The old connection has to close first; the second session.update then belongs to the new
  // session.
  ASSERT_TRUE(test::wait_until([&] { return !server.closes().empty(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 2; }, 15s));
  // Mia and not Tina, although Tina triggered the restart: the voice is read from the settings
  // when the new session starts.
  EXPECT_EQ(server.messages("session.update").back().json["session"]["voice"], "Mia");
  EXPECT_FALSE(peer(*app_)._ft_restarting);
  // One connection for each session. A third would mean that the click on Mia had caused a restart
  // of its own.
  EXPECT_EQ(server.connections(), 2);
  d->reject();
  end_session(mic);
}

// A male avatar while the OpenAI voice is a female one: stored, and the running session restarts.
TEST_F(AppVoices, AutomaticVoiceRestartsARunningSession) {
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok());
  config(R"("gpt_mode": "qwen_realtime", "qwen_realtime_voice": "Jennifer", "realtime_voice": "marin")");
  auto mic = start_session(server);
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 1; }, 15s));
  // The key is empty, so the path alone marks the avatar as male.
  app_->_auto_select_voice_for_avatar(QStringLiteral("/a/asian_male_idle.mp4"), {});
  EXPECT_TRUE(peer(*app_)._ft_restarting);
  // Stored already when the call returns, before the old session has closed.
  EXPECT_EQ(cfg_str(_load_config(), "realtime_voice"), QStringLiteral("cedar"));
  EXPECT_TRUE(app_->chat->toPlainText().contains(QStringLiteral("Stimme automatisch gewechselt: cedar (männlich)")));
  ASSERT_TRUE(test::wait_until([&] { return !server.closes().empty(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 2; }, 15s));
  // The new session reads the voices afresh: the Qwen voice changed too.
  EXPECT_EQ(server.messages("session.update").back().json["session"]["voice"], "Ethan");
  EXPECT_FALSE(peer(*app_)._ft_restarting);
  // The same avatar again: the OpenAI voice fits now, nothing restarts.
  app_->_auto_select_voice_for_avatar(QStringLiteral("/a/asian_male_idle.mp4"), {});
  EXPECT_FALSE(peer(*app_)._ft_restarting);
  end_session(mic);
}

// Continuous listening survives the automatic voice's restart: the button shows it again afterwards.
TEST_F(AppVoices, AutomaticVoiceRestartKeepsContinuousListening) {
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok());
  config(R"("gpt_mode": "qwen_realtime", "qwen_realtime_voice": "Jennifer", "realtime_voice": "marin")");
  auto mic = start_session(server);
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 1; }, 15s));
  app_->_session_set_continuous(true);
  // Without this precondition the checks after the restart could not show that the mode had
  // survived.
  ASSERT_TRUE(app_->_ft_continuous_on());
  app_->_auto_select_voice_for_avatar(QStringLiteral("/a/asian_male_idle.mp4"), {});
  ASSERT_TRUE(test::wait_until([&] { return !server.closes().empty(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return server.count("session.update") >= 2; }, 15s));
  // The button changes some time after the new session has sent its settings, so its state is
  // waited for and not read at once.
  EXPECT_TRUE(test::wait_until([&] { return app_->speak_btn->state() == QLatin1String("cont"); }, 5s));
  EXPECT_TRUE(app_->_ft_continuous_on());
  end_session(mic);
}

}  // namespace
}  // namespace orvel
