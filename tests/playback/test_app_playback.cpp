// The application object's playback: the shipped default avatar at start, the talk clip on its worker,
// states, fades, frame controls and the signals the realtime session uses. Real clips, real widgets
// (offscreen); the clock is driven by hand with a hand-set time.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QResizeEvent>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "avatars/avatar_files.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "playback_test_util.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/look.h"
#include "support/app_peer.h"
#include "ui/video_widget.h"

namespace orvel {
namespace {

using test::write_clip;

// Runs a real application window over small generated clips and checks what its playback does with
// time, state changes, signals and key presses. Each test builds the window through start(), which
// stops its timer and ties its clock to now_; from then on tick() moves that time and runs one
// pass of the loop. Clips are decoded on workers and reach the window through the event loop, so
// tests wait on conditions instead of sleeping. Private state is read and set through peer().
// Config, clips and the assets folder have to be in place before the window is built, and the
// window has to go before them.
constexpr int IDLE_FRAMES = 10;
// Differs from the idle count on purpose: a frame list's size alone then tells which clip it came
// from.
constexpr int TALK_FRAMES = 12;

// The fixture leaves building the window to the test body, so that a test can first change the
// config or the assets folder that the window picks up when it starts.
class AppPlayback : public ::testing::Test {
 protected:
  // The QApplication has to exist before any widget does. The clips carry the file names of the
  // shipped default pair, so a window without configuration finds them once the assets folder
  // points here.
  void SetUp() override {
    test::gui_app();
    appdata_ = std::make_unique<test::ScopedAppData>();
    ASSERT_TRUE(assets_.isValid());
    idle_clip_ = write_clip(QDir(assets_.path()).filePath("orvel_female_idle.mp4"), 48, 64, IDLE_FRAMES);
    talk_clip_ = write_clip(QDir(assets_.path()).filePath("orvel_female_talk.mp4"), 48, 64, TALK_FRAMES);
    ASSERT_FALSE(idle_clip_.isEmpty());
    ASSERT_FALSE(talk_clip_.isEmpty());
    set_program_assets_dir(assets_.path());
  }
  void TearDown() override {
    // The window goes first, while the folders it works with still exist. gtest runs TearDown even
    // when an ASSERT in SetUp failed; app_ is then still null and this reset does nothing.
    app_.reset();
    set_program_assets_dir(QString());
    appdata_.reset();
  }

