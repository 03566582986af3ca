// The playback clock's arithmetic, driven tick by tick with a hand-set time.
#include <gtest/gtest.h>

#include <vector>

#include "playback/playback_clock.h"
#include "playback_test_util.h"

namespace orvel {
namespace {

// A stand-in for the window: two lists of given sizes, switching like the application does (a
// request for an empty list is refused).
class FakeHost : public PlaybackHost {
 public:
  // The two sizes stay fixed for the host's life. No clip is shown until the first accepted
  // request, because `shown` starts empty.
  FakeHost(int idle_n, int talk_n) : idle_n(idle_n), talk_n(talk_n) {}
  // Every request is recorded before it is judged, so `requests` also holds refused ones. Any mode
  // other than "talk" is measured against the idle list; with a size of 0 there, `shown` keeps its
  // old value.
  void request_video_mode(const QString& mode) override {
    requests.push_back(mode);
    const int n = mode == "talk" ? talk_n : idle_n;
    if (n > 0) shown = mode;
  }
  // Returns 0 until a mode has been accepted, which is how a test gets a host with nothing to
  // play.
  int shown_frame_count() const override {
    if (shown == "talk") return talk_n;
    if (shown == "idle") return idle_n;
    return 0;
  }
  void refresh_display() override { ++refreshes; }

  int idle_n;
  int talk_n;
  QString shown;
  std::vector<QString> requests;
  int refreshes = 0;
};

// The clock reads time through a lambda that captures this rig, so a copied rig would still follow
// the first one's `t`. Create one per test and leave it in place.
struct ClockRig {
  double t = 1000.0;
  PlaybackClock clock{[this] { return t; }};
  PlaybackState s;
  TickInputs in;

