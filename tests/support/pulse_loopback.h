#pragma once
// A loopback sound device for tests and benchmarks: a private PulseAudio daemon whose default sink is
// a null sink "spk" and whose default source is that sink's monitor, so whatever a program plays
// comes straight back into its microphone.
//
// Everything the daemon keeps (home, runtime folder, socket) lives in a temporary folder of this
// object; it is started and stopped by its process id, never by name, so runs side by side do not
// meet. A child process reaches it through environment(): PULSE_SERVER for libpulse, and an ALSA
// configuration that routes "default" to the daemon for PortAudio (it overrides whatever ALSA
// configuration the caller's environment names).
//
// As root the daemon runs in its per-user mode as well (it only warns); system mode is not used.
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

class PulseLoopback {
 public:
  // The sink's own rate and channel count: a whole multiple of the program's 16 and 24 kHz.
  static constexpr int kSinkRate = 48000;

  // Starts the daemon and waits until it answers (at most `timeout`).
  explicit PulseLoopback(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~PulseLoopback();  // stops the daemon by its process id
  PulseLoopback(const PulseLoopback&) = delete;
  PulseLoopback& operator=(const PulseLoopback&) = delete;

  // The binaries that are not on PATH ("" when all are there): a reason to skip.
  static QString missing_tools();

  bool ok() const { return pid_ > 0 && error_.isEmpty(); }
  QString error() const { return error_; }  // why not (a skip reason when tools are missing)
  pid_t pid() const { return pid_; }
  bool running() const;

  // "NAME=value" entries for a child that should use the loopback as its sound devices.
  std::vector<std::string> environment() const;
  // The log the daemon wrote (for failure messages).
  QString log() const;

  // Plays a WAV file into the sink and waits until it is played; false on failure.
  bool play(const QString& wav) const;
  // The same without waiting: the player's process id (-1 on failure). Reap it with wait_player().
  pid_t play_async(const QString& wav) const;
  static bool wait_player(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // A program run against the daemon (pactl, paplay ...) to its end; its exit code, -1 if it did not
  // start or end within `timeout`.
  int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& output, int stdout_fd = -1) const;
  std::vector<std::string> daemon_environment() const;

  QTemporaryDir dir_;
  pid_t pid_ = -1;
  QString error_;
  friend class MonitorRecorder;
};

// Records the sink's monitor (what "leaves the device") as mono 16-bit at `rate`, with the steady
// clock time of each sample as well as it can be told: every chunk is stamped when it arrives, and
// the recorder asks for small fragments so that the stamp lags the sound by a few milliseconds.
class MonitorRecorder {
 public:
  MonitorRecorder(const PulseLoopback& pulse, int rate = 16000, int fragment_ms = 5);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  bool ok() const { return pid_ > 0; }
  int rate() const { return rate_; }
  // Waits until the first samples arrived (the recorder is running).
  bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A copy of everything so far.
  std::vector<int16_t> samples() const;
  // Steady clock time (seconds since its epoch) at which sample `index` arrived.
  double time_of(size_t index) const;
  // Stops the recorder (also done by the destructor).
  void stop();

 private:
  struct Chunk {
    size_t end = 0;    // samples received up to and including this chunk
    double t = 0.0;    // arrival time
  };
  int rate_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::vector<Chunk> chunks_;
  std::thread reader_;
};

// Steady clock now, in seconds (the clock of MonitorRecorder::time_of).
double steady_now();

// espeak-ng speech written as a WAV file at `rate` (mono); false when espeak-ng or sox is missing.
bool write_speech_wav(const QString& path, const QString& text, int rate, const QString& voice = QStringLiteral("en-us"));
// Writes mono 16-bit samples as a WAV file; false on failure.
bool write_wav(const QString& path, const std::vector<int16_t>& samples, int rate);
// A mono 16-bit WAV file's samples (any rate; `rate` receives it); empty on failure.
std::vector<int16_t> read_wav(const QString& path, int* rate = nullptr);

}  // namespace orvel::test