  // Builds the window and returns with the loads settled. The order counts: the timer stops before
  // any event can run it, and the clock gets the test's time before the first events are
  // processed.
  ORVELApp& start() {
    app_ = std::make_unique<ORVELApp>();
    peer(*app_).timer->stop();  // ticks come from the test
    if (!app_->vid_label) {  // a build without the stage: a bare video widget stands in
      app_->vid_label = new VideoWidget(app_.get());
      app_->vid_label->setGeometry(14, 106, 380, 500);
    }
    // The lambda reads the member on every call, so a change to now_ is the clock's new time at
    // once, with nothing to pass on.
    peer(*app_)._playback_clock.set_time_source([this] { return now_; });
    app_->resize(700, 720);
    app_->show();
    settle_loads();
    return *app_;
  }
  // Both clips decode on a worker: waits until every load is done and handed over.
  void settle_loads() {
    EXPECT_TRUE(test::wait_until([&] { return workers_idle(); }));
    // A worker count of zero says nothing about events still waiting in the queue. These extra
    // rounds deliver them, including any that the first ones post in turn.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // Time moves before the loop runs, so the pass already sees the new time. The default of 0.025 s
  // equals the 25 ms interval that the timer has after a clip switch.
  void tick(double advance = 0.025) {
    now_ += advance;
    app_->sync_loop();
  }
  int list_size(const char* mode) { return int(peer(*app_)._video_frames_by_mode.at(mode)->size()); }
  // The talk entry is there before its clip has been decoded, with an empty list, so the test is
  // for size and not for presence.
  bool talk_loaded() { return list_size("talk") > 0; }
  // Also pumps the event loop, which is what lets finished loads be handed over while a test polls
  // this as its wait condition.
  bool workers_idle() {
    QApplication::processEvents();
    return peer(*app_)._clip_workers.running() == 0;
  }

  std::unique_ptr<test::ScopedAppData> appdata_;
  QTemporaryDir assets_;
  QString idle_clip_, talk_clip_;
  std::unique_ptr<ORVELApp> app_;
  // Starts far from 0.0, because zero means "not set" in the time fields the tests reset. Even
  // now_ - 1, a time in the past, is then still a real time.
  double now_ = 5000.0;
};

// Covers the whole start path in one go: the choice of clips, the stored config, the idle list
// first and the talk list later, then the frame order and the painted result.
TEST_F(AppPlayback, StartsOnTheShippedAvatarsIdleLoopWithoutAnyConfiguration) {
  ORVELApp& app = start();
  EXPECT_EQ(app.avatar_video_path, idle_clip_);
  EXPECT_EQ(app.avatar_talk_video_path, talk_clip_);
  EXPECT_EQ(cfg_str(_load_config(), "avatar_video_path"), idle_clip_);  // the pair in use is stored
  EXPECT_EQ(peer(app)._video_mode, "idle");
  ASSERT_TRUE(peer(app).frames);
  EXPECT_EQ(int(peer(app).frames->size()), IDLE_FRAMES);
  EXPECT_EQ(peer(app)._avatar_source_size, QSize(48, 64));
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  EXPECT_EQ(list_size("talk"), TALK_FRAMES);
  EXPECT_EQ(peer(app)._video_mode, "idle");  // nobody talks: the talk frames wait

  ASSERT_NE(app.vid_label, nullptr);
  // The resize in start() sets this mark, and while it is set a shown frame leaves the window's
  // width alone. The wait must not tick, or the index would have left its start before the loop
  // below records it.
  ASSERT_TRUE(test::wait_until([&] { return !peer(app)._user_resizing; }, std::chrono::seconds(5)));
  std::vector<int> seen;
  for (int i = 0; i < 12; ++i) {
    tick();
    seen.push_back(peer(app).idx);
  }
  const std::vector<int> expected = {4, 5, 6, 7, 8, 9, 8, 7, 6, 5, 4, 3};  // from IDLE_START, to the last frame
  EXPECT_EQ(seen, expected);

  // The widget shows the current frame, scaled to its height.
  const QImage shown = app.vid_label->pixmap_image();
  ASSERT_FALSE(shown.isNull());
  EXPECT_LE(std::abs(shown.height() - app.vid_label->height()), 1);  // scaled copies are of even size
  // Pixel 24,32 is the middle of a 48 x 64 frame. Each frame is one flat colour, so the middle of
  // the scaled picture must match it whatever the scale; the 6 allows for rounding in the
  // conversions.
  const QColor want = (*peer(app).frames)[size_t(peer(app).idx)].to_image().pixelColor(24, 32);
  const QColor got = shown.pixelColor(shown.width() / 2, shown.height() / 2);
  EXPECT_NEAR(got.red(), want.red(), 6);
  EXPECT_NEAR(got.green(), want.green(), 6);
  EXPECT_NEAR(got.blue(), want.blue(), 6);
  // The window is as wide as the picture plus its frame, but never below its minimum width.
  EXPECT_EQ(app.minimumWidth(), std::max(shown.width() + 28, WINDOW_MIN_WIDTH));
  // Equal minimum and maximum pin the width. A picture 376 wide asks for 376 + 28 = 404, and the
  // larger of that and the minimum width wins.
  EXPECT_EQ(app.maximumWidth(), std::max(shown.width() + 28, WINDOW_MIN_WIDTH));
}

TEST_F(AppPlayback, SpeakingFadesIntoTheTalkClipAndPlaysIt) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  peer(app)._talk_start_frame = 2;
  // Index 7 exists in the 12-frame talk clip too, so an index wrongly carried over from idle would
  // show up as 7 instead of the talk start 2.
  peer(app).idx = 7;
  app._set_speaking_state();
  EXPECT_TRUE(app._is_speaking());
  EXPECT_TRUE(peer(app).is_answering.load());
  EXPECT_TRUE(peer(app)._talk_session_active.load());
  EXPECT_EQ(peer(app)._video_mode, "talk");
  // Compares pointers: the frames on show are the very list held for the talk mode, not a copy of
  // it.
  EXPECT_EQ(peer(app).frames, peer(app)._video_frames_by_mode.at("talk"));
  EXPECT_EQ(peer(app).idx, 2);  // entered from idle: the talk start
  EXPECT_TRUE(peer(app)._fade_active);
  EXPECT_FALSE(peer(app)._fade_from_pixmap.isNull());

  // At this step each 0.025 s tick moves on by one frame, which makes the sequence countable:
  // eight ticks from 3 up to 10, then four back down to 6.
  peer(app)._talk_step = 0.02;  // loud
  std::vector<int> seen;
  for (int i = 0; i < 12; ++i) {
    tick();
    seen.push_back(peer(app).idx);
  }
  // Ping-pong between the talk start and the second-to-last frame.
  const std::vector<int> expected = {3, 4, 5, 6, 7, 8, 9, 10, 9, 8, 7, 6};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(peer(app)._fade_active);  // 8 refreshes: the fade is over
  EXPECT_TRUE(peer(app)._fade_from_pixmap.isNull());

  app._set_speaking_state();  // again while speaking: no jump
  // A fresh entry would have put the index back at 2, so 6 proves that the second call left the
  // running clip alone.
  EXPECT_EQ(peer(app).idx, 6);

