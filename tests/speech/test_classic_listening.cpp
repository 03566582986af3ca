// The listener's recordings on a test microphone that plays espeak-ng speech and silence (four times
// faster than real time: the endpointer counts samples), with a scripted recogniser: one utterance,
// silence, a cancelled recording, the continuous loop with its commands, a microphone that fails,
// vanishes or never works, and a shutdown while a request hangs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "fakes/fake_microphone.h"
#include "speech/classic_listening.h"
#include "speech/recognition_test_util.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// What the hooks saw.
struct Seen {
  // The hooks write from the listener's threads while the test reads, so everything here except
  // the three atomics is touched under this mutex.
  std::mutex m;
  QStringList html, recognized, console, langs;
  std::vector<QByteArray> phrases, groups;
  int interrupts = 0, stops = 0, ended = 0;
  std::deque<std::optional<QString>> transcripts;  // the recogniser's answers in turn (none: fails)
  std::atomic<bool> continuous{false}, playing{false}, muted{false};

  // Returns a copy made under the lock, so a test can examine a list while the hooks go on filling
  // it.
  template <class T>
  T get(T Seen::*field) {
    std::lock_guard<std::mutex> lock(m);
    return this->*field;
  }
  // Both hooks write to this one list, because separate lists could not show which of two calls
  // came first.
  QStringList events;  // interrupt / recognized order
};

class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng and ffmpeg make the speech";
    mic = test::FakeMicrophone::create();
    // A block is 2048 bytes, that is 1024 samples or 64 ms of sound. One every 16 ms gives the
    // fourfold speed.
    mic->start_paced(16ms, [this](int) { return script.next_block(); });
  }
  // The listener is destroyed first: its hooks point into this fixture, and its recording still
  // uses the microphone.
  void TearDown() override {
    listener.reset();
    mic->stop_paced();
  }

  ListenerHooks hooks(AudioSourceFactory microphone = {}) {
    ListenerHooks h;
    h.microphone = microphone ? microphone : mic->factory();
    h.voice_lang = [] { return QStringLiteral("en-US"); };
    // Each call takes one scripted answer, so a phrase tried in two languages uses up two. An
    // empty entry and an empty queue both count as a failed recognition.
    h.recognize = [this](const QByteArray& pcm, const QString& lang, const std::function<bool()>&) {
      std::lock_guard<std::mutex> lock(seen.m);
      seen.phrases.push_back(pcm);
      seen.langs << lang;
      RecognitionResult r;
      if (!seen.transcripts.empty()) {
        const std::optional<QString> t = seen.transcripts.front();
        seen.transcripts.pop_front();
        if (t) {
          r.ok = true;
          r.text = *t;
        }
      }
      if (!r.ok) r.error = QStringLiteral("nichts verstanden");
      return r;
    };
    h.voice_group = [this](const QByteArray& pcm) {
      std::lock_guard<std::mutex> lock(seen.m);
      seen.groups.push_back(pcm);
    };
    h.continuous_on = [this] { return seen.continuous.load(); };
    h.mic_muted = [this] { return seen.muted.load(); };
    h.speech_playing = [this] { return seen.playing.load(); };
    h.append_html = [this](const QString& html) {
      std::lock_guard<std::mutex> lock(seen.m);
      seen.html << html;
    };
    // The text goes into both lists under one lock, so a test that sees it in one finds it in the
    // other.
    h.recognized = [this](const QString& t) {
      std::lock_guard<std::mutex> lock(seen.m);
      seen.recognized << t;
      seen.events << QStringLiteral("text:") + t;
    };
    h.stop_continuous = [this] {
      std::lock_guard<std::mutex> lock(seen.m);
      ++seen.stops;
      seen.continuous = false;  // as the window's handler does
    };
    h.interrupt = [this] {
      std::lock_guard<std::mutex> lock(seen.m);
      ++seen.interrupts;
      seen.events << QStringLiteral("interrupt");
    };
    h.one_shot_ended = [this] {
      std::lock_guard<std::mutex> lock(seen.m);
      ++seen.ended;
    };
    h.console = [this](const QString& line) {
      std::lock_guard<std::mutex> lock(seen.m);
      seen.console << line;
    };
    return h;
  }
  void make(ListenerOptions o = {}, AudioSourceFactory microphone = {}) {
    // Replaces the value in the options passed in. This limit runs in real time: at one block
    // every 16 ms, 500 ms means about 31 missing blocks before the microphone counts as gone.
    o.mic_silence_limit = 500ms;
    listener = std::make_unique<ClassicListener>(hooks(microphone), o);
  }
  void answers(std::initializer_list<std::optional<QString>> list) {
    std::lock_guard<std::mutex> lock(seen.m);
    for (const auto& t : list) seen.transcripts.push_back(t);
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds t = 15s) { return test::wait_until(pred, t); }
  int count(QStringList Seen::*f) { return seen.get(f).size(); }
  int number(int Seen::*f) { return seen.get(f); }
  // Says the phrase once the microphone is open and the listener has written its line.
  void say_when_listening(int html_lines = 1) {
    // Speech queued before the microphone is open could be lost. A failed check here leaves only
    // this helper; the calling test goes on and fails at its own next wait.
    ASSERT_TRUE(wait([&] { return count(&Seen::html) >= html_lines && mic->is_open(); }));
    // The 0.3 s of silence in front cover the listener's calibration of about 0.2 s, which speech
    // would disturb. After the queued sound the script goes on with silence, and that ends the
    // phrase.
    script.say(test::silence_pcm(0.3) + speech + test::silence_pcm(0.2));
  }

  QByteArray speech;
  test::MicScript script;
  std::shared_ptr<test::FakeMicrophone> mic;
  Seen seen;
  // Declared last and so destroyed first, while everything the hooks refer to still exists.
  std::unique_ptr<ClassicListener> listener;
};

