#pragma once
// Helpers for widget tests (header-only: only tests that link Qt Widgets include it).
#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QTimer>
#include <QWidget>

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
  static QApplication* a = new QApplication(argc, argv);
  return a;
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
