// One typed turn on the real application object: the chat lines it writes, what reaches the session,
// stop phrases, the held-back start of an answer, and pictures.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>

#include "conversation/text_turns.h"
#include "stage_app_fixture.h"
#include "ui/chat_bubble.h"
#include "support/app_peer.h"

using namespace orvel;
using orvel::test::StageApp;

namespace {

// Sends the text through the input's own key handling, as a typed line would go, so trimming, stop
// phrases and the clearing of the input all take part.
void type_and_send(ORVELApp& app, const QString& text) {
  app.input->setText(text);
  QTest::keyClick(app.input, Qt::Key_Return);
}

}  // namespace

TEST_F(StageApp, TypedLineIsShownEscapedAndPostedToTheSession) {
  session.running();
  peer(*app).dock_text_btn->click();
  const QString hostile = QStringLiteral("<img src=x onerror=alert(1)> <script>alert(2)</script> & <b>fett</b>");
  type_and_send(*app, QStringLiteral("  ") + hostile + QStringLiteral("  "));
  // The two spaces on each side are gone, but the markup inside reaches the session unchanged.
  // Escaping belongs to the display only.
  EXPECT_EQ(session.texts, QStringList{hostile});
  EXPECT_TRUE(app->input->text().isEmpty());
  EXPECT_EQ(chat_text(), QStringLiteral("DU › ") + hostile + QStringLiteral("\n"));
  const QString html = app->chat->toHtml();
  // The plain text above shows the markup literally, so in the HTML its brackets have to be
  // entities. A raw tag here would mean that the typed text had been parsed.
  EXPECT_FALSE(html.contains(QStringLiteral("<img src=x"))) << "typed markup never becomes markup";
  EXPECT_FALSE(html.contains(QStringLiteral("<script>")));
  EXPECT_FALSE(html.contains(QStringLiteral("<b>fett")));
  EXPECT_TRUE(peer(*app)._chat_images.isEmpty());
  // Keyboard focus is only meaningful in an active window, and some platforms never activate a
  // test window, so the focus is required only when the window is active.
  EXPECT_TRUE(app->input->hasFocus() || !app->isActiveWindow());
}

TEST_F(StageApp, RightToLeftEmojiAndLongText) {
  session.running();
  const QString rtl = QStringLiteral("مرحبا 👋🏽 שלום");
  type_and_send(*app, rtl);
  EXPECT_EQ(session.texts.value(0), rtl);
  EXPECT_TRUE(chat_text().contains(rtl));

  // (1 << 20) / 5 is 209715 repeats of five characters, 1048575 in all. trimmed() takes off the
  // last space and leaves 1048574; without it the input's own trimming would make the two sizes
  // differ.
  const QString big = QStringLiteral("Wort ").repeated((1 << 20) / 5).trimmed();
  type_and_send(*app, big);
  ASSERT_EQ(session.texts.size(), 2);
  EXPECT_EQ(session.texts[1].size(), big.size());
}

TEST_F(StageApp, StopPhraseInterruptsWithoutReachingTheSession) {
  session.running();
  const long long gen = peer(*app)._gen;
  // Punctuation, capitals and a longer sentence that opens with a stop phrase all count as a stop.
  // Each of the three raises _gen by one, and none leaves a line in the chat.
  for (const char* stop : {"Stopp!", "HALT", "hör zu, ich habe eine Frage"}) {
    type_and_send(*app, QString::fromUtf8(stop));
  }
  EXPECT_TRUE(session.texts.isEmpty());
  EXPECT_EQ(peer(*app)._gen, gen + 3);
  EXPECT_TRUE(chat_text().isEmpty());
  type_and_send(*app, QStringLiteral("danke für alles"));
  EXPECT_EQ(session.texts, QStringList{QStringLiteral("danke für alles")});
}

TEST_F(StageApp, EmptyInputDoesNothing) {
  session.running();
  // Blanks and a line break trim to nothing, and the turn ends there: no chat line, no text sent,
  // no session started, and the bubble stays hidden.
  type_and_send(*app, QStringLiteral("   \n  "));
  EXPECT_TRUE(chat_text().isEmpty());
  EXPECT_TRUE(session.texts.isEmpty());
  EXPECT_EQ(session.starts, 0);
  EXPECT_TRUE(app->chat->isHidden());
}

