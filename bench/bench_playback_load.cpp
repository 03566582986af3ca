// Decoding the bundled avatar clips into held frames, against ffmpeg's own decode time of the same
// clip: `ffmpeg -benchmark` reports the time of its decode loop alone (its start-up and the opening
// of the file are not in it), and our loader is timed inside this process, so neither side counts a
// process start. Also the memory each held frame costs. Prints figures; the goals are
// load / ffmpeg decode <= 1.3 (wall) and held bytes per frame / (width x height x 4) <= 0.4.
//
//   bench_playback_load [runs] [clip ...]     (default: assets/orvel_female_idle.mp4 and _talk.mp4)
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "playback/frame_loader.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct FfmpegTimes {
  bool ok = false;
  double wall = 0, cpu = 0;
};

// ffmpeg's "bench: utime=…s stime=…s rtime=…s" line for a decode of the clip to nowhere, with the
// output pixels in `pix_fmt` (empty: as the decoder makes them).
FfmpegTimes ffmpeg_decode(const QString& ffmpeg, const QString& clip, const QString& pix_fmt) {
  QStringList args = {"-hide_banner", "-nostdin", "-benchmark", "-i", clip, "-an"};
  if (!pix_fmt.isEmpty()) args << "-pix_fmt" << pix_fmt;
  args << "-f" << "null" << "-";
  QProcess p;
  p.start(ffmpeg, args);
  if (!p.waitForFinished(120000) || p.exitCode() != 0) return {};
  const QString out = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
  static const QRegularExpression re(QStringLiteral("bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s"));
  const auto m = re.match(out);
  if (!m.hasMatch()) return {};
  FfmpegTimes t;
  t.ok = true;
  t.cpu = m.captured(1).toDouble() + m.captured(2).toDouble();
  t.wall = m.captured(3).toDouble();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  QStringList clips;
  for (int i = 2; i < argc; ++i) clips << QString::fromLocal8Bit(argv[i]);
  if (clips.isEmpty()) {
    const QString exe_dir = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath();
    for (const char* name : {"orvel_female_idle.mp4", "orvel_female_talk.mp4"}) {
      for (const QString& dir : {exe_dir + "/../assets", QString(ORVEL_SOURCE_DIR) + "/assets"}) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(name));
        if (QFile::exists(path)) {
          clips << QDir::cleanPath(path);
          break;
        }
      }
    }
  }
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty() || clips.isEmpty()) {
    std::printf("needs ffmpeg (the yardstick) and the bundled clips\n");
    return 1;
  }

  for (const QString& clip : clips) {
    // Warm the file cache and the decoders once.
    orvel::load_frames(clip);
    ffmpeg_decode(ffmpeg, clip, QString());

    std::vector<double> ours_wall, ours_cpu, raw_wall, raw_cpu, bgr_wall, bgr_cpu;
    size_t frame_count = 0;
    QSize size;
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer t;
      const double c0 = cpu_seconds();
      t.start();
      const orvel::ClipFrames frames = orvel::load_frames(clip);
      ours_wall.push_back(double(t.nsecsElapsed()) / 1e9);
      ours_cpu.push_back(cpu_seconds() - c0);
      frame_count = frames.frames->size();
      if (frame_count) size = frames.frames->front().size();

      const FfmpegTimes raw = ffmpeg_decode(ffmpeg, clip, QString());
      const FfmpegTimes bgr = ffmpeg_decode(ffmpeg, clip, QStringLiteral("bgr24"));
      if (!raw.ok || !bgr.ok) {
        std::printf("ffmpeg printed no benchmark line for %s\n", clip.toStdString().c_str());
        return 1;
      }
      raw_wall.push_back(raw.wall);
      raw_cpu.push_back(raw.cpu);
      bgr_wall.push_back(bgr.wall);
      bgr_cpu.push_back(bgr.cpu);
    }
    const double ow = median(ours_wall), oc = median(ours_cpu);
    const double rw = median(raw_wall), rc = median(raw_cpu);
    const double bw = median(bgr_wall), bc = median(bgr_cpu);
    std::printf("%s: %zu frames of %dx%d; medians of %d runs\n", QFileInfo(clip).fileName().toStdString().c_str(),
                frame_count, size.width(), size.height(), runs);
    std::printf("  load_frames (decode + held frames):  wall %.3f s, cpu %.3f s\n", ow, oc);
    std::printf("  ffmpeg -benchmark, decode only:       wall %.3f s, cpu %.3f s\n", rw, rc);
    std::printf("  ffmpeg -benchmark, decode + bgr24:    wall %.3f s, cpu %.3f s\n", bw, bc);
    std::printf("  load / ffmpeg decode: wall %.2f (goal <= 1.3), cpu %.2f; load / decode + bgr24: wall %.2f, cpu %.2f\n",
                rw > 0 ? ow / rw : 0.0, rc > 0 ? oc / rc : 0.0, bw > 0 ? ow / bw : 0.0, bc > 0 ? oc / bc : 0.0);

    // Memory: what the held list costs per frame, against the 4 bytes a pixel of a paintable picture.
    malloc_trim(0);
    const size_t heap0 = heap_in_use();
    orvel::ClipFrames held = orvel::load_frames(clip);
    malloc_trim(0);
    const double heap_delta = double(heap_in_use() - heap0);
    if (held.frames->empty()) continue;
    const double ideal = double(held.frames->front().width()) * held.frames->front().height() * 4.0;
    std::printf("  heap bytes per held frame / (w*h*4): %.3f (goal <= 0.4)\n", heap_delta / double(held.frames->size()) / ideal);
  }
  return 0;
}