  peer(app)._talk_step = TALK_STEP_DEFAULT;
  app._set_idle_state(true);
  EXPECT_FALSE(app._is_speaking());
  EXPECT_EQ(peer(app)._video_mode, "idle");
  EXPECT_TRUE(peer(app)._fade_active);  // back with a fade too
}

TEST_F(AppPlayback, BlackFadeGoesThroughBlack) {
  // Written before start(), since the window takes the fade mode from the config while it is being
  // set up.
  update_config([](Json& c) { c["fade_mode"] = 4; });
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  EXPECT_EQ(peer(app)._fade_steps, 16);
  EXPECT_EQ(peer(app)._fade_mode_type, "black");
  app._set_speaking_state();
  ASSERT_TRUE(peer(app)._fade_active);
  // Calls the refresh directly, so the fade advances while now_ stands still. With 16 steps the
  // first eight lead to black and the other eight lead out of it.
  for (int i = 0; i < 8; ++i) app.update_display();  // the eighth refresh is the black middle
  const QImage mid = app.vid_label->pixmap_image();
  const QColor c = mid.pixelColor(mid.width() / 2, mid.height() / 2);
  EXPECT_EQ(c.alpha(), 0);  // transparent: the widget's black shows through
  for (int i = 0; i < 8; ++i) app.update_display();
  EXPECT_FALSE(peer(app)._fade_active);
}

TEST_F(AppPlayback, HardCutWithFadeModeZero) {
  update_config([](Json& c) { c["fade_mode"] = 0; });
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  app._set_speaking_state();
  EXPECT_EQ(peer(app)._video_mode, "talk");
  EXPECT_FALSE(peer(app)._fade_active);
}

// Guards the rule that a load's result counts only while its selection is the current one. The
// clips have 5, 60, 4 and 9 frames against the first avatar's 10 and 12, so any list taken by
// mistake shows in its size.
TEST_F(AppPlayback, AnOvertakenLoadLeavesNoTrace) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return workers_idle() && talk_loaded(); }));
  const FramesPtr a_frames = peer(app).frames;
  const QSize a_size = peer(app)._avatar_source_size;
  const int a_talk = list_size("talk");
  const QString dir = QDir(appdata_->orvel_dir()).filePath("videos");
  const QString b_idle = write_clip(QDir(dir).filePath("bea_idle.mp4"), 64, 48, 5);
  const QString b_talk = write_clip(QDir(dir).filePath("bea_talk.mp4"), 320, 240, 60);
  const QString c_idle = write_clip(QDir(dir).filePath("cleo_idle.mp4"), 32, 32, 4);
  const QString c_talk = write_clip(QDir(dir).filePath("cleo_talk.mp4"), 32, 32, 9);

  // Avatar B is chosen; before anything of it is handed over, avatar C is chosen.
  app._set_current_avatar_pair(b_idle, b_talk);
  // No events run between this call and the raised load number below, so nothing of B can have
  // been handed over yet and its whole load finishes under an outdated number.
  app._switch_avatar();
  EXPECT_EQ(peer(app).frames, a_frames) << "the previous avatar stays until the new one is decoded";
  ++peer(app)._avatar_load_gen;  // the next selection has begun
  settle_loads();
  EXPECT_EQ(peer(app).frames, a_frames);
  EXPECT_EQ(list_size("talk"), a_talk) << "none of B's frames were taken";
  // The source size has to stay along with the frames; a size taken from B would describe a
  // picture that is not on show.
  EXPECT_EQ(peer(app)._avatar_source_size, a_size);

  app._set_current_avatar_pair(c_idle, c_talk);
  app._switch_avatar();
  ASSERT_TRUE(test::wait_until([&] { return list_size("talk") == 9; }));
  settle_loads();
  EXPECT_EQ(list_size("idle"), 4);
  EXPECT_EQ(list_size("talk"), 9);  // C's, never B's 60
  EXPECT_EQ(peer(app)._avatar_source_size, QSize(32, 32));
  EXPECT_EQ(app.avatar_video_path, c_idle);
}

// The clip changes in mid-speech. The old talk clip has to give way to the new one once that is
// decoded, without waiting for the next answer.
TEST_F(AppPlayback, TalkFramesArrivingDuringSpeechAreTakenWithAFade) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return workers_idle(); }));
  const QString dir = QDir(appdata_->orvel_dir()).filePath("videos");
  const QString d_idle = write_clip(QDir(dir).filePath("dora_idle.mp4"), 32, 32, 4);
  const QString d_talk = write_clip(QDir(dir).filePath("dora_talk.mp4"), 32, 32, 6);
  app._set_current_avatar_pair(d_idle, d_talk);
  // Set on the member directly, as the config was already read in start(). Fade mode 3 would give
  // the same 28 steps.
  peer(app)._fade_steps = 28;  // the slow fade: long enough to be seen on a loaded machine
  app._set_speaking_state();
  app._switch_avatar();  // speaking: the new idle clip comes first, its talk clip after it
  bool faded = false;
  ASSERT_TRUE(test::wait_until([&] {
    // Entering speech already started a fade on the old 12-frame clip, so a fade counts only once
    // the talk list has the new clip's 6 frames. The flag latches, as the fade may be over by the
    // next poll.
    if (list_size("talk") == 6 && peer(app)._video_mode == "talk") faded = faded || peer(app)._fade_active;
    return faded;
  }));
  EXPECT_EQ(int(peer(app).frames->size()), 6);
}

