// The longest GUI-thread stall while the picker's thumbnails of 40 720p clips decode: on the worker pool
// (this program) and, side by side, three decodes per 1 ms timer tick on the GUI thread.
// Goal: workers / timer way <= 0.2 and the workers' stall under 30 ms.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "avatars/avatar_files.h"
#include "ui/avatar_picker_dialog.h"

using namespace orvel;

namespace {

void write_clip(const QString& path, int seed) {
  cv::VideoWriter out(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                      25.0, cv::Size(1280, 720));
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG rng(seed);
  for (int i = 0; i < 3; ++i) {
    rng.fill(frame, cv::RNG::UNIFORM, 0, 255);
    out.write(frame);
  }
}

// Runs the event loop until done() and returns the longest gap between 1 ms ticks, in ms.
double longest_stall(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  qint64 last = 0, worst = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = t.nsecsElapsed();
    if (last) worst = std::max(worst, now - last);
    last = now;
  });
  probe.start(1);
  while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return double(worst) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir appdata;
  qputenv("APPDATA", QFile::encodeName(appdata.path()));
  const QString videos = QDir(appdata.path()).filePath(QStringLiteral("ORVEL/videos"));
  QDir().mkpath(videos);
  std::printf("writing 40 clips of 1280x720 ...\n");
  for (int i = 0; i < 40; ++i) {
    write_clip(QDir(videos).filePath(QStringLiteral("a%1x_idle.mp4").arg(i)), i);
    write_clip(QDir(videos).filePath(QStringLiteral("a%1x_talk.mp4").arg(i)), i + 100);
  }
  const QStringList scan = _scan_avatar_video_files();

  bool done = false;
  AvatarPickerDialog picker(nullptr, scan, QString());
  QObject::connect(&picker, &AvatarPickerDialog::thumbnails_done, [&] { done = true; });
  picker.show();
  const double workers = longest_stall([&] { return done; });

  // The timer way: three decodes per 1 ms tick on the GUI thread (another size: no cache hits).
  std::vector<AvatarProfileEntry> queue = _build_avatar_profile_entries(scan);
  size_t next = 0;
  QTimer drain;
  QObject::connect(&drain, &QTimer::timeout, [&] {
    for (int n = 0; n < 3 && next < queue.size(); ++n) _video_thumbnail(queue[next++].preview_path, QSize(241, 136));
    if (next >= queue.size()) drain.stop();
  });
  std::printf("%zu avatars\n", queue.size());
  drain.start(1);
  const double timer_way = longest_stall([&] { return next >= queue.size(); });

  std::printf("longest GUI stall: workers %.1f ms, timer way %.1f ms, ratio %.3f (goal <= 0.2, workers < 30 ms)\n",
              workers, timer_way, timer_way > 0 ? workers / timer_way : 0.0);
  return 0;
}
