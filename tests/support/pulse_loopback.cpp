/*
 * Runs a private PulseAudio daemon whose only sink is a null sink, with that sink's monitor as the
 * default source, so that whatever is played can be recorded again without hardware. PulseLoopback
 * writes the set-up into its temporary folder, starts the daemon and waits until it answers; its
 * spawn() then starts the players and recorders with an environment that leads to this daemon.
 * MonitorRecorder reads the monitor through a pipe on a thread of its own and notes when each
 * piece arrived, which lets time_of() date single samples. Free functions make, write and read the
 * 16-bit mono WAV files.
 */
#include "support/pulse_loopback.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace orvel::test {

namespace {

using namespace std::chrono_literals;

// Waits for the child's end; its exit code, or -1 when it was signalled or outlived the timeout
// (then it is killed and reaped).
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  // A failed spawn arrives here as -1. It must not get further: waitpid(-1) would take any child,
  // and kill(-1) would signal every process it may reach.
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline between
    // looks.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      // This wait may block because SIGKILL cannot be caught; without it the child would remain as
      // a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// False also when fewer bytes were taken than given.
bool write_text(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

}  // namespace

// Seconds on the steady clock, the scale that time_of() answers in. Only differences between two
// such values mean anything.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns a readable list of what is absent, empty when everything was found, so a caller can give
// it as the reason for skipping.
QString PulseLoopback::missing_tools() {
  QStringList missing;
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "parec"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
  }
  // PortAudio reaches the daemon only through ALSA's pulse plugin.
  bool plugin = false;
  // One hit is enough; the folder differs between distributions and architectures.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/alsa-lib", "/usr/lib/aarch64-linux-gnu/alsa-lib",
                          "/usr/lib/alsa-lib", "/usr/lib64/alsa-lib"}) {
    plugin = plugin || QFile::exists(QDir(QString::fromLatin1(dir)).filePath(QStringLiteral("libasound_module_pcm_pulse.so")));
  }
  if (!plugin) missing << QStringLiteral("ALSA pulse plugin (libasound2-plugins)");
  return missing.join(QStringLiteral(", "));
}

// Does not throw on a failed step: it leaves the reason in error_ and returns early. If the daemon
// runs but does not answer, pid_ is kept and the destructor ends it.
PulseLoopback::PulseLoopback(std::chrono::milliseconds timeout) {
  const QString missing = missing_tools();
  if (!missing.isEmpty()) {
    error_ = QStringLiteral("no PulseAudio loopback: missing ") + missing;
    return;
  }
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary folder for PulseAudio");
    return;
  }
  const QDir d(dir_.path());
  for (const char* sub : {"home", "run", "state"}) d.mkpath(QString::fromLatin1(sub));
  // libpulse refuses a runtime folder others may enter.
  chmod(d.filePath(QStringLiteral("run")).toLocal8Bit().constData(), 0700);
  const QByteArray sock = d.filePath(QStringLiteral("pulse.sock")).toLocal8Bit();
  // The null sink discards what it is given, and its monitor carries a copy. With both set as
  // defaults, a program that opens default output and input hears itself.
  const QByteArray script =
      "load-module module-native-protocol-unix socket=" + sock + " auth-anonymous=1\n" +
      "load-module module-null-sink sink_name=spk rate=" + QByteArray::number(kSinkRate) + " channels=1\n" +
      "set-default-sink spk\n"
      "set-default-source spk.monitor\n";
  // PortAudio opens ALSA's "default": routed to the daemon whatever the caller's configuration said.
  const QByteArray asound = "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  // No client of this daemon may start a daemon of its own.
  const QByteArray client = "autospawn = no\n";
  // All three files must be in place before the spawn, since the daemon reads loop.pa as it
  // starts.
  if (!write_text(d.filePath(QStringLiteral("loop.pa")), script) ||
      !write_text(d.filePath(QStringLiteral("asound.conf")), asound) ||
      !write_text(d.filePath(QStringLiteral("client.conf")), client)) {
    error_ = QStringLiteral("cannot write the PulseAudio set-up in ") + dir_.path();
    return;
  }
  // -n: none of the system's default modules (no hardware, no D-Bus, no X11); no pid file, so runs
  // beside each other do not find each other; no real-time scheduling requests.
  pid_ = spawn({"pulseaudio", "-n", "--file=" + d.filePath(QStringLiteral("loop.pa")).toStdString(),
                "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                "--disallow-exit", "--log-target=stderr"},
               d.filePath(QStringLiteral("pulseaudio.log")).toStdString());
  if (pid_ <= 0) {
    error_ = QStringLiteral("pulseaudio did not start");
    return;
  }
  // A successful `pactl info` is the sign of readiness. The daemon is checked first, so a set-up
  // it rejects is reported with its log and not as a time-out. One try may take 5 s, so the whole
  // wait can exceed `timeout`.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!running()) {
      error_ = QStringLiteral("pulseaudio ended at start: ") + log();
      // running() has already reaped the child, so its number may go to another process; -1 keeps
      // the destructor from signalling it.
      pid_ = -1;
      return;
    }
    if (run_tool({"pactl", "info"}, 5s) == 0) break;
    if (std::chrono::steady_clock::now() >= until) {
      error_ = QStringLiteral("pulseaudio does not answer: ") + log();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The body runs before dir_ is destroyed, so the daemon is stopped while its folder still stands.
PulseLoopback::~PulseLoopback() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  reap(pid_, 5s);  // killed outright when it outlives the wait
  pid_ = -1;
}

