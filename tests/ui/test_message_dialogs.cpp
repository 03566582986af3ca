// The styled message dialogs and the shared button style, driven like a user would on the
// offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <ostream>

#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/look.h"
#include "ui/message_dialogs.h"

using namespace orvel;

namespace {

QApplication* app() { return orvel::test::gui_app(); }

// Must be armed before the call that opens the dialog: that call returns only once the dialog is
// closed, so `act` has to run from inside it and is also what ends it.
void when_dialog_shows(std::function<void(MessageDialog*)> act) { orvel::test::when_dialog_shows<MessageDialog>(std::move(act)); }
using orvel::test::press_escape;

}  // namespace

// Each row closes the dialog by another route, and the value handed back by _orvel_confirm must be
// true for the yes button alone.
TEST(MessageDialogs, ConfirmReturnsTrueOnlyForYes) {
  app();
  QWidget parent;
  parent.setGeometry(100, 100, 700, 714);
  parent.show();
  struct Case {
    const char* how;
    std::function<void(MessageDialog*)> act;
    bool expected;
  };
  const Case cases[] = {
      {"yes", [](MessageDialog* d) { d->yes_btn->click(); }, true},
      {"cancel", [](MessageDialog* d) { d->cancel_btn->click(); }, false},
      {"title bar x", [](MessageDialog* d) { d->title_bar()->close_btn->click(); }, false},
      {"escape", [](MessageDialog* d) { press_escape(d); }, false},
  };
  for (const auto& c : cases) {
    // Written by the callback while the dialog is open. It stays false if the callback did not
    // run, so the check after the call also proves that a dialog was shown.
    bool saw_buttons = false;
    when_dialog_shows([&](MessageDialog* d) {
      // The pointers are tested before yes_btn->text() is read, so a missing button gives a failed
      // check and not a crash. A null ok_btn is what sets a question apart from the plain notices.
      saw_buttons = d->kind() == MessageDialog::Kind::Confirm && d->yes_btn && d->cancel_btn && !d->ok_btn &&
                    d->yes_btn->text() == QStringLiteral("✔ Ja") && d->isModal();
      c.act(d);
    });
    EXPECT_EQ(_orvel_confirm(&parent, QStringLiteral("Frage"), QStringLiteral("Wirklich löschen?")), c.expected)
        << c.how;
    EXPECT_TRUE(saw_buttons) << c.how;
  }
}

