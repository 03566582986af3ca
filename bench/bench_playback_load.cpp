// Decoding an avatar clip into held frames, side by side with the ffmpeg program decoding the same
// clip to nowhere, and the memory each held frame costs. Prints figures; the goals are
// load / ffmpeg <= 1.3 and held bytes per frame / (width x height x 4) <= 1.05.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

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

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string quoted(const QString& s) { return "'" + s.toStdString() + "'"; }

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

long rss_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) {
    std::printf("ffmpeg not found: it makes the clip and is the yardstick\n");
    return 1;
  }
  QTemporaryDir dir;
  const QString clip = QDir(dir.path()).filePath(QStringLiteral("clip_1280x720_10s.mp4"));
  const std::string make = quoted(ffmpeg) +
                           " -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10"
                           " -c:v libx264 -pix_fmt yuv420p -preset veryfast " + quoted(clip);
  if (std::system(make.c_str()) != 0 || !QFile::exists(clip)) {
    std::printf("could not generate the clip\n");
    return 1;
  }
  const std::string yardstick = quoted(ffmpeg) + " -v quiet -i " + quoted(clip) + " -f null -";

  // Warm the file cache and the decoders once.
  orvel::load_frames(clip);
  if (std::system(yardstick.c_str()) != 0) std::printf("ffmpeg yardstick failed\n");

  std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
  size_t frame_count = 0;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer t;
    const double c0 = cpu_seconds(RUSAGE_SELF);
    t.start();
    const orvel::ClipFrames frames = orvel::load_frames(clip);
    ours_wall.push_back(t.nsecsElapsed() / 1e9);
    ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - c0);
    frame_count = frames.frames->size();

    const double k0 = cpu_seconds(RUSAGE_CHILDREN);
    t.restart();
    if (std::system(yardstick.c_str()) != 0) std::printf("ffmpeg yardstick failed\n");
    theirs_wall.push_back(t.nsecsElapsed() / 1e9);
    theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - k0);
  }
  const double ow = median(ours_wall), tw = median(theirs_wall);
  const double oc = median(ours_cpu), tc = median(theirs_cpu);
  std::printf("clip: 1280x720, 25 fps, 10 s, H.264; %zu frames decoded; median of %d runs\n", frame_count, runs);
  std::printf("load (decode + convert): wall %.3f s, cpu %.3f s\n", ow, oc);
  std::printf("ffmpeg -f null:          wall %.3f s, cpu %.3f s\n", tw, tc);
  std::printf("load / ffmpeg: wall ratio %.2f, cpu ratio %.2f (goal: wall <= 1.3)\n", ow / tw, oc / tc);

  // Memory: what the held list costs per frame, against 4 bytes per pixel.
  malloc_trim(0);
  const size_t heap0 = heap_in_use();
  const long rss0 = rss_bytes();
  orvel::ClipFrames held = orvel::load_frames(clip);
  malloc_trim(0);
  const double heap_delta = double(heap_in_use() - heap0);
  const double rss_delta = double(rss_bytes() - rss0);
  const QImage& first = held.frames->front();
  const double ideal = double(first.width()) * first.height() * 4.0;
  const double n = double(held.frames->size());
  std::printf("memory: %zu frames of %dx%d held\n", held.frames->size(), first.width(), first.height());
  std::printf("heap bytes per frame / (w*h*4): %.3f (goal <= 1.05)\n", heap_delta / n / ideal);
  std::printf("resident bytes per frame / (w*h*4): %.3f\n", rss_delta / n / ideal);
  return 0;
}