// Asking also reaps a daemon that has ended. Later calls then get -1 from waitpid, which is
// equally "not running".
bool PulseLoopback::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// What a client needs to reach this daemon. ALSA reads the system's file first and ours after it,
// where the `!` in "pcm.!default" replaces the earlier definition.
std::vector<std::string> PulseLoopback::environment() const {
  const QDir d(dir_.path());
  return {"PULSE_SERVER=unix:" + d.filePath(QStringLiteral("pulse.sock")).toStdString(),
          "PULSE_CLIENTCONFIG=" + d.filePath(QStringLiteral("client.conf")).toStdString(),
          "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + d.filePath(QStringLiteral("asound.conf")).toStdString()};
}

// Adds folders inside the temporary one for home, state and runtime, so the user's own PulseAudio
// settings are neither used nor changed. spawn() gives this set to the tools as well.
std::vector<std::string> PulseLoopback::daemon_environment() const {
  const QDir d(dir_.path());
  std::vector<std::string> env = environment();
  env.push_back("HOME=" + d.filePath(QStringLiteral("home")).toStdString());
  env.push_back("XDG_RUNTIME_DIR=" + d.filePath(QStringLiteral("run")).toStdString());
  env.push_back("XDG_CONFIG_HOME=" + d.filePath(QStringLiteral("home/.config")).toStdString());
  env.push_back("PULSE_STATE_PATH=" + d.filePath(QStringLiteral("state")).toStdString());
  env.push_back("PULSE_RUNTIME_PATH=" + d.filePath(QStringLiteral("run/pulse")).toStdString());
  // No session bus: with a display at hand it would otherwise launch a bus daemon of its own.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + d.filePath(QStringLiteral("no-bus")).toStdString());
  return env;
}

// Only the last 2000 characters, to keep error messages short; empty when the file cannot be
// opened.
QString PulseLoopback::log() const {
  QFile f(QDir(dir_.path()).filePath(QStringLiteral("pulseaudio.log")));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).right(2000) : QString();
}

