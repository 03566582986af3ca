// The speech output on the whole application object (offscreen), outside the realtime modes, against
// the stand-in speech service; the mixer plays into a file (SDL's disk driver) that the tests read.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <SDL.h>
#include <SDL_mixer.h>

#include <chrono>
#include <cmath>

#include "avatars/avatar_files.h"
#include "conversation/prompts.h"
#include "core/orvel_app.h"
#include "fakes/fake_tts_server.h"
#include "speech/mixer_stream.h"
#include "speech/speech_test_util.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeTtsServer;
using test::TtsFault;

// Runs the complete application against a fake speech service and checks three things: the
// requests it sends, the text in the chat and the sound that leaves the mixer. The fake answers
// each sentence with the one MP3 built here, so all sentences sound alike whatever their text. A
// test sets up the config first, then calls show_app(), and waits for greeting_done() before it
// queues sentences of its own. The recording file is shared by the whole suite, so positions in it
// are taken relative to its size at that moment.
QByteArray sentence_mp3() {
  static QByteArray bytes = [] {
    static QTemporaryDir dir;
    QString path;
    // A failed tool run leaves the array empty. The static keeps that result too, so SetUp() then
    // stops each test of this process without trying again.
    if (!test::make_speech_mp3(dir.path(), QStringLiteral("s"), QStringLiteral("Das ist ein ganzer Satz."), &path))
      return QByteArray();
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  return bytes;
}

const char* const NOTE = "🔇 Sprachausgabe nicht verfügbar – die Antwort steht im Chat.";

class AppSpeech : public ::testing::Test {
 protected:
  // SDL picks the audio driver and the output file when it opens the audio device, so these
  // variables must be set before the first test creates an application.
  static void SetUpTestSuite() {
    record_dir_ = new QTemporaryDir;
    record_file_ = QDir(record_dir_->path()).filePath(QStringLiteral("mixer.raw"));
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", record_file_.toUtf8());
    qputenv("SDL_VIDEODRIVER", "dummy");
  }
  void SetUp() override {
    test::gui_app();
    ASSERT_TRUE(server_.ok()) << server_.error().toStdString();
    ASSERT_FALSE(sentence_mp3().isEmpty());
    server_.set_audio(sentence_mp3());
    data_ = std::make_unique<test::ScopedAppData>();
    // Written before the application exists. A test that needs other settings overwrites the file
    // before it calls show_app().
    data_->write_file(QStringLiteral("config.json"),
                      R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false,
                          "gpt_mode": "nano", "app_lang": "de"})");
    qputenv("ORVEL_EDGE_TTS_WS_URL", server_.url().toString().toUtf8());
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
  }
  // The application goes first, while the fake server and the variables it was started with are
  // still there. The mixer is one instance for the whole process, so it is stopped too; otherwise
  // leftover sound could run into the next test's recording.
  void TearDown() override {
    app_.reset();
    MixerStream::instance().stop_all();
    set_program_assets_dir(QString());
    qunsetenv("ORVEL_EDGE_TTS_WS_URL");
  }

  ORVELApp& show_app() {
    app_ = std::make_unique<ORVELApp>();
    app_->resize(700, 714);
    app_->show();
    return *app_;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until(pred, timeout);
  }
  QString chat() const { return app_->chat ? app_->chat->toPlainText() : QString(); }
  // The fake's waits block; these keep the event loop turning.
  int ssml_count() {
    int k = 0;
    // A connection that has not delivered its SSML yet, or was refused before it could, is in
    // requests() but is not counted here.
    for (const auto& r : server_.requests()) k += r.ssml.isEmpty() ? 0 : 1;
    return k;
  }
  int closed_count() {
    int k = 0;
    for (const auto& r : server_.requests()) k += r.closed ? 1 : 0;
    return k;
  }
  bool wait_ssml(int n, std::chrono::milliseconds t = 15s) { return wait([&] { return ssml_count() >= n; }, t); }
  bool wait_closed(int n, std::chrono::milliseconds t) { return wait([&] { return closed_count() >= n; }, t); }
  int notes() const { return chat().count(QString::fromUtf8(NOTE)); }
  QString mode() { return peer(*app_)._mode; }
  bool folder_empty() {
    return QDir(peer(*app_)._tts->folder()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty();
  }
  // Playback alone is not enough: sentences may still be in the making, waiting as text or waiting
  // to be played. Free slots back at 4 and an empty folder show that each job has also cleaned up
  // after itself.
  bool settled() {
    return !app_->_tts_playing() && peer(*app_)._tts->free_slots() == 4 && folder_empty() &&
           peer(*app_)._tts->queued_texts() == 0 && peer(*app_)._tts->queued_plays() == 0;
  }
  // The greeting (or whatever the start queued) is over.
  bool greeting_done() {
    // The begun flag matters because an application that has queued nothing yet would also look
    // settled.
    return peer(*app_)._startup_greeting_begun && !app_->_startup_greeting_started.load() && settled() &&
           mode() == QLatin1String("idle");
  }

  static QTemporaryDir* record_dir_;
  static QString record_file_;
  QApplication* gui_ = test::gui_app();  // first: the fake needs the application object
  FakeTtsServer server_;
  std::unique_ptr<test::ScopedAppData> data_;
  std::unique_ptr<ORVELApp> app_;
};
QTemporaryDir* AppSpeech::record_dir_ = nullptr;
QString AppSpeech::record_file_;

// The recording: S16 stereo at 44100 Hz. Offset (bytes) just past the last sample above -45 dBFS.
qint64 last_loud_byte(const QString& file, qint64 from) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  // The offset must be even, or each value read would mix the bytes of two neighbouring samples.
  f.seek(from);
  const QByteArray b = f.readAll();
  const auto* s = reinterpret_cast<const int16_t*>(b.constData());
  const qint64 n = b.size() / 2;
  // 32768 * 10^(-45/20) is about 184, so samples from -184 to 184 count as silence.
  const int limit = int(32768 * std::pow(10.0, -45.0 / 20.0));
  for (qint64 i = n - 1; i >= 0; --i) {
    if (std::abs(int(s[i])) > limit) return from + (i + 1) * 2;
  }
  // With nothing loud in the range the result is the start offset itself, which callers see as a
  // position before the stop.
  return from;
}

