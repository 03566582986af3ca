// The quit signals on Linux: a self-pipe read by a QSocketNotifier.
#include <QSocketNotifier>

#include <csignal>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "tray/quit_signals.h"

namespace orvel {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  // Only async-signal-safe calls here; a full pipe means a quit is already on its way.
  const ssize_t n = ::write(g_pipe[1], &byte, 1);
  (void)n;
}

}  // namespace

bool install_quit_signal_handler(QObject* context, std::function<void()> on_quit) {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
  auto fired = std::make_shared<bool>(false);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, fired, on_quit = std::move(on_quit)] {
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    if (*fired) return;
    *fired = true;
    notifier->setEnabled(false);
    on_quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return true;
}

}  // namespace orvel