TEST_F(AppPlayback, SameClipForBothRolesIsDecodedOnce) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return workers_idle(); }));
  const QString solo = write_clip(QDir(QDir(appdata_->orvel_dir()).filePath("videos")).filePath("solo_idle.mp4"), 32, 32, 6);
  app._set_current_avatar_pair(solo, solo);
  app._switch_avatar();
  ASSERT_TRUE(test::wait_until([&] { return list_size("idle") == 6; }));
  // Pointer equality again: both modes share one list, so the frames are also held in memory only
  // once.
  EXPECT_EQ(peer(app)._video_frames_by_mode.at("talk"), peer(app)._video_frames_by_mode.at("idle"))
      << "one clip for both roles is decoded once";
  app._set_speaking_state();
  EXPECT_EQ(peer(app)._video_mode, "talk");
  EXPECT_EQ(int(peer(app).frames->size()), 6);
}

// A failed load must not clear the stage. The old list stays in use, and later ticks keep playing
// it.
TEST_F(AppPlayback, AnUnreadableNewAvatarKeepsThePreviousFramesOnScreen) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return workers_idle(); }));
  const FramesPtr before = peer(app).frames;
  const QString broken = QDir(appdata_->orvel_dir()).filePath("videos/broken_idle.mp4");
  // Opening a file does not create its folder. Without this the clip would be missing rather than
  // empty, which is another case.
  QDir().mkpath(QFileInfo(broken).absolutePath());
  // The temporary QFile closes at the end of the statement and leaves an empty file behind.
  QFile(broken).open(QIODevice::WriteOnly);  // zero bytes
  app._set_current_avatar_pair(broken, broken);
  app._switch_avatar();
  settle_loads();
  EXPECT_EQ(peer(app).frames, before);
  tick();
  tick();
  EXPECT_EQ(peer(app).frames, before);
  EXPECT_FALSE(app.vid_label->pixmap_image().isNull());
}

// Walks the controls in order: without effect while off, then on, stepping, changing the clip, and
// off again. Later checks build on the index and pause state left by earlier ones.
TEST_F(AppPlayback, FrameControls) {
  ORVELApp& app = start();
  peer(app).idx = 4;
  // Off: the stepping operations do nothing.
  app.toggle_pause();
  app.step_frame(1);
  app.toggle_video_mode();
  EXPECT_FALSE(peer(app).paused);
  EXPECT_EQ(peer(app).idx, 4);

  app.toggle_frame_controls();
  ASSERT_TRUE(peer(app).frame_controls_enabled);
  // The labels are optional, as a build may come without them; the playback checks around them
  // hold either way. The text counts from one, so index 4 reads "Frame 5/10".
  if (app.frame_info) {
    EXPECT_FALSE(app.frame_info->isHidden());
    EXPECT_EQ(app.frame_info->text(), "Frame 5/10 | LIVE");
  }
  if (app.control_hint) EXPECT_EQ(app.control_hint->text(), QString::fromUtf8("Space: Pause  |  J: ← Frame  |  L: Frame →"));

  app.step_frame(1);
  EXPECT_TRUE(peer(app).paused);
  EXPECT_EQ(peer(app).idx, 5);
  if (app.frame_info) EXPECT_EQ(app.frame_info->text(), "Frame 6/10 | PAUSE");
  tick();
  EXPECT_EQ(peer(app).idx, 5);  // paused: the clock stands still
  // 5 - 9 would be -4 and is held at 0; the next step, 0 + 30, is held at the last index, 9.
  app.step_frame(-9);
  EXPECT_EQ(peer(app).idx, 0);  // clamped
  app.step_frame(+30);
  EXPECT_EQ(peer(app).idx, 9);

  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  app.toggle_video_mode();
  EXPECT_EQ(peer(app)._video_mode, "talk");
  EXPECT_EQ(peer(app).idx, 0);
  EXPECT_TRUE(peer(app).paused);
  app.toggle_pause();
  EXPECT_FALSE(peer(app).paused);

  // Stepping pauses again, which gives the switch-off below a pause to end.
  app.step_frame(1);
  app.toggle_frame_controls();  // off again ends the pause
  EXPECT_FALSE(peer(app).paused);
  if (app.frame_info) EXPECT_TRUE(app.frame_info->isHidden());
}

