// The start-up steps on real widgets (offscreen): the crash report box answered by clicking its
// buttons, the look of the Qt application, and the guard that keeps an exception in an event
// handler from ending the program.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>

#include <stdexcept>

#include "core/config_store.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/startup.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Runs the start-up steps on one OrvelApplication, which app() builds on first use and hands out
// again afterwards, so each test calls it before it touches a widget. The crash report tests set
// up the previous crash log in a fresh test::ScopedAppData, arm a BoxAnswerer and only then call
// _offer_crash_report. While the modal box is open, the answerer's timer copies what it shows and
// clicks, which lets the call return. The other tests look at the style and tool tips, and post a
// throwing event followed by a harmless one.
OrvelApplication& app() {
  // Static because QApplication keeps a reference to argc and uses argv for as long as it lives.
  static int argc = 1;
  static char name[] = "test_startup_widgets";
  static char* argv[] = {name, nullptr};
  static OrvelApplication* instance = [] {
    // Has to come before the constructor: Qt wants AA_ShareOpenGLContexts, which a test below
    // checks, set before the application object exists.
    prepare_qt_application();
    auto* a = new OrvelApplication(argc, argv);
    setup_qt_application(*a);
    return a;
  }();
  return *instance;
}

// What the box looked like when the test answered it.
struct SeenBox {
  bool seen = false;
  QString title;
  QString text;
  QString detail;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
};

// Watches for the modal crash report box and clicks the button with the given text.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(const QString& button) {
    // The test is blocked inside _offer_crash_report while the box is open, so only a timer
    // running in the box's event loop can answer it. Create the answerer before that call.
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Answers one box at most: later ticks return here, so the first copy is kept and no second
      // click follows.
      if (!box || seen.seen) return;
      seen.seen = true;
      // Everything is copied before the click, because the click closes the box and the pointer
      // may not outlive that.
      seen.title = box->windowTitle();
      seen.text = box->text();
      seen.detail = box->detailedText();
      seen.icon = box->icon();
      for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
      for (QAbstractButton* b : box->buttons()) {
        // The label must match exactly, including the two spaces in SEND. Without a match nothing
        // is clicked and the box stays open.
        if (b->text() == button) b->click();
      }
    });
    timer_.start();
  }
  SeenBox seen;

 private:
  // Declared after seen and therefore destroyed first, so no tick can reach the lambda's captured
  // this once the answerer is gone.
  QTimer timer_;
};

// Call it after creating the ScopedAppData, since the path is worked out here. The local QFile
// closes on return, so the bytes are on disk before the report is read.
void write_prev(const QByteArray& bytes) {
  QFile f(crash_log_prev_path());
  ASSERT_TRUE(ensure_config_dir());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

const QString SEND = QStringLiteral("📧  Bericht senden");
const QString CLOSE = QStringLiteral("Schließen");

}  // namespace

TEST(CrashReportBox, ClosingSendsNothingAndDeletesTheReport) {
  app();
  test::ScopedAppData appdata;
  write_prev("\nORVEL fatal fault: SIGSEGV (segmentation fault)\nThread 1 \"ORVEL\" (faulting thread):\n");
  BoxAnswerer answer(CLOSE);
  // Collects the links instead of opening a mail program, so the list shows whether anything would
  // have been sent.
  QList<QUrl> opened;
  const CrashReportOutcome out = _offer_crash_report([&](const QUrl& url) { opened << url; });

  ASSERT_TRUE(answer.seen.seen);
  EXPECT_EQ(answer.seen.title, QStringLiteral("ORVEL – Absturzbericht"));
  EXPECT_EQ(answer.seen.icon, QMessageBox::Warning);
  EXPECT_EQ(answer.seen.text, crash_report_box_text(QStringLiteral("support@orvel.app")));
  // The file began and ended with a newline; the box is expected to show the report trimmed, with
  // its inner line break kept.
  EXPECT_EQ(answer.seen.detail,
            QStringLiteral("ORVEL fatal fault: SIGSEGV (segmentation fault)\nThread 1 \"ORVEL\" (faulting thread):"));
  EXPECT_TRUE(answer.seen.buttons.contains(SEND));
  EXPECT_TRUE(answer.seen.buttons.contains(CLOSE));
  EXPECT_TRUE(out.shown);
  EXPECT_FALSE(out.sent);
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(crash_log_prev_path()));

  // The next start has nothing to offer.
  BoxAnswerer again(CLOSE);
  EXPECT_FALSE(_offer_crash_report([&](const QUrl& url) { opened << url; }).shown);
  EXPECT_FALSE(again.seen.seen);
}

