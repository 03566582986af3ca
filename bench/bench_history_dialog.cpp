// The chat history dialog over 2,000 session files of about 50 KB: time from opening to the full list
// against parsing the same files in a plain loop (goal: at most 1.5 times), and the longest stall of
// the GUI thread while the list fills (goal: at most 50 ms).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "conversation/chat_archive.h"
#include "ui/chat_history_dialog.h"

using namespace orvel;

int main(int argc, char** argv) {
  // Qt reads the platform name when QApplication is constructed, so it must be set before that. A
  // value already in the environment is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  // Set before the history folder is asked for and created below.
  qputenv("APPDATA", dir.path().toLocal8Bit());
  const QString folder = _ensure_chat_history_dir();
  constexpr int kFiles = 2000;
  const std::string line(120, 'x');
  for (int i = 0; i < kFiles; ++i) {
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", "Du bist ORVEL."}});
    // Even numbers are the user's messages and odd ones the assistant's, so the roles alternate as
    // in a real chat.
    for (int m = 0; m < 200; ++m) {
      messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", "Nachricht " + std::to_string(m) + " " + line}});
    }
    Json doc = {{"saved_at", "2026-03-15T14:03:27"}, {"reason", "manuell"}, {"messages", messages},
                {"transcript", "Du: Hallo " + std::to_string(i)}};
    // Padded to four digits, so 7 gives session_0007.json and sorting by name is also sorting by
    // number.
    QFile f(folder + QStringLiteral("/session_%1.json").arg(i, 4, 10, QLatin1Char('0')));
    f.open(QIODevice::WriteOnly);
    const std::string text = doc.dump(2);
    f.write(text.data(), qint64(text.size()));
  }

  QElapsedTimer t;
  t.start();
  int parsed = 0;
  // The yardstick: list, read and parse on one thread. With exceptions off, a broken file gives a
  // discarded value that is no object, so the printed count would fall below 2000.
  for (const QString& path : _list_chat_session_files()) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray b = f.readAll();
    parsed += Json::parse(b.constData(), b.constData() + b.size(), nullptr, false).is_object();
  }
  const double plain_ms = t.nsecsElapsed() / 1e6;

  qint64 longest_gap = 0;
  QElapsedTimer gap;
  QTimer ticker;
  // A tick can only run when the event loop is free, so a handler that holds the GUI thread for 30
  // ms shows up as a gap of about 30 ms.
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_gap = std::max(longest_gap, gap.restart());
  });
  // Restarted before the constructor, so building and showing the dialog count towards its time.
  t.restart();
  ChatHistoryDialog dlg(nullptr, ChatHistoryActions{});
  dlg.show();
  gap.start();
  ticker.start();
  QEventLoop loop;
  QObject::connect(&dlg, &ChatHistoryDialog::list_filled, &loop, &QEventLoop::quit);
  // The list may already be full by now. Its signal would then have passed before the connection,
  // and the loop would never quit.
  if (!dlg.filled()) loop.exec();
  const double dialog_ms = t.nsecsElapsed() / 1e6;
  ticker.stop();
  std::printf("history dialog: %d files, plain parse %.0f ms, dialog to full list %.0f ms, ratio %.2f (goal <= 1.5), "
              "longest GUI stall %lld ms (goal <= 50)\n",
              parsed, plain_ms, dialog_ms, dialog_ms / plain_ms, static_cast<long long>(longest_gap));
  return 0;
}
