/*
 * Walks an index through a row of waits and rewinds it when a loss follows a long enough
 * connection.
 */
#include "realtime/reconnect_policy.h"

#include <utility>

namespace orvel {

std::vector<ReconnectPolicy::ms> ReconnectPolicy::default_delays() {
  return {ms(1000), ms(2000), ms(4000), ms(8000), ms(16000)};
}

ReconnectPolicy::ReconnectPolicy(std::vector<ms> delays, double stable_after_s)
    : delays_(std::move(delays)), stable_after_s_(stable_after_s) {}

void ReconnectPolicy::connected(double t) { connected_at_ = t; }

std::optional<ReconnectPolicy::ms> ReconnectPolicy::next_delay(double t) {
  // Opened at 5 and lost at 15 with a limit of 10: the index rewinds and the first wait is
  // returned.
  if (connected_at_ && t - *connected_at_ >= stable_after_s_) used_ = 0;
  connected_at_.reset();
  if (used_ >= int(delays_.size())) return std::nullopt;
  return delays_[size_t(used_++)];
}

void ReconnectPolicy::reset() {
  connected_at_.reset();
  used_ = 0;
}

}  // namespace orvel
