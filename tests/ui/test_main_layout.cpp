// The main layout on the real application object: widget tree, bubble width and height rules, the
// input inside the bubble, font size, pictures, drops, the speak button and the navigation bar.
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "camera/camera_service.h"
#include "conversation/text_turns.h"
#include "core/localization.h"
#include "core/paths.h"
#include "stage_app_fixture.h"
#include "ui/chat_bubble.h"
#include "ui/main_layout.h"
#include "ui/nav_bar.h"
#include "ui/speak_button.h"
#include "ui/video_widget.h"
#include "ui/window_frame.h"
#include "support/app_peer.h"

using namespace orvel;
using orvel::test::StageApp;

namespace {

QString write_picture(const QString& dir, const QString& name, QSize size) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(QColor(40, 120, 200));
  const QString path = QDir(dir).filePath(name);
  // Qt reads GIF files but cannot write them, so a .gif name gets PNG data. For other names the
  // null format lets save() choose by the suffix.
  const QByteArray fmt = QFileInfo(name).suffix().toLower() == QLatin1String("gif") ? "PNG" : QByteArray();
  EXPECT_TRUE(img.save(path, fmt.isEmpty() ? nullptr : fmt.constData())) << path.toStdString();
  return path;
}

// Sends a drop of the given data to a widget and deletes the data (a drop event does not own it);
// returns whether the drop was accepted.
bool drop_on(QWidget* target, QMimeData* mime) {
  const std::unique_ptr<QMimeData> owned(mime);
  const QPoint at(target->width() / 2, target->height() / 2);
  // A drop is preceded by an enter event, as in a real drag. Only the drop's answer is returned; a
  // drop event starts out as ignored, so true means that a handler accepted it.
  QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// The caller gets ownership of the result; in these tests it is handed straight to drop_on, which
// deletes it.
QMimeData* urls_mime(const QStringList& paths) {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime->setUrls(urls);
  return mime;
}

}  // namespace

TEST_F(StageApp, WidgetTree) {
  ASSERT_NE(app->stage, nullptr);
  EXPECT_EQ(app->stage->video, app->vid_label);
  EXPECT_EQ(app->vid_label->parentWidget(), app->stage);
  EXPECT_EQ(app->stage->overlay->objectName(), QStringLiteral("stageOverlay"));
  EXPECT_EQ(app->chat->parentWidget(), app->stage->overlay);
  EXPECT_EQ(app->input->parentWidget(), app->chat);
  EXPECT_TRUE(app->chat->isHidden()) << "an empty bubble is hidden";
  EXPECT_TRUE(peer(*app)._chat_grip->isHidden());
  EXPECT_TRUE(peer(*app)._img_preview_strip->isHidden());
  EXPECT_EQ(app->speak_btn->size(), QSize(128, 128));
  // mic_btn and faster_talk_btn are further names for the same button, so a change through one is
  // seen through all three.
  EXPECT_EQ(app->mic_btn, app->speak_btn);
  EXPECT_EQ(app->faster_talk_btn, app->speak_btn);
  EXPECT_EQ(app->mic_label->text(), TR(QStringLiteral("speak_start")));
  EXPECT_EQ(peer(*app).dock_text_btn->size(), QSize(72, 72));
  EXPECT_EQ(peer(*app).dock_attach_btn->size(), QSize(72, 72));
  // Card: title bar, separator, frame hint, frame info, stage, navigation bar.
  ASSERT_EQ(app->card_layout->count(), 6);
  EXPECT_EQ(app->card_layout->itemAt(0)->widget(), app->title_bar);
  EXPECT_EQ(app->card_layout->itemAt(4)->widget(), app->stage);
  EXPECT_EQ(app->card_layout->itemAt(5)->widget(), app->nav_bar);
  EXPECT_TRUE(app->control_hint->isHidden());
  EXPECT_TRUE(app->frame_info->isHidden());
  // The overlay sits at the bottom of the stage, over the video, at least 220 px tall.
  const QRect og = app->stage->overlay->geometry();
  // QRect::bottom() is top + height - 1, so the lowest row of the stage is height() - 1.
  EXPECT_EQ(og.bottom(), app->stage->height() - 1);
  EXPECT_GE(og.height(), 220);
  EXPECT_EQ(app->vid_label->geometry(), QRect(QPoint(0, 0), app->stage->size()));
}

