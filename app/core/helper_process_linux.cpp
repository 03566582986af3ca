/*
 * Ties a helper's life to its parent through a death signal and a detached thread reading stdin.
 */
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/helper_process.h"

namespace orvel {

void end_with_parent(std::function<void(const QByteArray& line)> on_line) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) std::_Exit(0);  // the parent went before the line above
  std::thread([on_line = std::move(on_line)] {
    char buf[4096];
    QByteArray pending;
    ssize_t got;
    while ((got = ::read(0, buf, sizeof buf)) > 0) {
      // Input is drained even without a callback, because the loop has to reach end of file to end
      // the process.
      if (!on_line) continue;
      pending.append(buf, int(got));
      int nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        on_line(pending.left(nl));
        pending.remove(0, nl + 1);
      }
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace orvel
