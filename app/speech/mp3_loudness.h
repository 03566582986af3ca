#pragma once
// A sentence's loudness for the avatar's lips: one flag per 20 ms slice, true when the slice's RMS is
// above -45 dBFS, and the length in milliseconds. The MP3 is decoded by the audio mixer into a chunk
// in the mixer's own format, so the mixer must be open.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel {

inline constexpr double TTS_DB_LIMIT = -45.0;
inline constexpr int TTS_SLICE_FRAMES = 882;  // 20 ms at 44100 Hz

// Interleaved signed 16-bit samples, `frames` frames of `channels` channels. A last partial slice
// counts as a slice of its own.
std::vector<bool> loudness_profile_s16(const int16_t* samples, size_t frames, int channels,
                                       int slice_frames = TTS_SLICE_FRAMES, double db_limit = TTS_DB_LIMIT);
// The same for 32-bit float samples (full scale 1.0).
std::vector<bool> loudness_profile_f32(const float* samples, size_t frames, int channels,
                                       int slice_frames = TTS_SLICE_FRAMES, double db_limit = TTS_DB_LIMIT);

struct SpeechLoudness {
  bool ok = false;
  QString error;
  std::vector<bool> profile;
  long long duration_ms = 0;
};

// Decodes the file with the open mixer (Mix_LoadWAV_RW) and measures it; the slice is 20 ms at the
// mixer's rate. Fails when the mixer is closed, the file is not audio or holds no samples.
SpeechLoudness measure_speech_file(const QString& path);
// The same for bytes in memory.
SpeechLoudness measure_speech_bytes(const QByteArray& bytes);

}  // namespace orvel