TEST_F(StageApp, BubbleWidthFollowsTheWindow) {
  EXPECT_EQ(app->width(), 700);
  EXPECT_EQ(app->_floating_width(), 533);
  EXPECT_EQ(app->chat->width(), 533);
  // The minimum width is lowered first, because otherwise the window could refuse to shrink to
  // 400.
  app->setMinimumWidth(200);
  app->resize(400, 714);
  settle();
  // The expected value is computed from the width the window really has, which a platform may set
  // differently from the 400 asked for.
  EXPECT_EQ(app->chat->width(), floating_width_for(app->width()));
  EXPECT_GE(app->chat->width(), 240);
}

TEST_F(StageApp, InputOpensGrowsAndClosesWithTheBubbleHeight) {
  ASSERT_EQ(app->chat->height(), 130);
  peer(*app).dock_text_btn->click();
  EXPECT_TRUE(peer(*app)._input_open);
  // The open input adds its base reserve of 62 to the bubble: 130 + 62 = 192.
  EXPECT_EQ(app->chat->height(), 192);
  EXPECT_TRUE(app->chat->isVisible()) << "an open input shows the bubble even without text";
  EXPECT_TRUE(app->input->isVisible());
  EXPECT_TRUE(peer(*app).dock_text_btn->styleSheet().contains(QStringLiteral("#FF3366")));
  settle();
  EXPECT_EQ(app->chat->height(), 192) << "one line fits the base reserve";
  EXPECT_FALSE(peer(*app)._chat_grip->isHidden());

  const int line = QFontMetrics(app->input->document()->defaultFont()).lineSpacing();
  app->input->setText(QStringLiteral("eins\nzwei\ndrei\nvier\nfünf"));
  // Five lines are typed but only four are counted, so the input stops growing at four lines and
  // scrolls beyond that. The line height comes from the input's own font, since it differs between
  // machines.
  const int reserve = 4 * line + 14 + 16;
  EXPECT_EQ(app->chat->reserve(), reserve);
  EXPECT_EQ(app->chat->height(), 130 + reserve);
  EXPECT_EQ(app->input->height(), reserve - 4);

  // Saving the height while the input is open stores it without the reserve.
  app->_save_chat_height(app->chat->height());
  // The saved height is 130 + reserve, and the reserve is taken off again before storing. If it
  // were kept, the bubble would come back too tall and grow with each save while the input is
  // open.
  EXPECT_EQ(cfg_int(_load_config(), "chat_height", 0), 130);

  peer(*app).dock_text_btn->click();
  EXPECT_FALSE(peer(*app)._input_open);
  EXPECT_EQ(app->chat->height(), 130);
  EXPECT_TRUE(app->input->isHidden());
  EXPECT_FALSE(peer(*app).dock_text_btn->styleSheet().contains(QStringLiteral("#FF3366")));
  settle();
  // The typed lines are still in the input, but they do not count as content, so closing the input
  // leaves an empty bubble, which hides.
  EXPECT_TRUE(app->chat->isHidden()) << "the input's text is no chat text";
}

TEST_F(StageApp, StoredHeightIsClampedAndNonNumbersFallBack) {
  const struct {
    Json value;
    int expected;
  } cases[] = {{Json(250), 250}, {Json(10), 90}, {Json(5000), 900}, {Json("abc"), 130}, {Json(150.5), 130}};
  // Whole numbers are held to 90..900, so 10 becomes 90 and 5000 becomes 900. Text and the
  // fraction 150.5 are not clamped or rounded but replaced by the default 130.
  for (const auto& c : cases) {
    update_config([&](Json& cfg) { cfg["chat_height"] = c.value; });
    // The height is read while the application object is built, so each case needs the
    // configuration written first and then a new object.
    ORVELApp other;
    EXPECT_EQ(other.chat->height(), c.expected) << c.value.dump();
  }
}

