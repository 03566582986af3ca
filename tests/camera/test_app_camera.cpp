// The camera on the whole application object: the consent of a fresh configuration, the camera
// started from a video source, the Kamera tab and the title-bar dot following the camera.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <functional>
#include <memory>

#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/test_support.h"
#include "ui/camera_dialog.h"
#include "ui/nav_bar.h"
#include "ui/window_frame.h"
#include "support/app_peer.h"
#include "support/widget_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

// Answers every consent dialog that shows up with `answer` and counts them.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(bool answer) {
    QObject::connect(&poll_, &QTimer::timeout, [this, answer] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dlg = qobject_cast<CameraConsentDialog*>(w);
        if (dlg && dlg->isVisible() && !dlg->property("answered").toBool()) {
          dlg->setProperty("answered", true);
          ++shown;
          (answer ? dlg->yes_btn : dlg->no_btn)->click();
        }
      }
    });
    poll_.start(5);
  }
  int shown = 0;

 private:
  QTimer poll_;
};

}  // namespace

TEST(AppCamera, ConsentOnceThenCameraAndIndicatorsFollowTheToggle) {
  test::gui_app();
  ScopedAppData appdata;
  QTemporaryDir clips;
  const QString clip = clips.filePath("desk.avi");
  ASSERT_TRUE(write_clip(clip, {640, 480}, 20, ClipLook::Noise));
  ScopedEnv source("ORVEL_CAMERA_SOURCE", clip.toLocal8Bit());

  auto w = std::make_unique<ORVELApp>();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  ASSERT_NE(w->nav_bar, nullptr);
  ASSERT_NE(w->title_bar, nullptr);

  {
    DialogAnswerer yes(true);
    w->_camera_dialog_once();
    EXPECT_EQ(yes.shown, 1);
    EXPECT_FALSE(peer(*w)._camera_dialog_open);
    w->_camera_dialog_once();  // the same run: never again
    EXPECT_EQ(yes.shown, 1);
  }
  const Json cfg = _load_config();
  EXPECT_TRUE(cfg_bool(cfg, "camera_dialog_shown", false));
  EXPECT_TRUE(cfg_bool(cfg, "camera_enabled", false));
  EXPECT_EQ(cfg_int(cfg, "camera_index", 0), -1);

  w->_start_camera();
  ASSERT_TRUE(wait_until([] { return _grab_camera_b64().has_value(); }, 10s));
  ASSERT_TRUE(wait_until([&] { return w->nav_bar->is_active("camera") && w->title_bar->camera_dot_on(); }, 5s));

  // The Kamera tab switches it off: picture gone, indicators off at once.
  w->nav_bar->button("camera")->click();
  EXPECT_FALSE(camera_enabled());
  EXPECT_FALSE(_grab_camera_b64().has_value());
  EXPECT_FALSE(w->nav_bar->is_active("camera"));
  EXPECT_FALSE(w->title_bar->camera_dot_on());
  EXPECT_FALSE(cfg_bool(_load_config(), "camera_enabled", true));

  // Switched on elsewhere (settings, tray): the indicators follow within the one-second sync.
  set_camera_enabled(true);
  EXPECT_TRUE(wait_until([&] { return w->nav_bar->is_active("camera") && w->title_bar->camera_dot_on(); }, 5s));

  // Off and on again through the tab: the source opens anew and pictures return.
  w->nav_bar->button("camera")->click();
  EXPECT_FALSE(camera_enabled());
  w->nav_bar->button("camera")->click();
  EXPECT_TRUE(camera_enabled());
  EXPECT_TRUE(w->nav_bar->is_active("camera"));
  EXPECT_TRUE(wait_until([] { return _grab_camera_b64().has_value(); }, 10s));

  // A next start with this configuration asks nothing.
  w.reset();
  auto again = std::make_unique<ORVELApp>();
  again->show();
  DialogAnswerer none(false);
  again->_camera_dialog_once();
  EXPECT_EQ(none.shown, 0);
}
