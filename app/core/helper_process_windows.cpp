/*
 * Ends a helper once its stdin closes or fails, noticed by a detached thread blocked in ReadFile.
 */
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "core/helper_process.h"

namespace orvel {

void end_with_parent(std::function<void(const QByteArray& line)> on_line) {
  std::thread([on_line = std::move(on_line)] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    DWORD got = 0;
    QByteArray pending;
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (!on_line) continue;
      // A read may stop mid-line; the rest waits in pending for the next one.
      pending.append(buf, int(got));
      int nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        QByteArray line = pending.left(nl);
        // "stop\r\n" arrives as "stop".
        if (line.endsWith('\r')) line.chop(1);
        on_line(line);
        pending.remove(0, nl + 1);
      }
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace orvel
