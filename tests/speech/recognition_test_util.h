#pragma once
// Fixtures of the speech recognition tests: speech made by espeak-ng (16 kHz mono), a script for the
// test microphone (speech when the test says so, silence otherwise), the service's answer lines and
// a libFLAC decoder for what the client uploads.
#include <FLAC/stream_decoder.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace orvel::test {

// The text spoken by espeak-ng in German, as signed 16-bit samples at 16 kHz; empty when the tools fail.
inline QByteArray spoken_pcm16k(const QString& text) {
  static std::mutex m;
  static std::map<QString, QByteArray> cache;
  std::lock_guard<std::mutex> lock(m);
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  QTemporaryDir dir;
  const QString wav = QDir(dir.path()).filePath(QStringLiteral("s.wav"));
  const QString raw = QDir(dir.path()).filePath(QStringLiteral("s.raw"));
  QProcess p;
  p.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), QStringLiteral("-w"), wav, text});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  p.start(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-i", wav, "-ar", "16000", "-ac", "1", "-f", "s16le", raw});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QFile f(raw);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray pcm = f.readAll();
  cache[text] = pcm;
  return pcm;
}

// Samples between the first and the last 1024-sample buffer louder than `rms` (the voiced span).
inline int voiced_samples(const QByteArray& pcm, double rms = 300.0) {
  const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
  const int n = int(pcm.size() / 2);
  int first = -1, last = -1;
  for (int i = 0; i + 1024 <= n; i += 1024) {
    double sum = 0;
    for (int k = 0; k < 1024; ++k) sum += double(s[i + k]) * s[i + k];
    if (std::sqrt(sum / 1024) > rms) {
      if (first < 0) first = i;
      last = i + 1024;
    }
  }
  return first < 0 ? 0 : last - first;
}

inline QByteArray silence_pcm(double seconds) { return QByteArray(int(seconds * 16000) * 2, '\0'); }

// A tone of the given loudness (for noise and knocks).
inline QByteArray tone_pcm(double seconds, int amplitude, double hz = 300.0) {
  const int n = int(seconds * 16000);
  QByteArray b(n * 2, '\0');
  for (int i = 0; i < n; ++i) {
    const auto v = int16_t(amplitude * std::sin(2 * M_PI * hz * i / 16000.0));
    std::memcpy(b.data() + 2 * i, &v, 2);
  }
  return b;
}

// What the test microphone plays: queued speech, then silence.
class MicScript {
 public:
  void say(const QByteArray& pcm) {
    std::lock_guard<std::mutex> lock(m_);
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  }
  bool idle() const {
    std::lock_guard<std::mutex> lock(m_);
    return pending_.empty();
  }
  QByteArray next_block() {
    std::lock_guard<std::mutex> lock(m_);
    QByteArray b(2048, '\0');
    const size_t n = std::min<size_t>(2048, pending_.size());
    for (size_t i = 0; i < n; ++i) b[int(i)] = pending_[i];
    pending_.erase(pending_.begin(), pending_.begin() + long(n));
    return b;
  }

 private:
  mutable std::mutex m_;
  std::deque<char> pending_;
};

// One answer as the service sends it: an empty result line first, then the transcript.
inline QByteArray recognition_body(const QString& transcript) {
  QByteArray t = transcript.toUtf8();
  t.replace("\\", "\\\\");
  t.replace("\"", "\\\"");
  return QByteArrayLiteral("{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"") + t +
         QByteArrayLiteral("\",\"confidence\":0.9}],\"final\":true}],\"result_index\":0}\n");
}

struct DecodedFlac {
  bool ok = false;
  unsigned rate = 0, channels = 0, bits = 0;
  FLAC__uint64 total = 0;  // from the stream header
  std::vector<int16_t> samples;
};

inline DecodedFlac decode_flac(const QByteArray& bytes) {
  struct Ctx {
    const QByteArray* in;
    size_t pos = 0;
    DecodedFlac out;
  } ctx{&bytes, 0, {}};
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  const auto read = [](const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n, void* c) {
    auto* x = static_cast<Ctx*>(c);
    const size_t left = size_t(x->in->size()) - x->pos;
    if (left == 0) {
      *n = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *n = std::min(*n, left);
    std::memcpy(buf, x->in->constData() + x->pos, *n);
    x->pos += *n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const b[], void* c) {
    auto* x = static_cast<Ctx*>(c);
    for (unsigned i = 0; i < f->header.blocksize; ++i) x->out.samples.push_back(int16_t(b[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto meta = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c) {
    auto* x = static_cast<Ctx*>(c);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    x->out.rate = m->data.stream_info.sample_rate;
    x->out.channels = m->data.stream_info.channels;
    x->out.bits = m->data.stream_info.bits_per_sample;
    x->out.total = m->data.stream_info.total_samples;
  };
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  bool ok = FLAC__stream_decoder_init_stream(d, read, nullptr, nullptr, nullptr, nullptr, write, meta, error, &ctx) ==
            FLAC__STREAM_DECODER_INIT_STATUS_OK;
  ok = ok && FLAC__stream_decoder_process_until_end_of_stream(d);
  FLAC__stream_decoder_finish(d);
  FLAC__stream_decoder_delete(d);
  ctx.out.ok = ok && ctx.out.rate > 0;
  return ctx.out;
}

}  // namespace orvel::test