TEST_F(Listening, OneUtteranceIsHeardRecognisedInTheVoiceLanguageThenGermanAndEnds) {
  make();
  answers({std::nullopt, QStringLiteral("  Hallo ORVEL ")});  // English fails, German works
  ASSERT_TRUE(listener->recognize_speech());
  EXPECT_FALSE(listener->recognize_speech());  // one recording at a time
  say_when_listening();
  ASSERT_TRUE(wait([&] { return number(&Seen::ended) == 1; }));
  // The scripted answer has blanks around it; the listener trims them before it passes the text
  // on.
  EXPECT_EQ(seen.get(&Seen::recognized), QStringList{QStringLiteral("Hallo ORVEL")});
  EXPECT_EQ(seen.get(&Seen::langs), (QStringList{QStringLiteral("en-US"), QStringLiteral("de-DE")}));
  EXPECT_EQ(seen.get(&Seen::html), QStringList{listening_note_html(false)});
  EXPECT_EQ(listening_note_html(false), QStringLiteral("<span style='color:gray;'><i>ORVEL hört zu...</i></span>"));
  const auto phrases = seen.get(&Seen::phrases);
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(phrases[0], phrases[1]);  // the same recording, twice
  // Compares the spoken span in steps of 1024 samples, so the silence kept around the phrase may
  // differ but no spoken block may be missing.
  EXPECT_EQ(test::voiced_samples(phrases[0]), test::voiced_samples(speech));
  // The recording is handed over once, although the recogniser was asked twice.
  EXPECT_EQ(seen.get(&Seen::groups).size(), 1u);
  // The end is reported before the microphone is necessarily closed, so both are waited for; a new
  // recording can start only after that.
  EXPECT_TRUE(wait([&] { return !mic->is_open() && !listener->one_shot_running(); }));
  EXPECT_EQ(mic->sample_rate(), 16000);
  EXPECT_EQ(mic->channels(), 1);
  EXPECT_EQ(number(&Seen::interrupts), 0);
  EXPECT_TRUE(listener->recognize_speech());  // the next one may start
}