TEST_F(AppPlayback, FrameControlKeysReachTheWindowOnlyWhenOn) {
  ORVELApp& app = start();
  // Qt matches window shortcuts only in the active window, so the window is made active before
  // keys are sent to it.
  QApplication::setActiveWindow(&app);
  app.activateWindow();
  QApplication::processEvents();
  peer(app).idx = 4;
  // The same key is sent before and after the controls are switched on, so the first press staying
  // at 4 shows that the switch decides and not the key handling.
  QTest::keyClick(&app, Qt::Key_L);
  EXPECT_EQ(peer(app).idx, 4);
  QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(peer(app).frame_controls_enabled);
  QTest::keyClick(&app, Qt::Key_L);
  EXPECT_EQ(peer(app).idx, 5);
  EXPECT_TRUE(peer(app).paused);
  QTest::keyClick(&app, Qt::Key_J);
  EXPECT_EQ(peer(app).idx, 4);
  QTest::keyClick(&app, Qt::Key_Space);
  EXPECT_FALSE(peer(app).paused);
}

// The signals are emitted on a foreign thread and have to take effect on the window's own. Each
// join() only ends the emitting; the effect comes once the event loop runs, hence a wait after
// every emit.
TEST_F(AppPlayback, SignalsFromWorkerThreadsReachTheClock) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  std::thread([&] { emit app.ui_realtime_speaking(); }).join();
  ASSERT_TRUE(test::wait_until([&] { return app._is_speaking(); }));
  EXPECT_EQ(peer(app)._video_mode, "talk");

  const int before = peer(app).idx;
  // Two emits in a row must give two steps, not one merged step. tick() is not called here, so
  // now_ stands still and the index moves by these signals alone.
  std::thread([&] {
    emit app.ui_rt_next_frame();
    emit app.ui_rt_next_frame();
  }).join();
  ASSERT_TRUE(test::wait_until([&] { return peer(app).idx == before + 2; }));

  std::thread([&] { emit app.ui_set_timer_interval(33); }).join();
  ASSERT_TRUE(test::wait_until([&] { return peer(app).timer->interval() == 33; }));

  std::thread([&] { emit app.ui_realtime_idle(); }).join();
  ASSERT_TRUE(test::wait_until([&] { return !app._is_speaking(); }));
  EXPECT_EQ(peer(app)._video_mode, "idle");
  // The 33 set above does not outlive the change of clip.
  EXPECT_EQ(peer(app).timer->interval(), 25);  // every clip switch

  std::thread([&] { emit app.ui_set_video_mode(QStringLiteral("talk")); }).join();
  ASSERT_TRUE(test::wait_until([&] { return peer(app)._video_mode == "talk"; }));
}

// An unforced request for idle is turned down while anything still needs the talk clip; a forced
// one gets through and also clears the times that would hold it.
TEST_F(AppPlayback, IdleStateWaitsForWhatKeepsTheTalkClipUnlessForced) {
  ORVELApp& app = start();
  app._set_speaking_state();
  app._set_idle_state();
  EXPECT_TRUE(app._is_speaking());  // speaking: only a forced idle ends it
  app._set_idle_state(true);
  EXPECT_FALSE(app._is_speaking());

  struct Case {
    const char* what;
    std::function<void()> set;
    bool goes_idle;
  };
  // Each row sets one reason to keep the talk clip. With now_ at 5000, now_ + 1 lies ahead and
  // blocks, while now_ - 1 has passed and no longer does.
  const Case cases[] = {
      {"timed clip", [&] { peer(app).start_timestamp = now_; }, false},
      {"player", [&] { app._tts_player_playing = [] { return true; }; }, false},
      {"session end ahead", [&] { peer(app)._talk_session_end_time = now_ + 1; }, false},
      {"hold ahead", [&] { peer(app)._talk_hold_until = now_ + 1; }, false},
      {"lock ahead", [&] { peer(app)._talk_visual_lock_until = now_ + 1; }, false},
      {"all passed", [&] { peer(app)._talk_hold_until = now_ - 1; }, true},
  };
  for (const Case& c : cases) {
    // Back to a state that is not idle, so that a row which went idle cannot lend its result to
    // the next.
    app._set_thinking_state();
    EXPECT_EQ(peer(app)._mode, "thinking");
    EXPECT_TRUE(peer(app).is_answering.load());
    c.set();
    app._set_idle_state();
    // Comparing two truth values checks both directions at once: a row that must block fails when
    // the mode turns idle, and one that must not fails when it stays.
    EXPECT_EQ(peer(app)._mode == "idle", c.goes_idle) << c.what;
    // Every reason is cleared again, so the next row is decided by its own one alone.
    peer(app).start_timestamp = 0.0;
    app._tts_player_playing = nullptr;
    peer(app)._talk_session_end_time = 0.0;
    peer(app)._talk_hold_until = 0.0;
    peer(app)._talk_visual_lock_until = 0.0;
  }
  peer(app)._talk_hold_until = now_ + 5;
  app._set_idle_state(true);
  EXPECT_EQ(peer(app)._talk_hold_until.load(), 0.0);  // forced idle clears the keep-until times
  EXPECT_FALSE(peer(app).is_answering.load());
}

