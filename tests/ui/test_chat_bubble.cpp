// Chat bubble, text input, height handle and stage: size rules and widget behaviour.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "ui/chat_bubble.h"
#include "ui/main_layout.h"

using namespace orvel;

namespace {

// Checks the size rules of the chat bubble as plain functions on number tables, then the widgets
// that apply them: the text input, the chat log that hosts it, the drag handle and the stage with
// its overlay. The widget tests call ensure_qapp first, because a QWidget needs a QApplication;
// the rule tests do without. The function creates one only if none exists, and returns null when
// it found one, so callers ignore the result.
QApplication* ensure_qapp() {
  static int argc = 1;
  static char arg0[] = "test_chat_bubble";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                 ? nullptr
                                 : new QApplication(argc, argv);
  return app;
}

// Delivers the event synchronously, so a caller can check its effect on the next line. The local
// position stays at the widget's centre and only the global y varies, which means a drag has to be
// computed from global coordinates, even if the handle itself moves.
void send_mouse(QWidget* w, QEvent::Type type, int global_y, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPoint local(w->width() / 2, w->height() / 2);
  const QPoint global(w->mapToGlobal(local).x(), global_y);
  QMouseEvent ev(type, local, global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}

}  // namespace

TEST(ChatRules, FloatingWidth) {
  // The bubble never gets narrower than 240 px: windows of 100 and 0 px both give 240, while 300
  // already gives 256.
  const struct {
    int window, bubble;
  } cases[] = {{700, 533}, {636, 489}, {1000, 739}, {400, 326}, {300, 256}, {100, 240}, {0, 240}};
  for (const auto& c : cases) EXPECT_EQ(floating_width_for(c.window), c.bubble) << c.window;
}

TEST(ChatRules, GripMaximumAndDraggedHeight) {
  // The limit is 55 % of the stage height but at least 130: a stage of 300 gives 165, and one of
  // 100 would give 55 and is raised to 130.
  EXPECT_EQ(grip_max_height(300), 165);
  EXPECT_EQ(grip_max_height(100), 130);
  EXPECT_EQ(grip_max_height(1000), 550);
  // The new height is the height at the press plus the distance moved up, then limited. From 130
  // at y = 500, moving to 300 asks for 330 and gets 165; moving to 600 asks for 30 and gets 90.
  const struct {
    int press_h, press_y, y, stage, expected;
  } cases[] = {
      {130, 500, 480, 300, 150},  // 20 px up
      {130, 500, 300, 300, 165},  // capped by 55 % of the stage
      {130, 500, 600, 300, 90},   // never below 90
      {130, 500, 500, 300, 130},
      {130, 500, 0, 100, 130},    // a small stage still allows 130
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChatGrip::dragged_height(c.press_h, c.press_y, c.y, c.stage), c.expected) << c.y << " " << c.stage;
}

TEST(ChatRules, InitialHeightAndFontSize) {
  // Without a stored height the bubble starts at 130; a stored one is held between 90 and 900.
  EXPECT_EQ(initial_chat_height(std::nullopt), 130);
  EXPECT_EQ(initial_chat_height(50), 90);
  EXPECT_EQ(initial_chat_height(2000), 900);
  EXPECT_EQ(initial_chat_height(222), 222);
  EXPECT_EQ(clamp_chat_font_size(30), 26);
  EXPECT_EQ(clamp_chat_font_size(5), 12);
  EXPECT_EQ(clamp_chat_font_size(17), 17);
  EXPECT_EQ(font_size_from_style(chat_bubble_style(17)), 17);
  // A style without a font size falls back to 22, and with several sizes the first one counts.
  EXPECT_EQ(font_size_from_style(QStringLiteral("color:red;")), 22);
  EXPECT_EQ(font_size_from_style(QStringLiteral("a{font-size: 14px} b{font-size:20px}")), 14);
}

TEST(ChatRules, InputHeightFromOneToFourLines) {
  // The wanted height is the content plus 14 px, held between one and four lines. With 26 px
  // lines, content of 52 gives 66, and 130 stops at 4 * 26 + 14 = 118. Empty content still gets
  // one line, 40.
  const struct {
    int line, content, expected;
  } cases[] = {{26, 26, 40}, {26, 52, 66}, {26, 104, 118}, {26, 130, 118}, {26, 0, 40}, {26, 1000, 118}};
  for (const auto& c : cases) EXPECT_EQ(input_wanted_height(c.line, c.content), c.expected) << c.content;
  // The reserve is the input height plus 16 but at least 62: 40 would need only 56 and gets 62,
  // while 118 gets 134.
  EXPECT_EQ(input_reserve_for(40), 62);
  EXPECT_EQ(input_reserve_for(118), 134);
  // The picture gets the bubble's width less 60 and height less 56, with a minimum of 80 by 50
  // that the second case falls back to.
  EXPECT_EQ(chat_image_target(QSize(533, 130)), QSize(473, 74));
  EXPECT_EQ(chat_image_target(QSize(100, 40)), QSize(80, 50));
}

TEST(WrapInput, EnterSendsShiftEnterBreaksTheLine) {
  ensure_qapp();
  WrapInput input;
  input.resize(400, 60);
  input.show();
  QSignalSpy sent(&input, &WrapInput::returnPressed);
  QTest::keyClicks(&input, QStringLiteral("Hallo"));
  QTest::keyClick(&input, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(&input, QStringLiteral("Welt"));
  EXPECT_EQ(sent.count(), 0);
  EXPECT_EQ(input.text(), QStringLiteral("Hallo\nWelt"));
  QTest::keyClick(&input, Qt::Key_Return);
  EXPECT_EQ(sent.count(), 1);
  // Qt reports the keypad's Enter as a key of its own, separate from Return, so it has to be
  // handled as well.
  QTest::keyClick(&input, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(sent.count(), 2);
  EXPECT_EQ(input.text(), QStringLiteral("Hallo\nWelt")) << "Enter does not enter the text";
}

TEST(WrapInput, GrowsFromOneToFourLinesThenStops) {
  ensure_qapp();
  WrapInput input;
  input.resize(400, 60);
  input.show();
  // The line height comes from the input's own font, so the expected heights hold whatever font
  // the platform supplies.
  const int line = QFontMetrics(input.document()->defaultFont()).lineSpacing();
  QStringList lines;
  for (int n = 1; n <= 6; ++n) {
    lines << QStringLiteral("Zeile %1").arg(n);
    input.setText(lines.join(QLatin1Char('\n')));
    EXPECT_EQ(input.wanted_height(), std::min(n, 4) * line + 14) << n << " lines";
  }
  // A long line wraps at the width and counts as several lines.
  input.setText(QString(400, QLatin1Char('x')));
  EXPECT_GT(input.wanted_height(), line + 14);
  // A megabyte of text costs no more than four lines.
  input.setText(QStringLiteral("wort ").repeated((1 << 20) / 5));
  EXPECT_EQ(input.wanted_height(), 4 * line + 14);
  input.setText(QString());
  EXPECT_EQ(input.wanted_height(), line + 14);
}

TEST(WrapInput, AsksForItsHeightOnEveryChange) {
  ensure_qapp();
  WrapInput input;
  input.resize(400, 60);
  QSignalSpy wanted(&input, &WrapInput::heightWanted);
  input.setText(QStringLiteral("a\nb"));
  ASSERT_FALSE(wanted.isEmpty());
  // One change may ask more than once, so only the last request has to match the final height.
  EXPECT_EQ(wanted.last().at(0).toInt(), input.wanted_height());
}

TEST(ChatLogTextEdit, ReserveAndHostedInputGeometry) {
  ensure_qapp();
  ChatLogTextEdit chat;
  chat.resize(500, 200);
  auto* input = new WrapInput;
  chat.set_input(input);
  chat.show();
  EXPECT_EQ(input->parentWidget(), &chat);
  EXPECT_TRUE(input->isHidden());

  chat.set_input_open(true);
  EXPECT_FALSE(input->isHidden());
  // The return value is the change in the reserve, not the reserve itself: going from 62 to 134
  // gives 72, and a height of 66 then needs 82, which gives -52.
  EXPECT_EQ(chat.set_input_height(40), 0);     // one line fits the base reserve
  EXPECT_EQ(chat.set_input_height(118), 72);   // four lines: reserve 134
  EXPECT_EQ(chat.reserve(), 134);
  const QRect vp = chat.viewport()->geometry();
  // The input sits in the reserve below the viewport, starting 2 px under it and 4 px lower than
  // the reserve: 134 - 4 = 130.
  EXPECT_EQ(input->geometry(), QRect(vp.x(), vp.y() + vp.height() + 2, vp.width(), 130));
  EXPECT_EQ(chat.set_input_height(66), -52);

  chat.set_input_open(false);
  EXPECT_TRUE(input->isHidden());
  EXPECT_EQ(chat.reserve(), ChatLogTextEdit::BASE_RESERVE);
}

TEST(ChatGrip, DraggingOnA300PxStageStopsAt165) {
  ensure_qapp();
  QWidget stage;
  stage.setFixedSize(400, 300);
  QWidget chat(&stage);
  chat.setFixedHeight(130);
  int changes = 0;
  int done = -1;
  // The first callback gets the final height on release; the second runs only when a move really
  // changes the height.
  ChatGrip grip(&stage, &chat, &stage, [&](int h) { done = h; }, [&] { ++changes; });
  stage.show();

  const int y0 = grip.mapToGlobal(QPoint(0, 8)).y();
  send_mouse(&grip, QEvent::MouseButtonPress, y0, Qt::LeftButton, Qt::LeftButton);
  send_mouse(&grip, QEvent::MouseMove, y0 - 20, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chat.height(), 150);
  send_mouse(&grip, QEvent::MouseMove, y0 - 500, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chat.height(), 165);
  send_mouse(&grip, QEvent::MouseMove, y0 - 600, Qt::NoButton, Qt::LeftButton);  // no change: no callback
  EXPECT_EQ(changes, 2);
  send_mouse(&grip, QEvent::MouseMove, y0 + 500, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(chat.height(), 90);
  send_mouse(&grip, QEvent::MouseButtonRelease, y0 + 500, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(done, 90);
  // Moves without a press do nothing.
  send_mouse(&grip, QEvent::MouseMove, y0 - 50, Qt::NoButton, Qt::LeftButton);
  // Had the drag still been active, this move would have asked for 130 + 50 = 180 and set the
  // limit of 165.
  EXPECT_EQ(chat.height(), 90);
}

TEST(StageWidget, VideoFillsTheStageAndTheOverlaySitsAtTheBottom) {
  ensure_qapp();
  // The video is created without a parent; the stage becomes its parent and so deletes it.
  auto* video = new QWidget;
  StageWidget stage(video);
  auto* layout = new QVBoxLayout(stage.overlay);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(stage.overlay);
  content->setFixedHeight(300);
  layout->addWidget(content);
  auto* chat = new QWidget(stage.overlay);
  auto* grip = new QWidget(stage.overlay);
  grip->setFixedSize(64, 16);
  stage.overlay->set_grip(grip, chat);

  stage.resize(500, 600);
  stage.show();
  // Layout requests are posted events, so they have to run before the geometry is read.
  QTest::qWait(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(video->parentWidget(), &stage);
  EXPECT_EQ(video->geometry(), QRect(0, 0, 500, 600));
  EXPECT_EQ(stage.overlay->geometry(), QRect(0, 300, 500, 300));

  // A stage lower than the overlay wants: the overlay takes the whole stage.
  stage.resize(500, 250);
  // Resizing a visible widget sends its resize event at once, so the overlay is expected in place
  // without processing events.
  EXPECT_EQ(stage.overlay->geometry(), QRect(0, 0, 500, 250));

  // Less content than 220 px: the overlay keeps 220.
  content->setFixedHeight(50);
  stage.resize(500, 600);
  QTest::qWait(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(stage.overlay->geometry(), QRect(0, 380, 500, 220));

  // The handle is hidden with the bubble and otherwise straddles its top edge, centred.
  chat->hide();
  stage.overlay->place_grip();
  EXPECT_TRUE(grip->isHidden());
  chat->show();
  chat->setGeometry(10, 100, 300, 80);
  stage.overlay->place_grip();
  EXPECT_FALSE(grip->isHidden());
  // Half of the 64 by 16 handle is subtracted each way: it is centred on the stage at x = 218 and
  // its middle lies on the bubble's top edge.
  EXPECT_EQ(grip->pos(), QPoint(500 / 2 - 32, 100 - 8));
}