TEST_F(StageApp, FontSizeMenuAndClamps) {
  EXPECT_EQ(app->_chat_font_size(), 22);
  std::unique_ptr<QMenu> menu(app->_build_chat_context_menu(nullptr));
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(texts.first(), QStringLiteral("Schriftgröße"));
  EXPECT_FALSE(menu->actions().first()->isEnabled());
  EXPECT_TRUE(texts.contains(QStringLiteral("✓  22 px")));
  EXPECT_TRUE(texts.contains(QStringLiteral("     12 px")));
  EXPECT_EQ(texts.last(), QStringLiteral("➖  Kleiner  (−1)"));

  const auto trigger = [&](const QString& text) {
    // The menu is built anew for each trigger because its labels depend on the current size: once
    // 26 is chosen, its entry starts with a check mark in place of the blanks.
    std::unique_ptr<QMenu> m(app->_build_chat_context_menu(nullptr));
    for (QAction* a : m->actions())
      if (a->text() == text) a->trigger();
  };
  trigger(QStringLiteral("     26 px"));
  EXPECT_EQ(app->_chat_font_size(), 26);
  trigger(QStringLiteral("➕  Größer  (+1)"));
  EXPECT_EQ(app->_chat_font_size(), 26) << "Größer at 26 stays 26";
  // The bubble stores its size under the same key the chat history dialog reads, so a change in
  // one place also sets the other.
  EXPECT_EQ(cfg_int(_load_config(), "chat_history_font_size", 0), 26);
  EXPECT_TRUE(app->input->styleSheet().contains(QStringLiteral("font-size:26px")));
  app->_apply_chat_font_size(12);
  trigger(QStringLiteral("➖  Kleiner  (−1)"));
  EXPECT_EQ(app->_chat_font_size(), 12) << "Kleiner at 12 stays 12";
  app->_apply_chat_font_size(3);
  EXPECT_EQ(app->_chat_font_size(), 12);
}

TEST_F(StageApp, StoredFontSizeIsAppliedAtStart) {
  // A stored 40 is above the range and is brought down to 26 when the new object is built; the
  // input's style follows the clamped value.
  update_config([](Json& cfg) { cfg["chat_history_font_size"] = 40; });
  ORVELApp other;
  EXPECT_EQ(other._chat_font_size(), 26);
  EXPECT_TRUE(other.input->styleSheet().contains(QStringLiteral("font-size:26px")));
}

