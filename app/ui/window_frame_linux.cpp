// Non-Windows systems have no caption hit test: the title bar moves the window through the
// platform's own move on press (see start_system_move).
#include "ui/window_frame.h"

namespace orvel {

bool caption_native_hit_test(WindowTitleBar*, const QByteArray&, void*, long*) { return false; }

}  // namespace orvel