  // Time moves before the clock runs, so the first default tick happens at 1000.025 and `t`
  // afterwards is the time that tick saw.
  void tick(FakeHost& host, double advance = 0.025) {
    t += advance;
    clock.tick(s, in, host);
  }
  // idx after each of n ticks
  std::vector<int> run(FakeHost& host, int n, double advance = 0.025) {
    std::vector<int> seen;
    for (int i = 0; i < n; ++i) {
      tick(host, advance);
      seen.push_back(s.idx);
    }
    return seen;
  }
};

// Limits are zero-based and inclusive. With 10 frames and a start of 12, the talk range is {9, 8}:
// the start is clamped to 9 and the end to n - 2 = 8. A first value above the second is therefore
// a possible result, and users of the range have to cope with it.
TEST(PlaybackRanges, TalkAndIdleLimits) {
  struct Case {
    int n, start, end;
    FrameRange talk, idle;
  };
  const Case cases[] = {
      {100, 0, 9998, {0, 98}, {0, 99}},  // 9999 = to the end: talk stops one before the last frame
      {10, 2, 5, {2, 5}, {2, 5}},
      {1, 0, 9998, {0, 0}, {0, 0}},      // one frame: never a negative index
      {2, 0, 9998, {0, 0}, {0, 1}},
      {10, -1, -1, {0, 0}, {0, 0}},      // limits stored as 0 (1-based) stay inside the list
      {10, 12, 9998, {9, 8}, {9, 9}},    // start past the end: clamped into the list
  };
  for (const Case& c : cases) {
    EXPECT_EQ(talk_range(c.n, c.start, c.end), c.talk) << "talk n=" << c.n << " " << c.start << ".." << c.end;
    EXPECT_EQ(idle_range(c.n, c.start, c.end), c.idle) << "idle n=" << c.n << " " << c.start << ".." << c.end;
  }
}

// Six talk frames give the range 0 to 4, so frame 5 never appears. The turning frames 4 and 0 are
// each shown once, not twice. A step of 20 ms is shorter than the 25 ms tick, so every tick moves
// one frame.
TEST(PlaybackClockTick, TalkPingPongTurnsAtSecondToLastFrame) {
  ClockRig rig;
  FakeHost host(20, 6);
  rig.in.speaking = true;
  rig.s.talk_step = 0.02;  // loud
  rig.s.idx = 0;
  const std::vector<int> expected = {1, 2, 3, 4, 3, 2, 1, 0, 1, 2};
  EXPECT_EQ(rig.run(host, 10), expected);
  EXPECT_EQ(host.shown, "talk");
}

// Unlike the talk range, the idle range includes the last frame: four frames run up to 3 and turn
// there.
TEST(PlaybackClockTick, IdlePingPongReachesLastFrame) {
  ClockRig rig;
  FakeHost host(4, 6);
  rig.s.idx = 0;
  const std::vector<int> expected = {1, 2, 3, 2, 1, 0, 1};
  EXPECT_EQ(rig.run(host, 7), expected);
  EXPECT_EQ(host.shown, "idle");
}

// Bringing 40 back to the limit 12 uses up the first tick; the walk down to 11 starts with the
// second.
TEST(PlaybackClockTick, IdleLimitsFromProfileAreHonoured) {
  ClockRig rig;
  FakeHost host(50, 50);
  rig.s.idle_start_frame = 10;
  rig.s.idle_end_frame = 12;
  rig.s.idx = 40;  // outside: clamped first
  const std::vector<int> expected = {12, 11, 10, 11, 12};
  EXPECT_EQ(rig.run(host, 5), expected);
}

// Sound that turns quiet does not freeze the mouth at once. From frame 13 the run-on plays 14 to
// 21, eight frames, and the last four of the twelve ticks stay on 21.
TEST(PlaybackClockTick, RunOnPlaysEightFramesAfterLoudSound) {
  ClockRig rig;
  FakeHost host(10, 200);
  rig.in.speaking = true;
  rig.s.idx = 10;
  // The start limit equals the starting index, so no clamping disturbs the count of frames.
  rig.s.talk_start_frame = 10;
  rig.s.talk_step = 0.02;
  rig.run(host, 3);  // loud: 11, 12, 13
  ASSERT_EQ(rig.s.idx, 13);
  rig.s.talk_step = TALK_STEP_DEFAULT;  // quiet from here on
  // Ticks further apart than the step: every tick may move, but only the run-on does.
  const std::vector<int> seen = rig.run(host, 12, 0.06);
  const std::vector<int> expected = {14, 15, 16, 17, 18, 19, 20, 21, 21, 21, 21, 21};
  EXPECT_EQ(seen, expected);
  // With the run-on used up, quiet speech has nothing left that could move the index.
  EXPECT_EQ(rig.s.talk_nachlauf, 0);
}

// The first tick moves at once. The second comes 25 ms later, less than the 35 ms step, and holds;
// the third is 50 ms after the move and advances. The wait restarts from the tick that moved, with
// no credit for the 15 ms overshoot, otherwise the fourth tick would already show 3.
TEST(PlaybackClockTick, LipFramesWaitForTheStep) {
  ClockRig rig;
  FakeHost host(10, 200);
  rig.in.speaking = true;
  rig.s.idx = 0;
  rig.s.talk_step = 0.035;  // loud, but slower than the 25 ms tick
  const std::vector<int> expected = {1, 1, 2, 2, 3, 3};
  EXPECT_EQ(rig.run(host, 6), expected);
}

// A waiting step cannot explain the hold, since a loud first tick moves at once. The talk clip
// must still be chosen although its index stands still.
TEST(PlaybackClockTick, QuietSpeakingHoldsTheFrame) {
  // Realtime playback: state speaking, step 0.05; only the realtime lip frames move the mouth.
  ClockRig rig;
  FakeHost host(10, 30);
  rig.in.speaking = true;
  rig.s.idx = 7;
  const std::vector<int> expected = {7, 7, 7};
  EXPECT_EQ(rig.run(host, 3), expected);
  EXPECT_EQ(host.shown, "talk");
}

TEST(PlaybackClockTick, TimedClipKeepsTalkClipThreeSecondsAfterItEnds) {
  ClockRig rig;
  FakeHost host(10, 30);
  const double t0 = rig.t;
  rig.s.start_timestamp = t0;
  // The duration is in milliseconds while all time points are in seconds, so this clip ends at t0
  // + 1.0.
  rig.s.audio_duration = 1000.0;

  rig.t = t0 + 0.5;
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.shown, "talk");
  // A tick during the clip sets the lock from its own time, not from the start of the clip.
  EXPECT_DOUBLE_EQ(rig.s.talk_visual_lock_until.load(), t0 + 0.5 + TALK_VISUAL_LOCK_S);

