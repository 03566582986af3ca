/*
 * Turns the primary screen's logical DPI into a factor that never shrinks controls: 144 gives 1.5,
 * while 72 stays 1.0.
 */
#include "ui/look.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace orvel {

double display_scale_factor() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 1.0;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 1.0;
  const double dpi = screen->logicalDotsPerInch();
  // Written as a negation so that NaN is turned away too.
  if (!(dpi > 0.0)) return 1.0;
  return std::max(1.0, dpi / 96.0);
}

}  // namespace orvel
