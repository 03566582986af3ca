/*
 * Wires a RealtimeQwen client to a fake service, microphone, camera and clock, and turns each of
 * its callbacks into a change of plain fields under one mutex. The client runs exec_session() on a
 * QThread of its own; record() changes the fields and wakes the test, wait() blocks on a condition
 * over them and read() takes values out. Constructing a SessionHarness starts nothing: setup hooks
 * run first, start() begins the session, and the destructor stops the client and joins the thread
 * before deleting either. LogCapture and FakeCamera keep their own locks, apart from the harness
 * mutex.
 */
#pragma once
// One RealtimeQwen session on its own thread against a fake service, with everything the client
// reports recorded for the test thread: callbacks, console lines, debug lines and the end.
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"

namespace orvel::test {

using namespace std::chrono_literals;

// A real JPEG of w x h pixels in one colour, base64.
inline QString jpeg_b64(int w, int h, int r, int g, int b) {
  // OpenCV takes rows before columns and stores channels as blue, green, red, hence h before w and
  // b before r.
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(b, g, r));
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(buf.data()), int(buf.size())).toBase64());
}

// A block of `bytes` bytes whose samples are all `value`.
inline QByteArray pcm_block(int16_t value, int bytes = 2048) {
  QByteArray b(bytes, '\0');
  auto* s = reinterpret_cast<int16_t*>(b.data());
  for (int i = 0; i < bytes / 2; ++i) s[i] = value;
  return b;
}

// A message without an "audio" field decodes to an empty array, so results can be appended without
// checking first.
inline QByteArray decode_audio(const ClientMessage& m) {
  return QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
}

// Console lines while alive.
class LogCapture {
 public:
  LogCapture() {
    id_ = add_log_sink([this](const QString& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  // The sink captures this, so it is removed before the mutex and the lines it uses are destroyed.
  ~LogCapture() { remove_log_sink(id_); }
  std::vector<QString> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Pass an earlier size() as `from` to count only newer lines; a start past the end counts 0.
  int count(const QString& part, size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].contains(part) ? 1 : 0;
    return n;
  }
  // Searches from the first captured line, so a match logged before the call returns true at once.
  bool wait_for(const QString& part, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.contains(part)) return true;
      }
      return false;
    });
  }
  std::vector<QString> since(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped so that a start past the end gives an empty list: from = 5 with 3 lines starts at 3.
    return std::vector<QString>(lines_.begin() + long(std::min(from, lines_.size())), lines_.end());
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<QString> lines_;
};

// The camera as the client sees it: the test sets the picture; calls are counted and timed.
struct FakeCamera {
  std::mutex mutex;
  std::optional<QString> picture;
  int calls = 0;
  std::chrono::steady_clock::time_point last_call{};
  bool throw_error = false;

  void set(std::optional<QString> p) {
    std::lock_guard<std::mutex> lock(mutex);
    picture = std::move(p);
  }
  // The getter captures this, so the camera must outlive its user. A call is counted and timed
  // before the throw, so failing calls show up too.
  RealtimeQwen::CameraGetter getter() {
    return [this]() -> std::optional<QString> {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      last_call = std::chrono::steady_clock::now();
      if (throw_error) throw std::runtime_error("camera unplugged");
      return picture;
    };
  }
};

struct SessionSetup {
  QString key = QStringLiteral("test-key");
  QString prompt;
  QString model;
  bool endpoint_from_settings = false;  // leave options.endpoint empty
  bool use_camera = true;
  bool use_fake_mic = true;
  std::function<void(RealtimeQwen&)> before_start;
  std::function<void(RealtimeQwenOptions&)> options;
  std::function<void()> on_speech_started;  // runs inside the client's callback
};

class SessionHarness {
 public:
  using Setup = SessionSetup;

  explicit SessionHarness(FakeRealtimeServer& server, Setup setup = Setup{}) {
    mic = FakeMicrophone::create();
    RealtimeQwenOptions o;
    if (!setup.endpoint_from_settings) o.endpoint = server.url();
    if (setup.use_fake_mic) o.audio_source = mic->factory();
    o.wall_clock = [this] { return clock.load(); };
    // Runs after the defaults are filled in, so a test can override the endpoint, the microphone
    // or the clock.
    if (setup.options) setup.options(o);
    // Copied into the callback below because setup is a parameter and is gone once the constructor
    // returns.
    auto started_hook = setup.on_speech_started;
    client = new RealtimeQwen(
        setup.key,
        [this](const QByteArray& pcm) { record([&] { audio += pcm; callback_threads.push_back(QThread::currentThread()); }); },
        [this](const QString& t) { record([&] { texts.push_back(t); }); },
        [this](const Json& ev) { record([&] { done.push_back(ev); }); },
        [this, started_hook] {
          // Called outside the mutex, so the hook may use read() or wait(); the counter rises only
          // after it returns.
          if (started_hook) started_hook();
          record([&] { ++speech_started; });
        },
        [this] { record([&] { ++speech_stopped; }); },
        setup.use_camera ? camera.getter() : RealtimeQwen::CameraGetter{}, setup.prompt, setup.model,
        [this](const QString& t) { record([&] { user_texts.push_back(t); }); }, std::move(o));
    client->debug_log = [this](const QString& html) { record([&] { debug_lines.push_back(html); }); };
    if (setup.before_start) setup.before_start(*client);
    thread = QThread::create([this] {
      session_thread = QThread::currentThread();
      SessionResult r = client->exec_session();
      // Both fields change under one lock, so whoever sees ended also sees the final result.
      record([&] {
        result = r;
        ended = true;
      });
    });
    client->moveToThread(thread);
  }

  ~SessionHarness() {
    client->stop();
    thread->wait(10000);
    delete thread;
    delete client;
  }

  void start() { thread->start(); }

  // pred runs with the mutex held: it reads the fields directly and must not call read(), record()
  // or wait(), which would deadlock.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  bool wait_ended(std::chrono::milliseconds timeout = 10s) {
    return wait([this] { return ended; }, timeout);
  }
  // Runs fn on the session loop and waits until it has run there.
  bool on_loop(std::function<void()> fn, std::chrono::milliseconds timeout = 10s) {
    // Shared with the posted function, which may still run after this call has timed out and its
    // locals are gone. False means the loop refused the post or the time ran out.
    auto done_flag = std::make_shared<std::atomic<bool>>(false);
    if (!client->_loop.post([this, fn, done_flag] {
          fn();
          record([&] { *done_flag = true; });
        })) {
      return false;
    }
    return wait([&] { return done_flag->load(); }, timeout);
  }
  template <typename F>
  void record(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    cv.notify_all();
  }
  template <typename F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }

  std::shared_ptr<FakeMicrophone> mic;
  FakeCamera camera;
  // Stands still unless a test stores a new value, so time-dependent behaviour doesn't hang on
  // real time.
  std::atomic<double> clock{1'000'000.0};
  RealtimeQwen* client = nullptr;
  QThread* thread = nullptr;
  std::atomic<QThread*> session_thread{nullptr};

  std::mutex mutex;
  std::condition_variable cv;
  QByteArray audio;
  std::vector<QThread*> callback_threads;
  std::vector<QString> texts, user_texts, debug_lines;
  std::vector<Json> done;
  int speech_started = 0, speech_stopped = 0;
  bool ended = false;
  SessionResult result;
};

}  // namespace orvel::test