  rig.t = t0 + 1.0;  // the clip has run its length
  host.requests.clear();
  rig.clock.tick(rig.s, rig.in, host);
  // A start time of 0 means that no timed clip is running; the tick that finds the clip over
  // resets it and starts the after-clip time.
  EXPECT_EQ(rig.s.start_timestamp.load(), 0.0);
  EXPECT_DOUBLE_EQ(rig.s.talk_loud_until.load(), t0 + 1.0 + TALK_LOUD_AFTER_CLIP_S);

  // While only the after-clip time keeps the talk clip, no tick asks for the idle clip in between
  // (that would restart a fade on every tick).
  rig.t = t0 + 2.0;
  host.requests.clear();
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.requests, std::vector<QString>{"talk"});

  rig.t = t0 + 3.9;
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.shown, "talk");
  // The after-clip time ends at t0 + 4.0. The tick at 3.9 must not have renewed the visual lock:
  // that lock outlasts 0.30 s, so it would still hold the talk clip here.
  rig.t = t0 + 4.1;
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.shown, "idle");
}

// The lock runs from the last tick that saw the player active, so `end` is taken from that tick's
// time. Checks at 0.30 s and 0.40 s bracket its length, and the one at 0.30 s must not extend it.
TEST(PlaybackClockTick, PlayerAudioKeepsTalkClipForItsLengthPlusLock) {
  ClockRig rig;
  FakeHost host(10, 30);
  rig.in.tts_playing = true;  // a voice preview
  rig.run(host, 4);
  EXPECT_EQ(host.shown, "talk");
  rig.in.tts_playing = false;
  const double end = rig.t;
  rig.t = end + 0.30;
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.shown, "talk");
  rig.t = end + 0.40;
  rig.clock.tick(rig.s, rig.in, host);
  EXPECT_EQ(host.shown, "idle");
}

// Session and hold would count as talking by themselves, with 10 s still to go. The tick has to
// clear them before it picks the clip, or idle would not appear on this same tick.
TEST(PlaybackClockTick, NothingAudibleClearsTheTalkSession) {
  ClockRig rig;
  FakeHost host(10, 30);
  rig.s.talk_session_active = true;
  rig.s.talk_hold_until = rig.t + 10.0;
  rig.s.talk_session_end_time = rig.t + 10.0;
  rig.tick(host);
  EXPECT_FALSE(rig.s.talk_session_active.load());
  EXPECT_EQ(rig.s.talk_hold_until.load(), 0.0);
  EXPECT_EQ(rig.s.talk_session_end_time.load(), 0.0);
  EXPECT_EQ(host.shown, "idle");
}

// Each row but the first and last switches on a single condition, which shows that one is enough.
// Time limits count only while they lie ahead of `now`.
TEST(PlaybackClockTick, TalkingRule) {
  struct Case {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, so the time is passed in as
    // an argument.
    void (*set)(PlaybackState&, TickInputs&, double now);
    bool talking;
  };
  const Case cases[] = {
      {"nothing", [](PlaybackState&, TickInputs&, double) {}, false},
      {"speaking", [](PlaybackState&, TickInputs& in, double) { in.speaking = true; }, true},
      {"player", [](PlaybackState&, TickInputs& in, double) { in.tts_playing = true; }, true},
      {"timed clip", [](PlaybackState& s, TickInputs&, double now) { s.start_timestamp = now - 1; }, true},
      {"session", [](PlaybackState& s, TickInputs&, double) { s.talk_session_active = true; }, true},
      {"session end ahead", [](PlaybackState& s, TickInputs&, double now) { s.talk_session_end_time = now + 1; }, true},
      {"hold ahead", [](PlaybackState& s, TickInputs&, double now) { s.talk_hold_until = now + 1; }, true},
      {"lock ahead", [](PlaybackState& s, TickInputs&, double now) { s.talk_visual_lock_until = now + 1; }, true},
      {"after-clip ahead", [](PlaybackState& s, TickInputs&, double now) { s.talk_loud_until = now + 1; }, true},
      {"all passed",
       [](PlaybackState& s, TickInputs&, double now) {
         s.talk_session_end_time = now - 1;
         s.talk_hold_until = now - 1;
         s.talk_visual_lock_until = now - 1;
         s.talk_loud_until = now - 1;
       },
       false},
  };
  for (const Case& c : cases) {
    // Fresh state for each row keeps one condition from leaking into the next.
    PlaybackState s;
    TickInputs in;
    const double now = 500.0;
    c.set(s, in, now);
    EXPECT_EQ(PlaybackClock::talking_active(s, in, now), c.talking) << c.what;
  }
}