TEST(CrashReportBox, SendingHandsTheMailLinkToTheOpener) {
  app();
  test::ScopedAppData appdata;
  // Saved before the box opens, because both its text and the mail link have to use this address.
  _save_config(Json{{"support_email", "crash@example.org"}});
  write_prev("ORVEL fatal fault: SIGABRT (abort), signal 6\n");
  BoxAnswerer answer(SEND);
  QList<QUrl> opened;
  const CrashReportOutcome out = _offer_crash_report([&](const QUrl& url) { opened << url; });

  ASSERT_TRUE(answer.seen.seen);
  EXPECT_TRUE(answer.seen.text.contains(QStringLiteral("crash@example.org")));
  EXPECT_TRUE(out.sent);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], crash_report_mailto(QStringLiteral("crash@example.org"),
                                           QStringLiteral("ORVEL fatal fault: SIGABRT (abort), signal 6")));
  // The check above builds its expected link with the project's own helper; this one pins the
  // literal encoded form, such as %20 for the space in the subject.
  EXPECT_TRUE(opened[0].toString(QUrl::FullyEncoded)
                  .startsWith(QStringLiteral("mailto:crash@example.org?subject=ORVEL%20Absturzbericht&body=")));
  EXPECT_FALSE(QFileInfo::exists(crash_log_prev_path()));
}

TEST(CrashReportBox, EmptyOrMissingReportShowsNoBox) {
  app();
  // First a file holding only white space, then no file at all; each round gets its own
  // ScopedAppData, so nothing carries over.
  for (const bool empty_file : {true, false}) {
    test::ScopedAppData appdata;
    if (empty_file) write_prev(" \n ");
    BoxAnswerer answer(CLOSE);
    bool opened = false;
    const CrashReportOutcome out = _offer_crash_report([&](const QUrl&) { opened = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.shown) << empty_file;
    EXPECT_FALSE(answer.seen.seen) << empty_file;
    EXPECT_FALSE(opened);
    // The blank file must be deleted even though no box was shown for it.
    EXPECT_FALSE(QFileInfo::exists(crash_log_prev_path())) << empty_file;
  }
}

TEST(QtApplicationSetUp, StyleToolTipsAndLifetime) {
  OrvelApplication& a = app();
  EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
  // What the start-up put into the environment for the window system is gone: children do not inherit it.
  EXPECT_FALSE(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
  // The style sheet wraps the style; without it the base style shows.
  const QString sheet = a.styleSheet();
  a.setStyleSheet(QString());
  EXPECT_STREQ(a.style()->metaObject()->className(), "QFusionStyle");
  // Put back because all tests share the application and the last check compares this very sheet.
  a.setStyleSheet(sheet);
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_EQ(QApplication::palette().color(QPalette::ToolTipBase), QColor(QStringLiteral("#1a1b22")));
  EXPECT_EQ(QApplication::palette().color(QPalette::ToolTipText), QColor(QStringLiteral("#ffffff")));
  EXPECT_EQ(a.styleSheet(), QStringLiteral("QToolTip{background:#1a1b22;color:white;border:1px solid #00b4d8;"
                                           "border-radius:10px;padding:12px 16px;font-size:21px;}"));
}

namespace {
class ThrowingObject : public QObject {
 public:
  int handled = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("handler failure");
    if (e->type() == QEvent::Type(QEvent::User + 1)) {
      ++handled;
      return true;
    }
    return QObject::event(e);
  }
};
}  // namespace

TEST(QtApplicationSetUp, ExceptionInAnEventHandlerIsLoggedAndTheLoopGoesOn) {
  app();
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("orvel.log"));
  set_exception_log_path(log);
  ThrowingObject target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  // Both events are queued before processEvents runs, so one call has to deliver the second after
  // the first has thrown. Qt owns and deletes posted events.
  QCoreApplication::postEvent(&target, new QEvent(QEvent::Type(QEvent::User + 1)));
  QCoreApplication::processEvents();
  EXPECT_EQ(target.handled, 1);  // the event after the failing one is still delivered
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // ThrowingObject has no Q_OBJECT macro, so its meta-object still reports the base class name
  // QObject.
  EXPECT_TRUE(text.contains(QStringLiteral("Uncaught exception (event handler of QObject)"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("std::runtime_error: handler failure"))) << text.toStdString();
  // The path is global state and its folder disappears with dir, so it is reset for whatever runs
  // next.
  set_exception_log_path({});
}
