// Stand-in for the main program in the launcher tests. Everything it needs sits in its own folder:
//   plan        whitespace-separated entries, one per start (the last repeats): an exit code, or "wait" =
//               stay until a file "release" appears (then remove it and exit 3) or a signal ends it
//   watch       pids whose liveness is recorded at each start (the stray instances of a test)
//   starts.log  one line per start: monotonic ms, pid, watched pids alive, cwd, argc, argv... (tab-separated)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string own_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

std::vector<std::string> words(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int lines(const std::string& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// Alive = has a /proc entry and is not a zombie waiting for its parent.
bool alive(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // tests crash this on purpose

  const std::string dir = own_dir();
  const std::string log = dir + "/starts.log";
  const int index = lines(log);
  const auto plan = words(dir + "/plan");
  const std::string entry = plan.empty() ? "0" : plan[std::min<size_t>(index, plan.size() - 1)];

  int watched_alive = 0;
  for (const auto& pid : words(dir + "/watch")) watched_alive += alive(pid) ? 1 : 0;

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char cwd[PATH_MAX] = "";
  if (!getcwd(cwd, sizeof(cwd))) cwd[0] = '\0';
  std::ostringstream line;
  line << (now.tv_sec * 1000LL + now.tv_nsec / 1000000) << '\t' << getpid() << '\t' << watched_alive << '\t' << cwd
       << '\t' << argc;
  for (int i = 0; i < argc; ++i) line << '\t' << argv[i];
  line << '\n';
  const std::string text = line.str();
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 99;
  close(fd);

  if (entry == "wait") {
    const std::string release = dir + "/release";
    while (access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unlink(release.c_str());
    return 3;
  }
  return std::stoi(entry);
}
