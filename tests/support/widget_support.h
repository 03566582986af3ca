#pragma once
// Helpers for widget tests (header-only: only tests that link Qt Widgets include it).
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace orvel::test {

// The process's QApplication, created on first use (offscreen under ctest).
inline QApplication* gui_app() {
  static int argc = 1;
  static char name[] = "orvel_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = QApplication::instance() ? qobject_cast<QApplication*>(QApplication::instance())
                                                    : new QApplication(argc, argv);
  return a;
}

// Pixels of `image` within `tolerance` (per channel) of `color`: what a widget really shows in a colour.
inline int pixels_near(const QImage& image, const QColor& color, int tolerance = 24) {
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      if (qAlpha(row[x]) < 200) continue;
      if (std::abs(qRed(row[x]) - color.red()) <= tolerance && std::abs(qGreen(row[x]) - color.green()) <= tolerance &&
          std::abs(qBlue(row[x]) - color.blue()) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}
inline int pixels_near(QWidget* widget, const QColor& color, int tolerance = 24) {
  return pixels_near(widget->grab().toImage(), color, tolerance);
}

// Waits (from inside a modal loop) for the first visible top-level widget of type T, then runs `act` on it once.
template <class T>
void when_dialog_shows(std::function<void(T*)> act) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<T*>(w);
      if (dlg && dlg->isVisible()) {
        poll->stop();
        poll->deleteLater();
        act(dlg);
        return;
      }
    }
  });
  poll->start();
}

inline void press_escape(QWidget* w) {
  QKeyEvent e(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

}  // namespace orvel::test