// Stored frame numbers count from one and the members from zero, so 3, 40, 2 and 30 arrive as 2,
// 39, 1 and 29. The profile is found by the clip's base name; no file zoe_idle.mp4 is ever
// written.
TEST_F(AppPlayback, ProfileIntoTheApp) {
  ORVELApp& app = start();
  update_config([](Json& c) {
    c["avatar_profile_zoe_idle"] = {{"talk_start_frame", 3}, {"talk_end_frame", 40}, {"idle_start_frame", 2},
                                    {"idle_end_frame", 30},  {"talk_step", 0.01},    {"timer_interval", 40},
                                    {"greeting_delay", 1500}, {"talk_nachlauf", 9}};
    c["fade_mode"] = 3;
  });
  // Differs from both the stored 0.01 and the expected 0.05, so the check below tells a reset from
  // a value left over and from one taken out of the profile.
  peer(app)._talk_step = 0.02;
  app._load_avatar_profile_to_app(QDir(assets_.path()).filePath("zoe_idle.mp4"));
  EXPECT_EQ(peer(app)._talk_start_frame, 2);
  EXPECT_EQ(peer(app)._talk_end_frame, 39);
  EXPECT_EQ(peer(app)._idle_start_frame, 1);
  EXPECT_EQ(peer(app)._idle_end_frame, 29);
  EXPECT_DOUBLE_EQ(peer(app)._talk_step.load(), 0.05);  // the stored step is not taken over
  EXPECT_EQ(peer(app)._talk_nachlauf_max, 9);
  EXPECT_EQ(peer(app)._greeting_delay, 1500);
  EXPECT_EQ(peer(app)._fade_steps, 28);
  EXPECT_EQ(peer(app).timer->interval(), 40);
  EXPECT_TRUE(peer(app).timer->isActive());
}

TEST_F(AppPlayback, AClipLongerThanTheCacheFloorIsScaledOnlyOnTheFirstPass) {
  ORVELApp& app = start();
  // Longer than the cache's lower limit, so a cache held to that limit alone would drop copies
  // before their frame came round again.
  constexpr int LONG_CLIP = SCALED_CACHE_LIMIT + 20;
  // Held taller than shown, as avatar clips are: the copies take less than the frames themselves.
  const QString clip = write_clip(QDir(assets_.path()).filePath("long_idle.mp4"), 384, 512, LONG_CLIP);
  ASSERT_FALSE(clip.isEmpty());
  app._set_current_avatar_pair(clip, clip);
  app._switch_avatar();
  ASSERT_TRUE(test::wait_until([&] { return list_size("idle") == LONG_CLIP; }));
  // The width rule settles first (its resize empties the cache).
  ASSERT_TRUE(test::wait_until([&] { tick(); return !peer(app)._user_resizing; }, std::chrono::seconds(5)));
  QApplication::processEvents();

  // The copy each frame is shown through, by frame: the same copy on the second pass.
  const auto copy_of_shown = [&] {
    const Frame& source = (*peer(app).frames)[size_t(peer(app).idx)];
    // Works out the lookup key from the same inputs as the display: frame, maximised state, widget
    // size and window size.
    const DisplayScale d = display_scale(source, app.isMaximized(), app.vid_label->size(), app.size());
    EXPECT_TRUE(d.copy);
    const auto hit = peer(app)._scaled_cache.constFind(d.key);
    return hit == peer(app)._scaled_cache.constEnd() ? qint64(0) : hit.value().cacheKey();
  };
  std::map<int, qint64> first_pass;
  // There and back over n frames takes 2(n - 1) ticks, 18 for 10 frames, so 2n ticks reach every
  // frame wherever the pass begins.
  for (int i = 0; i < 2 * LONG_CLIP; ++i) {  // one ping-pong visits every frame
    tick();
    first_pass[peer(app).idx] = copy_of_shown();
    // Zero stands for "no copy found". Without this check a frame missing in both passes would
    // compare equal below and go unnoticed.
    ASSERT_NE(first_pass[peer(app).idx], 0) << "frame " << peer(app).idx << " shown without its copy";
  }
  ASSERT_EQ(int(first_pass.size()), LONG_CLIP);
  for (int i = 0; i < 2 * LONG_CLIP; ++i) {
    tick();
    // A frame scaled anew would carry a new cache key, so equal keys mean that the first pass's
    // copy was used again.
    ASSERT_EQ(copy_of_shown(), first_pass[peer(app).idx]) << "frame " << peer(app).idx << " scaled again";
  }
}

