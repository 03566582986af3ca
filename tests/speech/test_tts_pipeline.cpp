/*
 * Runs spoken answers through the whole pipeline: queued sentences are synthesised by the real
 * client against a fake server, then decoded and played through SDL's mixer with no sound card
 * needed. The hooks record what the pipeline reports, with times from the server's clock, and the
 * tests poll that record because the work goes on in the background. The audio driver and the
 * service address come from environment variables, which must be set before SDL opens and before a
 * sentence is queued. The mixer is one object for the process, so its state carries over from test
 * to test.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <SDL.h>
#include <SDL_mixer.h>

#include <atomic>
#include <mutex>

#include "fakes/fake_tts_server.h"
#include "speech/mixer_stream.h"
#include "speech/speech_test_util.h"
#include "speech/tts_pipeline.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using test::FakeTtsServer;
using test::TtsFault;
using namespace std::chrono_literals;

// Made once and reused, since synthesising speech is slow. A failure gives an empty array, which
// SetUp turns into a failed test.
QByteArray sentence_mp3() {
  static QByteArray bytes = [] {
    static QTemporaryDir dir;
    QString path;
    if (!test::make_speech_mp3(dir.path(), QStringLiteral("s"), QStringLiteral("Das ist ein Satz."), &path)) return QByteArray();
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  return bytes;
}

// What the pipeline reported, with the fake server's clock.
struct Events {
  std::mutex m;
  // Seconds on the fake server's clock, so they can be compared directly with the arrival times of
  // its requests.
  std::vector<double> started;  // sentence_started
  std::vector<long long> durations;
  std::vector<std::optional<double>> steps;
  std::vector<long long> ended;  // answer_ended generations
  std::vector<QString> unavailable;
  // The size functions take the lock themselves so that wait conditions can call them. The mutex
  // is not recursive: a test that already holds m must not call them.
  int size_started() {
    std::lock_guard<std::mutex> l(m);
    return int(started.size());
  }
  int size_ended() {
    std::lock_guard<std::mutex> l(m);
    return int(ended.size());
  }
  int size_unavailable() {
    std::lock_guard<std::mutex> l(m);
    return int(unavailable.size());
  }
};

class TtsPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    record_dir_ = new QTemporaryDir;
    // SDL picks its driver when audio is initialised, so both variables come first. The disk
    // driver writes the sound to a file instead of a device.
    qputenv("SDL_AUDIODRIVER", "disk");
    qputenv("SDL_DISKAUDIOFILE", QDir(record_dir_->path()).filePath(QStringLiteral("out.raw")).toUtf8());
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_TRUE(MixerStream::instance().ensure_open());
  }
  static void TearDownTestSuite() {
    // Music is stopped before the device closes, and the folder goes last because the disk driver
    // writes into it until then.
    MixerStream::instance().stop_all();
    Mix_CloseAudio();
    SDL_Quit();
    delete record_dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(sentence_mp3().isEmpty());
    server_.set_audio(sentence_mp3());
    ASSERT_TRUE(server_.ok());
    // Set before a test body creates its pipeline, so that no request can go to the real service.
    qputenv("ORVEL_EDGE_TTS_WS_URL", server_.url().toString().toUtf8());
  }
  void TearDown() override { qunsetenv("ORVEL_EDGE_TTS_WS_URL"); }

  // The hooks point to the fixture. A pipeline is a local of the test body and is destroyed before
  // the fixture, so they stay valid. A short frame timeout lets a test see a stalled stream fail
  // quickly.
  TtsPipelineHooks hooks(int frame_timeout_ms = 10000) {
    TtsPipelineHooks h;
    h.current_gen = [this] { return gen_.load(); };
    // The part after the bar is the pitch. Together with the speed of 1.2 below it shows up in the
    // request as pitch='-10Hz' and rate='+20%'.
    h.voice_name = [] { return QStringLiteral("de-DE-ConradNeural|pitch=-10Hz"); };
    h.speed = [] { return 1.2; };
    // Each sentence gets a client of its own. The cancelled function is handed through, which is
    // what lets an interruption end a request before its timeout.
    h.synthesize = [frame_timeout_ms](const QString& text, const TtsVoice& v, const QString& rate,
                                      const std::function<bool()>& cancelled) {
      EdgeTtsOptions o;
      o.frame_timeout_ms = frame_timeout_ms;
      o.open_timeout_ms = 3000;
      return EdgeTtsClient(o).synthesize(text, v.voice, rate, v.pitch, cancelled);
    };
    h.sentence_started = [this](const std::vector<bool>&, long long d, std::optional<double> step) {
      std::lock_guard<std::mutex> l(ev_.m);
      ev_.started.push_back(server_.now());
      ev_.durations.push_back(d);
      ev_.steps.push_back(step);
    };
    h.answer_ended = [this](long long g) {
      std::lock_guard<std::mutex> l(ev_.m);
      ev_.ended.push_back(g);
    };
    h.speech_unavailable = [this](long long, const QString& reason) {
      std::lock_guard<std::mutex> l(ev_.m);
      ev_.unavailable.push_back(reason);
    };
    return h;
  }

  // What the application's interruption does: a new generation, the music stopped, the queues cleared.
  void interrupt(TtsPipeline& p) {
    // The generation rises first, so that sentences in flight are out of date before the music
    // stops; the other way round, the next one could start in between. wake() comes last so that
    // waiting threads see the new state.
    ++gen_;
    MixerStream::instance().stop_all();
    p.clear_queues();
    p.wake();
  }

  static bool folder_empty(const TtsPipeline& p) {
    return QDir(p.folder()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty();
  }

  // Static because the mixer is opened once for the suite and records there throughout. The
  // server, the generation and the events are new for each test.
  static QTemporaryDir* record_dir_;
  FakeTtsServer server_;
  // Starts at 1, the generation the tests pass as a plain number as long as nothing has been
  // interrupted.
  std::atomic<long long> gen_{1};
  Events ev_;
};
QTemporaryDir* TtsPipelineTest::record_dir_ = nullptr;

TEST_F(TtsPipelineTest, OneAnswerPlaysAndEnds) {
  TtsPipeline p(hooks());
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(QFileInfo(p.folder()).fileName().startsWith(QStringLiteral("ORVEL-")));
  // Other users of the machine must not be able to read the spoken answers or put files in their
  // place.
  EXPECT_EQ(QFile(p.folder()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
  p.queue_sentence(1, QStringLiteral("Hallo ORVEL! 😀"));
  p.queue_end(1);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 20s));
  EXPECT_EQ(ev_.size_started(), 1);
  EXPECT_GT(ev_.durations.at(0), 500);
  ASSERT_TRUE(ev_.steps.at(0).has_value());
  EXPECT_GE(*ev_.steps[0], 0.005);
  EXPECT_LE(*ev_.steps[0], 0.02);
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].ssml.contains("<voice name='de-DE-ConradNeural'><prosody pitch='-10Hz' rate='+20%'"));
  // The emoji is left out and the name is respelled for the voice, so the text sent differs from
  // the text queued.
  EXPECT_EQ(FakeTtsServer::ssml_text(reqs[0].ssml), QByteArray("Hallo Orfel!"));
  // Checked right after the end was reported, so the pipeline must have deleted the file and given
  // back the slot before it calls answer_ended.
  EXPECT_TRUE(folder_empty(p));
  EXPECT_EQ(p.free_slots(), 4);
  EXPECT_FALSE(MixerStream::instance().playing_any());
}

TEST_F(TtsPipelineTest, EmojiOnlyTakesNoSlotAndNoRequest) {
  TtsPipeline p(hooks());
  p.queue_sentence(1, QStringLiteral("😀🎉"));
  p.queue_end(1);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }));
  // Nothing is left to speak once the emoji are gone. The sentence is skipped without a request or
  // a failure notice, yet the answer still has to end.
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(ev_.size_started(), 0);
  EXPECT_EQ(ev_.size_unavailable(), 0);
}

TEST_F(TtsPipelineTest, FifthSentenceWaitsForTheFirstToEnd) {
  TtsPipeline p(hooks());
  // One sentence more than the four slots, so the fifth cannot be requested until a slot comes
  // free.
  for (int i = 1; i <= 5; ++i) p.queue_sentence(1, QStringLiteral("Satz %1.").arg(i));
  p.queue_end(1);
  ASSERT_TRUE(server_.wait_for_ssml(4));
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_started() >= 1; }, 10s));
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 30s));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::lock_guard<std::mutex> l(ev_.m);
  ASSERT_EQ(ev_.started.size(), 5u);
  // Durations are in milliseconds, the clock in seconds: a start at 2.0 with a duration of 1500
  // ends at 3.5, and the fifth request may then come no earlier than 3.4.
  const double first_end = ev_.started[0] + ev_.durations[0] / 1000.0;
  EXPECT_GE(reqs[4].t, first_end - 0.1);  // MP3 padding makes the end a little uncertain
  // The fourth request does not wait for playback: synthesis runs ahead while the first sentence
  // is only starting.
  EXPECT_LT(reqs[3].t, ev_.started[0] + 0.2);
  EXPECT_TRUE(folder_empty(p));
  EXPECT_EQ(p.free_slots(), 4);
}

TEST_F(TtsPipelineTest, InterruptInTheThirdSentence) {
  TtsPipeline p(hooks());
  for (int i = 1; i <= 5; ++i) p.queue_sentence(1, QStringLiteral("Satz %1.").arg(i));
  p.queue_end(1);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_started() == 3; }, 30s));
  ASSERT_TRUE(MixerStream::instance().playing_any());
  QElapsedTimer t;
  t.start();
  interrupt(p);
  EXPECT_FALSE(MixerStream::instance().playing_any());
  // The interruption itself must silence the sound within 30 ms. Slots and files are cleared by
  // the pipeline in its own time, hence the separate wait below.
  EXPECT_LT(t.elapsed(), 30);
  ASSERT_TRUE(test::wait_until([&] { return p.free_slots() == 4 && folder_empty(p); }, 2s));
  // The next answer plays; four and five never did, and the old end marker went unseen.
  p.queue_sentence(gen_, QStringLiteral("Weiter."));
  p.queue_end(gen_);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 20s));
  // Three sentences before the interruption and one after it.
  EXPECT_EQ(ev_.size_started(), 4);
  EXPECT_EQ(ev_.ended.at(0), gen_.load());
}

TEST_F(TtsPipelineTest, ServiceDownIsToldOncePerAnswerAndRecovers) {
  const struct {
    const char* name;
    std::function<void(FakeTtsServer&)> arrange;
  } cases[] = {
      {"refused", [](FakeTtsServer& s) { s.set_refuse_status(503); }},
      {"mid-stream drop", [](FakeTtsServer& s) { s.set_fault(TtsFault::drop_after_3rd_audio); }},
      {"stall", [](FakeTtsServer& s) { s.set_fault(TtsFault::stall_mid_audio); }},
      {"not mp3", [](FakeTtsServer& s) { s.set_fault(TtsFault::not_mp3); }},
  };
  // One pipeline goes through all the cases, so each also shows that the fault before it left
  // nothing behind. 400 ms makes the stall fail long before the 20 s wait runs out.
  TtsPipeline p(hooks(400));
  int answers = 0;
  for (const auto& c : cases) {
    c.arrange(server_);
    // Taken before each fault, as the events add up over the cases. Each case ends two answers,
    // the failed one and the one that recovers.
    const int told = ev_.size_unavailable();
    const int started = ev_.size_started();
    p.queue_sentence(gen_, QStringLiteral("Eins."));
    p.queue_sentence(gen_, QStringLiteral("Zwei."));
    p.queue_end(gen_);
    ++answers;
    ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == answers; }, 20s)) << c.name;
    // Two sentences failed but one notice was given. The generation stays the same throughout, so
    // the notice has to be armed again by the next answer and not by a new generation.
    EXPECT_EQ(ev_.size_unavailable(), told + 1) << c.name;
    EXPECT_EQ(ev_.size_started(), started) << c.name;
    EXPECT_EQ(p.free_slots(), 4) << c.name;
    EXPECT_TRUE(folder_empty(p)) << c.name;
    // Both are reset, whichever of them the case had set.
    server_.set_fault(TtsFault::none);
    server_.set_refuse_status(0);
    p.queue_sentence(gen_, QStringLiteral("Wieder da."));
    p.queue_end(gen_);
    ++answers;
    ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == answers; }, 20s)) << c.name;
    EXPECT_EQ(ev_.size_started(), started + 1) << c.name;
    EXPECT_EQ(ev_.size_unavailable(), told + 1) << c.name;
  }
}

TEST_F(TtsPipelineTest, InterruptEndsAStalledSynthesisAtOnce) {
  server_.set_fault(TtsFault::stall_after_ssml);
  // With a frame timeout of 10 s, a connection closed within 500 ms can only be the work of the
  // interruption.
  TtsPipeline p(hooks(10000));
  p.queue_sentence(1, QStringLiteral("Eins."));
  p.queue_end(1);
  // The request has to be under way first; otherwise clearing the queue would be enough and no
  // stalled synthesis would be ended.
  ASSERT_TRUE(server_.wait_for_ssml(1));
  QElapsedTimer t;
  t.start();
  interrupt(p);
  ASSERT_TRUE(server_.wait_for_closed(1, 2s));
  EXPECT_LT(t.elapsed(), 500);
  ASSERT_TRUE(test::wait_until([&] { return p.free_slots() == 4; }, 2s));
  EXPECT_EQ(ev_.size_unavailable(), 0);  // an interruption is not a failure
  server_.set_fault(TtsFault::none);
  p.queue_sentence(gen_, QStringLiteral("Zwei."));
  p.queue_end(gen_);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 20s));
  EXPECT_EQ(ev_.size_started(), 1);
}

TEST_F(TtsPipelineTest, MixerClosedUnderUsIsOpenedAgain) {
  TtsPipeline p(hooks());
  {
    // The mixer's own lock keeps the pipeline out while the device is closed behind its back.
    // MixerStream is not told and has to notice by itself.
    std::lock_guard<std::recursive_mutex> g(MixerStream::instance().lock());
    Mix_CloseAudio();
  }
  p.queue_sentence(1, QStringLiteral("Eins."));
  p.queue_end(1);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 20s));
  EXPECT_EQ(ev_.size_started(), 1);
  EXPECT_TRUE(MixerStream::instance().is_open());
}

TEST_F(TtsPipelineTest, NoDeviceIsToldAndTheNextSentenceWorksWhenItIsBack) {
  TtsPipeline p(hooks());
  {
    std::lock_guard<std::recursive_mutex> g(MixerStream::instance().lock());
    Mix_CloseAudio();
    // Closing alone would let the next sentence open the device again. With the subsystem shut
    // down and an unknown driver named, opening must fail.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    qputenv("SDL_AUDIODRIVER", "no-such-driver");
  }
  p.queue_sentence(1, QStringLiteral("Eins."));
  p.queue_end(1);
  // The answer still ends although nothing could be played, so whoever waits for its end is not
  // left hanging.
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 1; }, 20s));
  EXPECT_EQ(ev_.size_started(), 0);
  EXPECT_EQ(ev_.size_unavailable(), 1);
  EXPECT_EQ(p.free_slots(), 4);
  EXPECT_TRUE(folder_empty(p));
  // Restoring the driver is all that is done here: the same pipeline has to start audio again by
  // itself.
  qputenv("SDL_AUDIODRIVER", "disk");
  p.queue_sentence(1, QStringLiteral("Zwei."));
  p.queue_end(1);
  ASSERT_TRUE(test::wait_until([&] { return ev_.size_ended() == 2; }, 20s));
  EXPECT_EQ(ev_.size_started(), 1);
}

TEST_F(TtsPipelineTest, DyingWhileBusyReturnsPromptly) {
  server_.set_fault(TtsFault::stall_after_ssml);
  QElapsedTimer t;
  {
    TtsPipeline p(hooks(10000));
    p.queue_sentence(1, QStringLiteral("Eins."));
    ASSERT_TRUE(server_.wait_for_ssml(1));
    // Started as the last step of the scope, so that what is measured is mainly the destructor,
    // which has to break off a request that would otherwise wait 10 s.
    t.start();
  }
  EXPECT_LT(t.elapsed(), 1000);
}

TEST(MixerStreamOwner, OnlyTheOwnerFreesItsMusic) {
  // Uses the suite's open mixer when it runs after it, or opens one itself.
  qputenv("SDL_AUDIODRIVER", "dummy");
  MixerStream& m = MixerStream::instance();
  ASSERT_TRUE(m.ensure_open());
  QTemporaryDir dir;
  const QString a = dir.filePath(QStringLiteral("a.mp3"));
  ASSERT_TRUE(test::make_tone_mp3(a, 2.0, 0.0));
  // Each load gives a new number for its music, and 0 means that nothing was loaded. A caller can
  // act only on the music whose number it holds.
  const uint64_t first = m.load(a);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(m.play(first));
  const uint64_t second = m.load(a);  // halts and frees the first
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(m.playing(first));
  // An outdated number is refused, so a late caller cannot start or stop the sentence that took
  // its place.
  EXPECT_FALSE(m.play(first));
  m.release(first);  // not its own any more: nothing happens
  EXPECT_EQ(m.current(), second);
  ASSERT_TRUE(m.play(second));
  EXPECT_TRUE(m.playing(second));
  m.release(second);
  EXPECT_EQ(m.current(), 0u);
  EXPECT_FALSE(m.playing_any());
  EXPECT_EQ(m.load(dir.filePath(QStringLiteral("missing.mp3"))), 0u);
}

// An idle open mixer keeps a silent stream running on the sound server: it closes once nothing played,
// held or used it for the idle time, and never under a sentence that plays or is being decoded.
TEST(MixerStreamIdle, ClosesOnlyWhenNothingUsesItAndOpensAgainOnTheNextUse) {
  qputenv("SDL_AUDIODRIVER", "dummy");
  MixerStream& m = MixerStream::instance();
  ASSERT_TRUE(m.ensure_open());
  EXPECT_FALSE(m.close_if_idle(60s)) << "just opened";
  {
    MixerStream::Hold hold(m);
    // An idle time of 0 ms has always passed, so the hold alone is the reason for the refusal. The
    // 60 s checks test the opposite, that recent use is enough to keep the mixer open.
    EXPECT_FALSE(m.close_if_idle(0ms)) << "held for a decode";
    EXPECT_TRUE(m.is_open());
  }
  EXPECT_FALSE(m.close_if_idle(60s)) << "the idle time counts from the end of the hold";

  QTemporaryDir dir;
  const QString a = dir.filePath(QStringLiteral("a.mp3"));
  ASSERT_TRUE(test::make_tone_mp3(a, 0.6, 0.0));
  const uint64_t t = m.load(a);
  ASSERT_TRUE(m.play(t));
  EXPECT_FALSE(m.close_if_idle(0ms)) << "music plays";
  EXPECT_TRUE(m.playing(t));
  // The tone lasts 0.6 s. It has to end by itself, because releasing it would leave no finished
  // music for the close to free.
  ASSERT_TRUE(test::wait_until([&] { return !m.playing(t); }, 5s));
  // Ended but not yet released: freed with the close, and its owner's release is harmless.
  EXPECT_TRUE(m.close_if_idle(0ms));
  EXPECT_FALSE(m.is_open());
  EXPECT_EQ(m.current(), 0u);
  m.release(t);
  EXPECT_FALSE(m.playing_any());
  // False also when there was nothing to close, so true means that this very call closed the
  // mixer.
  EXPECT_FALSE(m.close_if_idle(0ms)) << "already closed";

  ASSERT_TRUE(m.ensure_open());
  const uint64_t again = m.load(a);
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(m.play(again));
  m.release(again);
}

}  // namespace
}  // namespace orvel

// The application object is created before the first test and outlives the run, as the Qt parts
// under test need it. Google Test then takes its own options out of the arguments.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
