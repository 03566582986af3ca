#pragma once
// SIGTERM and SIGINT (logout, kill, Ctrl+C) end ORVEL through its normal quit instead of killing it
// mid-conversation. The handler only writes one byte to a pipe; the quit itself runs on the thread
// that installed it (the GUI thread), from its event loop.
#include <functional>

class QObject;

namespace orvel {

// Installs the handlers once; `on_quit` runs (queued, on the caller's thread) at the first such
// signal. A second signal while the quit runs changes nothing. Returns false when the platform has no
// such signals or the pipe cannot be made.
bool install_quit_signal_handler(QObject* context, std::function<void()> on_quit);

}  // namespace orvel