// Speaking is switched on so that an unpaused tick would ask for the talk clip. The pause has to
// take effect before the request, the index step and the refresh.
TEST(PlaybackClockTick, PausedTickDoesNothing) {
  ClockRig rig;
  FakeHost host(10, 30);
  rig.s.paused = true;
  rig.s.idx = 5;
  rig.in.speaking = true;
  rig.run(host, 3);
  EXPECT_EQ(rig.s.idx, 5);
  EXPECT_TRUE(host.requests.empty());
  EXPECT_EQ(host.refreshes, 0);
}

// Both lists are empty, so requests are refused and the frame count stays 0. The index must
// survive untouched on the idle and the speaking path alike, with one refresh per tick.
TEST(PlaybackClockTick, NoFramesOnlyRefreshes) {
  ClockRig rig;
  FakeHost host(0, 0);
  rig.s.idx = 3;
  rig.tick(host);
  rig.in.speaking = true;
  rig.tick(host);
  EXPECT_EQ(rig.s.idx, 3);
  EXPECT_EQ(host.refreshes, 2);
}

// These advances take no time and wait for no step: each call moves one frame if the range allows
// it.
TEST(PlaybackClockRealtime, LipFrameAdvanceReversesAtTheTalkLimits) {
  struct Case {
    int n, idx, dir;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {5, 0, 1, {1, 2, 3, 2, 1, 0, 1}},  // upper = n - 2 = 3
      {5, 4, 1, {3, 2, 1}},              // past the upper limit (last idle frame): back inside
      {2, 0, 1, {0, 0, 0}},              // talk range of one frame
      {1, 0, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    PlaybackState s;
    s.idx = c.idx;
    s.dir = c.dir;
    FakeHost host(c.n, c.n);
    // Set directly because no tick runs here to request a mode; left empty, the host would report
    // no frames.
    host.shown = "talk";
    std::vector<int> seen;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      PlaybackClock::rt_advance(s, host);
      seen.push_back(s.idx);
    }
    EXPECT_EQ(seen, c.expected) << "n=" << c.n << " idx=" << c.idx;
    // A refresh follows each call, even where a one-frame range leaves the index at 0.
    EXPECT_EQ(host.refreshes, int(c.expected.size()));
  }
  PlaybackState s;
  FakeHost empty(0, 0);
  PlaybackClock::rt_advance(s, empty);
  // Without frames the call returns before refreshing, whereas a clock tick still refreshes.
  EXPECT_EQ(empty.refreshes, 0);
}

// The entry index is clamped to the whole list, not to the talk range: start 4 with three frames
// gives 2, although talk playback turns at 1.
TEST(PlaybackClockRealtime, TalkEntryIndex) {
  PlaybackState s;
  s.talk_start_frame = 4;
  EXPECT_EQ(PlaybackClock::talk_entry_index(s, 10), 4);
  EXPECT_EQ(PlaybackClock::talk_entry_index(s, 3), 2);
  s.talk_start_frame = -1;
  EXPECT_EQ(PlaybackClock::talk_entry_index(s, 3), 0);
}

// Values outside 0 to 4 fall back to the 8-step cross fade, as 7 and -1 show. Mode 0 still reports
// "cross", so a hard cut is recognised by its zero steps.
TEST(PlaybackFade, StepsAndKindPerFadeMode) {
  struct Case {
    long long mode;
    int steps;
    const char* type;
  };
  const Case cases[] = {{0, 0, "cross"}, {1, 8, "cross"}, {2, 16, "cross"}, {3, 28, "cross"},
                        {4, 16, "black"}, {7, 8, "cross"}, {-1, 8, "cross"}};
  for (const Case& c : cases) {
    EXPECT_EQ(fade_steps_for_mode(c.mode), c.steps) << c.mode;
    EXPECT_EQ(fade_type_for_mode(c.mode), c.type) << c.mode;
  }
}