TEST_F(AppSpeech, TheGreetingIsShownSpokenAndMovesTheLips) {
  // Markup in the voice settings and a speed that is no number fall back on the defaults.
  data_->write_file(QStringLiteral("config.json"),
                    R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false,
                        "gpt_mode": "nano", "app_lang": "de", "tts_backend": "edge",
                        "tts_voice_name": "x'/><voice name='y|pitch=+0Hz'><break", "tts_speed": "fast"})");
  show_app();
  ASSERT_TRUE(wait_ssml(1, 15s));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].ssml.contains("<voice name='de-DE-KatjaNeural'><prosody pitch='+0Hz' rate='+20%'")) << reqs[0].ssml.toStdString();
  // The configured name tries to close the element and open a second voice; a single match shows
  // that none of it reached the SSML.
  EXPECT_EQ(reqs[0].ssml.count("<voice"), 1);
  EXPECT_FALSE(reqs[0].ssml.contains("<break"));
  const QString greeting = _get_greeting(app_->_tts_voice_name());
  EXPECT_TRUE(chat().contains(greeting)) << chat().toStdString();
  EXPECT_TRUE(chat().contains(QStringLiteral("ORVEL ›")));
  // The service gets a respelled name for its pronunciation, while the chat keeps the written one.
  EXPECT_TRUE(FakeTtsServer::ssml_text(reqs[0].ssml).contains("Orfel"));
  EXPECT_FALSE(FakeTtsServer::ssml_text(reqs[0].ssml).contains("ORVEL"));
  // Playing: the talk clip and the speaking state; after it the idle clip.
  ASSERT_TRUE(wait([&] { return app_->_tts_playing(); }));
  // These states last only as long as the sound, so the fake's sentence has to be long enough for
  // both to be seen.
  ASSERT_TRUE(wait([&] { return mode() == QLatin1String("speaking"); }));
  EXPECT_TRUE(wait([&] { return peer(*app_)._video_mode == QLatin1String("talk"); }));
  ASSERT_TRUE(wait([&] { return greeting_done(); }));
  EXPECT_TRUE(wait([&] { return peer(*app_)._video_mode == QLatin1String("idle"); }));
  EXPECT_EQ(notes(), 0);
  EXPECT_EQ(server_.requests().size(), 1u);
  // The path is copied now because the object that knows it is destroyed with the application.
  const QString folder = peer(*app_)._tts->folder();
  app_.reset();
  EXPECT_FALSE(QDir(folder).exists());
}

TEST_F(AppSpeech, AStopPhraseSilencesTheThirdOfFiveSentences) {
  show_app();
  ASSERT_TRUE(wait([&] { return greeting_done(); }));
  const int before = int(server_.requests().size());
  // Five sentences are one more than the four slots, so the last request can go out only when an
  // earlier sentence has given its slot back.
  for (int i = 1; i <= 5; ++i) app_->_queue_tts_answer_sentence(QStringLiteral("Satz Nummer %1.").arg(i));
  app_->_queue_tts_answer_end();
  // The third sentence plays once its request came and the second one's music is gone.
  ASSERT_TRUE(wait_ssml(before + 4, 20s));
  ASSERT_TRUE(wait([&] { return server_.requests().size() >= size_t(before + 5); }, 30s));  // the 5th follows the 1st
  // Now 2 played, 3 plays (4 and 5 are made or waiting).
  ASSERT_TRUE(wait([&] { return app_->_tts_playing() && peer(*app_)._tts->queued_plays() <= 2; }, 20s));
  // The growing file serves as the clock of the playback: 44100 frames of 4 bytes make 176400
  // bytes per second.
  const qint64 at_stop = QFileInfo(record_file_).size();
  app_->input->setText(QStringLiteral("Stopp"));
  app_->handle_input();
  // Checked without waiting, so handle_input() has to stop the playback before it returns.
  EXPECT_FALSE(app_->_tts_playing());
  ASSERT_TRUE(wait([&] { return settled(); }, 3s));
  // The recording is silent from (at most one mixer buffer plus 30 ms) after the stop on.
  ASSERT_TRUE(wait([&] { return QFileInfo(record_file_).size() > at_stop + 44100 * 4 / 2; }, 5s));
  const qint64 last = last_loud_byte(record_file_, std::max<qint64>(0, at_stop - 44100 * 4));
  // 512 frames are the mixer buffer and 1323 frames are 30 ms at 44100 Hz, together 1835 frames or
  // 7340 bytes. The search begins one second before the stop, so a fully silent range gives a
  // negative difference and passes as well.
  EXPECT_LE(last - at_stop, (512 + 1323) * 4) << "last loud sample " << (last - at_stop) / 4 << " frames after the stop";
  // Nothing more is played for that answer.
  const int requests = int(server_.requests().size());
  app_->_queue_tts_sentence(QStringLiteral("Danach."));
  // The exact count makes the wait time out if a leftover sentence of the stopped answer is
  // requested as well.
  ASSERT_TRUE(wait([&] { return int(server_.requests().size()) == requests + 1 && settled() && mode() == "idle"; }));
}