// The middle of the video as painted on screen, against the colour the shown frame was written with.
void expect_painted_frame(ORVELApp& app, const std::string& what) {
  // Takes the expected colour from the held frame and the actual one from a grab of the widget, so
  // scaling, conversion and painting are all covered. The middle is compared because the picture
  // may have black beside it.
  const Frame& source = (*peer(app).frames)[size_t(peer(app).idx)];
  const QColor want = source.to_image().pixelColor(source.width() / 2, source.height() / 2);
  const QImage screen = app.vid_label->grab().toImage();
  const QColor got = screen.pixelColor(screen.width() / 2, screen.height() / 2);
  EXPECT_NEAR(got.red(), want.red(), 8) << what;
  EXPECT_NEAR(got.green(), want.green(), 8) << what;
  EXPECT_NEAR(got.blue(), want.blue(), 8) << what;
}

TEST_F(AppPlayback, ScaledCopiesOnlyWhereTheWidgetDiffersFromTheFramesByMoreThanTwoPixels) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { tick(); return !peer(app)._user_resizing; }, std::chrono::seconds(5)));
  const int shown_h = app.vid_label->height();
  ASSERT_GT(shown_h, 100);
  struct Case {
    int delta;  // clip height - widget height (a pixel less where the writer's even sizes need it)
    bool copies;
  };
  // For a widget 501 high, -4 gives 497, made even as 498, and 4 gives 505, made 504: both still 3
  // off and so copied. Deltas 0, -2 and 2 end at 500, 500 and 502, one pixel off.
  const Case cases[] = {{0, false}, {-2, false}, {2, false}, {-4, true}, {4, true}, {-shown_h / 2, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = "clip height - widget height " + std::to_string(c.delta);
    int h = shown_h + c.delta;  // to even, toward the widget's height
    if (h % 2) h += c.delta < 0 ? 1 : -1;
    const QString clip = write_clip(QDir(assets_.path()).filePath(QStringLiteral("fit_%1_idle.mp4").arg(n++)), 120, h, 6);
    ASSERT_FALSE(clip.isEmpty()) << what;
    app._set_current_avatar_pair(clip, clip);
    app._switch_avatar();
    ASSERT_TRUE(test::wait_until([&] { return workers_idle() && peer(app).frames && peer(app).frames->size() == 6u &&
                                              (*peer(app).frames)[0].height() == h; })) << what;
    ASSERT_TRUE(test::wait_until([&] { tick(); return !peer(app)._user_resizing; }, std::chrono::seconds(5))) << what;
    ASSERT_EQ(app.vid_label->height(), shown_h) << what << ": the stage's height moved";
    const int diff = h - shown_h;
    // Checks the table itself: rounding to even must not have carried a row across the limit.
    ASSERT_EQ(std::abs(diff) > NEAR_FIT_PX, c.copies) << what;
    for (int i = 0; i < 8; ++i) tick();
    QApplication::processEvents();
    const QImage shown = app.vid_label->pixmap_image();
    if (c.copies) {
      EXPECT_FALSE(peer(app)._scaled_cache.isEmpty()) << what;
      EXPECT_LE(std::abs(shown.height() - shown_h), 1) << what;
    } else {
      // Empty also means that the start clip's copies are gone; at 64 px high it was shown scaled
      // during the ticks above.
      EXPECT_TRUE(peer(app)._scaled_cache.isEmpty()) << what << ": shown at its own size, no copies";
      EXPECT_EQ(shown.size(), (*peer(app).frames)[0].size()) << what;
    }
    expect_painted_frame(app, what);
  }
}

// Copies are told apart by the cache key of the frame they were made from, which says which clip
// each belongs to.
TEST_F(AppPlayback, TheTalkClipsScaledCopiesGoWhenTheAvatarIsIdleAgain) {
  ORVELApp& app = start();
  ASSERT_TRUE(test::wait_until([&] { return talk_loaded(); }));
  ASSERT_TRUE(test::wait_until([&] { tick(); return !peer(app)._user_resizing; }, std::chrono::seconds(5)));
  const auto keys_of = [&](const char* mode) {
    QSet<qint64> keys;
    for (const Frame& f : *peer(app)._video_frames_by_mode.at(mode)) keys.insert(f.cacheKey());
    return keys;
  };
  const QSet<qint64> idle = keys_of("idle"), talk = keys_of("talk");
  const auto copies_of = [&](const QSet<qint64>& clip) {
    int n = 0;
    for (auto it = peer(app)._scaled_cache.constBegin(); it != peer(app)._scaled_cache.constEnd(); ++it) {
      n += clip.contains(it.key().source) ? 1 : 0;
    }
    return n;
  };
  for (int i = 0; i < 2 * IDLE_FRAMES; ++i) tick();
  const int idle_copies = copies_of(idle);
  ASSERT_GT(idle_copies, 0);  // 64 px frames on a stage of some hundred: scaled copies

  // The second answer shows that the talk copies are made again after being dropped, and dropped
  // again after that.
  for (int round = 0; round < 2; ++round) {
    const std::string what = "answer " + std::to_string(round + 1);
    app._set_speaking_state();
    peer(app)._talk_step = 0.02;  // loud
    for (int i = 0; i < 2 * TALK_FRAMES; ++i) tick();
    EXPECT_GT(copies_of(talk), 0) << what;
    // An exact count: the talk copies may neither push out idle ones nor add to them.
    EXPECT_EQ(copies_of(idle), idle_copies) << what << ": the idle copies stay while talking";
    expect_painted_frame(app, what + ", talking");

    peer(app)._talk_step = TALK_STEP_DEFAULT;
    app._set_idle_state(true);
    EXPECT_EQ(peer(app)._video_mode, "idle");
    EXPECT_EQ(copies_of(talk), 0) << what << ": idle again, the talk copies are gone";
    EXPECT_EQ(copies_of(idle), idle_copies) << what;
    EXPECT_TRUE(peer(app)._memory_release_timer->isActive()) << what << ": the freed memory goes back";
    for (int i = 0; i < 12; ++i) tick();
    expect_painted_frame(app, what + ", idle again");
  }
}

