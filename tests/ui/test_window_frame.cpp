// Window chrome on the offscreen platform: title bar, caption buttons, status label, resize strips,
// dialog placement and the rounded mask.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "support/test_support.h"
#include "ui/look.h"
#include "support/widget_support.h"
#include "ui/window_frame.h"

using namespace orvel;

namespace {

// A frameless top-level window whose first item is the title bar, like the main window's card.
struct TitleWindow {
  // The bar and the layout are children of win, so win deletes them when the struct goes out of
  // scope; bar is a borrowed pointer.
  QWidget win;
  WindowTitleBar* bar;
  TitleWindow() {
    win.setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    auto* l = new QVBoxLayout(&win);
    // With 14 px on each side the 700 px wide window gives the bar 672 px. The logo test relies on
    // this when it waits for a bar width of window width minus 28.
    l->setContentsMargins(14, 14, 14, 14);
    bar = new WindowTitleBar(&win);
    l->addWidget(bar);
    l->addStretch(1);
    win.setGeometry(100, 80, 700, 714);
    win.show();
    // EXPECT is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow. A failed exposure is therefore recorded and the test goes on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&win));
  }
};

// Delivers one event synchronously, past the window system. The button argument is the one that
// changed and buttons is the set held afterwards: a drag move passes NoButton and LeftButton, a
// release passes LeftButton and NoButton.
void send_mouse(QWidget* target, QEvent::Type type, const QPoint& local, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
  // The global position comes from where the target is at this moment. Once a drag has moved the
  // window, the same local point stands for another place on the screen.
  QMouseEvent e(type, local, target->mapToGlobal(local), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &e);
}

}  // namespace