// Eight steps give seven blended frames; the eighth call reports the end and clears `active`. The
// third call, for example, has alpha 0.375 and opacities 0.625 and 0.375, which add up to 1.
TEST(PlaybackFade, CrossFadeBlendsOverItsSteps) {
  FadeState f;
  f.steps = 8;
  f.type = "cross";
  f.start();
  ASSERT_TRUE(f.active);
  for (int step = 1; step < 8; ++step) {
    const FadeFrame fr = f.advance();
    ASSERT_FALSE(fr.finished) << step;
    EXPECT_DOUBLE_EQ(fr.alpha, step / 8.0);
    EXPECT_DOUBLE_EQ(fr.source_opacity, 1.0 - step / 8.0);
    EXPECT_DOUBLE_EQ(fr.target_opacity, step / 8.0);
  }
  EXPECT_TRUE(f.advance().finished);
  EXPECT_FALSE(f.active);
}

// Entry i holds step i + 1 of 16, so the midpoint, alpha 8/16, is at index 7. The two pictures
// never overlap, unlike in a cross fade.
TEST(PlaybackFade, BlackFadeGoesOutThenIn) {
  FadeState f;
  f.steps = fade_steps_for_mode(4);
  f.type = fade_type_for_mode(4);
  f.start();
  std::vector<FadeFrame> seen;
  while (f.active) seen.push_back(f.advance());
  // Fifteen blends plus the finishing frame. This must be an assert, because the loops below index
  // up to 15.
  ASSERT_EQ(seen.size(), 16u);
  for (int i = 0; i < 7; ++i) {  // alpha 1/16 .. 7/16: only the old picture, darkening
    EXPECT_GT(seen[i].source_opacity, 0.0) << i;
    EXPECT_EQ(seen[i].target_opacity, 0.0) << i;
    if (i > 0) {
      EXPECT_LT(seen[i].source_opacity, seen[i - 1].source_opacity);
    }
  }
  EXPECT_EQ(seen[7].source_opacity, 0.0);  // alpha 0.5: black
  EXPECT_EQ(seen[7].target_opacity, 0.0);
  for (int i = 8; i < 15; ++i) {  // only the new picture, brightening
    EXPECT_EQ(seen[i].source_opacity, 0.0) << i;
    EXPECT_GT(seen[i].target_opacity, seen[i - 1].target_opacity) << i;
  }
  EXPECT_TRUE(seen[15].finished);
}

// Starting with zero steps leaves the fade inactive, so a loop that runs while it is active has
// nothing to draw.
TEST(PlaybackFade, ZeroStepsIsAHardCut) {
  FadeState f;
  f.steps = fade_steps_for_mode(0);
  f.start();
  EXPECT_FALSE(f.active);
}

// A fade needs a previous mode that differs from the requested one and a step count above 0. The
// third input is a frame count, and 0 there means the request is ignored. When the mode is
// unchanged, the fourth input separates "already shown" from a new list that must be switched to
// without a fade.
TEST(PlaybackModeSwitch, Decisions) {
  struct Case {
    const char* what;
    ModeSwitchInputs in;
    ModeSwitch action;
    bool fade;
  };
  const Case cases[] = {
      {"idle to talk fades", {" TALK ", "idle", 10, false, true, 8}, ModeSwitch::Switch, true},
      {"talk still decoding", {"talk", "idle", 0, false, true, 8}, ModeSwitch::Ignore, false},
      {"empty idle list", {"idle", "talk", 0, false, true, 8}, ModeSwitch::Ignore, false},
      {"unknown mode", {"dance", "idle", 10, false, true, 8}, ModeSwitch::Ignore, false},
      {"already shown", {"idle", "idle", 10, true, true, 8}, ModeSwitch::AlreadyShown, false},
      {"after a load", {"idle", "", 10, false, true, 8}, ModeSwitch::Switch, false},
      {"new list same mode", {"talk", "talk", 10, false, true, 8}, ModeSwitch::Switch, false},
      {"hard cut", {"talk", "idle", 10, false, true, 0}, ModeSwitch::Switch, false},
      {"first list", {"idle", "", 10, false, false, 8}, ModeSwitch::Switch, false},
  };
  for (const Case& c : cases) {
    const ModeSwitchDecision d = decide_mode_switch(c.in);
    EXPECT_EQ(d.action, c.action) << c.what;
    EXPECT_EQ(d.fade, c.fade) << c.what;
  }
  // The decision carries the trimmed, lower-case mode, so callers can use it instead of the raw
  // request.
  EXPECT_EQ(decide_mode_switch({" TALK ", "idle", 10, false, true, 8}).mode, "talk");
}

}  // namespace
}  // namespace orvel
