#include "core/startup.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

#include <SDL.h>
#include <SDL_mixer.h>
#include <opencv2/core/utility.hpp>

#include <exception>

#include "core/logging.h"
#include "core/platform.h"

namespace orvel {

OrvelApplication::OrvelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool OrvelApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Named only here: on every event the receiver may be a parent of an object still being built,
    // or of a library's class built without type information.
    const char* receiver_class = receiver ? receiver->metaObject()->className() : "unknown receiver";
    _exception_handler(std::current_exception(),
                       QStringLiteral("event handler of %1").arg(QString::fromLatin1(receiver_class)));
    return false;
  }
}

void _init_image_library() {
  try {
    cv::setNumThreads(0);
  } catch (const std::exception& e) {
    console(QStringLiteral("⚠️ OpenCV: ") + QString::fromUtf8(e.what()));
  }
  // The program opens no OpenCV windows of its own, so there are none to destroy here.
}

bool _init_audio_mixer() {
  qputenv("SDL_VIDEODRIVER", "dummy");  // again, right before SDL starts
  // SDL would catch SIGINT and SIGTERM and only queue a quit event that nobody reads here, so the
  // program would no longer end on a logout or a plain kill.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 512) != 0) {
    console(QStringLiteral("⚠️ Audio-Mixer nicht verfügbar: ") + QString::fromUtf8(Mix_GetError()));
    return false;
  }
  return true;
}

void prepare_qt_application() {
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::prepare_graphics();
}

void setup_qt_application(QApplication& app) {
  platform::graphics_started();
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setQuitOnLastWindowClosed(false);
  QPalette palette = app.palette();
  palette.setColor(QPalette::ToolTipBase, QColor(TOOLTIP_BASE_COLOR));
  palette.setColor(QPalette::ToolTipText, QColor(TOOLTIP_TEXT_COLOR));
  app.setPalette(palette);
  app.setStyleSheet(QString::fromLatin1(APP_STYLE_SHEET));
}

void open_with_desktop(const QUrl& url) {
  if (!QDesktopServices::openUrl(url)) console(QStringLiteral("⚠️ Kein Programm für diesen Link: ") + url.scheme());
}

bool _ask_send_crash_report(const QString& report, const QString& address) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("ORVEL – Absturzbericht"), crash_report_box_text(address));
  box.setDetailedText(report);
  QPushButton* send = box.addButton(QStringLiteral("📧  Bericht senden"), QMessageBox::AcceptRole);
  QPushButton* close = box.addButton(QStringLiteral("Schließen"), QMessageBox::RejectRole);
  box.setDefaultButton(send);
  box.setEscapeButton(close);
  box.exec();
  return box.clickedButton() == send;
}

CrashReportOutcome _offer_crash_report(const UrlOpener& open) {
  try {
    const QString address = support_email();
    return offer_previous_crash_report(
        crash_log_prev_path(), address,
        [&](const QString& report) { return _ask_send_crash_report(report, address); }, open);
  } catch (...) {
    return {};
  }
}

}  // namespace orvel