TEST_F(StageApp, TheTwentyFirstPictureLeavesTheRescaleListButStaysVisible) {
  QImage picture(2000, 1000, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QStringList keys;
  for (int i = 0; i < 21; ++i) {
    app->_add_chat_image(picture);
    // The key is noted right after each picture is added, since the list keeps only the newest 20
    // and the first entry is gone by the end.
    keys << peer(*app)._chat_images.last().first;
  }
  ASSERT_EQ(peer(*app)._chat_images.size(), 20);
  // With 21 pictures added, keys[0] has left the list and keys[1] is the oldest one remembered.
  EXPECT_EQ(peer(*app)._chat_images.first().first, keys[1]);
  EXPECT_EQ(keys.size(), keys.toSet().size()) << "keys are unique";
  QTextDocument* doc = app->chat->document();
  // Leaving the list does not remove the picture from the document, which still holds it under its
  // key. All 21 come from one picture at one bubble height, so this size serves as the starting
  // size for each of them.
  const QImage before = doc->resource(QTextDocument::ImageResource, QUrl(keys[0])).value<QImage>();
  ASSERT_FALSE(before.isNull());

  // A taller bubble: every remembered picture is registered larger; the oldest keeps its size.
  app->chat->setFixedHeight(400);
  app->_schedule_chat_image_rescale();
  app->_schedule_chat_image_rescale();  // coalesced
  EXPECT_TRUE(peer(*app)._rescale_pending);
  // The rescale runs later from the event loop, and the flag falls when it is done; the sizes
  // below are meaningless before that.
  ASSERT_TRUE(test::wait_until([&] { return !peer(*app)._rescale_pending; }, std::chrono::seconds(5)));
  const QImage oldest = doc->resource(QTextDocument::ImageResource, QUrl(keys[0])).value<QImage>();
  const QImage newest = doc->resource(QTextDocument::ImageResource, QUrl(keys[20])).value<QImage>();
  EXPECT_EQ(oldest.size(), before.size());
  EXPECT_GT(newest.height(), before.height());
  EXPECT_LE(newest.width(), app->_chat_image_target().width());
  EXPECT_LE(newest.height(), app->_chat_image_target().height());
  settle();
  EXPECT_TRUE(app->chat->isVisible()) << "pictures count as content";
}

TEST_F(StageApp, DropOnTheVideoAreaMakesThePendingPicture) {
  const QString gif = write_picture(data.base(), QStringLiteral("bild.gif"), QSize(64, 48));
  // The first path is no picture and is passed over, so the second is taken. note.txt does not
  // even exist, so the name alone must be enough to skip it.
  EXPECT_TRUE(drop_on(app.get(), urls_mime({QDir(data.base()).filePath(QStringLiteral("note.txt")), gif})));
  ASSERT_FALSE(peer(*app)._pending_image_path.isEmpty());
  const QFileInfo copy(peer(*app)._pending_image_path);
  // The pending picture is a copy in chat_images under a new name, so it no longer depends on the
  // dropped file. The suffix is kept, and the label shows the name of the dropped file.
  EXPECT_EQ(copy.absolutePath(), QFileInfo(config_path(QStringLiteral("chat_images"))).absoluteFilePath());
  EXPECT_TRUE(copy.fileName().startsWith(QStringLiteral("img_")));
  EXPECT_TRUE(copy.fileName().endsWith(QStringLiteral(".gif")));
  EXPECT_TRUE(copy.exists());
  EXPECT_FALSE(peer(*app)._img_preview_strip->isHidden());
  EXPECT_EQ(peer(*app)._img_name_lbl->text(), QStringLiteral("bild.gif"));
  EXPECT_FALSE(peer(*app)._img_thumb->pixmap()->isNull());
  EXPECT_TRUE(chat_text().isEmpty()) << "a pending picture is not sent at once";

  peer(*app)._img_remove_btn->click();
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
  EXPECT_TRUE(peer(*app)._img_preview_strip->isHidden());

  // Anything else is ignored.
  EXPECT_FALSE(drop_on(app.get(), urls_mime({QDir(data.base()).filePath(QStringLiteral("note.txt"))})));
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
}

TEST_F(StageApp, DropOfTwentyFilesTakesTheFirstPicture) {
  QStringList paths;
  for (int i = 0; i < 20; ++i)
    paths << write_picture(data.base(), QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0')), QSize(8, 8));
  EXPECT_TRUE(drop_on(app.get(), urls_mime(paths)));
  EXPECT_FALSE(peer(*app)._pending_image_path.isEmpty());
  // The names are padded to two digits, p00 to p19, in the order of the list. The first one wins,
  // and the other nineteen leave no copies behind.
  EXPECT_EQ(peer(*app)._img_name_lbl->text(), QStringLiteral("p00.png"));
  EXPECT_EQ(QDir(config_path(QStringLiteral("chat_images"))).entryList(QDir::Files).size(), 1);
}

TEST_F(StageApp, DropOnTheBubbleIsConsumedAndAGifDoesNothing) {
  // The bubble needs some text to be visible before anything can be dropped on it.
  app->_ui_append_html(QStringLiteral("Hallo"));
  settle();
  const QString before = chat_text();
  const QString gif = write_picture(data.base(), QStringLiteral("bild.gif"), QSize(64, 48));
  // The drop is accepted but has no effect. On the window the same GIF becomes the pending
  // picture; on the bubble it is neither kept nor sent, and the text edit must not insert it as a
  // link.
  EXPECT_TRUE(drop_on(app->chat->viewport(), urls_mime({gif})));
  settle();
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
  EXPECT_EQ(chat_text(), before);
  EXPECT_TRUE(session.image_b64.isEmpty());
}

TEST_F(StageApp, PngDroppedOnTheBubbleGoesToTheSession) {
  session.running();
  const QString png = write_picture(data.base(), QStringLiteral("foto.png"), QSize(1600, 1200));
  EXPECT_TRUE(drop_on(app->chat->viewport(), urls_mime({png})));
  // A drop on the bubble is sent at once, unlike one on the window, which waits as the pending
  // picture. 1600 x 1200 is halved to 800 x 600 on the way.
  ASSERT_EQ(session.image_b64.size(), 1);
  const QImage sent = QImage::fromData(QByteArray::fromBase64(session.image_b64[0].toLatin1()), "JPEG");
  EXPECT_EQ(sent.size(), QSize(800, 600));
  EXPECT_EQ(session.image_prompts[0], QString::fromUtf8(IMAGE_SESSION_PROMPT));
  EXPECT_TRUE(chat_text().contains(QStringLiteral("DU ›"))) << chat_text().toStdString();
  EXPECT_EQ(peer(*app)._chat_images.size(), 1);
}

TEST_F(StageApp, ImageDataDroppedOnTheBubbleIsSavedAndSent) {
  session.running();
  auto* mime = new QMimeData;
  QImage img(300, 200, QImage::Format_RGB32);
  img.fill(Qt::green);
  mime->setImageData(img);
  EXPECT_TRUE(drop_on(app->chat->viewport(), mime));
  ASSERT_EQ(session.image_b64.size(), 1);
  // The data carries a picture without a file. At 300 x 200 it is below the 800 pixel limit and
  // keeps its size; small pictures are not enlarged.
  EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(session.image_b64[0].toLatin1()), "JPEG").size(), QSize(300, 200));
}

