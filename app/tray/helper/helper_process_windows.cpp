/*
 * Ends the process from a detached thread as soon as a blocking read of stdin fails or yields
 * nothing.
 */
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "tray/helper/helper_process.h"

namespace orvel {

void end_with_parent() {
  std::thread([] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    DWORD got = 0;
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace orvel
