// Sound streams open and close under one lock of the process: on devices of the test's own that
// record the order of opens and closes across threads (a real device cannot show an overlap), and on
// real PortAudio streams on the virtual devices of scripts/test.sh.
#include <gtest/gtest.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "realtime/audio_input.h"
#include "realtime/realtime_audio_player.h"
#include "realtime/sound_device_lock.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return test::wait_until(pred, timeout);
}

// Devices of the test's own: every open and close is recorded with how many device calls ran at that
// moment and how many streams each direction had open.
struct Devices {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> log;  // "open out", "close in", ...
  int inside = 0, max_inside = 0;
  int streams[2] = {0, 0};
  int max_streams[2] = {0, 0};
  bool block_opens = false;  // opens wait inside the device until this is cleared
  int blocked = 0;

  void enter(const std::string& what, SoundDirection dir, int stream_delta) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    max_inside = std::max(max_inside, inside);
    log.push_back(what);
    if (stream_delta > 0 && block_opens) {
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return !block_opens; });
      --blocked;
    }
    const int d = int(dir);
    streams[d] += stream_delta;
    max_streams[d] = std::max(max_streams[d], streams[d]);
    lock.unlock();
    std::this_thread::yield();  // a device call takes a moment; others may run meanwhile
    lock.lock();
    --inside;
  }
  void unblock() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      block_opens = false;
    }
    cv.notify_all();
  }
  bool wait_blocked() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return blocked > 0; });
  }
  int open_now(SoundDirection dir) {
    std::lock_guard<std::mutex> lock(mutex);
    return streams[int(dir)];
  }
  std::vector<std::string> copy_log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

class RecordedOutput : public AudioOutputStream {
 public:
  explicit RecordedOutput(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  WriteResult write(const int16_t*, size_t, QString*) override { return open_ ? WriteResult::Ok : WriteResult::Closed; }
  void close() override {
    if (!open_) return;
    open_ = false;
    d_->enter("close out", SoundDirection::Output, -1);
  }

 private:
  std::shared_ptr<Devices> d_;
  bool open_ = true;
};

AudioOutputFactory recorded_outputs(std::shared_ptr<Devices> d) {
  return [d](int, int, int, QString*) -> std::unique_ptr<AudioOutputStream> {
    d->enter("open out", SoundDirection::Output, +1);
    return std::make_unique<RecordedOutput>(d);
  };
}

// A microphone that delivers a block whenever the test calls deliver().
class RecordedInput : public AudioInputSource {
 public:
  explicit RecordedInput(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  ~RecordedInput() override { close(); }
  QString open(int, int, unsigned long, BlockHandler on_block) override {
    d_->enter("open in", SoundDirection::Input, +1);
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(on_block);
    return {};
  }
  void close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handler_) return;
      handler_ = nullptr;
    }
    d_->enter("close in", SoundDirection::Input, -1);
  }
  bool deliver() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_) return false;
    const int16_t block[4] = {1, 2, 3, 4};
    handler_(block, 4);
    return true;
  }

 private:
  std::shared_ptr<Devices> d_;
  std::mutex mutex_;
  BlockHandler handler_;
};

SoundDeviceWaits short_waits(std::chrono::milliseconds open, std::chrono::milliseconds close) {
  SoundDeviceWaits w;
  w.open = open;
  w.close = close;
  return w;
}

TEST(SoundDeviceLock, OpensAndClosesOfManySessionsNeverOverlapAndEachDeviceHasOneStream) {
  auto d = std::make_shared<Devices>();
  const AudioOutputFactory outputs = locked_output_factory(recorded_outputs(d), short_waits(60s, 60s));
  const AudioSourceFactory inputs = locked_input_factory([d] { return std::make_unique<RecordedInput>(d); },
                                                         short_waits(60s, 60s));
  std::atomic<int> failures{0};
  std::vector<std::thread> sessions;
  for (int t = 0; t < 8; ++t) {
    sessions.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // One session: output, then the microphone; the stop closes them in either order.
        QString error;
        std::unique_ptr<AudioOutputStream> out = outputs(24000, 1, 960, &error);
        std::unique_ptr<AudioInputSource> mic = inputs();
        if (!out || !mic->open(16000, 1, 1024, [](const int16_t*, unsigned long) {}).isEmpty()) ++failures;
        if ((t + round) % 2) {
          mic->close();
          if (out) out->close();
        } else {
          if (out) out->close();
          mic.reset();  // closes on destruction
        }
      }
    });
  }
  for (std::thread& s : sessions) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(d->max_inside, 1) << "two device calls ran at once";
  EXPECT_EQ(d->max_streams[0], 1) << "two output streams were open at once";
  EXPECT_EQ(d->max_streams[1], 1) << "two microphone streams were open at once";
  EXPECT_EQ(d->copy_log().size(), size_t(8 * 25 * 4));
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 0);
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Input), 0);
  EXPECT_FALSE(sound_device_lock().busy());
}

