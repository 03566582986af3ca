#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "tray/helper/helper_process.h"

namespace orvel {

void end_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) std::_Exit(0);  // the parent went before the line above
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace orvel
