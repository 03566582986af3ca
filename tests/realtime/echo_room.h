#pragma once
// A simulated room for the echo canceller: espeak-ng speech, a short impulse response at a delay, a
// little noise, and the two threads' order of calls. Shared by the unit test and the benchmark.
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "realtime/echo_canceller.h"

namespace orvel::echo_room {

constexpr int kRender = 24000;
constexpr int kCapture = 16000;
constexpr size_t kSlot = 480;    // 20 ms at the render rate
constexpr size_t kBlock = 1024;  // 64 ms at the capture rate

// espeak-ng speech at `rate`, mono 16-bit; empty when the tools are missing.
inline std::vector<int16_t> speech(const QString& text, int rate, const QString& voice) {
  QTemporaryDir dir;
  const QString wav = dir.filePath("s.wav"), raw = dir.filePath("s.raw");
  const QString cmd = QStringLiteral("espeak-ng -v %1 -s 150 -w '%2' '%3' && sox '%2' -r %4 -c 1 -b 16 -e signed '%5'")
                          .arg(voice, wav, text)
                          .arg(rate)
                          .arg(raw);
  if (std::system(cmd.toLocal8Bit().constData()) != 0) return {};
  QFile f(raw);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  std::vector<int16_t> s(size_t(b.size()) / 2);
  std::memcpy(s.data(), b.constData(), s.size() * 2);
  return s;
}

inline const QString kAnswer = QStringLiteral(
    "Hello, I am your desktop companion. The weather today is mild with a light breeze from the west. "
    "Tomorrow brings some rain in the morning, and the afternoon should clear up nicely.");
inline const QString kUser = QStringLiteral(
    "Could you tell me what time the train leaves tomorrow, and whether I need to book a seat in advance?");

inline double energy(const std::vector<double>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

inline double db(double num, double den) { return 10.0 * std::log10(num / den); }

struct Room {
  int delay_ms = 60;
  double gain = 0.5;
  std::vector<double> ir;  // at the capture rate, direct path first

  explicit Room(int delay) : delay_ms(delay) {
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1.0);
    const size_t len = size_t(kCapture * 30 / 1000);  // 30 ms of reflections
    ir.resize(len);
    ir[0] = 1.0;
    for (size_t i = 1; i < len; ++i) ir[i] = 0.25 * n(rng) * std::exp(-double(i) / (len / 5.0));
  }

  // The echo of `ref16` (the reference at the capture rate) as it reaches the microphone.
  std::vector<double> echo(const std::vector<int16_t>& ref16, size_t length) const {
    std::vector<double> out(length, 0.0);
    const size_t d = size_t(kCapture * delay_ms / 1000);
    for (size_t n = d; n < length; ++n) {
      double acc = 0;
      for (size_t j = 0; j < ir.size() && j + d <= n; ++j) {
        const size_t k = n - d - j;
        if (k < ref16.size()) acc += ir[j] * ref16[k];
      }
      out[n] = gain * acc;
    }
    return out;
  }
};

// Runs the canceller the way the two threads meet it: each 20 ms slot rendered, then every microphone
// block whose last sample has been "heard" by then, on a clock of its own (slot k written at k × 20 ms,
// a block's last sample captured when it is heard). Returns the cleaned capture.
inline std::vector<double> run(EchoCanceller& aec, const std::vector<int16_t>& render24, const std::vector<double>& mic) {
  std::vector<double> out;
  std::vector<int16_t> slot(kSlot), block(kBlock);
  size_t mic_pos = 0;
  const size_t n_slots = mic.size() / 320 + 1;
  for (size_t k = 0; k < n_slots; ++k) {
    for (size_t i = 0; i < kSlot; ++i) {
      const size_t at = k * kSlot + i;
      slot[i] = at < render24.size() ? render24[at] : 0;
    }
    aec.render(slot.data(), kSlot, 1000.0 + double(k) * 0.02);
    const size_t heard = (k + 1) * 320;
    while (mic_pos + kBlock <= heard && mic_pos + kBlock <= mic.size()) {
      for (size_t i = 0; i < kBlock; ++i) block[i] = int16_t(std::clamp(std::lround(mic[mic_pos + i]), -32768L, 32767L));
      aec.capture(block.data(), kBlock, 1000.0 + double(mic_pos + kBlock) / kCapture);
      out.insert(out.end(), block.begin(), block.end());
      mic_pos += kBlock;
    }
  }
  return out;
}

inline std::vector<double> noise(size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<double> d(0.0, 32768.0 * std::pow(10.0, -70.0 / 20.0));
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace orvel::echo_room