TEST_F(StageApp, PastingAPictureIntoTheFocusedBubble) {
  session.running();
  QImage img(120, 90, QImage::Format_RGB32);
  img.fill(Qt::yellow);
  QGuiApplication::clipboard()->setImage(img);
  // The picture is read back at once, because a platform without a working clipboard would make
  // the paste do nothing and the test fail for no fault of the bubble.
  if (QGuiApplication::clipboard()->image().isNull()) GTEST_SKIP() << "this platform has no clipboard";
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
  QApplication::sendEvent(app->chat, &paste);
  EXPECT_EQ(session.image_b64.size(), 1);
  QKeyEvent shifted(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::sendEvent(app->chat, &shifted);
  EXPECT_EQ(session.image_b64.size(), 1) << "only exactly Ctrl+V pastes";
}

TEST_F(StageApp, DoubleClickOnTheVideoTogglesTheBubble) {
  app->_ui_append_html(QStringLiteral("Hallo"));
  peer(*app).dock_text_btn->click();
  settle();
  ASSERT_TRUE(app->chat->isVisible());
  const auto dbl = [&] {
    // The event goes straight to the video widget, so the test does not depend on what lies above
    // it at that point.
    QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    return QApplication::sendEvent(app->vid_label, &e);
  };
  // With text and an open input, one double click has to do both steps: close the input, then hide
  // the bubble. Hiding alone would not last, since an open input keeps the bubble shown. The Chat
  // tab's active state follows the bubble.
  dbl();
  EXPECT_FALSE(peer(*app)._input_open) << "the open input is closed first";
  EXPECT_TRUE(app->chat->isHidden());
  EXPECT_FALSE(app->nav_bar->is_active(QStringLiteral("chat")));
  dbl();
  EXPECT_TRUE(app->chat->isVisible());
  EXPECT_TRUE(app->nav_bar->is_active(QStringLiteral("chat")));
  // The Chat tab does the same.
  app->nav_bar->button(QStringLiteral("chat"))->click();
  EXPECT_TRUE(app->chat->isHidden());
  // Opening the input shows a hidden bubble again.
  peer(*app).dock_text_btn->click();
  EXPECT_TRUE(app->chat->isVisible());
}

TEST_F(StageApp, RightClickOnTheVideoAsksForTheVoicePicker) {
  int asked = 0;
  QObject::connect(app.get(), &ORVELApp::voice_picker_requested, [&] { ++asked; });
  // The press alone is enough; no release is sent. The application only emits a signal here, and
  // the listener decides what to open.
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(10, 10), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(app->vid_label, &e);
  EXPECT_EQ(asked, 1);
}

TEST_F(StageApp, NavigationTabs) {
  int avatar = 0, history = 0, settings = 0;
  QObject::connect(app.get(), &ORVELApp::avatar_picker_requested, [&] { ++avatar; });
  QObject::connect(app.get(), &ORVELApp::chat_history_requested, [&] { ++history; });
  QObject::connect(app.get(), &ORVELApp::ui_open_settings, [&] { ++settings; });
  app->nav_bar->button(QStringLiteral("avatar"))->click();
  app->nav_bar->button(QStringLiteral("settings"))->click();
  // The signal is emitted by hand in place of a real right-click. Both tabs send it, but the count
  // of 1 shows that only the Chat tab is connected to the history request.
  emit app->nav_bar->button(QStringLiteral("chat"))->customContextMenuRequested(QPoint());
  emit app->nav_bar->button(QStringLiteral("settings"))->customContextMenuRequested(QPoint());
  EXPECT_EQ(avatar, 1);
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(history, 1) << "only the Chat tab has a right-click";
}

TEST_F(StageApp, CameraIndicatorsFollowTheCameraFlag) {
  EXPECT_EQ(peer(*app)._cam_ind_timer->interval(), 1000);
  EXPECT_TRUE(peer(*app)._cam_ind_timer->isActive());
  // The camera flag is shared by the whole process, so its value is kept here and put back at the
  // end; otherwise later tests would start with it switched.
  const bool before = camera_enabled();
  EXPECT_EQ(app->nav_bar->is_active(QStringLiteral("camera")), before);
  set_camera_enabled(!before);  // switched elsewhere (settings, tray)
  app->_sync_camera_indicators();  // what the timer runs every second
  EXPECT_EQ(app->nav_bar->is_active(QStringLiteral("camera")), !before);
  set_camera_enabled(before);
  app->_sync_camera_indicators();
  EXPECT_EQ(app->nav_bar->is_active(QStringLiteral("camera")), before);
}

TEST_F(StageApp, ShortClickStartsAndStopsTheSession) {
  app->speak_btn->pressed();
  EXPECT_TRUE(peer(*app).long_press_timer->isActive());
  EXPECT_EQ(peer(*app).long_press_timer->interval(), 2000) << "no session: a long press needs 2 s";
  app->speak_btn->released();  // released before the timer fired: a short click
  // A short click without a session sets continuous listening to false before it starts one, so an
  // earlier hold does not carry over.
  EXPECT_EQ(session.starts, 1);
  EXPECT_EQ(session.continuous, QList<bool>{false});

  session.running();
  emit app->speak_btn->pressed();
  EXPECT_EQ(peer(*app).long_press_timer->interval(), 1000);
  emit app->speak_btn->released();
  // The same short click stops the session when one is running, and the threshold for a hold is
  // then 1 s instead of 2 s.
  EXPECT_EQ(session.stops, 1);
}

TEST_F(StageApp, HoldingInsideASessionMutesAndTheReleaseDoesNothing) {
  session.running();
  // Emitting pressed() does not change the button's own state, so setDown() supplies it, as a
  // finger on the button would.
  app->speak_btn->setDown(true);
  emit app->speak_btn->pressed();
  // The timer is stopped before its handler is called, because a release with the timer still
  // active counts as a short click and would stop the session.
  peer(*app).long_press_timer->stop();  // the timer fires: what it runs
  app->_on_mic_long_press();
  EXPECT_EQ(session.mutes, 1);
  app->speak_btn->setDown(false);
  emit app->speak_btn->released();
  EXPECT_EQ(session.stops, 0);
  EXPECT_EQ(session.starts, 0);
}

TEST_F(StageApp, HoldingWithoutASessionSwitchesOnContinuousListening) {
  app->speak_btn->setDown(true);
  emit app->speak_btn->pressed();
  peer(*app).long_press_timer->stop();
  app->_on_mic_long_press();
  // Without a session a hold switches continuous listening on and starts the session in one step.
  // The release afterwards must not start a second one.
  EXPECT_EQ(session.continuous, QList<bool>{true});
  EXPECT_EQ(session.starts, 1);
  app->speak_btn->setDown(false);
  emit app->speak_btn->released();
  EXPECT_EQ(session.starts, 1);
}

TEST_F(StageApp, SpeakButtonStatesAndCaptions) {
  const struct {
    const char* state;
    bool session;
    const char* look;
    QString caption;
  } cases[] = {
      {"listening", false, "active", QStringLiteral("Freisprechen Aktiv")},
      {"connecting", true, "idle", QStringLiteral("Verbinde...")},
      {"speaking", true, "thinking", QStringLiteral("🔊 ORVEL spricht...")},
      {"idle", true, "active", QStringLiteral("Freisprechen Aktiv")},
      {"continuous", true, "active", QStringLiteral("Freisprechen Aktiv")},
      {"idle", false, "idle", TR(QStringLiteral("speak_start"))},
  };
  for (const auto& c : cases) {
    session.active = c.session;
    // The look depends on the state and on whether a session is active: "idle" during a session
    // still looks active and says "Freisprechen Aktiv", while without one it shows the start
    // caption. "speaking" uses the thinking look, and "connecting" looks idle.
    app->_set_speak_btn_state(QLatin1String(c.state));
    EXPECT_EQ(app->speak_btn->state(), QLatin1String(c.look)) << c.state;
    EXPECT_EQ(app->mic_label->text(), c.caption) << c.state;
  }

  app->_ui_set_speak_button(QStringLiteral("Sprechen"), QStringLiteral("#007bff"), QStringLiteral("white"));
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
  EXPECT_EQ(app->mic_label->text(), QStringLiteral("🎤 Sprechen"));
  // The look is taken from the colour, #007bff for idle and #00cc44 for active. The microphone
  // sign is added only when the text lacks it, so "🎤 Los" does not get a second one.
  app->_ui_set_speak_button(QStringLiteral("🎤 Los"), QStringLiteral("#00cc44"), QStringLiteral("white"));
  EXPECT_EQ(app->mic_label->text(), QStringLiteral("🎤 Los"));
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("active"));

  app->_set_mic_qt(_s_cont());
  EXPECT_EQ(app->mic_label->text(), TR(QStringLiteral("speak_continuous")));
  app->_set_mic_qt(_s_thinking());
  EXPECT_EQ(app->mic_label->text(), TR(QStringLiteral("speak_thinking")));
  // A style string that is not one of the known ones resets the look to idle but leaves the last
  // caption standing.
  app->_set_mic_qt(QStringLiteral("QPushButton{}"));
  EXPECT_EQ(app->mic_label->text(), TR(QStringLiteral("speak_thinking"))) << "other strings leave the caption";
  EXPECT_EQ(app->speak_btn->state(), QStringLiteral("idle"));
}

