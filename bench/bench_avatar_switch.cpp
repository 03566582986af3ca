// How long the GUI thread stalls while a long avatar clip loads: the main window runs on the offscreen
// platform with a 5 ms timer beside the playback clock; the longest gap between two of its ticks while
// a 60 s 1080p clip is chosen and decoded, divided by 50 ms (goal: at most 1). The same for the start
// of the window with that clip as the stored avatar.
//
//   bench_avatar_switch [seconds=60] [fps=5]
// The frame rate is low so that the decoded frames (8 MB each at 1080p) fit into memory; what stalls
// the window is the work per frame, which the rate does not change.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "avatars/avatar_files.h"
#include "core/orvel_app.h"
#include "support/app_peer.h"

namespace {

bool make_clip(const QString& path, int seconds, int fps) {
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=size=1920x1080:rate=%1:duration=%2").arg(fps).arg(seconds),
                QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:v"),
                QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), path});
  return ffmpeg.waitForFinished(600000) && ffmpeg.exitCode() == 0;
}

// Records the longest gap between ticks of a 5 ms timer on the GUI thread.
struct StallMeter {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 longest = 0;
  StallMeter() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] { note(); });
  }
  void note() {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  }
  void start() {
    clock.start();
    last = 0;
    longest = 0;
    timer.start();
  }
  double longest_ms() const { return double(longest) / 1e6; }
};

void run_until(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
  const int fps = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  QTemporaryDir appdata;
  qputenv("APPDATA", appdata.path().toLocal8Bit());
  QApplication qapp(argc, argv);

  QTemporaryDir clips;
  const QString idle = QDir(clips.path()).filePath(QStringLiteral("long_idle.mp4"));
  const QString talk = QDir(clips.path()).filePath(QStringLiteral("long_talk.mp4"));
  if (!make_clip(idle, seconds, fps) || !QFile::copy(idle, talk)) {
    std::printf("could not make the clips with ffmpeg\n");
    return 1;
  }

  StallMeter meter;
  {
    orvel::ORVELApp app;
    app.show();
    run_until([&] { return orvel::peer(app)._clip_workers.running() == 0; }, 20000);
    run_until([] { return false; }, 300);

    meter.start();
    QElapsedTimer loading;
    loading.start();
    app._set_current_avatar_pair(idle, talk);
    app._switch_avatar();
    run_until([&] { return orvel::peer(app)._clip_workers.running() == 0; }, 600000);
    run_until([] { return false; }, 200);  // the hand-over and the first frames
    const double load_s = loading.elapsed() / 1000.0;
    const double stall = meter.longest_ms();
    const size_t held = orvel::peer(app).frames ? orvel::peer(app).frames->size() : 0;
    std::printf("switch to a %d s 1080p clip (%d fps, %zu frames held, both clips decoded in %.1f s): longest "
                "GUI stall %.1f ms = %.2f x 50 ms\n",
                seconds, fps, held, load_s, stall, stall / 50.0);
  }

  // The stored avatar at start-up: the window is built and shown while the clip decodes.
  orvel::_save_avatar_video_paths(idle, talk);
  {
    QElapsedTimer building;
    building.start();
    orvel::ORVELApp app;
    app.show();
    const double built_ms = building.nsecsElapsed() / 1e6;
    meter.start();
    run_until([&] { return orvel::peer(app)._clip_workers.running() == 0; }, 600000);
    run_until([] { return false; }, 200);
    const double stall = meter.longest_ms();
    std::printf("start with that clip stored: window built and shown in %.1f ms, then longest GUI stall %.1f ms "
                "= %.2f x 50 ms\n",
                built_ms, stall, stall / 50.0);
  }
  return 0;
}