// Starts argv[0], looked up in PATH, and returns its pid or -1. The caller owns the child and has
// to reap it. Without stdout_fd both output streams go to `output`, or to /dev/null when that is
// empty.
pid_t PulseLoopback::spawn(const std::vector<std::string>& argv, const std::string& output, int stdout_fd) const {
  const std::vector<std::string> over = daemon_environment();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The "=" stays in the name so that "HOME=" cannot match a longer name such as "HOMEPAGE=". An
    // entry without "=" gives an empty name, which matches everything and is dropped.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (name == "DISPLAY=") continue;
    bool replaced = false;
    for (const auto& o : over) replaced = replaced || o.rfind(name, 0) == 0;
    if (!replaced) envs.push_back(entry);
  }
  // Inherited entries of the same name were left out above: with duplicates, getenv would normally
  // find the first one, which would be the inherited value.
  envs.insert(envs.end(), over.begin(), over.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers lead into the strings of `envs`, so nothing may be added to it from here on.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string sink = output.empty() ? std::string("/dev/null") : output;
  if (stdout_fd >= 0) {
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps the pipe as its
    // stdout and loses the original descriptor at exec.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The tool's exit code. -1 covers a daemon that is gone, a failed start, a signal and a time-out
// alike.
int PulseLoopback::run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  if (!running()) return -1;
  return reap(spawn(argv, QDir(dir_.path()).filePath(QStringLiteral("tools.log")).toStdString()), timeout);
}

bool PulseLoopback::play(const QString& wav) const { return wait_player(play_async(wav)); }

// Returns while the sound is still playing; pass the pid to wait_player(), which reaps it. A -1
// from here makes wait_player() return false.
pid_t PulseLoopback::play_async(const QString& wav) const {
  if (!running()) return -1;
  return spawn({"paplay", "--device=spk", wav.toStdString()},
               QDir(dir_.path()).filePath(QStringLiteral("tools.log")).toStdString());
}

bool PulseLoopback::wait_player(pid_t pid, std::chrono::milliseconds timeout) { return reap(pid, timeout) == 0; }

// ---- Monitor recording ----------------------------------------------------------------------------

MonitorRecorder::MonitorRecorder(const PulseLoopback& pulse, int rate, int fragment_ms) : rate_(rate) {
  if (!pulse.running()) return;
  int fds[2];
  // Close-on-exec keeps both ends out of other children; a stray write end there would hold back
  // the end of the stream.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = pulse.spawn({"parec", "--device=spk.monitor", "--raw", "--format=s16le", "--channels=1",
                      "--rate=" + std::to_string(rate), "--latency-msec=" + std::to_string(fragment_ms),
                      "--process-time-msec=" + std::to_string(fragment_ms)},
                     QDir(pulse.dir_.path()).filePath(QStringLiteral("parec.log")).toStdString(), fds[1]);
  // Our own write end has to go too, or read() would never report the end once parec has exited.
  close(fds[1]);
  if (pid_ <= 0) {
    close(fds[0]);
    return;
  }
  fd_ = fds[0];
  reader_ = std::thread([this] {
    std::vector<char> buf(8192);
    char odd = 0;
    bool have_odd = false;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no data comes.
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      // Taken before the lock, so waiting for a reader of samples_ does not make the data look
      // later than it was.
      const double t = steady_now();
      std::lock_guard<std::mutex> lock(mutex_);
      size_t i = 0;
      // A read may end in the middle of a sample. After 5 bytes, two samples are stored and the
      // fifth byte is kept; if 3 bytes follow, it is joined with the first and the other two make
      // the next sample.
      if (have_odd) {
        const char two[2] = {odd, buf[0]};
        int16_t s;
        std::memcpy(&s, two, 2);
        samples_.push_back(s);
        i = 1;
        have_odd = false;
      }
      for (; i + 1 < size_t(n); i += 2) {
        int16_t s;
        std::memcpy(&s, buf.data() + i, 2);
        samples_.push_back(s);
      }
      if (i < size_t(n)) odd = buf[i], have_odd = true;
      // `end` is the total number of samples so far, so a chunk covers the indices from the
      // previous `end` up to its own, exclusive.
      chunks_.push_back({samples_.size(), t});
    }
  });
}

MonitorRecorder::~MonitorRecorder() { stop(); }

// May be called again, as the destructor does: each step checks whether it is still due. The
// thread is joined before fd_ is closed because it polls that descriptor. The samples stay
// readable afterwards.
void MonitorRecorder::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    reap(pid_, 5s);
    pid_ = -1;
  }
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_), fd_ = -1;
}

// Any sample counts, silence included, so this shows that recording runs and not that a sound was
// heard.
bool MonitorRecorder::wait_started(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!samples_.empty()) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A copy made under the lock, since the reader thread may still be appending.
std::vector<int16_t> MonitorRecorder::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

