// Speech output figures, against the stand-in speech service on 127.0.0.1:
//  1. decode + loudness per second of audio ÷ 1 s (goal ≤ 0.01);
//  2. gap between sentences on the mixer's recording, the service at 3× real time, ÷ 30 ms (goal ≤ 2);
//  3. stop → last loud sample on the recording ÷ 30 ms (goal ≤ 1).
// The sentences are one-second tones, so that any silence between them on the recording is the gap
// (less the silence the MP3 itself carries at its ends, measured on its decoded samples and printed).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <SDL.h>
#include <SDL_mixer.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "fakes/fake_tts_server.h"
#include "speech/mixer_stream.h"
#include "speech/mp3_loudness.h"
#include "speech/speech_test_util.h"
#include "speech/tts_pipeline.h"

using namespace orvel;

namespace {

constexpr int BYTES_PER_FRAME = 4;  // S16 stereo
const int LIMIT = int(32768 * std::pow(10.0, -45.0 / 20.0));

QByteArray read_all(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

bool loud_frame(const QByteArray& rec, qint64 frame) {
  const auto* s = reinterpret_cast<const int16_t*>(rec.constData()) + frame * 2;
  return std::abs(int(s[0])) > LIMIT || std::abs(int(s[1])) > LIMIT;
}

// Silent stretches (in frames) between loud parts of the recording, at least min_frames long.
std::vector<qint64> gaps(const QByteArray& rec, qint64 min_frames) {
  std::vector<qint64> out;
  const qint64 n = rec.size() / BYTES_PER_FRAME;
  qint64 last_loud = -1;
  for (qint64 i = 0; i < n; ++i) {
    if (!loud_frame(rec, i)) continue;
    if (last_loud >= 0 && i - last_loud - 1 >= min_frames) out.push_back(i - last_loud - 1);
    last_loud = i;
  }
  return out;
}

// Leading + trailing silence of the decoded MP3 (frames at 44.1 kHz), with the mixer open.
qint64 own_silence(const QByteArray& mp3) {
  SDL_RWops* rw = SDL_RWFromConstMem(mp3.constData(), mp3.size());
  Mix_Chunk* c = Mix_LoadWAV_RW(rw, 1);
  if (!c) return 0;
  const QByteArray pcm(reinterpret_cast<const char*>(c->abuf), int(c->alen));
  Mix_FreeChunk(c);
  const qint64 n = pcm.size() / BYTES_PER_FRAME;
  qint64 head = 0, tail = 0;
  while (head < n && !loud_frame(pcm, head)) ++head;
  while (tail < n && !loud_frame(pcm, n - 1 - tail)) ++tail;
  return head + tail;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString rec_path = dir.filePath(QStringLiteral("mixer.raw"));
  qputenv("SDL_AUDIODRIVER", "disk");
  qputenv("SDL_DISKAUDIOFILE", rec_path.toUtf8());
  if (SDL_Init(SDL_INIT_AUDIO) != 0 || !MixerStream::instance().ensure_open()) {
    std::fprintf(stderr, "no mixer: %s\n", SDL_GetError());
    return 1;
  }

  // 1. Decode + loudness.
  const QString long_mp3 = dir.filePath(QStringLiteral("long.mp3"));
  test::make_tone_mp3(long_mp3, 20.0, 0.0, 0.3);
  const QByteArray long_bytes = read_all(long_mp3);
  QElapsedTimer t;
  double audio_s = 0;
  t.start();
  for (int i = 0; i < 10; ++i) {
    const SpeechLoudness r = measure_speech_bytes(long_bytes);
    audio_s += r.duration_ms / 1000.0;
  }
  const double per_second = t.nsecsElapsed() / 1e9 / audio_s;
  std::printf("decode+loudness per second of audio: %.5f s  (÷ 1 s = %.4f, goal <= 0.01)\n", per_second, per_second);

  // 2. Gap between sentences, service at 3x real time.
  const QString tone = dir.filePath(QStringLiteral("tone.mp3"));
  test::make_tone_mp3(tone, 1.0, 0.0, 0.5);
  const QByteArray tone_bytes = read_all(tone);
  const qint64 own = own_silence(tone_bytes);
  test::FakeTtsServer server;
  server.set_audio(tone_bytes);
  server.set_speed(3.0);
  qputenv("ORVEL_EDGE_TTS_WS_URL", server.url().toString().toUtf8());
  std::atomic<long long> gen{1};
  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  TtsPipelineHooks hooks;
  hooks.current_gen = [&] { return gen.load(); };
  hooks.answer_ended = [&](long long) { ++ended; };
  hooks.sentence_started = [&](const std::vector<bool>&, long long, std::optional<double>) { ++started; };
  {
    TtsPipeline p(hooks);
    const qint64 rec_start = QFileInfo(rec_path).size();
    const int sentences = 6;
    for (int i = 0; i < sentences; ++i) p.queue_sentence(1, QStringLiteral("Satz %1.").arg(i + 1));
    p.queue_end(1);
    while (ended.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const QByteArray rec = read_all(rec_path).mid(int(rec_start));
    const auto g = gaps(rec, 44);  // ≥ 1 ms
    double worst = 0, sum = 0;
    for (qint64 f : g) {
      worst = std::max(worst, f / 44.1);
      sum += f / 44.1;
    }
    std::printf("sentences: %d, gaps on the recording: %zu, mean %.1f ms, worst %.1f ms (the MP3's own silence %.1f ms)\n",
                sentences, g.size(), g.empty() ? 0.0 : sum / g.size(), worst, own / 44.1);
    std::printf("gap between sentences ÷ 30 ms: worst %.2f, without the MP3's own silence %.2f  (goal <= 2)\n",
                worst / 30.0, std::max(0.0, worst - own / 44.1) / 30.0);

    // 3. Stop → last loud sample.
    double worst_stop = 0;
    for (int round = 0; round < 5; ++round) {
      const int before = started.load();
      p.queue_sentence(gen.load(), QStringLiteral("Lang."));
      p.queue_end(gen.load());
      while (started.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 50 * round));
      const qint64 at_stop = QFileInfo(rec_path).size();
      ++gen;
      MixerStream::instance().stop_all();
      p.clear_queues();
      p.wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const QByteArray rec = read_all(rec_path);
      qint64 last = at_stop / BYTES_PER_FRAME;
      for (qint64 i = rec.size() / BYTES_PER_FRAME - 1; i >= at_stop / BYTES_PER_FRAME; --i) {
        if (loud_frame(rec, i)) {
          last = i + 1;
          break;
        }
      }
      worst_stop = std::max(worst_stop, (last - at_stop / BYTES_PER_FRAME) / 44.1);
    }
    std::printf("stop -> last loud sample: worst %.1f ms  (÷ 30 ms = %.2f, goal <= 1)\n", worst_stop, worst_stop / 30.0);
  }
  MixerStream::instance().stop_all();
  Mix_CloseAudio();
  SDL_Quit();
  return 0;
}
