#pragma once
// The playback clock's arithmetic without any widget: which frame of which clip the avatar shows on
// each tick, the talk and idle ping-pong limits, the lip frames paced by loudness with their run-on,
// the keep-until times that hold the talk clip up, and the fade steps with their layer opacities.
//
// The owner (the application object) keeps one PlaybackState and feeds ticks through
// PlaybackClock::tick, telling it through PlaybackHost which clip is shown and how many frames it has.
// Times are monotonic seconds from the clock's time source, which tests replace.
#include <QString>

#include <atomic>
#include <functional>

namespace orvel {

// Index of the first frame shown before any tick moved it.
constexpr int IDLE_START = 3;
// Lip frames still played after the sound stopped being loud.
constexpr int TALK_RUN_ON_TICKS = 8;
// _talk_step below this counts as loud sound.
constexpr double TALK_LOUD_STEP = 0.047;
constexpr double TALK_STEP_DEFAULT = 0.05;
// After a timed clip ended the talk clip stays up this long.
constexpr double TALK_LOUD_AFTER_CLIP_S = 3.0;
// While audio plays, the talk clip stays up at least this long past each tick.
constexpr double TALK_VISUAL_LOCK_S = 0.35;
// Clock intervals (ms): at start, and after every clip switch.
constexpr int CLOCK_START_INTERVAL_MS = 20;
constexpr int CLOCK_SWITCH_INTERVAL_MS = 25;

// Seconds of a monotonic clock (steady_clock); the time base of every keep-until field. Never 0.
double monotonic_seconds();

// Inclusive frame limits of a ping-pong range inside a list.
struct FrameRange {
  int lower = 0;
  int upper = 0;
  bool operator==(const FrameRange& o) const { return lower == o.lower && upper == o.upper; }
};

// Talk limits for a list of n > 0 frames: upper = min(n - 2, talk_end), lower = min(talk_start, n - 1).
// The last frame is never part of the talk range. Both are kept at 0 or above, so a one-frame clip
// (n - 2 = -1) or a limit stored as 0 never yields a negative index.
FrameRange talk_range(int n, int talk_start, int talk_end);
// Idle limits: lower = idle_start clamped into 0 .. n - 1, upper = min(n - 1, idle_end) (at least 0).
FrameRange idle_range(int n, int idle_start, int idle_end);
// Clamps idx into a range; when the limits cross, the upper one wins (as in the talk reversal).
int clamp_into(int idx, const FrameRange& r);
// One talk step: advance by dir; reaching or passing upper stays there with dir -1, otherwise reaching
// or passing lower stays there with dir +1.
void advance_talk(int& idx, int& dir, const FrameRange& r);
// One idle step: like advance_talk, but the lower test runs after the upper one regardless.
void advance_idle(int& idx, int& dir, const FrameRange& r);

// Fade length and kind per configured transition mode (fade_mode).
int fade_steps_for_mode(long long fade_mode);         // 0->0, 1->8, 2->16, 3->28, 4->16, else 8
QString fade_type_for_mode(long long fade_mode);      // "black" for 4, else "cross"

// What one refresh of a running fade draws.
struct FadeFrame {
  bool finished = false;         // alpha reached 1.0: show the new picture alone, release the source
  double alpha = 0.0;
  double source_opacity = 0.0;   // 0: the source is not drawn
  double target_opacity = 0.0;   // 0: the new picture is not drawn
};
// Fade counters; one step per display refresh.
struct FadeState {
  bool active = false;
  int step = 0;
  double alpha = 0.0;
  int steps = 8;
  QString type = QStringLiteral("cross");  // "cross" or "black"

  void start();   // step 0, alpha 0.0 (only when steps > 0)
  void cancel();
  // Counts one refresh and says what to draw. Only meaningful while active.
  FadeFrame advance();
};
// Layer opacities of a fade kind at a given alpha (0 < alpha < 1).
FadeFrame fade_layers(const QString& type, double alpha);

// Fields of the clock. The plain numeric inputs that audio players and realtime callbacks write from
// other threads are atomics; the rest belongs to the GUI thread.
struct PlaybackState {
  int idx = IDLE_START;
  int dir = 1;
  bool paused = false;
  // Ping-pong limits, 0-based.
  int talk_start_frame = 0;
  int talk_end_frame = 9998;
  int idle_start_frame = 0;
  int idle_end_frame = 9998;
  int talk_nachlauf = 0;  // run-on counter
  std::atomic<double> talk_step{TALK_STEP_DEFAULT};
  std::atomic<double> talk_last_motion_time{0.0};
  std::atomic<double> start_timestamp{0.0};  // start of the timed clip playing now, 0 = none
  std::atomic<double> audio_duration{0.0};   // its length in ms
  std::atomic<bool> talk_session_active{false};
  std::atomic<double> talk_session_end_time{0.0};
  std::atomic<double> talk_hold_until{0.0};
  std::atomic<double> talk_visual_lock_until{0.0};
  std::atomic<double> talk_loud_until{0.0};
};

// What the clock needs from its owner.
class PlaybackHost {
 public:
  virtual ~PlaybackHost() = default;
  // Requests the clip ("idle" or "talk"); the owner may refuse (no frames yet).
  virtual void request_video_mode(const QString& mode) = 0;
  // Frames in the list shown now (0 when none).
  virtual int shown_frame_count() const = 0;
  // Shows frame idx of the shown list.
  virtual void refresh_display() = 0;
};

// Per-tick inputs read by the owner.
struct TickInputs {
  bool speaking = false;     // conversational state is "speaking"
  bool tts_playing = false;  // the speech player is playing anything
};

class PlaybackClock {
 public:
  using TimeSource = std::function<double()>;
  explicit PlaybackClock(TimeSource now = monotonic_seconds);

  double now() const { return now_(); }
  void set_time_source(TimeSource now) { now_ = std::move(now); }

  // True while something keeps the talk clip up (the tick's talking rule), at time now.
  static bool talking_active(const PlaybackState& s, const TickInputs& in, double now);
  // One tick of the clock.
  void tick(PlaybackState& s, const TickInputs& in, PlaybackHost& host) const;
  // One realtime lip frame: advance within the talk limits, then refresh. Nothing without frames.
  static void rt_advance(PlaybackState& s, PlaybackHost& host);
  // Where a speaking entry jumps to: the talk start, at most the last index.
  static int talk_entry_index(const PlaybackState& s, int n);

 private:
  TimeSource now_;
};

// Decision of a clip switch request (the widget side - fade source, list swap - is the owner's).
enum class ModeSwitch { Ignore, AlreadyShown, Switch };
struct ModeSwitchInputs {
  QString request;              // raw request text
  QString current_mode;         // "", "idle" or "talk"
  int requested_list_size = 0;  // frames of the requested mode's list
  bool requested_list_shown = false;  // the requested mode's list is the list shown now
  bool list_shown = false;            // some list is shown
  int fade_steps = 0;
};
struct ModeSwitchDecision {
  ModeSwitch action = ModeSwitch::Ignore;
  QString mode;      // normalised request ("idle" / "talk")
  bool fade = false; // start a fade from the shown picture
};
ModeSwitchDecision decide_mode_switch(const ModeSwitchInputs& in);

}  // namespace orvel