double MonitorRecorder::time_of(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The chunk that holds the sample arrived when its last sample did; the sample is older by what
  // follows it in the chunk.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                             [](size_t i, const Chunk& c) { return i < c.end; });
  // An index not recorded yet gets the newest arrival time, or 0.0 when nothing has come in.
  if (it == chunks_.end()) return chunks_.empty() ? 0.0 : chunks_.back().t;
  // With a chunk ending at 4800 that arrived at t = 10.0 and a rate of 48000, index 4319 has 480
  // samples after it and is dated 10 ms earlier, 9.99.
  return it->t - double(it->end - 1 - index) / rate_;
}

// ---- Sound files ----------------------------------------------------------------------------------

bool write_speech_wav(const QString& path, const QString& text, int rate, const QString& voice) {
  if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) {
    return false;
  }
  const QString raw = path + QStringLiteral(".espeak.wav");
  // Uses the caller's environment unchanged, as neither tool needs the daemon. Each may take 30 s.
  const auto run = [](const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && reap(pid, 30s) == 0;
  };
  // The text goes as one argument, never through a shell.
  const bool made = run({"espeak-ng", "-v", voice.toStdString(), "-s", "150", "-w", raw.toStdString(), text.toStdString()}) &&
                    run({"sox", raw.toStdString(), "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed",
                         path.toStdString()});
  // Removed after a failure as well.
  QFile::remove(raw);
  return made;
}

// Writes the plain 44-byte header and then the samples. For 100 samples `data` is 200, the RIFF
// size 236 (it leaves out the first 8 bytes) and the file 244 bytes long.
bool write_wav(const QString& path, const std::vector<int16_t>& samples, int rate) {
  const auto le = [](QByteArray& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.append(char((v >> (8 * i)) & 0xff));
  };
  const uint32_t data = uint32_t(samples.size() * 2);
  QByteArray b("RIFF");
  le(b, 36 + data, 4);
  b.append("WAVEfmt ");
  le(b, 16, 4);
  le(b, 1, 2);  // PCM
  le(b, 1, 2);  // mono
  le(b, uint32_t(rate), 4);
  // Bytes per second: two per mono sample, so 96000 at 48 kHz.
  le(b, uint32_t(rate) * 2, 4);
  le(b, 2, 2);
  le(b, 16, 2);
  b.append("data");
  le(b, data, 4);
  // Copied as they lie in memory, which matches WAV on a little-endian machine.
  b.append(reinterpret_cast<const char*>(samples.data()), int(data));
  return write_text(path, b);
}

// Returns the samples of a 16-bit mono file, and an empty vector for everything else; `rate` is
// written only on success.
std::vector<int16_t> read_wav(const QString& path, int* rate) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") return {};
  int pos = 12, channels = 0, bits = 0;
  uint32_t sample_rate = 0;
  // Walks chunk by chunk, since other chunks may stand between "fmt " and "data".
  while (pos + 8 <= b.size()) {
    const QByteArray id = b.mid(pos, 4);
    uint32_t len = 0;
    std::memcpy(&len, b.constData() + pos + 4, 4);
    const int body = pos + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      uint16_t ch = 0, bps = 0;
      std::memcpy(&ch, b.constData() + body + 2, 2);
      std::memcpy(&sample_rate, b.constData() + body + 4, 4);
      std::memcpy(&bps, b.constData() + body + 14, 2);
      channels = ch, bits = bps;
    } else if (id == "data") {
      // Also turns away a "data" chunk that comes before "fmt ", as both values are then still 0.
      if (channels != 1 || bits != 16) return {};
      // The stated length may exceed what the file holds. With len 1000 but 601 bytes left, 300
      // whole samples are read.
      const size_t n = std::min<size_t>(len, size_t(b.size() - body)) / 2;
      std::vector<int16_t> s(n);
      std::memcpy(s.data(), b.constData() + body, n * 2);
      if (rate) *rate = int(sample_rate);
      return s;
    }
    pos = body + int(len) + int(len & 1);
  }
  return {};
}

}  // namespace orvel::test
