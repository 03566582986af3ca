/*
 * Turns an encoded sentence into loud or quiet flags and a length. A file is read whole into
 * memory, the bytes are wrapped in an SDL_RWops, and measure_rw() has SDL_mixer decode them and
 * picks the profile function for the mixer's sample format. Failures come back as text in error,
 * with ok left false.
 */
#include "speech/mp3_loudness.h"

#include <QByteArray>
#include <QFile>

#include <SDL.h>
#include <SDL_mixer.h>

#include <cmath>

namespace orvel {

// A slice is loud when its mean square exceeds the limit. For -45 dB and a full scale of 32768
// that is 10^-4.5 * 32768^2, about 33955, or an RMS of about 184.
template <typename T>
static std::vector<bool> profile_of(const T* samples, size_t frames, int channels, int slice_frames, double db_limit,
                                    double full_scale) {
  std::vector<bool> out;
  if (!samples || channels <= 0 || slice_frames <= 0) return out;
  // Compare mean squares instead of taking logarithms per slice.
  const double limit = std::pow(10.0, db_limit / 10.0) * full_scale * full_scale;
  out.reserve(frames / size_t(slice_frames) + 1);
  for (size_t start = 0; start < frames; start += size_t(slice_frames)) {
    const size_t end = std::min(frames, start + size_t(slice_frames));
    // Not 0, as start is below frames. The last slice is averaged over its own samples: 2000
    // frames in slices of 882 end with one of 236.
    const size_t n = (end - start) * size_t(channels);
    const T* p = samples + start * size_t(channels);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += double(p[i]) * double(p[i]);
    out.push_back(sum / double(n) > limit);
  }
  return out;
}

std::vector<bool> loudness_profile_s16(const int16_t* samples, size_t frames, int channels, int slice_frames,
                                       double db_limit) {
  return profile_of(samples, frames, channels, slice_frames, db_limit, 32768.0);
}

std::vector<bool> loudness_profile_f32(const float* samples, size_t frames, int channels, int slice_frames,
                                       double db_limit) {
  return profile_of(samples, frames, channels, slice_frames, db_limit, 1.0);
}

// Takes ownership of rw: it is closed here when the mixer is not open, otherwise by
// Mix_LoadWAV_RW, whose second argument 1 frees it even when decoding fails.
static SpeechLoudness measure_rw(SDL_RWops* rw) {
  SpeechLoudness r;
  int rate = 0, channels = 0;
  Uint16 format = 0;
  if (!Mix_QuerySpec(&rate, &format, &channels) || rate <= 0 || channels <= 0) {
    if (rw) SDL_RWclose(rw);
    r.error = QStringLiteral("Audio-Mixer nicht offen");
    return r;
  }
  if (!rw) {
    r.error = QString::fromUtf8(SDL_GetError());
    return r;
  }
  Mix_Chunk* chunk = Mix_LoadWAV_RW(rw, 1);
  if (!chunk) {
    r.error = QString::fromUtf8(Mix_GetError());
    return r;
  }
  const int bytes_per_sample = SDL_AUDIO_BITSIZE(format) / 8;
  const size_t frames = bytes_per_sample > 0 ? chunk->alen / size_t(bytes_per_sample * channels) : 0;
  // 44100 Hz gives 882 frames and 48000 Hz gives 960. The lower bound keeps a rate below 50 from
  // giving 0, which would yield an empty profile.
  const int slice = std::max(1, rate / 50);
  if (frames == 0) {
    r.error = QStringLiteral("keine Audiodaten");
  } else if (format == AUDIO_S16SYS) {
    r.profile = loudness_profile_s16(reinterpret_cast<const int16_t*>(chunk->abuf), frames, channels, slice);
    r.ok = true;
  } else if (format == AUDIO_F32SYS) {
    r.profile = loudness_profile_f32(reinterpret_cast<const float*>(chunk->abuf), frames, channels, slice);
    r.ok = true;
  } else {
    r.error = QStringLiteral("Mixer-Format nicht unterstützt");
  }
  if (r.ok) r.duration_ms = (long long)(frames * 1000 / size_t(rate));
  Mix_FreeChunk(chunk);
  return r;
}

SpeechLoudness measure_speech_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    SpeechLoudness r;
    r.error = f.errorString();
    return r;
  }
  return measure_speech_bytes(f.readAll());
}

SpeechLoudness measure_speech_bytes(const QByteArray& bytes) {
  if (bytes.isEmpty()) {
    SpeechLoudness r;
    r.error = QStringLiteral("leere Datei");
    return r;
  }
  // SDL_RWFromConstMem does not copy, so bytes has to stay alive until measure_rw() returns;
  // decoding is complete by then.
  return measure_rw(SDL_RWFromConstMem(bytes.constData(), bytes.size()));
}

}  // namespace orvel