TEST_F(Listening, SilenceForFiveSecondsEndsWithoutARequest) {
  make();
  ASSERT_TRUE(listener->recognize_speech());
  // 5.2 s of sound are about 81 blocks, which pass in roughly 1.3 s of real time. The check below
  // asks for at least 79, from 5.1 * 16000 / 1024 = 79.7 rounded down.
  ASSERT_TRUE(wait([&] { return number(&Seen::ended) == 1; }));
  EXPECT_TRUE(seen.get(&Seen::phrases).empty());
  EXPECT_TRUE(seen.get(&Seen::recognized).empty());
  // 5.2 s of audio went by (calibration and the wait), not less.
  EXPECT_GE(mic->delivered(), int(5.1 * 16000 / 1024));
}

TEST_F(Listening, ACancelledRecordingSendsNothingAndSetsNoLook) {
  make();
  // An answer is ready, so a phrase sent in spite of the cancellation would show up as recognised
  // text.
  answers({QStringLiteral("Hallo ORVEL")});
  ASSERT_TRUE(listener->recognize_speech());
  ASSERT_TRUE(wait([&] { return count(&Seen::html) == 1; }));
  EXPECT_TRUE(listener->cancel_one_shot());
  EXPECT_FALSE(listener->cancel_one_shot());
  script.say(speech + test::silence_pcm(1.5));
  ASSERT_TRUE(wait([&] { return !mic->is_open(); }));
  // The result is not checked: this only leaves time for a wrong request to arrive, whether or not
  // the script is played to its end.
  test::wait_until([&] { return script.idle(); }, 5s);
  EXPECT_TRUE(seen.get(&Seen::recognized).empty());
  EXPECT_TRUE(seen.get(&Seen::phrases).empty());
  // A cancelled recording does not report its end, unlike one that ends in silence or by a fault.
  EXPECT_EQ(number(&Seen::ended), 0);
}

TEST_F(Listening, MicrophoneFaults) {
  struct Case {
    const char* name;
    bool fail_open;
    bool vanish;
  };
  const Case cases[] = {{"open fails", true, false}, {"vanishes mid-phrase", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The fixture serves both cases, so what is counted per case starts again from zero. The
      // recognised texts are not cleared, as they must stay empty throughout.
      std::lock_guard<std::mutex> lock(seen.m);
      seen.console.clear();
      seen.ended = 0;
    }
    make();
    answers({QStringLiteral("nie")});
    if (c.fail_open) mic->fail_next_open(QStringLiteral("Gerät fehlt"));
    ASSERT_TRUE(listener->recognize_speech());
    if (c.vanish) {
      ASSERT_TRUE(wait([&] { return mic->is_open(); }));
      // Half a phrase, so the recording has begun but has not reached its closing silence when the
      // blocks stop.
      script.say(test::silence_pcm(0.3) + speech.left(speech.size() / 2));
      ASSERT_TRUE(wait([&] { return script.idle(); }));
      mic->stop_paced();  // the device delivers nothing more
    }
    // In the second case no block arrives any more, so the end has to come from the 500 ms limit
    // set in make() and not from counting samples.
    ASSERT_TRUE(wait([&] { return number(&Seen::ended) == 1; }));
    EXPECT_TRUE(seen.get(&Seen::recognized).empty());
    EXPECT_EQ(count(&Seen::console), 1) << seen.get(&Seen::console).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(wait([&] { return !listener->one_shot_running(); }));
    listener.reset();
    mic->start_paced(16ms, [this](int) { return script.next_block(); });
  }
}

