// Windows: the title bar of the frameless main window answers the non-client hit test as the
// caption, so the system drags, snaps and maximises the window like a native one. Points on the
// caption buttons stay client points so the buttons keep working.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <QCursor>

#include "ui/window_frame.h"

namespace orvel {

bool caption_native_hit_test(WindowTitleBar* bar, const QByteArray& event_type, void* message, long* result) {
  if (!bar || !message || !result) return false;
  if (event_type != "windows_generic_MSG" && event_type != "windows_dispatcher_MSG") return false;
  const MSG* msg = static_cast<const MSG*>(message);
  if (msg->message != WM_NCHITTEST) return false;
  QWidget* win = bar->window();
  const QPoint in_window = win->mapFromGlobal(QCursor::pos());
  if (!win->rect().contains(in_window)) return false;
  if (!bar->is_caption_point(bar->mapFrom(win, in_window))) return false;
  *result = HTCAPTION;
  return true;
}

}  // namespace orvel