TEST_F(AppPlayback, ResizingHoldsTheWidthAndDropsScaledCopies) {
  ORVELApp& app = start();
  tick();
  ASSERT_FALSE(peer(app)._scaled_cache.isEmpty());
  const QList<ScaledFrameKey> old_keys = peer(app)._scaled_cache.keys();
  app.resize(app.width(), 760);
  ASSERT_TRUE(test::wait_until([&] { return peer(app)._user_resizing; }));
  // Looks for the old keys rather than an empty cache, as copies for the new height may already be
  // in it.
  for (const ScaledFrameKey& k : old_keys) EXPECT_FALSE(peer(app)._scaled_cache.contains(k));
  // Wide limits serve as a marker: a frame that fixed the width would overwrite the 5000 at the
  // next tick.
  app.setMinimumWidth(100);  // while resizing, the frame does not force the width back
  app.setMaximumWidth(5000);
  tick();
  EXPECT_EQ(app.maximumWidth(), 5000);
  ASSERT_TRUE(test::wait_until([&] { return !peer(app)._user_resizing; }, std::chrono::seconds(5)));
  tick();
  const QImage shown = app.vid_label->pixmap_image();
  EXPECT_EQ(app.maximumWidth(), std::max(shown.width() + 28, WINDOW_MIN_WIDTH));
  EXPECT_EQ(app.minimumWidth(), std::max(shown.width() + 28, WINDOW_MIN_WIDTH));
}

TEST_F(AppPlayback, TheShippedPortraitAvatarNeverMakesTheWindowNarrowerThanItsMinimum) {
  // Replaces the folder of generated clips before the window is built; TearDown clears the setting
  // again.
  set_program_assets_dir(QDir(test::source_dir()).filePath(QStringLiteral("assets")));
  ORVELApp& app = start();
  ASSERT_EQ(app.avatar_video_path, QDir(test::source_dir()).filePath(QStringLiteral("assets/orvel_female_idle.mp4")));
  ASSERT_FALSE(peer(app).frames->empty());
  ASSERT_LT(peer(app)._avatar_source_size.width(), peer(app)._avatar_source_size.height()) << "a portrait clip";

  for (const int height : {720, 680, 800}) {
    app.resize(app.width(), height);
    // Ticks through the resize mark and the width fix that follows it, checking the width all along.
    const auto settled = [&] {
      return !peer(app)._user_resizing && app.minimumWidth() == WINDOW_MIN_WIDTH &&
             app.maximumWidth() == WINDOW_MIN_WIDTH && app.width() == WINDOW_MIN_WIDTH;
    };
    ASSERT_TRUE(test::wait_until([&] {
      tick();
      QApplication::processEvents();
      // Checked on every poll and not just at the end, so a window that is too narrow for a moment
      // also fails.
      EXPECT_GE(app.width(), WINDOW_MIN_WIDTH) << "window height " << height;
      EXPECT_GE(app.minimumWidth(), WINDOW_MIN_WIDTH) << "window height " << height;
      return settled();
    }, std::chrono::seconds(20)));
    const QImage shown = app.vid_label->pixmap_image();
    ASSERT_FALSE(shown.isNull());
    // Makes sure that the minimum is really what decides; with a wider picture the checks below
    // would prove nothing about it.
    EXPECT_LT(shown.width() + 28, WINDOW_MIN_WIDTH) << "the picture alone would make it narrower";
    EXPECT_EQ(app.minimumWidth(), WINDOW_MIN_WIDTH) << "window height " << height;
    EXPECT_EQ(app.maximumWidth(), WINDOW_MIN_WIDTH) << "window height " << height;
    EXPECT_EQ(app.width(), WINDOW_MIN_WIDTH) << "window height " << height;
    EXPECT_EQ(app.minimumHeight(), WINDOW_MIN_HEIGHT);
    // The picture is letterboxed: black beside it.
    const QImage screen = app.vid_label->grab().toImage();
    EXPECT_EQ(screen.pixelColor(2, screen.height() / 2), QColor(Qt::black));
  }
}

}  // namespace
}  // namespace orvel