TEST_F(Listening, ContinuousTwoPhrasesTwoTurnsAndOneAnnouncement) {
  make();
  answers({QStringLiteral("Erste Frage"), QStringLiteral("Zweite Frage")});
  // Set before the thread starts, because the loop asks continuous_on() whether it should run.
  seen.continuous = true;
  listener->begin_activation();
  listener->_ensure_continuous_thread();
  listener->_ensure_continuous_thread();  // alive already
  say_when_listening();
  ASSERT_TRUE(wait([&] { return count(&Seen::recognized) == 1; }));
  script.say(speech + test::silence_pcm(0.2));
  ASSERT_TRUE(wait([&] { return count(&Seen::recognized) == 2; }));
  // Each phrase first interrupts what is going on and then delivers its text; the reverse order
  // would let it cut off its own answer.
  EXPECT_EQ(seen.get(&Seen::events), (QStringList{QStringLiteral("interrupt"), QStringLiteral("text:Erste Frage"),
                                                  QStringLiteral("interrupt"), QStringLiteral("text:Zweite Frage")}));
  EXPECT_EQ(mic->opens(), 1);
  EXPECT_EQ(seen.get(&Seen::html), QStringList{listening_note_html(true)});
  EXPECT_EQ(listening_note_html(true), QStringLiteral("<span style='color:#00b4d8;'><i>ORVEL hört zu...</i></span>"));

  // A microphone that goes away: the loop opens it again, without a second announcement.
  mic->stop_paced();
  // Depending on the moment, the loop has already opened the microphone again or has just closed
  // it; either shows that it noticed the loss.
  ASSERT_TRUE(wait([&] { return mic->opens() >= 2 || !mic->is_open(); }));
  mic->start_paced(16ms, [this](int) { return script.next_block(); });
  ASSERT_TRUE(wait([&] { return mic->opens() >= 2 && mic->is_open(); }));
  EXPECT_EQ(count(&Seen::html), 1);

  // Off: the loop ends and lets the microphone go.
  seen.continuous = false;
  // Wakes the loop so that it sees the cleared flag without first sitting out a wait.
  listener->wake();
  EXPECT_TRUE(wait([&] { return !listener->continuous_alive() && !mic->is_open(); }));
  EXPECT_EQ(number(&Seen::ended), 0);
}

TEST_F(Listening, ContinuousCommandsWhileTheAnswerPlays) {
  make();
  seen.continuous = true;
  seen.playing = true;
  listener->begin_activation();
  listener->_ensure_continuous_thread();
  struct Step {
    const char* heard;
    int interrupts;
    int recognized;
  };
  // While speech plays only commands act.
  const Step steps[] = {{"Was ist das", 0, 0}, {"Stopp!", 1, 0}, {"erzähl weiter", 1, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.heard);
    const int before = int(seen.get(&Seen::phrases).size());
    answers({QString::fromUtf8(s.heard)});
    say_when_listening();
    ASSERT_TRUE(wait([&] { return int(seen.get(&Seen::phrases).size()) == before + 1 && script.idle(); }));
    // The interrupt comes after the recogniser has returned. Waiting for one more than expected
    // gives it 300 ms to arrive and also catches a surplus one; the expected counts add up over
    // the steps.
    test::wait_until([&] { return number(&Seen::interrupts) > s.interrupts; }, 300ms);
    EXPECT_EQ(number(&Seen::interrupts), s.interrupts);
    EXPECT_EQ(count(&Seen::recognized), s.recognized);
  }
  // Muted: nothing goes to the recogniser.
  seen.muted = true;
  const size_t before = seen.get(&Seen::phrases).size();
  // The 1.3 s of silence let the phrase end while the script still plays, so a request would be
  // due by the time it is idle.
  script.say(speech + test::silence_pcm(1.3));
  ASSERT_TRUE(wait([&] { return script.idle(); }));
  // A condition that stays false makes this a plain pause of 300 ms.
  test::wait_until([] { return false; }, 300ms);
  EXPECT_EQ(seen.get(&Seen::phrases).size(), before);
  seen.muted = false;

  // The deactivate phrase ends the loop, also during playback.
  answers({QStringLiteral("ORVEL deaktivieren")});
  say_when_listening();
  ASSERT_TRUE(wait([&] { return number(&Seen::stops) == 1; }));
  // Nothing here clears the flag directly: the stop hook does it, and the loop ends on that.
  EXPECT_TRUE(wait([&] { return !listener->continuous_alive() && !mic->is_open(); }));
  EXPECT_EQ(count(&Seen::recognized), 0);
  EXPECT_EQ(count(&Seen::html), 1);
}

