/*
 * Guesses a speaker category from the strongest frequency in 16-bit audio and keeps the latest
 * guess in one global. An update measures the pitch, applies the thresholds and stores the result.
 * The mutex is held only for the store and the read, so a long analysis does not block readers.
 */
#include "camera/voice_gender.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "camera/feature_flags.h"

namespace orvel {

namespace {
std::mutex g_gender_lock;
std::optional<QString> g_speaker_gender;  // g_gender_lock
}  // namespace

std::optional<double> dominant_voice_pitch(const QByteArray& pcm16) {
  const qsizetype count = pcm16.size() / 2;
  if (count < VOICE_MIN_SAMPLES) return std::nullopt;
  const int n = int(std::min<qsizetype>(count, VOICE_MAX_SAMPLES));
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm16.constData());
  std::vector<double> x(n);
  double energy = 0.0;
  for (int i = 0; i < n; ++i) {
    // Joined low byte first from unsigned bytes, so the sign comes only from the final cast: FF FF
    // becomes -1.
    const auto s = static_cast<int16_t>(uint16_t(bytes[2 * i]) | (uint16_t(bytes[2 * i + 1]) << 8));
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1));
    x[i] = s * hann;
    // Summed from the raw samples, so the window does not lower the level that the silence check
    // sees.
    energy += double(s) * s;
  }
  // Below one step of the 16-bit scale on average there is no voice to measure.
  if (energy / n < 1.0) return std::nullopt;

  // Only the bins of the band are needed, so each is computed directly (a few hundred of them).
  const long long first = (long long)std::ceil(VOICE_BAND_LOW_HZ * n / VOICE_SAMPLE_RATE);
  // Bins lie VOICE_SAMPLE_RATE / n Hz apart: 16000 samples give 1 Hz steps and bins 80 to 400,
  // 1600 samples give 10 Hz steps and bins 8 to 40.
  const long long last = (long long)std::floor(VOICE_BAND_HIGH_HZ * n / VOICE_SAMPLE_RATE);
  double best_mag = -1.0;
  long long best_k = -1;
  for (long long k = first; k <= last; ++k) {
    // Goertzel recurrence for bin k.
    const double w = 2.0 * M_PI * double(k) / n;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double s0 = x[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double re = s1 - s2 * std::cos(w);
    const double im = s2 * std::sin(w);
    // The squared magnitude is enough, because the bins are only compared with each other.
    const double mag = re * re + im * im;
    if (mag > best_mag) {
      best_mag = mag;
      best_k = k;
    }
  }
  if (best_k < 0 || !std::isfinite(best_mag)) return std::nullopt;
  return double(best_k) * VOICE_SAMPLE_RATE / n;
}

std::optional<QString> _analyze_voice_gender(const QByteArray& pcm16) {
  try {
    const auto pitch = dominant_voice_pitch(pcm16);
    if (!pitch) return std::nullopt;
    if (*pitch < VOICE_MAN_BELOW_HZ) return QStringLiteral("mann");
    if (*pitch < VOICE_WOMAN_BELOW_HZ) return QStringLiteral("frau");
    return QStringLiteral("kind");
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QString> _speaker_gender() {
  std::lock_guard<std::mutex> lock(g_gender_lock);
  return g_speaker_gender;
}

void _set_speaker_gender(std::optional<QString> gender) {
  std::lock_guard<std::mutex> lock(g_gender_lock);
  g_speaker_gender = std::move(gender);
}

std::optional<QString> _update_speaker_gender(const QByteArray& pcm16) {
  // An utterance without a measurable pitch stores none and so erases the earlier guess; with the
  // switch off the earlier guess stays.
  if (_feature_voice_gender.load()) _set_speaker_gender(_analyze_voice_gender(pcm16));
  return _speaker_gender();
}

}  // namespace orvel