TEST(SoundDeviceLock, AnOpenWaitsForTheCloseOfTheStreamBeforeIt) {
  auto d = std::make_shared<Devices>();
  const AudioOutputFactory outputs = locked_output_factory(recorded_outputs(d), short_waits(60s, 60s));
  QString error;
  std::unique_ptr<AudioOutputStream> first = outputs(24000, 1, 960, &error);
  ASSERT_TRUE(first);
  std::unique_ptr<AudioOutputStream> second;
  std::thread next([&] {
    QString e;
    second = outputs(24000, 1, 960, &e);
  });
  ASSERT_TRUE(wait_for([] { return sound_device_lock().waiting_opens() == 1; }));
  EXPECT_EQ(d->open_now(SoundDirection::Output), 1);
  first->close();
  next.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(d->copy_log(), (std::vector<std::string>{"open out", "close out", "open out"}));
  second.reset();
  EXPECT_EQ(d->open_now(SoundDirection::Output), 0);

  // An open that cannot get its device in time opens nothing and says why.
  std::unique_ptr<AudioOutputStream> held = outputs(24000, 1, 960, &error);
  const AudioOutputFactory impatient = locked_output_factory(recorded_outputs(d), short_waits(50ms, 60s));
  QString why;
  EXPECT_FALSE(impatient(24000, 1, 960, &why));
  EXPECT_EQ(why, sound_device_busy_text(SoundDirection::Output));
  EXPECT_EQ(d->open_now(SoundDirection::Output), 1);
}

TEST(SoundDeviceLock, AStopThatCannotGetTheLockLeavesTheCloseToItsHolder) {
  auto d = std::make_shared<Devices>();
  const AudioOutputFactory outputs = locked_output_factory(recorded_outputs(d), short_waits(60s, 50ms));
  QString error;
  std::unique_ptr<AudioOutputStream> out = outputs(24000, 1, 960, &error);
  ASSERT_TRUE(out);
  // Another session's microphone open hangs in the device, holding the lock.
  d->block_opens = true;
  const AudioSourceFactory inputs = locked_input_factory([d] { return std::make_unique<RecordedInput>(d); });
  std::unique_ptr<AudioInputSource> mic = inputs();
  std::thread opener([&] { mic->open(16000, 1, 1024, [](const int16_t*, unsigned long) {}); });
  ASSERT_TRUE(d->wait_blocked());

  // The stop gives up waiting and returns; the stream still counts as open, so nothing opens the
  // device meanwhile.
  out->close();
  out.reset();
  EXPECT_EQ(d->open_now(SoundDirection::Output), 1);
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 1);
  const AudioOutputFactory impatient = locked_output_factory(recorded_outputs(d), short_waits(50ms, 60s));
  QString why;
  EXPECT_FALSE(impatient(24000, 1, 960, &why));

  // The holder closes it before it lets go.
  d->unblock();
  opener.join();
  EXPECT_EQ(d->copy_log(), (std::vector<std::string>{"open out", "open in", "close out"}));
  EXPECT_EQ(d->open_now(SoundDirection::Output), 0);
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 0);
  std::unique_ptr<AudioOutputStream> again = outputs(24000, 1, 960, &error);
  EXPECT_TRUE(again);
  again.reset();
  mic.reset();
  EXPECT_FALSE(sound_device_lock().busy());
}

TEST(SoundDeviceLock, AMicrophoneClosedByHandOverDeliversNothingOnceCloseReturned) {
  auto d = std::make_shared<Devices>();
  RecordedInput* device = nullptr;
  const AudioSourceFactory inputs = locked_input_factory(
      [&]() -> std::unique_ptr<AudioInputSource> {
        auto s = std::make_unique<RecordedInput>(d);
        device = s.get();
        return s;
      },
      short_waits(60s, 50ms));
  std::unique_ptr<AudioInputSource> mic = inputs();
  std::atomic<int> blocks{0};
  ASSERT_TRUE(mic->open(16000, 1, 1024, [&](const int16_t*, unsigned long) { ++blocks; }).isEmpty());
  ASSERT_TRUE(device->deliver());
  EXPECT_EQ(blocks, 1);

  // The lock is held by an output open that hangs.
  d->block_opens = true;
  const AudioOutputFactory outputs = locked_output_factory(recorded_outputs(d));
  std::unique_ptr<AudioOutputStream> out;
  std::thread opener([&] {
    QString e;
    out = outputs(24000, 1, 960, &e);
  });
  ASSERT_TRUE(d->wait_blocked());
  mic->close();
  // The device still runs (its close waits for the lock), but its blocks reach nobody.
  EXPECT_TRUE(device->deliver());
  EXPECT_EQ(blocks, 1);
  d->unblock();
  opener.join();
  // Closed (and let go: `device` is gone now) by the holder of the lock.
  EXPECT_EQ(d->copy_log(), (std::vector<std::string>{"open in", "open out", "close in"}));
  EXPECT_EQ(blocks, 1);
  out.reset();
  mic.reset();
}