TEST_F(StageApp, ToolTipsShowAtOnceOnTheBubbleButtonAndVideo) {
  for (QWidget* w : {static_cast<QWidget*>(app->speak_btn), static_cast<QWidget*>(app->vid_label)}) {
    // Sending the help event directly skips the usual hover delay, so the tip must be up as soon
    // as the call returns.
    QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
    EXPECT_TRUE(QApplication::sendEvent(w, &tip));
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), w->toolTip());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
    // The tip may take a moment to go away. It has to be gone before the next widget is tried, or
    // the visible check there would pass on the old tip.
    EXPECT_TRUE(test::wait_until([] { return !QToolTip::isVisible(); }, std::chrono::seconds(5)));
  }
  EXPECT_EQ(app->speak_btn->toolTip(), TR(QStringLiteral("tooltip_speak")));
  EXPECT_EQ(app->chat->toolTip(), TR(QStringLiteral("tooltip_chat")));
}

TEST_F(StageApp, PictureLineAfterAUserLineStartsWithoutABlankLine) {
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(Qt::red);
  const QString path = QDir(data.base()).filePath(QStringLiteral("z.png"));
  ASSERT_TRUE(img.save(path));
  app->_ui_user_text(QStringLiteral("Schau"));
  app->_insert_image_in_chat(path);
  // The user line already ends with a line break, so the picture line adds none in front. In plain
  // text a picture stands as one object replacement character.
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Schau\nDU ›") + QChar(QChar::ObjectReplacementCharacter) + QStringLiteral("\n"));
}
