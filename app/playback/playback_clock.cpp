/*
 * Picks the talk or the idle clip on each tick and moves one shared frame index back and forth
 * inside that clip's limits. A tick first ends a timed clip that has run out, then drops the
 * session times, then requests a clip from the host, and only after that reads the frame count,
 * since the request may change the list. The state belongs to the caller; the clock holds just its
 * time source. Fades and switch decisions are separate arithmetic that tick does not call.
 */
#include "playback/playback_clock.h"

#include <algorithm>
#include <chrono>

namespace orvel {

double monotonic_seconds() {
  using namespace std::chrono;
  // Offset by one second so that a real time never equals the "unset" value 0.
  return 1.0 + duration<double>(steady_clock::now().time_since_epoch()).count();
}

FrameRange talk_range(int n, int talk_start, int talk_end) {
  FrameRange r;
  r.upper = std::max(0, std::min(n - 2, talk_end));
  r.lower = std::max(0, std::min(talk_start, n - 1));
  return r;
}

FrameRange idle_range(int n, int idle_start, int idle_end) {
  FrameRange r;
  r.lower = std::clamp(idle_start, 0, std::max(0, n - 1));
  r.upper = std::max(0, std::min(n - 1, idle_end));
  return r;
}

int clamp_into(int idx, const FrameRange& r) { return std::min(std::max(idx, r.lower), r.upper); }

// An end frame is shown once per turn: with limits 0 and 8, index 7 and dir 1 give 8 and dir -1,
// and the next step gives 7 again.
void advance_talk(int& idx, int& dir, const FrameRange& r) {
  idx += dir;
  if (idx >= r.upper) {
    idx = r.upper;
    dir = -1;
  } else if (idx <= r.lower) {
    idx = r.lower;
    dir = 1;
  }
}

// Both tests run so that a range of one frame leaves dir at 1: with limits 0 and 0 the upper test
// sets -1, then the lower one sets it back.
void advance_idle(int& idx, int& dir, const FrameRange& r) {
  idx += dir;
  if (idx >= r.upper) {
    idx = r.upper;
    dir = -1;
  }
  if (idx <= r.lower) {
    idx = r.lower;
    dir = 1;
  }
}

int fade_steps_for_mode(long long fade_mode) {
  switch (fade_mode) {
    case 0: return 0;
    case 1: return 8;
    case 2: return 16;
    case 3: return 28;
    case 4: return 16;
    default: return 8;
  }
}

QString fade_type_for_mode(long long fade_mode) {
  return fade_mode == 4 ? QStringLiteral("black") : QStringLiteral("cross");
}

void FadeState::start() {
  if (steps <= 0) {
    cancel();
    return;
  }
  active = true;
  step = 0;
  alpha = 0.0;
}

void FadeState::cancel() {
  active = false;
  step = 0;
  alpha = 0.0;
}

// An opacity not set here stays 0, so "black" at alpha 0.5 draws neither picture; at 0.75 the
// target is drawn with 0.5.
FadeFrame fade_layers(const QString& type, double alpha) {
  FadeFrame f;
  f.alpha = alpha;
  if (type == QLatin1String("black")) {
    // Out to black over the first half, in from black over the second.
    if (alpha < 0.5) {
      f.source_opacity = 1.0 - 2.0 * alpha;
    } else {
      f.target_opacity = (alpha - 0.5) * 2.0;
    }
  } else {
    f.source_opacity = 1.0 - alpha;
    f.target_opacity = alpha;
  }
  return f;
}

// With 8 steps the first call gives alpha 0.125 and the eighth finishes, so seven blends are
// drawn. cancel zeroes the counters, which is why the last frame gets its alpha of 1.0 set by
// hand.
FadeFrame FadeState::advance() {
  step += 1;
  alpha = steps > 0 ? double(step) / double(steps) : 1.0;
  if (alpha >= 1.0) {
    cancel();
    FadeFrame f;
    f.finished = true;
    f.alpha = 1.0;
    f.target_opacity = 1.0;
    return f;
  }
  return fade_layers(type, alpha);
}

PlaybackClock::PlaybackClock(TimeSource now) : now_(std::move(now)) {
  if (!now_) now_ = monotonic_seconds;
}

bool PlaybackClock::talking_active(const PlaybackState& s, const TickInputs& in, double now) {
  return in.speaking || s.start_timestamp.load() > 0.0 || in.tts_playing || s.talk_session_active.load() ||
         now < s.talk_session_end_time.load() || now < s.talk_hold_until.load() ||
         now < s.talk_visual_lock_until.load() || now < s.talk_loud_until.load();
}

void PlaybackClock::tick(PlaybackState& s, const TickInputs& in, PlaybackHost& host) const {
  if (s.paused) return;
  const double now = now_();

  // A timed clip that has run its length ends here; the talk clip stays up a while longer.
  const double started = s.start_timestamp.load();
  if (started > 0.0 && (now - started) * 1000.0 >= s.audio_duration.load()) {
    s.start_timestamp.store(0.0);
    s.talk_loud_until.store(now + TALK_LOUD_AFTER_CLIP_S);
  }
  const bool clip_running = s.start_timestamp.load() > 0.0;

  // Nothing audible and no lock left: drop the talk session and its hold times. The clip itself is
  // chosen once below, so a talk clip kept up by the after-clip time is not switched away and back
  // within one tick.
  if (!in.speaking && !clip_running && !in.tts_playing && now > s.talk_visual_lock_until.load()) {
    // talk_loud_until is left alone, so the after-clip time survives this; the other times are
    // dropped even when they still lie in the future.
    s.talk_session_active.store(false);
    s.talk_hold_until.store(0.0);
    s.talk_session_end_time.store(0.0);
    s.talk_visual_lock_until.store(0.0);
  }

  if (talking_active(s, in, now)) {
    if (clip_running || in.tts_playing) {
      const double lock = now + TALK_VISUAL_LOCK_S;
      if (s.talk_visual_lock_until.load() < lock) s.talk_visual_lock_until.store(lock);
    }
    host.request_video_mode(QStringLiteral("talk"));
    const int n = host.shown_frame_count();
    if (n <= 0) {
      host.refresh_display();
      return;
    }
    const FrameRange r = talk_range(n, s.talk_start_frame, s.talk_end_frame);
    // The index may come from a longer clip shown before, so it is brought into range before it
    // moves.
    s.idx = clamp_into(s.idx, r);

    const double step = s.talk_step.load();
    const bool loud = step < TALK_LOUD_STEP;
    // The first motion counts as 0.04 s old: a step of 0.03 is due at once, one of 0.045 waits for
    // a later tick.
    if (s.talk_last_motion_time.load() <= 0.0) s.talk_last_motion_time.store(now - 0.04);
    const double since = now - s.talk_last_motion_time.load();
    if (loud) {
      if (since >= step) {
        s.talk_last_motion_time.store(now);
        advance_talk(s.idx, s.dir, r);
      }
      // Refilled on loud ticks even when no frame was due. Afterwards it falls with frames moved,
      // not with ticks, and at 0 the frame stands still.
      s.talk_nachlauf = TALK_RUN_ON_TICKS;
    } else if (s.talk_nachlauf > 0) {
      if (since >= step) {
        s.talk_last_motion_time.store(now);
        s.talk_nachlauf -= 1;
        advance_talk(s.idx, s.dir, r);
      }
    }
  } else {
    host.request_video_mode(QStringLiteral("idle"));
    const int n = host.shown_frame_count();
    if (n <= 0) {
      host.refresh_display();
      return;
    }
    const FrameRange r = idle_range(n, s.idle_start_frame, s.idle_end_frame);
    s.idx = std::max(std::min(s.idx, r.upper), r.lower);
    advance_idle(s.idx, s.dir, r);
  }
  host.refresh_display();
}

void PlaybackClock::rt_advance(PlaybackState& s, PlaybackHost& host) {
  const int n = host.shown_frame_count();
  if (n <= 0) return;
  const FrameRange r = talk_range(n, s.talk_start_frame, s.talk_end_frame);
  advance_talk(s.idx, s.dir, r);
  host.refresh_display();
}

int PlaybackClock::talk_entry_index(const PlaybackState& s, int n) {
  return std::max(0, std::min(s.talk_start_frame, n - 1));
}

ModeSwitchDecision decide_mode_switch(const ModeSwitchInputs& in) {
  ModeSwitchDecision d;
  d.mode = in.request.trimmed().toLower();
  if (d.mode != QLatin1String("talk") && d.mode != QLatin1String("idle")) return d;
  if (in.requested_list_size <= 0) return d;  // no frames for it (yet): keep what is shown
  if (d.mode == in.current_mode && in.requested_list_shown) {
    d.action = ModeSwitch::AlreadyShown;
    return d;
  }
  d.action = ModeSwitch::Switch;
  // A new list for the same mode is switched in without a fade, and so is the first clip, when
  // there is no picture to fade from.
  d.fade = in.list_shown && !in.current_mode.isEmpty() && d.mode != in.current_mode && in.fade_steps > 0;
  return d;
}

}  // namespace orvel
