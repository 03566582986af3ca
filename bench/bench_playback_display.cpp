// Cost of one display refresh of the avatar (update_display) in the real main window on the
// offscreen platform: on a scaled-frame cache hit and on a miss, for 720p and 1080p clips. Also with
// the synchronous paint of the video widget that follows each refresh on screen.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsEffect>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "avatars/avatar_files.h"
#include "core/orvel_app.h"
#include "support/app_peer.h"
#include "ui/video_widget.h"

namespace {

// Writes n frames at 25 fps whose colours shift by one step per frame (background 30 to 69 for 40
// frames), so that neighbouring pictures differ. Returns an empty string if the writer can't be
// opened.
QString write_clip(const QString& path, int w, int h, int n) {
  cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                         cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25, cv::Size(w, h));
  if (!writer.isOpened()) return {};
  for (int i = 0; i < n; ++i) {
    cv::Mat frame(h, w, CV_8UC3, cv::Scalar(30 + i, 90, 160));
    cv::circle(frame, cv::Point(w / 2, h / 2), h / 3, cv::Scalar(200, 180 - i, 90), -1);
    writer.write(frame);
  }
  return path;
}

// Takes its own copy because it sorts, and turns nanoseconds into microseconds. For an even count
// it picks the upper middle value, index 150 of 300; the list must not be empty.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] / 1000.0;
}

// Times each call by itself and passes it the round number, so a callback can choose a frame by
// it. The median keeps a few slow rounds from moving the figure.
template <typename Fn>
double measure(int n, Fn&& fn) {
  std::vector<double> ns;
  ns.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    QElapsedTimer t;
    t.start();
    fn(i);
    ns.push_back(double(t.nsecsElapsed()));
  }
  return median_us(ns);
}

// Keeps the event loop running for the given time, so that layout, timers and queued calls get
// their turn; a plain sleep would hold them up.
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir appdata;
  qputenv("APPDATA", appdata.path().toLocal8Bit());
  QApplication qapp(argc, argv);

  QTemporaryDir assets;
  const QString hd = write_clip(QDir(assets.path()).filePath("orvel_female_idle.mp4"), 1280, 720, 40);
  const QString full_hd = write_clip(QDir(assets.path()).filePath("full_hd_idle.mp4"), 1920, 1080, 40);
  if (hd.isEmpty() || full_hd.isEmpty()) {
    std::printf("could not write the clips\n");
    return 1;
  }
  // Has to come before the app object is constructed.
  orvel::set_program_assets_dir(assets.path());

  orvel::ORVELApp app;
  // Otherwise its ticks would run whenever settle() processes events, between the refreshes made
  // here by hand.
  peer(app).timer->stop();
  app.resize(700, 714);
  app.show();
  settle(600);  // layout done, resize mark cleared
  if (!app.vid_label) {
    std::printf("no video widget in this build (the stage is missing)\n");
    return 1;
  }

  const int n = 300;
  for (const auto& [label, path] : {std::pair{"720p", hd}, std::pair{"1080p", full_hd}}) {
    if (path != app.avatar_video_path) {
      // The same clip serves as both halves of the pair. The wait below has to process events
      // while the clip workers run, and goes on for a while after they end so that what they
      // queued is handled too.
      app._set_current_avatar_pair(path, path);
      app._switch_avatar();
      while (peer(app)._clip_workers.running() > 0) settle(50);
      settle(600);
    }
    // The index stays on one frame, so after this first call the next 300 find its scaled copy
    // ready.
    peer(app).idx = 5;
    app.update_display();  // warm
    const double hit = measure(n, [&](int) { app.update_display(); });
    // Emptying the cache in every round forces the scaling again; the clearing itself is inside
    // the timed part.
    const double miss = measure(n, [&](int) {
      peer(app)._scaled_cache.clear();
      app.update_display();
    });
    // repaint() paints before it returns, whereas update() would only queue a paint outside the
    // measured time.
    const double hit_paint = measure(n, [&](int) {
      app.update_display();
      app.vid_label->repaint();
    });
    const double miss_paint = measure(n, [&](int) {
      peer(app)._scaled_cache.clear();
      app.update_display();
      app.vid_label->repaint();
    });
    // What the idle clock pays per tick: the next frame, its scaled copy already made.
    const int count = int(peer(app).frames->size());
    // One untimed pass over the clip makes the scaled copies first, so the figures below hold the
    // change of frame and not the scaling.
    for (int i = 0; i < count; ++i) {
      peer(app).idx = i;
      app.update_display();
    }
    // With 40 frames, 300 rounds go through the clip seven and a half times. The clip must have at
    // least one frame for the remainder to be defined.
    const double next = measure(n, [&](int i) {
      peer(app).idx = i % count;
      app.update_display();
    });
    const double next_paint = measure(n, [&](int i) {
      peer(app).idx = i % count;
      app.update_display();
      app.vid_label->repaint();
    });
    // Back to the fixed frame, both to read the shown size and for the comparison without the
    // effect.
    peer(app).idx = 5;
    app.update_display();
    const QImage shown = app.vid_label->pixmap_image();
    std::printf("%s source, shown at %dx%d: update_display median same frame %.1f us, next frame %.1f us, miss %.1f us; "
                "with the widget paint: same frame %.1f us, next frame %.1f us, miss %.1f us\n",
                label, shown.width(), shown.height(), hit, next, miss, hit_paint, next_paint, miss_paint);
    // A graphics effect on an ancestor of the video widget re-renders that ancestor on every frame.
    QGraphicsEffect* effect = nullptr;
    // Climbs from the parent and stops at the nearest ancestor with an effect, or with null past
    // the top window.
    for (QWidget* w = app.vid_label->parentWidget(); w && !effect; w = w->parentWidget()) effect = w->graphicsEffect();
    if (effect) {
      // Switched off rather than removed, since the widget owns its effect and would delete it. It
      // is switched on again afterwards so the next clip is measured under the same conditions.
      effect->setEnabled(false);
      // The same work as the earlier hit with paint, so the difference between the two figures is
      // what the effect costs.
      const double hit_paint_plain = measure(n, [&](int) {
        app.update_display();
        app.vid_label->repaint();
      });
      effect->setEnabled(true);
      std::printf("%s source: hit with the widget paint, the ancestor's %s switched off: %.1f us\n", label,
                  effect->metaObject()->className(), hit_paint_plain);
    }
  }
  return 0;
}