TEST_F(StageApp, TextWithoutASessionStartsOneAndWaits) {
  type_and_send(*app, QStringLiteral("Hallo ORVEL"));
  EXPECT_EQ(session.starts, 1);
  // The text travels with the start request instead of being posted, because no session can take
  // it yet. The user's line is shown at once all the same.
  EXPECT_EQ(session.started_with, QStringList{QStringLiteral("Hallo ORVEL")});
  EXPECT_TRUE(session.texts.isEmpty());
  EXPECT_TRUE(chat_text().startsWith(QStringLiteral("DU › Hallo ORVEL")));
}

TEST_F(StageApp, TextForAStartingSessionWaitsForIt) {
  // A session that is active and exists but has no loop is still starting. Text for it goes to the
  // waiting list, neither posted directly nor used to start another session.
  session.active = session.exists = true;  // loop not running yet
  type_and_send(*app, QStringLiteral("Bist du da?"));
  EXPECT_TRUE(session.texts.isEmpty());
  EXPECT_EQ(session.texts_when_ready, QStringList{QStringLiteral("Bist du da?")});
  EXPECT_EQ(session.starts, 0) << "the starting session takes it; no second start";
}

TEST_F(StageApp, RecognisedSpeechIsATurnFromTheMicrophone) {
  session.running();
  app->_ui_handle_recognized(QStringLiteral("Wie spät ist es <jetzt>?"));
  // Recognised speech takes the same way as a typed line: raw text to the session, escaped text to
  // the chat.
  EXPECT_EQ(session.texts, QStringList{QStringLiteral("Wie spät ist es <jetzt>?")});
  EXPECT_EQ(peer(*app)._pending_input_source, QStringLiteral("text")) << "reset when the turn is taken";
  EXPECT_FALSE(app->chat->toHtml().contains(QStringLiteral("<jetzt>")));
}

TEST_F(StageApp, UserTranscriptLines) {
  app->_ui_user_text(QStringLiteral("erste & <zweite>"));
  app->_ui_user_text(QStringLiteral("dritte"));
  EXPECT_EQ(chat_text(), QStringLiteral("DU › erste & <zweite>\nDU › dritte\n"));
  settle();
  EXPECT_TRUE(app->chat->isVisible());
}

TEST_F(StageApp, AnswerOutsideASessionIsWrittenAsItIs) {
  app->_ui_assistant_start();
  app->_ui_assistant_chunk(QStringLiteral("<b>zwanzig</b> & "));
  app->_ui_assistant_chunk(QStringLiteral("mehr"));
  app->_ui_assistant_end();
  // Without a session the chunks are written as they come: no hold-back, no waiting for whole
  // words, and "zwanzig" stays a word. Compare the session answer below, where number words become
  // digits.
  EXPECT_EQ(chat_text(), QStringLiteral("ORVEL › <b>zwanzig</b> & mehr\n"));
  EXPECT_FALSE(app->chat->toHtml().contains(QStringLiteral("<b>zwanzig")));
}

TEST_F(StageApp, SessionAnswerIsHeldBackThenShownWordByWord) {
  session.running();
  // The hold-back is cut to 20 ms so that the wait below is short.
  peer(*app)._orvel_text_delay_ms = 20;
  app->_ui_user_text(QStringLiteral("Wie viele?"));
  app->_ui_assistant_chunk(QStringLiteral("Hallo! "));
  app->_ui_assistant_chunk(QStringLiteral("Also"));
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Wie viele?\n")) << "held back";
  ASSERT_TRUE(test::wait_until([&] { return !peer(*app)._orvel_text_delay_active; }, std::chrono::seconds(5)));
  // After the hold-back only finished words are shown. "Hallo! " ends in a space and is complete,
  // while "Also" may still go on and stays in the word buffer.
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Wie viele?\nORVEL › Hallo! "));
  app->_ui_assistant_chunk(QStringLiteral(", es sind zwanzig"));
  // The comma completes "Also," and the spaces complete "es sind ", but "zwanzig" is kept back
  // because the next chunk may continue it.
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Wie viele?\nORVEL › Hallo! Also, es sind "));
  app->_ui_assistant_chunk(QStringLiteral("tausend Leute."));
  // "zwanzig" and "tausend" join to one word and become 20.000. Had "zwanzig" been written when it
  // arrived, the chat would show 20 followed by a stray "tausend".
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Wie viele?\nORVEL › Hallo! Also, es sind 20.000 Leute."));
  app->_ui_assistant_chunk(QStringLiteral(" Ende"));
  app->_ui_assistant_end();
  EXPECT_EQ(chat_text(), QStringLiteral("DU › Wie viele?\nORVEL › Hallo! Also, es sind 20.000 Leute. Ende\n"));
  // The end of the answer writes the last buffered word and resets this flag, which is what gives
  // the next answer a new header and a new hold-back.
  EXPECT_FALSE(peer(*app)._qwen_chunk_started);

  // The next answer is held back again and gets its own header.
  app->_ui_assistant_chunk(QStringLiteral("Zweite"));
  EXPECT_TRUE(peer(*app)._orvel_text_delay_active);
}