TEST_F(AppSpeech, ServiceDownLeavesTheTextWithOneNote) {
  server_.set_refuse_status(503);
  show_app();
  ASSERT_TRUE(wait([&] { return greeting_done(); }));
  EXPECT_TRUE(chat().contains(_get_greeting(QStringLiteral("de-DE-KatjaNeural"))));
  EXPECT_EQ(notes(), 1);
  // Mid-stream drop: one more note for this answer, though it has two sentences.
  server_.set_refuse_status(0);
  server_.set_fault(TtsFault::drop_after_3rd_audio);
  app_->_queue_tts_answer_sentence(QStringLiteral("Eins."));
  app_->_queue_tts_answer_sentence(QStringLiteral("Zwei."));
  app_->_queue_tts_answer_end();
  // The refused greeting got no SSML through, so these two sentences bring the count to 2 and the
  // hanging one below brings it to 3.
  ASSERT_TRUE(wait_ssml(2, 10s));
  ASSERT_TRUE(wait([&] { return notes() == 2 && settled() && mode() == "idle"; }));
  // A stall and a stop phrase: back at once.
  server_.set_fault(TtsFault::stall_after_ssml);
  app_->_queue_tts_sentence(QStringLiteral("Hängt."));
  ASSERT_TRUE(wait_ssml(3, 10s));
  // Taken before the stop phrase, so that only a connection closed afterwards can satisfy the
  // wait.
  const int closed = closed_count();
  const auto t0 = std::chrono::steady_clock::now();
  app_->input->setText(QStringLiteral("Stopp"));
  app_->handle_input();
  ASSERT_TRUE(wait_closed(closed + 1, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(wait([&] { return settled(); }, 3s));
  // Ending a request by a stop phrase is no failure of the service and adds no note.
  EXPECT_EQ(notes(), 2);
  // Recovered: the next sentence plays without a note.
  server_.set_fault(TtsFault::none);
  app_->_queue_tts_sentence(QStringLiteral("Wieder da."));
  ASSERT_TRUE(wait([&] { return app_->_tts_playing(); }));
  ASSERT_TRUE(wait([&] { return settled() && mode() == "idle"; }));
  EXPECT_EQ(notes(), 2);
}

TEST_F(AppSpeech, NothingIsQueuedWhileARealtimeSessionRuns) {
  show_app();
  ASSERT_TRUE(wait([&] { return greeting_done(); }));
  const size_t before = server_.requests().size();
  app_->conversation_hooks.session_active = [] { return true; };
  app_->_queue_tts_sentence(QStringLiteral("Nicht sprechen."));
  app_->_queue_tts_answer_sentence(QStringLiteral("Auch nicht."));
  EXPECT_EQ(peer(*app_)._tts->queued_texts(), 0);
  // The session hook is cleared so that the hidden window alone has to keep the next sentence out
  // of the queue.
  app_->conversation_hooks.session_active = nullptr;
  app_->hide();
  app_->_queue_tts_sentence(QStringLiteral("Versteckt."));
  EXPECT_EQ(peer(*app_)._tts->queued_texts(), 0);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(AppSpeech, RealtimeModeSkipsTheSpokenGreeting) {
  data_->write_file(QStringLiteral("config.json"),
                    R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false,
                        "gpt_mode": "qwen_realtime"})");
  // Set before the application starts, so that the realtime mode connects to this machine and not
  // to the public service.
  qputenv("ORVEL_DASHSCOPE_WS_URL", "ws://127.0.0.1:9/none");
  show_app();
  // greeting_done() does not fit here, as it also wants the idle mode; the begun flag alone shows
  // that the start has passed the point where a greeting would be queued.
  ASSERT_TRUE(wait([&] { return peer(*app_)._startup_greeting_begun; }));
  EXPECT_FALSE(app_->_startup_greeting_started.load());
  EXPECT_EQ(server_.requests().size(), 0u);
  qunsetenv("ORVEL_DASHSCOPE_WS_URL");
}

}  // namespace
}  // namespace orvel
