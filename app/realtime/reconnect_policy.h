#pragma once
// When a dropped realtime connection is tried again: after 1, 2, 4, 8 and 16 s, then no more.
// A connection that stayed up for a while counts as resumed, so a later drop starts the row again;
// one that drops soon after opening continues it, so a service that accepts and drops at once is not
// tried forever. Times are seconds on any steady clock, handed in by the caller.
#include <chrono>
#include <optional>
#include <vector>

namespace orvel {

class ReconnectPolicy {
 public:
  using ms = std::chrono::milliseconds;
  static std::vector<ms> default_delays();
  static constexpr double DEFAULT_STABLE_AFTER_S = 10.0;

  explicit ReconnectPolicy(std::vector<ms> delays = default_delays(), double stable_after_s = DEFAULT_STABLE_AFTER_S);

  // A connection opened at t.
  void connected(double t);
  // The connection was lost, or an attempt failed, at t: the wait before the next attempt, or nothing
  // when the attempts are used up.
  std::optional<ms> next_delay(double t);
  // The attempt the last next_delay() scheduled, from 1; 0 before the first.
  int attempt() const { return used_; }
  int max_attempts() const { return int(delays_.size()); }
  // Back to the start: the user stopped, or a new session begins.
  void reset();

 private:
  std::vector<ms> delays_;
  double stable_after_s_;
  std::optional<double> connected_at_;
  int used_ = 0;
};

}  // namespace orvel