TEST_F(StageApp, AnAnswerEndingWhileHeldBackKeepsItsOrder) {
  session.running();
  peer(*app)._orvel_text_delay_ms = 20;
  app->_ui_assistant_chunk(QStringLiteral("Ja, "));
  app->_ui_assistant_chunk(QStringLiteral("zwölf"));
  app->_ui_assistant_end();
  // The end arrives before anything was shown. It has to wait behind the held chunks; if it ran at
  // once, the line would be closed before its text.
  EXPECT_TRUE(chat_text().isEmpty());
  ASSERT_TRUE(test::wait_until([&] { return !peer(*app)._orvel_text_delay_active; }, std::chrono::seconds(5)));
  EXPECT_EQ(chat_text(), QStringLiteral("ORVEL › Ja, 12\n"));
  EXPECT_TRUE(peer(*app)._qwen_word_buf.isEmpty());
}

TEST_F(StageApp, ChatWritersArriveThroughTheSignals) {
  emit app->ui_user_text(QStringLiteral("über das Signal"));
  // Unlike the user line, this signal takes real markup: the tags are interpreted and only "Notiz"
  // shows. The order of the two emits is the order in the chat.
  emit app->ui_append_html(QStringLiteral("<i>Notiz</i>"));
  EXPECT_TRUE(chat_text().isEmpty()) << "queued to the next turn of the loop";
  settle();
  EXPECT_EQ(chat_text(), QStringLiteral("DU › über das Signal\nNotiz"));
}

TEST_F(StageApp, PictureWithoutASessionGetsANote) {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(Qt::blue);
  const QString path = QDir(data.base()).filePath(QStringLiteral("a.png"));
  ASSERT_TRUE(img.save(path));
  app->_on_image_dropped(path);
  settle();
  EXPECT_TRUE(chat_text().contains(QString::fromUtf8(NOTE_IMAGE_NO_SESSION)));
  EXPECT_TRUE(session.image_b64.isEmpty());

  session.running();
  // The session runs but has no key, then has a key but no loop. Each state gives its own note,
  // and in none of them is the picture sent.
  session.key = false;
  app->_on_image_dropped(path);
  settle();
  EXPECT_TRUE(chat_text().contains(QString::fromUtf8(NOTE_IMAGE_NO_KEY)));

  session.key = true;
  session.loop = false;
  app->_on_image_dropped(path);
  settle();
  EXPECT_TRUE(chat_text().contains(QString::fromUtf8(NOTE_ATTACH_NOT_READY)));
  EXPECT_TRUE(session.image_b64.isEmpty());
}