// Checks for each target that the hit test, the signal and the stored drag position agree. If the
// first differed from the other two, a press could drag from a spot the bar reports as no caption.
TEST(WindowFrame, CaptionButtonsNeverStartADragButTheRestOfTheBarDoes) {
  test::gui_app();
  TitleWindow tw;
  WindowTitleBar* bar = tw.bar;
  struct Case {
    const char* name;
    QWidget* target;
    bool drags;
  };
  // The labels and the dot are child widgets of the bar, yet a press on them has to start a drag
  // just as a press on the bare bar does.
  const Case cases[] = {
      {"min", bar->min_btn, false},    {"max", bar->max_btn, false},      {"close", bar->close_btn, false},
      {"logo", bar->logo_lbl, true},   {"tagline", bar->tagline_lbl, true}, {"camera dot", bar->cam_dot, true},
      {"empty bar", bar, true},
  };
  for (const auto& c : cases) {
    // A fresh spy for each case starts the count at zero, so an earlier drag cannot satisfy a
    // later case.
    QSignalSpy spy(bar, &WindowTitleBar::drag_started);
    // The middle of the bar belongs to the logo, so the bare bar is pressed a quarter of the way
    // in: 672 / 4 = 168 px from its left edge.
    const QPoint centre = c.target == bar ? QPoint(bar->width() / 4, bar->height() / 2) : c.target->rect().center();
    // The hit test takes bar coordinates, while the press below takes the target's own, hence the
    // mapping here.
    EXPECT_EQ(bar->is_caption_point(c.target->mapTo(bar, centre)), c.drags) << c.name;
    QTest::mousePress(c.target, Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_EQ(spy.count(), c.drags ? 1 : 0) << c.name;
    EXPECT_EQ(bar->_drag_pos.has_value(), c.drags) << c.name;
    // Released away from the target, so a button press does not become a click.
    send_mouse(c.target, QEvent::MouseButtonRelease, QPoint(-40, -40), Qt::LeftButton, Qt::NoButton);
    // For the three buttons the position was empty before too; for the others the release has to
    // clear it, or later moves would go on dragging.
    EXPECT_FALSE(bar->_drag_pos.has_value()) << c.name;
  }
  EXPECT_TRUE(tw.win.isVisible());  // no caption action ran on a bare press
  EXPECT_FALSE(tw.win.isMaximized());
}

TEST(WindowFrame, DraggingTheLogoMovesTheWindowWithThePointer) {
  test::gui_app();
  TitleWindow tw;
  // The start is read back and not assumed to be (100, 80), so the test checks the distance moved
  // and does not depend on where the platform put the window.
  const QPoint start = tw.win.pos();
  const QPoint at = tw.bar->logo_lbl->rect().center();
  QTest::mousePress(tw.bar->logo_lbl, Qt::LeftButton, Qt::NoModifier, at);
  // The local point is mapped before the window moves, so the global pointer lies exactly (37, 21)
  // from the press. The window has to follow by the same amount.
  send_mouse(tw.bar->logo_lbl, QEvent::MouseMove, at + QPoint(37, 21), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(tw.win.pos(), start + QPoint(37, 21));
  send_mouse(tw.bar->logo_lbl, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
  // After the release a move without the button does nothing.
  const QPoint after = tw.win.pos();
  send_mouse(tw.bar, QEvent::MouseMove, QPoint(5, 5), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(tw.win.pos(), after);
}

TEST(WindowFrame, DoubleClickMaximisesAndTheSecondRestoresTheExactGeometry) {
  test::gui_app();
  TitleWindow tw;
  // This differs from the fixture's own geometry, so a restore to some default rectangle cannot
  // pass by chance.
  const QRect before(123, 77, 711, 702);
  tw.win.setGeometry(before);
  // Lets pending events run, so that the geometry to be remembered is settled before the first
  // double click.
  QTest::qWait(0);
  ASSERT_EQ(tw.win.geometry(), before);
  QTest::mouseDClick(tw.bar->logo_lbl, Qt::LeftButton);
  // Both conditions are needed: the maximised state can be set before the new size arrives, and
  // restoring from an unchanged geometry would prove nothing.
  ASSERT_TRUE(test::wait_until([&] { return tw.win.isMaximized() && tw.win.geometry() != before; }));
  // A different child takes the second double click, which shows that the toggle is not tied to
  // the logo.
  QTest::mouseDClick(tw.bar->cam_dot, Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([&] { return !tw.win.isMaximized(); }));
  // The old rectangle may come back later than the state change, so it gets a wait of its own.
  EXPECT_TRUE(test::wait_until([&] { return tw.win.geometry() == before; }, std::chrono::seconds(2)))
      << "geometry after restore differs";
}

TEST(WindowFrame, StatusBlinkThenSteadyLeavesTheLabelVisible) {
  test::gui_app();
  TitleWindow tw;
  StatusLabel* s = tw.bar->status_lbl;
  // Zero size and outside the layout: the texts never show on screen.
  EXPECT_EQ(s->size(), QSize(0, 0));
  EXPECT_EQ(tw.bar->layout()->indexOf(s), -1);

  s->set_status(QStringLiteral("DENKT"), QStringLiteral("#7c3aed"), true);
  EXPECT_TRUE(s->blinking());
  EXPECT_EQ(s->_bt.interval(), 480);
  s->_bt.setInterval(5);  // let the test see the toggling without waiting half a second per tick
  s->_bt.start();
  // Hidden, shown, hidden again makes a full blink cycle. It also leaves the label hidden, so the
  // switch to steady below has something to undo.
  ASSERT_TRUE(test::wait_until([&] { return s->isHidden(); }));
  ASSERT_TRUE(test::wait_until([&] { return !s->isHidden(); }));
  ASSERT_TRUE(test::wait_until([&] { return s->isHidden(); }));

  s->set_status(QStringLiteral("SPRICHT"), QStringLiteral("#c084fc"), false);
  EXPECT_FALSE(s->blinking());
  EXPECT_FALSE(s->isHidden());
  // Waits for about six ticks of the 5 ms interval set above; a timer that was still running would
  // have hidden the label again by then.
  QTest::qWait(30);
  EXPECT_FALSE(s->isHidden());
  EXPECT_EQ(s->text(), QStringLiteral("SPRICHT"));
  // Shown at its natural size, the text is drawn in the status colour.
  s->setFixedSize(s->sizeHint());
  EXPECT_GT(test::pixels_near(s, QColor(QStringLiteral("#c084fc"))), 0);
}

TEST(WindowFrame, CameraDotKeepsItsPlaceAndShowsTheFlag) {
  test::gui_app();
  TitleWindow tw;
  WindowTitleBar* bar = tw.bar;
  // Both rectangles are taken before the flag is first shown. The dot must change its look without
  // being hidden or resized, because otherwise the buttons beside it would shift.
  const QRect dot = bar->cam_dot->geometry();
  const QRect close = bar->close_btn->geometry();
  bool flag = false;
  // The callback captures flag by reference, so each update sees the value the loop has just set.
  bar->set_camera_flag_source([&] { return flag; });
  // On, off and on again shows that neither state sticks.
  for (bool on : {true, false, true}) {
    flag = on;
    bar->_update_cam_dot();
    QApplication::processEvents();
    EXPECT_EQ(bar->camera_dot_on(), on);
    EXPECT_EQ(bar->cam_dot->toolTip(), on ? QStringLiteral("Kamera aktiv") : QString());
    // The comparison works both ways: the colour has to be present when the flag is on and absent
    // when it is off.
    EXPECT_EQ(test::pixels_near(bar->cam_dot, QColor(C_CAMERA_ON)) > 0, on) << "the dot shows the flag";
    EXPECT_FALSE(bar->cam_dot->isHidden());
    EXPECT_EQ(bar->cam_dot->geometry(), dot);
    EXPECT_EQ(bar->close_btn->geometry(), close);
  }
}

TEST(WindowFrame, TitleBarGeometryAndTalkTimeLabel) {
  test::gui_app();
  TitleWindow tw;
  WindowTitleBar* bar = tw.bar;
  EXPECT_EQ(bar->objectName(), QStringLiteral("windowTitleBar"));
  EXPECT_EQ(bar->height(), 92);
  for (WinCaptionButton* b : {bar->min_btn, bar->max_btn, bar->close_btn}) {
    // Sizes are scaled and then rounded to whole pixels. At a factor of 1.25 a button would be
    // lround(57.5) = 58 wide and 40 high.
    const double f = display_scale_factor();
    EXPECT_EQ(b->size(), QSize(int(std::lround(46 * f)), int(std::lround(32 * f)))) << b->kind().toStdString();
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
  }
  // Caption buttons sit at the right end in the order min, max, close.
  EXPECT_LT(bar->min_btn->mapTo(bar, QPoint()).x(), bar->max_btn->mapTo(bar, QPoint()).x());
  EXPECT_LT(bar->max_btn->mapTo(bar, QPoint()).x(), bar->close_btn->mapTo(bar, QPoint()).x());
  EXPECT_LE(bar->width() - (bar->close_btn->mapTo(bar, QPoint()).x() + bar->close_btn->width()), 12);
  // The logo is centred in the bar.
  const int logo_mid = bar->logo_lbl->mapTo(bar, bar->logo_lbl->rect().center()).x();
  // The 2 px tolerance absorbs integer rounding in the centre points and in the layout.
  EXPECT_NEAR(logo_mid, bar->width() / 2, 2);

  // The talk time starts hidden, and its text and its visibility are set by separate calls. The
  // text has to come back with its markup intact, since text() returns the source and not the
  // rendered words.
  EXPECT_TRUE(bar->timer_lbl->isHidden());
  bar->set_talk_time(QStringLiteral("<b>01:05</b>"));
  bar->set_talk_time_visible(true);
  EXPECT_FALSE(bar->timer_lbl->isHidden());
  EXPECT_EQ(bar->timer_lbl->text(), QStringLiteral("<b>01:05</b>"));
  bar->set_talk_time_visible(false);
  EXPECT_TRUE(bar->timer_lbl->isHidden());
}

// The logo is centred on a normal window and never runs into the talk time or the caption buttons on
// a narrow one (the window width follows the avatar video).
TEST(WindowFrame, LogoStaysCentredAndClearOfTheSideCells) {
  test::gui_app();
  struct Case {
    int window_width;
    bool timer_shown;
    bool centred;
  };
  // The bar is 28 px narrower than the window, so 700 gives 672 and 420 gives 392. At 420 centring
  // is not demanded, with or without the talk time; at 640 it still is, even with the talk time
  // shown.
  const Case cases[] = {{700, false, true}, {700, true, true}, {900, true, true}, {420, false, false},
                        {420, true, false}, {640, true, true}};
  for (const auto& c : cases) {
    TitleWindow tw;
    WindowTitleBar* bar = tw.bar;
    bar->set_talk_time(QStringLiteral("<span>⏱ 12:34</span>"));
    bar->set_talk_time_visible(c.timer_shown);
    // A larger minimum would stop the window from reaching the 420 px case.
    tw.win.setMinimumSize(0, 0);
    tw.win.resize(c.window_width, 714);
    // The layout follows the resize later, and the positions below mean nothing until the bar has
    // its final width.
    ASSERT_TRUE(test::wait_until([&] { return bar->width() == c.window_width - 28; }));
    QApplication::processEvents();
    const QRect logo(bar->logo_lbl->mapTo(bar, QPoint()), bar->logo_lbl->size());
    // One rectangle spans everything from the camera dot to the close button. QRect takes its
    // second point as inclusive, so this one reaches a pixel beyond the button on the right and at
    // the bottom, which makes the check slightly stricter.
    const QRect buttons(bar->cam_dot->mapTo(bar, QPoint()),
                        bar->close_btn->mapTo(bar, QPoint(bar->close_btn->width(), bar->close_btn->height())));
    const std::string what = std::to_string(c.window_width) + (c.timer_shown ? " with timer" : "");
    EXPECT_FALSE(logo.intersects(buttons)) << what;
    if (c.timer_shown) {
      const QRect timer(bar->timer_lbl->mapTo(bar, QPoint()), bar->timer_lbl->size());
      EXPECT_FALSE(logo.intersects(timer)) << what;
    }
    // Cases without centring are held to the other rules alone: no overlap, and the distance from
    // both ends of the bar.
    if (c.centred) {
      EXPECT_NEAR(logo.center().x(), bar->width() / 2, 2) << what;
      EXPECT_FALSE(bar->tagline_lbl->isHidden()) << what;
    }
    EXPECT_GE(logo.left(), 14) << what;
    EXPECT_LE(logo.right(), bar->width() - 12) << what;
  }
}

// Works on plain rectangles, so it needs no application object and no real screen.
TEST(WindowFrame, DialogCentringClampsToTheScreen) {
  const QRect screen(0, 0, 1920, 1040);
  struct Case {
    const char* name;
    QRect parent;
    QSize dialog;
    QRect screen;
    QPoint expected;
  };
  // Centred: 100 + (700 - 480) / 2 = 210 and 100 + (714 - 300) / 2 = 307. With a dialog wider than
  // its parent, (480 - 681) / 2 = -100.5 has to become -101, giving 399; plain integer division
  // would truncate to -100 and give 400. At the right, 1600 + 10 is limited to 1919 - 680 = 1239,
  // because QRect::right() is the last pixel, 1919. On the second screen 1700 + 110 = 1810 is
  // raised to that screen's left edge, 1920.
  const Case cases[] = {
      {"centred", QRect(100, 100, 700, 714), QSize(480, 300), screen, QPoint(210, 307)},
      {"odd difference rounds down", QRect(0, 0, 701, 715), QSize(480, 300), screen, QPoint(110, 207)},
      {"dialog wider than parent rounds down", QRect(500, 500, 480, 300), QSize(681, 321), screen,
       QPoint(399, 489)},
      {"clamped at the right and bottom", QRect(1600, 900, 700, 714), QSize(680, 320), screen,
       QPoint(1919 - 680, 1039 - 320)},
      {"clamped at the left and top", QRect(-600, -500, 700, 714), QSize(680, 320), screen, QPoint(0, 0)},
      {"larger than the screen goes to its top-left", QRect(100, 100, 700, 714), QSize(2500, 1300), screen,
       QPoint(0, 0)},
      {"second screen", QRect(1700, 0, 700, 714), QSize(480, 300), QRect(1920, 0, 1280, 1024),
       QPoint(1920, 207)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centred_dialog_position(c.parent, c.dialog, c.screen), c.expected) << c.name;
  }
}

// The position is set at once and corrected later, because a dialog can change its size when it is
// first laid out.
TEST(WindowFrame, PositionDialogCenterCentresNowAndAgainAfterTheFirstLayout) {
  test::gui_app();
  QWidget parent;
  parent.setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
  parent.setGeometry(50, 40, 700, 500);  // inside the offscreen screen (800 x 600)
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  QDialog dlg(&parent, Qt::Dialog | Qt::FramelessWindowHint);
  dlg.resize(400, 200);
  _position_dialog_center(&dlg, &parent);
  // Half the difference in size is added to the parent's corner: (700 - 400) / 2 and (500 - 200) /
  // 2 are both 150.
  EXPECT_EQ(dlg.pos(), QPoint(50 + 150, 40 + 150));
  dlg.resize(500, 300);  // the size after the first layout pass
  // The test makes no second call here. The new position has to come from follow-up work that the
  // first call left behind, so it needs a wait.
  EXPECT_TRUE(test::wait_until([&] { return dlg.pos() == QPoint(50 + 100, 40 + 100); }));

  // Larger than the screen: shrunk to it (as far as its minimum allows) and placed on it.
  QDialog big(&parent, Qt::Dialog | Qt::FramelessWindowHint);
  big.resize(1100, 880);
  _position_dialog_center(&big, &parent);
  // The size and the position are both expected straight after the call, without a wait.
  EXPECT_EQ(big.size(), QSize(800, 600));
  EXPECT_EQ(big.pos(), QPoint(0, 0));
  QDialog firm(&parent, Qt::Dialog | Qt::FramelessWindowHint);
  // The minimum width of 1050 is larger than the 800 px screen, so the width cannot shrink; the
  // height of 400 already fits. The size therefore stays as it was.
  firm.setMinimumWidth(1050);
  firm.resize(1050, 400);
  _position_dialog_center(&firm, &parent);
  EXPECT_EQ(firm.size(), QSize(1050, 400));

  // No parent: left where it is.
  QDialog lone;
  lone.move(33, 44);
  _position_dialog_center(&lone, nullptr);
  EXPECT_EQ(lone.pos(), QPoint(33, 44));
}

// QWidget::mask() returns an empty region when no mask is set, so an empty result stands for an
// unmasked widget. A radius of zero or less and an empty widget must all leave it that way.
TEST(WindowFrame, RoundedMaskCutsTheCornersOnly) {
  test::gui_app();
  struct Case {
    const char* name;
    QSize size;
    int radius;
    bool masked;
  };
  const Case cases[] = {
      {"card", QSize(480, 300), 26, true},
      {"main window", QSize(700, 714), 42, true},
      {"radius zero", QSize(480, 300), 0, false},
      {"negative radius", QSize(480, 300), -3, false},
      {"empty widget", QSize(0, 0), 26, false},
  };
  for (const auto& c : cases) {
    QWidget w;
    w.resize(c.size);
    _apply_rounded_window_mask(&w, c.radius);
    EXPECT_EQ(!w.mask().isEmpty(), c.masked) << c.name;
    if (!c.masked) continue;
    const QRegion m = w.mask();
    const int W = c.size.width(), H = c.size.height();
    // Two opposite corners have to be cut off, while the centre and points one pixel in from the
    // middle of the top and left edges stay. A mask that is too small or badly placed fails one of
    // these.
    EXPECT_FALSE(m.contains(QPoint(0, 0))) << c.name;
    EXPECT_FALSE(m.contains(QPoint(W - 1, H - 1))) << c.name;
    EXPECT_TRUE(m.contains(QPoint(W / 2, H / 2))) << c.name;
    EXPECT_TRUE(m.contains(QPoint(W / 2, 1))) << c.name;
    EXPECT_TRUE(m.contains(QPoint(1, H / 2))) << c.name;
    // One pixel of loss is accepted in each direction for the rounding of the curved outline.
    EXPECT_GE(m.boundingRect().width(), W - 1) << c.name;
    EXPECT_GE(m.boundingRect().height(), H - 1) << c.name;
  }
  _apply_rounded_window_mask(nullptr, 26);  // no crash
}

// A delta is either applied in full or refused with nullopt; it is not clamped to the minimum.
TEST(WindowFrame, ResizeEdgeGeometryNeverMovesTheOppositeEdge) {
  const QRect g(100, 50, 700, 714);
  const QSize minimum(636, 680);
  struct Case {
    const char* side;
    QPoint delta;
    std::optional<QRect> expected;
  };
  // Left by 64 leaves 700 - 64 = 636, exactly the minimum, and the right side stays at 164 + 636 =
  // 800; by 65 it would be 635 and is refused. Top by 35 would leave 679 of the required 680.
  // Movement across the strip's axis is ignored, such as the 9 in the first case, and an unknown
  // side name gives nullopt.
  const Case cases[] = {
      {"left", QPoint(-40, 9), QRect(60, 50, 740, 714)},
      {"left", QPoint(64, 0), QRect(164, 50, 636, 714)},
      {"left", QPoint(65, 0), std::nullopt},
      {"right", QPoint(30, 99), QRect(100, 50, 730, 714)},
      {"right", QPoint(-65, 0), std::nullopt},
      {"top", QPoint(5, -20), QRect(100, 30, 700, 734)},
      {"top", QPoint(0, 35), std::nullopt},
      {"bottom", QPoint(0, 40), QRect(100, 50, 700, 754)},
      {"bottom", QPoint(0, -34), QRect(100, 50, 700, 680)},
      {"bottom", QPoint(0, -35), std::nullopt},
      {"corner", QPoint(10, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resize_edge_geometry(QString::fromLatin1(c.side), g, c.delta, minimum), c.expected)
        << c.side << " " << c.delta.x() << "," << c.delta.y();
  }
}

TEST(WindowFrame, DraggingTheLeftStripPastTheMinimumKeepsTheLastAcceptedGeometry) {
  test::gui_app();
  QWidget win;
  win.setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
  auto* content = new QWidget(&win);  // content covering everything, like the card
  auto* l = new QVBoxLayout(&win);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(content);
  win.setMinimumSize(636, 680);
  win.setGeometry(100, 50, 700, 714);
  auto* left = new ResizeEdge(&win, QStringLiteral("left"));
  auto* right = new ResizeEdge(&win, QStringLiteral("right"));
  auto* top = new ResizeEdge(&win, QStringLiteral("top"));
  auto* bottom = new ResizeEdge(&win, QStringLiteral("bottom"));
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  // Places the strips after the window has its size. The side strips start 8 px down and end 8 px
  // above the bottom, 714 - 16 = 698 high, so the corners belong to the top and bottom strips and
  // no two strips overlap.
  layout_resize_edges(&win, left, right, top, bottom);
  EXPECT_EQ(left->geometry(), QRect(0, 8, 8, 714 - 16));
  EXPECT_EQ(right->geometry(), QRect(700 - 8, 8, 8, 714 - 16));
  EXPECT_EQ(top->geometry(), QRect(0, 0, 700, 8));
  EXPECT_EQ(bottom->geometry(), QRect(0, 714 - 8, 700, 8));
  // The strips lie above the content.
  EXPECT_EQ(win.childAt(3, 300), left);
  EXPECT_EQ(win.childAt(300, 710), bottom);
  EXPECT_EQ(left->cursor().shape(), Qt::SizeHorCursor);
  EXPECT_EQ(top->cursor().shape(), Qt::SizeVerCursor);

  // The inclusive right edge, 100 + 700 - 1 = 799, which a drag of the left strip must not change.
  const int right_edge = win.geometry().right();
  // A point in the strip's own coordinates, halfway across its 8 px width.
  const QPoint p(4, 300);
  QTest::mousePress(left, Qt::LeftButton, Qt::NoModifier, p);
  send_mouse(left, QEvent::MouseMove, p + QPoint(40, 0), Qt::NoButton, Qt::LeftButton);
  // The left edge goes from 100 to 140 and the width from 700 to 660, still above the minimum of
  // 636.
  ASSERT_TRUE(test::wait_until([&] { return win.geometry() == QRect(140, 50, 660, 714); }));
  // Past the minimum: ignored, the window stays at the last accepted geometry. The strip moved with the
  // window, so map the same global pointer positions.
  const QPoint press_global = QPoint(100, 50) + p;
  // Works the other way round from send_mouse: the screen point is given and the local one is
  // derived from where the strip is now. A local point would be off by the 40 px the strip has
  // already travelled.
  auto move_to_global = [&](const QPoint& g) {
    QMouseEvent e(QEvent::MouseMove, left->mapFromGlobal(g), g, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(left, &e);
  };
  // 90 px from the press would leave a width of 700 - 90 = 610, below the minimum of 636, so the
  // move has to be dropped whole.
  move_to_global(press_global + QPoint(90, 0));
  // Gives a late geometry change time to show up before the check.
  QTest::qWait(10);
  EXPECT_EQ(win.geometry(), QRect(140, 50, 660, 714));
  EXPECT_EQ(win.geometry().right(), right_edge);
  send_mouse(left, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(left->_drag_start.has_value());
}

// The dialog is not shown, so the sizes checked here have to be set when the bar is built and not
// by a later layout pass.
TEST(WindowFrame, DialogTitleBarLook) {
  test::gui_app();
  QDialog dlg(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
  auto* bar = new DialogTitleBar(&dlg, QStringLiteral("Titel"));
  EXPECT_EQ(bar->objectName(), QStringLiteral("dialogTitleBar"));
  EXPECT_EQ(bar->height(), 46);
  EXPECT_EQ(bar->title_lbl->text(), QStringLiteral("Titel"));
  EXPECT_EQ(bar->close_btn->text(), QStringLiteral("×"));
  EXPECT_EQ(bar->close_btn->size(), QSize(32, 28));
  EXPECT_EQ(bar->close_btn->focusPolicy(), Qt::NoFocus);
}

// Every shared style sheet must parse: Qt reports a broken one only as a warning and then ignores it.
TEST(WindowFrame, LookStyleSheetsParse) {
  test::gui_app();
  // Static because a message handler is a plain function pointer and the lambda may not capture
  // anything. It is cleared because a static list would survive into a repeated run of the test.
  static QStringList warnings;
  warnings.clear();
  // While this handler is installed, other messages are swallowed too, so the previous one is put
  // back before the result is checked.
  const auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
    if (msg.contains(QLatin1String("Could not parse"))) warnings << msg;
  });
  const char* sheets[] = {TT, THIN_SCROLL, THIN_SCROLLBAR_STYLE, DIALOG_STYLE, MAIN_WINDOW_STYLE, CARD_STYLE};
  for (const char* sheet : sheets) {
    QWidget w;
    w.setStyleSheet(QString::fromUtf8(sheet));
    // Polishing and showing the widget make Qt apply the sheet, so a parse warning comes up while
    // the handler is still listening.
    w.ensurePolished();
    w.show();
    QApplication::processEvents();
  }
  TitleWindow tw;  // the title bar's own sheets
  QApplication::processEvents();
  qInstallMessageHandler(old);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

namespace {

// The main window's background with the card inside its 14 px margin, its shadow drawn either by
// Qt's drop shadow effect (the look to keep) or by CardShadow.
struct CardHost {
  QWidget host;
  QFrame* card;
  explicit CardHost(bool with_effect) {
    host.setObjectName(QStringLiteral("mainWindow"));
    host.setStyleSheet(QString::fromLatin1(MAIN_WINDOW_STYLE));
    host.setAttribute(Qt::WA_StyledBackground, true);
    host.resize(320, 280);
    card = new QFrame(&host);
    card->setObjectName(QStringLiteral("card"));
    card->setStyleSheet(QString::fromLatin1(CARD_STYLE));
    // The host is 320 x 280, so 14 px on each side leaves 292 x 252.
    card->setGeometry(14, 14, 292, 252);
    if (with_effect) {
      auto* effect = new QGraphicsDropShadowEffect(card);
      effect->setBlurRadius(CARD_SHADOW_BLUR);
      effect->setColor(QColor(CARD_SHADOW_RGBA[0], CARD_SHADOW_RGBA[1], CARD_SHADOW_RGBA[2], CARD_SHADOW_RGBA[3]));
      effect->setOffset(0, CARD_SHADOW_OFFSET_Y);
      // The card takes ownership of the effect.
      card->setGraphicsEffect(effect);
    } else {
      // No pointer is kept here: the object attaches itself to the card's parent, where shadow()
      // finds it among the children.
      new CardShadow(card);
    }
    host.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
  }
  // Returns null for a host that was built with the effect.
  CardShadow* shadow() const { return host.findChild<CardShadow*>(); }
  // Both variants are turned into the same format without alpha, so their pixels can be compared
  // directly.
  QImage picture() { return host.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// The largest difference in a single channel: (10, 20, 30) against (12, 20, 25) gives 5. Unlike a
// sum, it bounds each channel by the same limit.
int channel_distance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace

TEST(WindowFrame, CardShadowLooksLikeTheDropShadowEffect) {
  test::gui_app();
  CardHost effect(true);
  CardHost cached(false);
  const QImage want = effect.picture();
  const QImage got = cached.picture();
  ASSERT_EQ(want.size(), got.size());
  const QRect card = cached.card->geometry();
  int worst = 0;
  QPoint worst_at;
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      // The two inset rectangles form a cross that leaves out the four corner squares. Those stay
      // in the comparison, because the shadow shows through outside the rounded corners.
      if (card.adjusted(CARD_RADIUS, 0, -CARD_RADIUS, 0).contains(x, y) ||
          card.adjusted(0, CARD_RADIUS, 0, -CARD_RADIUS).contains(x, y)) {
        continue;  // the card's own pixels
      }
      const int d = channel_distance(want.pixel(x, y), got.pixel(x, y));
      // The place of the worst pixel is kept for the failure message, since the number alone would
      // not say where the pictures differ.
      if (d > worst) {
        worst = d;
        worst_at = QPoint(x, y);
      }
    }
  }
  // A difference of up to 3 out of 255 per channel is accepted.
  EXPECT_LE(worst, 3) << "at " << worst_at.x() << "," << worst_at.y();
  // And there is a shadow: below the card the background is tinted blue, more than above it.
  const QColor background(C_OUTER_BG);
  const QColor below = got.pixelColor(card.center().x(), card.bottom() + 4);
  const QColor above = got.pixelColor(card.center().x(), card.top() - 4);
  EXPECT_GT(below.blue(), background.blue() + 10);
  EXPECT_GT(below.blue(), above.blue());
}

TEST(WindowFrame, CardShadowIsMadeOncePerCardSizeAndFollowsTheCard) {
  test::gui_app();
  CardHost h(false);
  CardShadow* shadow = h.shadow();
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(h.card->graphicsEffect(), nullptr);
  EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Qt keeps children in stacking order, lowest first, so the index just before the card means
  // directly beneath it. Another widget in between would lie on top of the shadow.
  const QObjectList& siblings = h.host.children();
  EXPECT_EQ(siblings.indexOf(shadow) + 1, siblings.indexOf(h.card)) << "stacked right under the card";
  EXPECT_EQ(h.host.childAt(h.card->geometry().center()), h.card);

  auto check_placed = [&](const char* step) {
    // The shadow reaches one blur radius beyond the card on each side, hence twice the radius in
    // width and height, and it has to keep its fixed offset from the card.
    EXPECT_EQ(shadow->pos(), h.card->pos() + card_shadow_origin()) << step;
    EXPECT_EQ(shadow->size(), h.card->size() + QSize(2 * CARD_SHADOW_BLUR, 2 * CARD_SHADOW_BLUR)) << step;
  };
  check_placed("at start");
  // The cache key changes when a pixmap's contents are replaced, so an equal key later on means
  // that the same picture is still in use.
  const qint64 first = shadow->shadow_pixmap().cacheKey();
  ASSERT_FALSE(shadow->shadow_pixmap().isNull());

  h.card->move(20, 16);
  h.host.repaint();
  QApplication::processEvents();
  check_placed("after a move");
  EXPECT_EQ(shadow->shadow_pixmap().cacheKey(), first) << "moves and repaints reuse the picture";

  h.card->resize(260, 230);
  QApplication::processEvents();
  check_placed("after a resize");
  EXPECT_NE(shadow->shadow_pixmap().cacheKey(), first) << "a new size makes a new picture";
}

TEST(WindowFrame, CardShadowPaintsNothingWhereTheCardCoversIt) {
  test::gui_app();
  CardHost h(false);
  CardShadow* shadow = h.shadow();
  ASSERT_NE(shadow, nullptr);
  // Card and shadow are siblings in the host's coordinates, so subtracting the shadow's position
  // gives the card's rectangle inside the shadow.
  const QRect card_in_shadow = h.card->geometry().translated(-shadow->pos());
  // A marker colour, so that any paint on top of it shows up as a different value.
  const QColor untouched(255, 0, 255);
  auto render = [&](const QRegion& region) {
    QImage img(shadow->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(untouched);
    // Empty render flags leave out the background and the children, so the image receives just
    // what the shadow itself paints.
    shadow->render(&img, QPoint(), region, QWidget::RenderFlags());
    return img;
  };
  // A repaint of the middle of the card (as every video frame asks for) leaves the picture alone.
  const QRect middle = card_in_shadow.adjusted(10, 40, -10, -40);
  const QImage inside = render(QRegion(middle));
  for (int y = 0; y < inside.height(); y += 3)
    for (int x = 0; x < inside.width(); x += 3)
      ASSERT_EQ(inside.pixelColor(x, y), untouched) << x << "," << y;
  // Below the card the shadow is painted.
  const QImage all = render(QRegion(shadow->rect()));
  EXPECT_NE(all.pixelColor(card_in_shadow.center().x(), card_in_shadow.bottom() + 6), untouched);
}

TEST(WindowFrame, CardShadowPictureSizeAndEmptyCard) {
  test::gui_app();
  // A default QSize is invalid, -1 by -1, and the next one is empty in one direction only; both
  // have to give a null image.
  EXPECT_TRUE(card_shadow_image(QSize()).isNull());
  EXPECT_TRUE(card_shadow_image(QSize(0, 40)).isNull());
  const QImage one = card_shadow_image(QSize(200, 100));
  EXPECT_EQ(one.size(), QSize(200 + 2 * CARD_SHADOW_BLUR, 100 + 2 * CARD_SHADOW_BLUR));
  // The second argument scales the pixels, not the logical size: twice as many in each direction,
  // with the ratio of 2 stored in the image so that it is drawn at the same size as the first.
  const QImage two = card_shadow_image(QSize(200, 100), 2.0);
  EXPECT_EQ(two.size(), one.size() * 2);
  EXPECT_DOUBLE_EQ(two.devicePixelRatio(), 2.0);
  // Tinted with the shadow colour; far corners stay clear.
  const QColor mid = one.pixelColor(one.width() / 2, one.height() - CARD_SHADOW_BLUR);
  EXPECT_GT(mid.alpha(), 0);
  EXPECT_GT(mid.blue(), mid.red());
  EXPECT_EQ(one.pixelColor(0, 0).alpha(), 0);
}
