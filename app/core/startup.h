#pragma once
// Start-up steps that need the widget toolkit or the media libraries: the Qt application and its
// look, the image library and the audio mixer, and the crash report box. The rules behind them
// live in startup_logic.h.
#include <QApplication>
#include <QString>
#include <QUrl>

#include <functional>

#include "core/startup_logic.h"

namespace orvel {

// Style sheet of the whole application.
inline constexpr char APP_STYLE_SHEET[] =
    "QToolTip{background:#1a1b22;color:white;border:1px solid #00b4d8;border-radius:10px;padding:12px "
    "16px;font-size:21px;}";
inline constexpr char TOOLTIP_BASE_COLOR[] = "#1a1b22";
inline constexpr char TOOLTIP_TEXT_COLOR[] = "#ffffff";

// The Qt application of ORVEL. An exception that escapes an event handler on the GUI thread is
// written to the exception log and the event loop carries on.
class OrvelApplication : public QApplication {
 public:
  OrvelApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The image library runs single-threaded (its own worker threads would compete with ours).
void _init_image_library();
// Opens the audio mixer: 44100 Hz, signed 16-bit, stereo, 512-sample buffer. A failure is reported
// on the console and the program runs without the mixer; returns whether it opened.
bool _init_audio_mixer();
// Before the QApplication exists: OpenGL contexts are shared between widgets (the web engine asks
// for it), and the platform's graphics set-up (platform::prepare_graphics).
void prepare_qt_application();
// After it exists: the platform's graphics set-up is finished, style "Fusion", no quit when the last
// window closes, tool-tip palette and the application style sheet.
void setup_qt_application(QApplication& app);

// Receives a URL for the desktop's default handler.
using UrlOpener = std::function<void(const QUrl& url)>;
// The default handler of the desktop (QDesktopServices).
void open_with_desktop(const QUrl& url);

// The crash report box: a modal warning with the report as detail text and the buttons
// "📧  Bericht senden" and "Schließen". Returns true for "📧  Bericht senden".
bool _ask_send_crash_report(const QString& report, const QString& address);
// The crash report offer of the start-up: shows crash_log_prev.txt once when it holds a report,
// hands the mail link to `open` when the user wants to send it, and deletes the file in any case.
CrashReportOutcome _offer_crash_report(const UrlOpener& open = open_with_desktop);

}  // namespace orvel
