#include "realtime/lip_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvel {

double slot_level(const int16_t* samples, size_t n) {
  if (n == 0) return 0.0;
  // Integer sum of squares: exact, and the loop vectorises.
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int64_t(samples[i]) * samples[i];
  return std::sqrt(double(sum) / double(n)) / 32767.0;
}

std::vector<bool> block_loudness_profile(const char* bytes, size_t size) {
  std::vector<bool> flags;
  const size_t samples = size / 2;
  if (samples == 0) return flags;
  flags.reserve(samples / RT_SLOT_SAMPLES + 1);
  int16_t run[RT_SLOT_SAMPLES];
  for (size_t start = 0; start < samples; start += RT_SLOT_SAMPLES) {
    const size_t n = std::min<size_t>(RT_SLOT_SAMPLES, samples - start);
    if (n < 2) break;
    // Copied out: the block's bytes need not be aligned for int16_t.
    std::memcpy(run, bytes + start * 2, n * 2);
    flags.push_back(slot_level(run, n) > RT_LOUD_RMS);
  }
  return flags;
}

bool LipSyncFeed::on_slot(bool loud, int samples) {
  if (samples <= 0) return false;
  if (loud) {
    run_on_samples_ = RT_RUN_ON_SLOTS * RT_SLOT_SAMPLES;
  } else if (run_on_samples_ > 0) {
    run_on_samples_ = std::max(0, run_on_samples_ - samples);
  } else {
    return false;
  }
  acc_ += (long long)samples * RT_FRAMES_PER_SECOND;
  if (acc_ >= FRAME_UNITS) {
    acc_ -= FRAME_UNITS;
    return true;
  }
  return false;
}

}  // namespace orvel