// ---- Real streams on the virtual devices ---------------------------------------------------------

// scripts/test.sh provides the virtual devices and sets ORVEL_TEST_TMP; elsewhere a machine without
// sound devices skips these.
bool devices_promised() { return qEnvironmentVariableIsSet("ORVEL_TEST_TMP"); }

TEST(SoundDeviceLockOnDevices, ASecondOutputOpensOnlyAfterTheFirstIsClosed) {
  const AudioOutputFactory outputs = locked_output_factory(portaudio_output_factory(), short_waits(20s, 5s));
  QString error;
  std::unique_ptr<AudioOutputStream> first = outputs(24000, 1, 960, &error);
  if (!first && !devices_promised()) GTEST_SKIP() << "no output device: " << error.toStdString();
  ASSERT_TRUE(first) << error.toStdString();
  std::vector<int16_t> slot(480, 1000);
  ASSERT_EQ(first->write(slot.data(), slot.size(), &error), WriteResult::Ok) << error.toStdString();

  std::atomic<bool> first_closed{false};
  std::atomic<bool> second_saw_first_closed{false};
  std::unique_ptr<AudioOutputStream> second;
  QString second_error;
  std::thread next([&] {
    second = outputs(24000, 1, 960, &second_error);
    second_saw_first_closed = first_closed.load();
  });
  ASSERT_TRUE(wait_for([] { return sound_device_lock().waiting_opens() == 1; }));
  ASSERT_EQ(first->write(slot.data(), slot.size(), &error), WriteResult::Ok) << "the first still plays";
  first_closed = true;
  first->close();
  next.join();
  ASSERT_TRUE(second) << second_error.toStdString();
  EXPECT_TRUE(second_saw_first_closed);
  EXPECT_EQ(second->write(slot.data(), slot.size(), &error), WriteResult::Ok) << error.toStdString();
  second.reset();
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 0);
}

TEST(SoundDeviceLockOnDevices, ASecondMicrophoneOpensOnlyAfterTheFirstIsClosed) {
  const AudioSourceFactory inputs = locked_input_factory({}, short_waits(20s, 5s));
  std::unique_ptr<AudioInputSource> first = inputs();
  std::atomic<int> first_blocks{0}, second_blocks{0};
  const QString error = first->open(16000, 1, 1024, [&](const int16_t*, unsigned long) { ++first_blocks; });
  if (!error.isEmpty() && !devices_promised()) GTEST_SKIP() << "no input device: " << error.toStdString();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  ASSERT_TRUE(wait_for([&] { return first_blocks > 2; }));

  std::unique_ptr<AudioInputSource> second = inputs();
  QString second_error = QStringLiteral("not returned");
  std::thread next([&] { second_error = second->open(16000, 1, 1024, [&](const int16_t*, unsigned long) { ++second_blocks; }); });
  ASSERT_TRUE(wait_for([] { return sound_device_lock().waiting_opens() == 1; }));
  EXPECT_EQ(second_blocks, 0);
  first->close();
  const int first_total = first_blocks;
  next.join();
  ASSERT_TRUE(second_error.isEmpty()) << second_error.toStdString();
  ASSERT_TRUE(wait_for([&] { return second_blocks > 2; }));
  EXPECT_EQ(first_blocks, first_total) << "nothing after close";
  second->close();
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Input), 0);
}

TEST(SoundDeviceLockOnDevices, ARealStreamHandedOverIsClosedByTheHolder) {
  const AudioOutputFactory outputs = locked_output_factory(portaudio_output_factory(), short_waits(20s, 50ms));
  QString error;
  std::unique_ptr<AudioOutputStream> out = outputs(24000, 1, 960, &error);
  if (!out && !devices_promised()) GTEST_SKIP() << "no output device: " << error.toStdString();
  ASSERT_TRUE(out) << error.toStdString();

  // A microphone open that hangs in its device holds the lock.
  auto d = std::make_shared<Devices>();
  d->block_opens = true;
  std::unique_ptr<AudioInputSource> mic =
      locked_input_factory([d] { return std::make_unique<RecordedInput>(d); })();
  std::thread opener([&] { mic->open(16000, 1, 1024, [](const int16_t*, unsigned long) {}); });
  ASSERT_TRUE(d->wait_blocked());
  out.reset();  // the stop: hands the close over
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 1);
  d->unblock();
  opener.join();
  EXPECT_EQ(sound_device_lock().open_streams(SoundDirection::Output), 0);
  EXPECT_FALSE(sound_device_lock().busy());

  // The device is free again for a new stream.
  std::unique_ptr<AudioOutputStream> again = outputs(24000, 1, 960, &error);
  ASSERT_TRUE(again) << error.toStdString();
  std::vector<int16_t> slot(480, 1000);
  EXPECT_EQ(again->write(slot.data(), slot.size(), &error), WriteResult::Ok) << error.toStdString();
  again.reset();
  mic.reset();
}

}  // namespace
}  // namespace orvel