TEST_F(StageApp, BrokenFakeAndHugePicturesGiveTheErrorLine) {
  session.running();
  const QDir dir(data.base());
  {
    QFile f(dir.filePath(QStringLiteral("<b>fake<i>&.png")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("no picture at all");
  }
  {
    // A PNG header that claims 20000 x 20000 pixels.
    QImage tiny(1, 1, QImage::Format_RGB32);
    tiny.fill(Qt::white);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    tiny.save(&buf, "PNG");
    // IHDR width and height follow the 8-byte signature, 4-byte length and 4-byte type; fix the CRC
    // afterwards is not needed: the size is read before the CRC is checked.
    for (int off : {16, 20}) {
      // Both sizes are stored big-endian: 0x4E20 is 78 * 256 + 32 = 20000. Offset 16 is the width
      // (8 + 4 + 4) and offset 20 the height.
      png[off] = 0;
      png[off + 1] = 0;
      png[off + 2] = char(0x4E);
      png[off + 3] = char(0x20);
    }
    // The block closes the file, so all bytes are on disk before the drop below reads it.
    QFile f(dir.filePath(QStringLiteral("huge.png")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png);
  }
  app->_on_image_dropped(dir.filePath(QStringLiteral("<b>fake<i>&.png")));
  app->_on_image_dropped(dir.filePath(QStringLiteral("huge.png")));
  settle();
  EXPECT_TRUE(session.image_b64.isEmpty());
  const QString text = chat_text();
  // One error line for each of the two files, so neither failure hides the other.
  EXPECT_EQ(text.count(QString::fromUtf8(NOTE_ATTACH_ERROR)), 2) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("<b>fake<i>&.png"))) << "the file name shows as text";
  EXPECT_FALSE(app->chat->toHtml().contains(QStringLiteral("<b>fake<i>")));
  EXPECT_TRUE(peer(*app)._chat_images.isEmpty());
}

TEST_F(StageApp, LargePictureIsSentAsAnEightHundredPixelJpeg) {
  session.running();
  QImage img(4000, 3000, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    // The repeating colour ramp compresses less well than a plain fill, which gives the byte limit
    // below something to hold.
    for (int x = 0; x < img.width(); ++x) line[x] = qRgb(x % 256, y % 256, 90);
  }
  const QString path = QDir(data.base()).filePath(QStringLiteral("gross.jpg"));
  ASSERT_TRUE(img.save(path, "JPEG", 90));
  app->_on_image_dropped(path);
  ASSERT_EQ(session.image_b64.size(), 1);
  const QByteArray jpeg = QByteArray::fromBase64(session.image_b64[0].toLatin1());
  EXPECT_LE(jpeg.size(), SESSION_IMAGE_MAX_BYTES);
  // 4000 x 3000 is scaled by 1/5 to 800 x 600, so the longer side sets the factor and the shape is
  // kept.
  EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(800, 600));
  // The bubble remembers a bounded copy only.
  ASSERT_EQ(peer(*app)._chat_images.size(), 1);
  EXPECT_LE(peer(*app)._chat_images[0].second.width(), CHAT_IMAGE_MAX_SIDE);
}

TEST_F(StageApp, PendingPictureGoesWithTheNextTurn) {
  session.running();
  QImage img(200, 100, QImage::Format_RGB32);
  img.fill(Qt::magenta);
  const QString path = QDir(data.base()).filePath(QStringLiteral("mit.png"));
  ASSERT_TRUE(img.save(path));
  app->_set_pending_image(path);
  ASSERT_FALSE(peer(*app)._pending_image_path.isEmpty());
  type_and_send(*app, QStringLiteral("Was ist das?"));
  EXPECT_EQ(session.texts, QStringList{QStringLiteral("Was ist das?")});
  EXPECT_EQ(session.image_b64.size(), 1) << "the picture follows the text";
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
  EXPECT_TRUE(peer(*app)._img_preview_strip->isHidden());

  // A picture alone in a session goes to the session as well.
  app->_set_pending_image(path);
  // The input is empty now, so only the picture goes out: the picture count rises to 2 while the
  // texts stay at 1.
  app->handle_input();
  EXPECT_EQ(session.image_b64.size(), 2);
  EXPECT_EQ(session.texts.size(), 1);
}

TEST_F(StageApp, AttachedPictureNeedsARunningSession) {
  QImage img(20, 20, QImage::Format_RGB32);
  img.fill(Qt::cyan);
  const QString path = QDir(data.base()).filePath(QStringLiteral("anhang.png"));
  ASSERT_TRUE(img.save(path));
  app->_set_pending_image(path);
  app->_send_attached_image();
  // The pending picture is dropped even though it could not be sent, so it has to be set again
  // before the second attempt below.
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
  EXPECT_TRUE(chat_text().contains(QString::fromUtf8(NOTE_ATTACH_START_FIRST)));

  session.running();
  app->_set_pending_image(path);
  app->_send_attached_image();
  EXPECT_EQ(session.image_b64.size(), 1);
  EXPECT_TRUE(peer(*app)._pending_image_path.isEmpty());
}

TEST_F(StageApp, PendingFileNameIsShownAsPlainText) {
  const QString name = QStringLiteral("<img src=y>&.png");
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::gray);
  const QString path = QDir(data.base()).filePath(name);
  ASSERT_TRUE(img.save(path, "PNG"));
  app->_set_pending_image(path);
  EXPECT_EQ(peer(*app)._img_name_lbl->text(), name);
  // A label left on automatic format would guess from the text whether it is rich text, and this
  // name looks like a tag. The fixed plain format rules that out.
  EXPECT_EQ(peer(*app)._img_name_lbl->textFormat(), Qt::PlainText);
}
