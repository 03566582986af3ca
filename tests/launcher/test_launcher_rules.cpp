// The launcher's pure rules: where it looks for the main program, how it recognises instances of it by name,
// its error texts and how it reads a child's end.
#include "orvel_launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace orvel;

TEST(LauncherRules, DirOfCutsAtTheLastSeparator) {
  struct Case { const char* path; const char* dir; };
  const Case cases[] = {
      {"/opt/orvel/orvel_launcher", "/opt/orvel"},
      {"/opt/or vel/bin/orvel_launcher", "/opt/or vel/bin"},
      {"/orvel_launcher", ""},  // the root folder: candidates become "/ORVEL" and "/ORVEL/ORVEL"
      {"orvel_launcher", "orvel_launcher"},  // no separator: unchanged
      {"/opt/orvel/", "/opt/orvel"},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_of(c.path), c.dir) << c.path;
}

TEST(LauncherRules, BesideTheLauncherWinsOverTheSubfolder) {
  struct Case { std::set<std::string> files; std::optional<std::string> chosen; };
  const Case cases[] = {
      {{"/d/ORVEL", "/d/ORVEL/ORVEL"}, "/d/ORVEL"},
      {{"/d/ORVEL"}, "/d/ORVEL"},
      {{"/d/ORVEL/ORVEL"}, "/d/ORVEL/ORVEL"},
      {{"/d/orvel", "/d/ORVEL/orvel", "/d/ORVEL.exe"}, std::nullopt},  // names are exact on Linux
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_main_program("/d", [&](const std::string& p) { return c.files.count(p) > 0; });
    EXPECT_EQ(chosen, c.chosen) << c.files.size() << " files, first " << (c.files.empty() ? "" : *c.files.begin());
  }
  EXPECT_EQ(main_program_candidates("/d"), (std::vector<std::string>{"/d/ORVEL", "/d/ORVEL/ORVEL"}));
  EXPECT_EQ(dir_of("/d/ORVEL/ORVEL"), "/d/ORVEL");  // the working folder of the subfolder candidate
}

TEST(LauncherRules, ImageNamesMatchIgnoringCaseOnly) {
  struct Case { const char* exe; const char* comm; bool match; };
  const Case cases[] = {
      {"/opt/orvel/ORVEL", "", true},
      {"/home/u/build/orvel", "", true},
      {"/x/Orvel", "", true},
      {"/x/ORVEL (deleted)", "", true},  // the binary was replaced while it ran
      {"/x/ORVEL/orvel_launcher", "", false},  // a folder of that name is not the program
      {"/x/ORVEL.exe", "", false},
      {"/x/ORVELX", "", false},
      {"/x/ORVE", "", false},
      {"/x/ (deleted)", "", false},
      {"ORVEL", "", true},
      {"", "ORVEL\n", true},  // exe unreadable: the short command name decides
      {"", "orvel\n", true},
      {"", "orvel-helper\n", false},
      {"", "", false},
      {"/usr/bin/python3", "ORVEL\n", false},  // a readable exe link wins over the command name
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_image_name(image_name_of(c.exe, c.comm), "ORVEL"), c.match) << c.exe << " / " << c.comm;
  EXPECT_TRUE(same_image_name("orvel.EXE", "ORVEL.exe"));
  EXPECT_FALSE(same_image_name("", "ORVEL"));
}

TEST(LauncherRules, ErrorTexts) {
  EXPECT_EQ(not_found_text("/opt/x/ORVEL/ORVEL"),
            "ORVEL wurde nicht gefunden!\n\nErwartet in:\n/opt/x/ORVEL/ORVEL\n\n"
            "Bitte stelle sicher dass ORVEL korrekt installiert ist.");
  EXPECT_EQ(start_failed_text(13), "ORVEL konnte nicht gestartet werden!\n\nFehlercode: 13");
  EXPECT_EQ(start_failed_text(4294967295UL), "ORVEL konnte nicht gestartet werden!\n\nFehlercode: 4294967295");
  EXPECT_STREQ(ERROR_TITLE, "ORVEL - Fehler");
}

namespace {

// Runs argv, waits for it and returns the raw waitpid status.
int status_of(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(LauncherRules, OnlyAnExitWithZeroCountsAsClean) {
  struct Case { const char* script; int code; };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -SEGV $$", 128 + SIGSEGV},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_code_from_status(status_of({"/bin/sh", "-c", c.script})), c.code)
      << c.script;
}

// Finds running processes by their executable's name; does not end anything.
class LauncherProcessScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-scan-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A copy of sleep under the given file name, running.
  pid_t run_as(const std::string& name) {
    const fs::path exe = dir_ / (std::to_string(pids_.size()) + "_") / name;
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", exe);
    std::string path = exe.string(), secs = "120";
    char* argv[] = {path.data(), secs.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    pids_.push_back(pid);
    // exec has happened once /proc shows the new image
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
  }
  fs::path dir_;
  std::vector<pid_t> pids_;
};

TEST_F(LauncherProcessScan, FindsCopiesInAnyLetterCaseAndNothingElse) {
  const pid_t upper = run_as("ORVEL");
  const pid_t mixed = run_as("oRvEl");
  const pid_t other = run_as("orvel-helper");
  const pid_t replaced = run_as("Orvel");
  fs::remove(fs::read_symlink("/proc/" + std::to_string(replaced) + "/exe"));  // now "... (deleted)"

  const auto found = processes_named("ORVEL");
  auto has = [&](pid_t p) { return std::find(found.begin(), found.end(), p) != found.end(); };
  EXPECT_TRUE(has(upper));
  EXPECT_TRUE(has(mixed));
  EXPECT_TRUE(has(replaced));
  EXPECT_FALSE(has(other));
  EXPECT_FALSE(has(getpid()));
}

TEST_F(LauncherProcessScan, NeverListsItself) {
  const std::string own = fs::read_symlink("/proc/self/exe").filename().string();
  const auto found = processes_named(own);
  EXPECT_EQ(std::find(found.begin(), found.end(), getpid()), found.end());
}
