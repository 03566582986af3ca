// Windows sends a GUI program no termination signal to catch here; logoff closes the window instead.
#include "tray/quit_signals.h"

namespace orvel {

bool install_quit_signal_handler(QObject*, std::function<void()>) { return false; }

}  // namespace orvel