TEST(MessageDialogs, InfoAndWarningCloseByOkCrossAndEscapeAndLookAlike) {
  app();
  // No expected result in these rows: the test looks at what the dialog showed and that each way
  // of closing it lets the call return.
  struct Case {
    const char* how;
    std::function<void(MessageDialog*)> act;
  };
  const Case cases[] = {
      {"ok", [](MessageDialog* d) { d->ok_btn->click(); }},
      {"title bar x", [](MessageDialog* d) { d->title_bar()->close_btn->click(); }},
      {"escape", [](MessageDialog* d) { press_escape(d); }},
  };
  // Both functions have the same signature, which the braced list needs to deduce one pointer
  // type. Running them through the same rows and the same expected string is what proves that they
  // look alike.
  for (auto fn : {&_orvel_info, &_orvel_warning}) {
    for (const auto& c : cases) {
      QString seen;
      when_dialog_shows([&](MessageDialog* d) {
        // Packs title, text, button label, sizes and style match into one string, so a single
        // comparison covers them. The first arg() call fills %1 to %3, and each later one takes
        // the lowest number left: 480, 300, 120 and a true comparison end as "480x300|120|1".
        seen = QStringLiteral("%1|%2|%3|%4x%5|%6|%7")
                   .arg(d->title_bar()->title_lbl->text(), d->message_lbl->text(), d->ok_btn->text())
                   .arg(d->width())
                   .arg(d->height())
                   .arg(d->ok_btn->width())
                   .arg(d->ok_btn->styleSheet() == _styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
        c.act(d);
      });
      fn(nullptr, QStringLiteral("Hinweis"), QStringLiteral("Gespeichert."));  // returns once closed
      EXPECT_EQ(seen, QStringLiteral("Hinweis|Gespeichert.|OK|480x300|120|1")) << c.how;
    }
  }
}

TEST(MessageDialogs, ConfirmGrowsForLongMessagesAndTheMaskCoversTheWholeDialog) {
  app();
  QString ten_lines;
  for (int i = 1; i <= 10; ++i) ten_lines += QStringLiteral("Zeile %1 der Nachricht<br>").arg(i);
  struct Case {
    const char* name;
    QString message;
    bool grows;
  };
  const Case cases[] = {
      {"short", QStringLiteral("Chat löschen?"), false},
      {"ten lines", ten_lines, true},
  };
  for (const auto& c : cases) {
    // Both are copied out while the dialog is open, since the test has no pointer to it after the
    // call returns.
    QSize size;
    QRect mask;
    when_dialog_shows([&](MessageDialog* d) {
      // The size check runs 0 ms after construction, inside the modal loop.
      test::wait_until([&] { return !d->mask().isEmpty(); }, std::chrono::seconds(5));
      size = d->size();
      mask = d->mask().boundingRect();
      // Rejecting counts as "no", hence the EXPECT_FALSE around the call below.
      d->reject();
    });
    EXPECT_FALSE(_orvel_confirm(nullptr, QStringLiteral("Frage"), c.message)) << c.name;
    if (c.grows) {
      // Only the height may grow: 320 is the size of the short dialog, and the width stays at 680
      // in both rows.
      EXPECT_GT(size.height(), 320) << c.name;
      EXPECT_EQ(size.width(), 680) << c.name;
    } else {
      EXPECT_EQ(size, QSize(680, 320)) << c.name;
    }
    // One pixel of slack on each axis, so 679x319 still passes for a 680x320 dialog. A mask left
    // over from before the dialog grew would be about 320 high and fail in the long row.
    EXPECT_GE(mask.height(), size.height() - 1) << c.name;
    EXPECT_GE(mask.width(), size.width() - 1) << c.name;
  }
}

TEST(MessageDialogs, FramelessDialogBaseForm) {
  app();
  // Lives on the stack and is not run modally, so the test decides when events are processed and
  // can look at the state before and after.
  FramelessDialog dlg(nullptr, QStringLiteral("📷  Kamera aktivieren?"));
  EXPECT_TRUE(dlg.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(dlg.isModal());
  EXPECT_EQ(dlg.styleSheet(), QString(DIALOG_STYLE));
  EXPECT_EQ(dlg.root_layout()->itemAt(0)->widget(), dlg.title_bar());
  EXPECT_EQ(dlg.root_layout()->spacing(), 0);
  EXPECT_EQ(dlg.title_bar()->title_lbl->text(), QStringLiteral("📷  Kamera aktivieren?"));
  dlg.resize(520, 300);
  // Resizing a dialog that is not shown yet leaves the mask empty. It appears with the first pass
  // of the event loop.
  EXPECT_TRUE(dlg.mask().isEmpty());
  QApplication::processEvents();  // the 0 ms step
  EXPECT_FALSE(dlg.mask().isEmpty());
  // The corner pixel lies outside the mask because the corners are cut off.
  EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
  dlg.show();
  dlg.resize(600, 400);  // a later size change keeps the mask whole
  // y = 395 is below the former height of 300, so only a mask rebuilt for 600x400 can contain this
  // point.
  EXPECT_TRUE(dlg.mask().contains(QPoint(300, 395)));
}

TEST(MessageDialogs, StyledButtonAccentIgnoresBackgroundAndBorder) {
  const QString ordinary = _styled_btn(QStringLiteral("x"));
  const QString custom = _styled_btn(QStringLiteral("x"), QStringLiteral("#ff0000"), QStringLiteral("#00ff00"));
  // Same colours as `custom`, with the accent flag added. The comparison below passes other
  // colours and an empty first argument and must still give the identical string, so none of the
  // three reaches an accent style.
  const QString accent = _styled_btn(QStringLiteral("x"), QStringLiteral("#ff0000"), QStringLiteral("#00ff00"), true);
  EXPECT_TRUE(ordinary.contains(QLatin1String("background:#2d3138")));
  EXPECT_TRUE(ordinary.contains(QLatin1String("border:1px solid #636b79")));
  EXPECT_TRUE(custom.contains(QLatin1String("background:#ff0000")));
  EXPECT_TRUE(custom.contains(QLatin1String("border:1px solid #00ff00")));
  EXPECT_EQ(accent, _styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  EXPECT_FALSE(accent.contains(QLatin1String("#ff0000")));
  EXPECT_FALSE(accent.contains(QLatin1String("#00ff00")));
  EXPECT_TRUE(accent.contains(QLatin1String("stop:0 #004899,stop:1 #00b4d8")));
  EXPECT_TRUE(accent.contains(QLatin1String("border:1px solid #00b4d8")));
  // The pressed border and the font belong to both variants, whatever their colours.
  for (const QString& s : {ordinary, accent}) {
    EXPECT_TRUE(s.contains(QLatin1String("QPushButton:pressed{border:2px solid white;}")));
    EXPECT_TRUE(s.contains(QLatin1String("font-size:20px;font-weight:800")));
  }
}