TEST_F(Listening, AMicrophoneThatNeverOpensIsRetriedLessAndLessOften) {
  std::mutex m;
  std::vector<steady::time_point> tries;
  // A source whose open() reports an error each time, after noting the attempt.
  class Broken : public AudioInputSource {
   public:
    explicit Broken(std::function<void()> note) : note_(std::move(note)) {}
    QString open(int, int, unsigned long, BlockHandler) override {
      note_();
      return QStringLiteral("kein Gerät");
    }
    void close() override {}
    std::function<void()> note_;
  };
  ListenerOptions o;
  o.first_retry = 40ms;
  o.max_retry = 160ms;
  // The factory is called again for each attempt, so the times are kept in the test and not in the
  // source.
  make(o, [&]() -> std::unique_ptr<AudioInputSource> {
    return std::make_unique<Broken>([&] {
      std::lock_guard<std::mutex> lock(m);
      tries.push_back(steady::now());
    });
  });
  seen.continuous = true;
  listener->_ensure_continuous_thread();
  ASSERT_TRUE(wait([&] {
    std::lock_guard<std::mutex> lock(m);
    // Six attempts give the five gaps compared below.
    return tries.size() >= 6;
  }));
  seen.continuous = false;
  listener->wake();
  // The factory refers to local variables of this test, so the loop must have ended before they go
  // out of scope.
  ASSERT_TRUE(wait([&] { return !listener->continuous_alive(); }, 2s));
  std::lock_guard<std::mutex> lock(m);
  // The wait doubles from 40 ms to 80 and 160 and then stays at the maximum. Only lower bounds are
  // checked, less 5 ms of tolerance, because a busy machine can stretch a gap.
  const std::chrono::milliseconds least[] = {40ms, 80ms, 160ms, 160ms, 160ms};
  for (size_t i = 0; i < 5; ++i) EXPECT_GE(tries[i + 1] - tries[i], least[i] - 5ms) << i;
}

TEST_F(Listening, ShutdownWaitsBoundedAndSilencesTheHooks) {
  // Held by the request too: it outlives the test's scope.
  struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, returned = false;
  };
  auto latch = std::make_shared<Latch>();
  ListenerHooks h = hooks();
  // Takes the place of the scripted recogniser. The latch is captured by value, so the hanging
  // call shares its ownership.
  h.recognize = [latch](const QByteArray&, const QString&, const std::function<bool()>&) {
    std::unique_lock<std::mutex> lock(latch->m);
    latch->entered = true;
    latch->cv.notify_all();
    latch->cv.wait(lock, [&] { return latch->release; });  // a request that ignores every cancellation
    latch->returned = true;
    RecognitionResult r;
    r.ok = true;
    r.text = QStringLiteral("zu spät");
    return r;
  };
  listener = std::make_unique<ClassicListener>(std::move(h), ListenerOptions{});
  ASSERT_TRUE(listener->recognize_speech());
  say_when_listening();
  {
    std::unique_lock<std::mutex> lock(latch->m);
    // The shutdown below has to meet a request that is already hanging, not a recording that could
    // still be stopped.
    ASSERT_TRUE(latch->cv.wait_for(lock, 15s, [&] { return latch->entered; }));
  }
  listener->shutdown(200ms);  // returns although the request still hangs
  EXPECT_FALSE(listener->recognize_speech());
  {
    std::lock_guard<std::mutex> lock(latch->m);
    // Released only after the shutdown has returned, which proves that it did not wait for the
    // request.
    latch->release = true;
  }
  latch->cv.notify_all();
  listener.reset();
  ASSERT_TRUE(wait([&] {
    std::lock_guard<std::mutex> lock(latch->m);
    return latch->returned;
  }));
  // The flag is set just before the request returns its text, so the listener's side gets 200 ms
  // more in which a late hook call would show.
  test::wait_until([] { return false; }, 200ms);
  EXPECT_TRUE(seen.get(&Seen::recognized).empty());
  EXPECT_EQ(number(&Seen::ended), 0);
}

}  // namespace
}  // namespace orvel
