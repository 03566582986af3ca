// The real launcher, copied into a temporary folder beside a stand-in main program that records its starts
// and ends as its plan says. The launcher ends every process of the user named like the main program, so
// these tests run alone and refuse to run while someone else's ORVEL is up.
#include "orvel_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long long mono_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

struct Start {
  long long at_ms = 0;
  pid_t pid = 0;
  int watched_alive = 0;
  std::string cwd;
  std::vector<std::string> argv;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::string sleep_binary() { return fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

// Variables to set (value) or remove (nullopt) in the child's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class LauncherWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned stand-ins come back to this process, so none outlives the test unseen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto foreign = orvel::processes_named(orvel::MAIN_PROGRAM_NAME);
    if (!foreign.empty()) {
      GTEST_SKIP() << foreign.size() << " process(es) named ORVEL are running (first pid " << foreign.front()
                   << "); the launcher would end them";
    }
    std::string tmpl = (fs::temp_directory_path() / "orvel-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);  // the launcher sees its resolved path
  }

  void TearDown() override {
    if (launcher_ > 0) {
      kill(-launcher_, SIGKILL);  // the launcher's group holds the stand-in as well
      waitpid(launcher_, nullptr, 0);
    }
    for (pid_t pid : strays_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Reap whatever was left to us; fail if anything stays.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const pid_t r = waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no children left
      if (r == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "child processes are still running";
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (launcher_ > 0) {
      EXPECT_EQ(kill(-launcher_, 0), -1) << "a process of the launcher's group is left";
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Copies the launcher to dir_/orvel_launcher and the stand-in to dir_/<rel> with the given plan.
  void install(const std::string& rel, const std::string& plan) {
    fs::copy_file(LAUNCHER_EXE, dir_ / "orvel_launcher");
    if (rel.empty()) return;
    const fs::path standin = dir_ / rel;
    fs::create_directories(standin.parent_path());
    fs::copy_file(STANDIN_EXE, standin);
    standin_dir_ = standin.parent_path();
    write_file(standin_dir_ / "plan", plan);
  }

  // Starts the launcher copy in its own process group, output into dir_/launcher.out.
  void start_launcher(const EnvChanges& changes = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string exe = (dir_ / "orvel_launcher").string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir_ / "launcher.out").string();
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    launched_at_ms_ = mono_ms();
    ASSERT_EQ(posix_spawn(&launcher_, exe.c_str(), &files, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }

  // The launcher's exit code, or nullopt when it is still running after limit.
  std::optional<int> wait_launcher(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
        const pid_t group = launcher_;
        launcher_ = -1;
        EXPECT_EQ(kill(-group, 0), -1) << "the launcher ended but left a process of its group";
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::istringstream in(read_all(standin_dir_ / "starts.log"));
    for (std::string line; std::getline(in, line);) {
      const auto f = split(line, '\t');
      if (f.size() < 5) continue;
      Start s;
      s.at_ms = std::stoll(f[0]);
      s.pid = std::stoi(f[1]);
      s.watched_alive = std::stoi(f[2]);
      s.cwd = f[3];
      s.argv.assign(f.begin() + 5, f.end());
      EXPECT_EQ(std::stoul(f[4]), s.argv.size()) << line;
      out.push_back(s);
    }
    return out;
  }

  bool wait_for_starts(size_t n, std::chrono::milliseconds limit = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (starts().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A running copy of sleep whose executable is called name.
  pid_t start_stray(const std::string& name) {
    const fs::path exe = dir_ / ("stray" + std::to_string(strays_.size())) / name;
    fs::create_directories(exe.parent_path());
    fs::copy_file(sleep_binary(), exe);
    std::string path = exe.string(), secs = "300";
    char* argv[] = {path.data(), secs.data(), nullptr};
    pid_t pid = -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // out of the test's group
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    strays_.push_back(pid);
    for (int i = 0; i < 500; ++i) {  // until the exec shows in /proc
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) break;
      std::this_thread::sleep_for(10ms);
    }
    return pid;
  }

  // Whether a stray ended, and by which signal (0 = still running).
  int stray_signal(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        strays_.erase(std::find(strays_.begin(), strays_.end(), pid));
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  fs::path dir_;
  fs::path standin_dir_;
  pid_t launcher_ = -1;
  long long launched_at_ms_ = 0;
  std::vector<pid_t> strays_;
};

TEST_F(LauncherWatchdog, AbnormalEndsAreFollowedByARestartAndZeroEndsTheLauncher) {
  struct Case { const char* plan; int signal; size_t runs; };
  const Case cases[] = {
      {"3 1 0", 0, 3},     // non-zero exit codes, more than once
      {"wait 0", SIGSEGV, 2},  // a crash
      {"wait 0", SIGKILL, 2},  // killed from outside
      {"0", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plan) + " signal " + std::to_string(c.signal));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    install("ORVEL", c.plan);
    start_launcher();
    if (c.signal) {
      ASSERT_TRUE(wait_for_starts(1));
      ASSERT_EQ(kill(starts()[0].pid, c.signal), 0);
    }
    const auto code = wait_launcher(20s);
    ASSERT_TRUE(code.has_value()) << "the launcher did not end";
    EXPECT_EQ(*code, 0);

    const auto runs = starts();
    ASSERT_EQ(runs.size(), c.runs);
    EXPECT_GE(runs[0].at_ms - launched_at_ms_, orvel::PAUSE_BEFORE_START_MS - 20);
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i));
      EXPECT_EQ(runs[i].cwd, dir_.string());
      EXPECT_EQ(runs[i].argv, std::vector<std::string>{(dir_ / "ORVEL").string()});  // no arguments
      if (i == 0) continue;
      EXPECT_NE(runs[i].pid, runs[i - 1].pid);
      // 2000 ms after the end plus 500 ms before the start; the end comes at or after the previous start
      const long long gap = runs[i].at_ms - runs[i - 1].at_ms;
      EXPECT_GE(gap, 2500 - 20);
      EXPECT_LE(gap, 10000);
    }
  }
}

TEST_F(LauncherWatchdog, StartsTheProgramWhereverItWasFound) {
  struct Case { const char* rel; const char* cwd; };
  const Case cases[] = {{"ORVEL", ""}, {"ORVEL/ORVEL", "ORVEL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    install(c.rel, "0");
    start_launcher();
    ASSERT_EQ(wait_launcher(15s), 0);
    const auto runs = starts();
    ASSERT_EQ(runs.size(), 1u);
    const fs::path cwd = *c.cwd ? dir_ / c.cwd : dir_;
    EXPECT_EQ(runs[0].cwd, cwd.string());
    EXPECT_EQ(runs[0].argv, std::vector<std::string>{(dir_ / c.rel).string()});
  }
}

TEST_F(LauncherWatchdog, StrayInstancesAreEndedBeforeEveryStart) {
  install("ORVEL", "wait 0");
  const pid_t lower = start_stray("orvel");
  const pid_t mixed = start_stray("Orvel");
  const pid_t unrelated = start_stray("orvel_helper");
  write_file(standin_dir_ / "watch", std::to_string(lower) + " " + std::to_string(mixed) + "\n");
  start_launcher();
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_EQ(starts()[0].watched_alive, 0) << "a stray was still running at the first start";
  EXPECT_EQ(stray_signal(lower), SIGKILL);
  EXPECT_EQ(stray_signal(mixed), SIGKILL);

  // A new stray while the program runs: gone before the restart.
  const pid_t late = start_stray("oRVEL");
  write_file(standin_dir_ / "watch", std::to_string(late) + "\n");
  write_file(standin_dir_ / "release", "");  // the stand-in now ends with 3
  ASSERT_EQ(wait_launcher(20s), 0);
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].watched_alive, 0) << "the stray was still running at the restart";
  EXPECT_EQ(stray_signal(late), SIGKILL);

  EXPECT_EQ(stray_signal(unrelated), 0) << "a process of another name was ended";
}

TEST_F(LauncherWatchdog, MissingProgramIsReportedWithTheSubfolderPath) {
  struct Case { const char* what; bool empty_folder; EnvChanges env; };
  const Case cases[] = {
      {"no display", false, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
      // only a folder named like the program: still nothing to start
      {"folder only", true, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
      // a display that cannot be reached: the platform fails, the text goes to stderr
      {"unreachable display", false,
       {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "unreachable display" && fs::exists("/tmp/.X11-unix/X987")) continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    install("", "");
    if (c.empty_folder) fs::create_directories(dir_ / "ORVEL");
    start_launcher(c.env);
    ASSERT_EQ(wait_launcher(15s), 1);
    const std::string expected = "ORVEL wurde nicht gefunden!\n\nErwartet in:\n" + (dir_ / "ORVEL/ORVEL").string() +
                                 "\n\nBitte stelle sicher dass ORVEL korrekt installiert ist.\n";
    EXPECT_EQ(read_all(dir_ / "launcher.out").substr(0, expected.size()), expected);
  }
}

TEST_F(LauncherWatchdog, StartFailureIsReportedWithTheErrorCode) {
  install("ORVEL", "0");
  fs::permissions(dir_ / "ORVEL", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  start_launcher({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_EQ(wait_launcher(15s), 1);
  EXPECT_EQ(read_all(dir_ / "launcher.out"),
            "ORVEL konnte nicht gestartet werden!\n\nFehlercode: " + std::to_string(EACCES) + "\n");
  EXPECT_TRUE(starts().empty());
}

}  // namespace
