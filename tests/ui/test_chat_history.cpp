// Ctrl+Delete and the chat history dialog on the whole application object: what is archived, what is
// cleared, when nothing may be cleared, and how damaged archives are shown and kept.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QWindow>

#include "conversation/chat_archive.h"
#include "conversation/prompts.h"
#include "ui/chat_history_dialog.h"
#include "ui/message_dialogs.h"
#include "ui/stage_app_fixture.h"

namespace orvel::test {
namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Waits (from inside a modal loop) for the first visible top-level widget of type T, then runs `act` once.
template <class T>
void when_dialog_shows(std::function<void(T*)> act) {
  // The timer lives on the heap because this function returns at once. It must be armed before the
  // call that opens the dialog: a modal call does not come back until the dialog closes, and only
  // its event loop lets the timer fire.
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<T*>(w);
      if (dlg && dlg->isVisible()) {
        // The timer is stopped before act runs, because act may spin an event loop of its own
        // while the dialog is still visible, and the next tick would then run act a second time.
        // deleteLater is used because this lambda, with act inside it, belongs to the timer's
        // connection and is still running.
        poll->stop();
        poll->deleteLater();
        act(dlg);
        return;
      }
    }
  });
  poll->start();
}

class ChatHistoryApp : public StageApp {
 protected:
  // Fills the conversation history and the bubble separately, as both take part in archiving and
  // clearing. The history grows by two entries, so with the one start-up instruction a single call
  // gives 1 + 2 = 3, the size the tests below check.
  void say(const char* user, const char* answer) {
    app->conversation_history().add_full(U("user"), Json(user));
    app->conversation_history().add_full(U("assistant"), Json(answer));
    app->_ui_user_text(U(user));
    app->_ui_assistant_chunk(U(answer));
    app->_ui_assistant_end();
  }
  // A real key press through the window system (shortcuts included); repeats are auto-repeat events.
  void ctrl_delete(int repeats = 0) {
    QWindow* w = QApplication::focusWindow() ? QApplication::focusWindow() : app->windowHandle();
    qt_handleKeyEvent(w, QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
    for (int i = 0; i < repeats; ++i) {
      qt_handleKeyEvent(w, QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier, QString(), true);
    }
    // The release comes after the repeats, so the sequence is one held key: with repeats = 3 that
    // is one press, three auto-repeat presses and one release.
    qt_handleKeyEvent(w, QEvent::KeyRelease, Qt::Key_Delete, Qt::ControlModifier);
    settle();
  }
  QStringList archives() const { return _list_chat_session_files(); }
};

TEST_F(ChatHistoryApp, StartsWithTheStartUpInstructions) {
  const Json h = app->conversation_history().full();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["role"], "system");
  EXPECT_TRUE(qstr(h[0]["content"]).startsWith(date_line(QDate::currentDate())));
  EXPECT_EQ(app->conversation_history().history(), h);
}

TEST_F(ChatHistoryApp, CtrlDeleteArchivesOncePerPressAndStartsANewChat) {
  app->activateWindow();
  say("Wie wird das Wetter morgen in Köln?", "Sonnig.");
  ctrl_delete(3);

  const QStringList files = archives();
  ASSERT_EQ(files.size(), 1);
  // contains() is used because only this part of the name is fixed here: the reason, then the
  // first user text with spaces turned into underscores, at least its first 28 characters.
  EXPECT_TRUE(QFileInfo(files[0]).fileName().contains(U("_ctrl_del_Wie_wird_das_Wetter_morgen_i")));
  const ChatSessionLoad load = _load_chat_session(files[0]);
  ASSERT_TRUE(load.ok);
  EXPECT_EQ(load.data["reason"], "ctrl_del");
  // Three messages are the system instruction at 0, the question at 1 and the answer at 2, so the
  // archive holds the instruction as well as the talk.
  ASSERT_EQ(load.data["messages"].size(), 3u);
  EXPECT_EQ(load.data["messages"][1]["content"], "Wie wird das Wetter morgen in Köln?");
  EXPECT_TRUE(qstr(load.data["transcript"]).contains(U("Sonnig.")));

  EXPECT_EQ(chat_text().trimmed(), U("Gedächtnis zurückgesetzt."));
  const Json h = app->conversation_history().full();
  ASSERT_EQ(h.size(), 1u);
  // The remaining entry is the full new_chat_prompt() text. Both views of the history must be
  // reset together; otherwise the old question would survive in one of them.
  EXPECT_EQ(qstr(h[0]["content"]), new_chat_prompt());
  EXPECT_EQ(app->conversation_history().history(), h);
}

TEST_F(ChatHistoryApp, CtrlDeleteInTheInputDeletesAWordOnly) {
  say("Hallo", "Hi");
  app->_set_text_input_open(true);
  settle();
  app->input->setText(U("Hallo Welt"));
  QTextCursor c = app->input->textCursor();
  // With the cursor at 0, Ctrl+Delete removes the word to its right together with the following
  // space, so "Hallo Welt" becomes "Welt".
  c.setPosition(0);
  app->input->setTextCursor(c);
  app->input->setFocus();
  app->activateWindow();
  settle();
  // The focus decides who gets the key. If the input did not have it, the press would act on the
  // whole chat and the checks below would test something else.
  ASSERT_TRUE(app->input->hasFocus());
  ctrl_delete();
  EXPECT_EQ(app->input->text(), U("Welt"));
  EXPECT_TRUE(archives().isEmpty());
  EXPECT_EQ(app->conversation_history().full().size(), 3u);
}

TEST_F(ChatHistoryApp, AFailedArchiveClearsNothingAndSaysSo) {
  // A plain file takes the name that the archive folder needs, so the folder cannot be created and
  // writing the archive fails.
  data.write_file(U("chat_history"), "im Weg");
  say("Hallo", "Hi");
  const QString before = chat_text();
  QString shown;
  when_dialog_shows<MessageDialog>([&](MessageDialog* d) {
    shown = d->message_lbl->text();
    d->accept();
  });
  EXPECT_FALSE(app->_clear_current_chat_session(true, U("ctrl_del")));
  // The text is captured by the polling lambda, so the wait covers a message that appears only
  // after the call has returned. Below, the chat, the three history entries and the blocking file
  // must all be as they were.
  ASSERT_TRUE(wait_until([&] { return !shown.isEmpty(); }));
  EXPECT_TRUE(shown.startsWith(U("Chatverlauf konnte nicht gespeichert werden.")));
  EXPECT_EQ(chat_text(), before);
  EXPECT_EQ(app->conversation_history().full().size(), 3u);
  EXPECT_EQ(data.read_file(U("chat_history")), QByteArray("im Weg"));
}

TEST_F(ChatHistoryApp, WithoutAUserMessageTheBubbleIsClearedAndNoFileWritten) {
  app->_ui_assistant_chunk(U("Hallo, ich bin ORVEL."));
  app->_ui_assistant_end();
  app->conversation_history().add_full(U("assistant"), Json("Hallo, ich bin ORVEL."));
  // The result is true although no archive is written: with only an assistant entry there is
  // nothing to keep, and clearing goes ahead. False is the answer when an archive was needed and
  // failed.
  EXPECT_TRUE(app->_clear_current_chat_session(true, U("ctrl_del")));
  EXPECT_TRUE(archives().isEmpty());
  EXPECT_EQ(chat_text().trimmed(), U("Gedächtnis zurückgesetzt."));
}

TEST(ChatHistoryFontSize, FromTheConfiguration) {
  struct Case {
    const char* json;
    int size;
  };
  // A missing key gives 22, while a value that is no number, such as "x" or null, gives 17.
  // Numbers are held to 12..26, so 40 becomes 26 and 3 becomes 12; a string with digits is read as
  // a number, so "18" gives 18.
  const Case cases[] = {{"{}", 22}, {R"({"chat_history_font_size": 20})", 20}, {R"({"chat_history_font_size": 40})", 26},
                        {R"({"chat_history_font_size": 3})", 12}, {R"({"chat_history_font_size": "x"})", 17},
                        {R"({"chat_history_font_size": null})", 17}, {R"({"chat_history_font_size": "18"})", 18}};
  for (const Case& c : cases) EXPECT_EQ(history_font_size(Json::parse(c.json)), c.size) << c.json;
}

TEST_F(ChatHistoryApp, RightClickOnChatListsPreviewsAndDeletesOnlyAfterConfirming) {
  data.write_file(U("config.json"), R"({"chat_history_font_size": 20})");
  say("Erste Frage", "Erste Antwort");
  // Archiving first guarantees that the folder exists before the damaged file is written into it
  // by hand.
  ASSERT_TRUE(app->_archive_current_chat_session(U("manuell")).written());
  const QString dir = chat_history_dir();
  const QString damaged = dir + U("/kaputt.json");
  {
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Neither the string nor the object is closed, so parsing must fail.
    f.write("{\"transcript\": \"<img src=x onerror=alert(1)>");
  }
  const QDateTime old_time = QDateTime::currentDateTime().addDays(-2);
  {
    // The time is set through a second handle, after the first block has closed and flushed the
    // file; a later write would move the time forward again. Two days back puts the file behind
    // the new archive, at row 1, and makes any later rewrite visible in its time.
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(old_time, QFileDevice::FileModificationTime));
  }
  const QByteArray damaged_bytes = data.read_file(U("chat_history/kaputt.json"));

  bool done = false;
  QStringList items;
  QString good_preview, bad_preview;
  int font = 0;
  when_dialog_shows<ChatHistoryDialog>([&](ChatHistoryDialog* dlg) {
    // The rows are usable only once filled() holds. An ASSERT that fails here leaves just the
    // lambda, so done stays false and the wait after the dialog reports it.
    ASSERT_TRUE(wait_until([&] { return dlg->filled(); }));
    font = dlg->font_spin->value();
    for (int i = 0; i < dlg->list->count(); ++i) items << dlg->list->item(i)->text();
    good_preview = dlg->preview->toPlainText();  // the first (newest) item is current
    dlg->list->setCurrentRow(1);
    bad_preview = dlg->preview->toPlainText();

    // Deleting the damaged file is refused at the question: it stays.
    dlg->list->clearSelection();
    // The selection was emptied first because setCurrentRow(1) changes it too; the delete must act
    // on exactly the row chosen here.
    dlg->list->item(1)->setSelected(true);
    // The answer to the question is armed before the delete call, which opens the question and
    // waits for it.
    when_dialog_shows<MessageDialog>([](MessageDialog* d) { d->cancel_btn->click(); });
    dlg->_delete_selected();
    EXPECT_TRUE(QFileInfo::exists(damaged));

    // The good one goes after "yes".
    dlg->list->clearSelection();
    dlg->list->item(0)->setSelected(true);
    EXPECT_EQ(dlg->select_all->checkState(), Qt::PartiallyChecked);
    when_dialog_shows<MessageDialog>([](MessageDialog* d) { d->yes_btn->click(); });
    dlg->_delete_selected();
    // Both conditions are needed: filled() alone could still be true from the earlier fill, before
    // the list has been read again.
    EXPECT_TRUE(wait_until([&] { return dlg->filled() && dlg->list->count() == 1; }));
    dlg->accept();
    done = true;
  });
  app->_on_nav_tab_right(U("chat"));
  ASSERT_TRUE(wait_until([&] { return done; }, std::chrono::seconds(20)));

  EXPECT_EQ(font, 20);
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].section(QLatin1Char('\n'), 0, 0), U("DU › Erste Frage"));
  EXPECT_TRUE(items[0].section(QLatin1Char('\n'), 1).endsWith(U(" | manuell")));
  EXPECT_TRUE(items[1].startsWith(U("⚠ beschädigt: kaputt.json\n")));
  EXPECT_TRUE(good_preview.startsWith(U("Datei: ")));
  EXPECT_TRUE(good_preview.contains(U("Grund: manuell\n\nDU › Erste Frage")));
  EXPECT_TRUE(bad_preview.startsWith(U("Fehler beim Laden:\nkein gültiges JSON")));
  // Only the damaged file is left, with its bytes and time.
  EXPECT_EQ(_list_chat_session_files(), QStringList{damaged});
  EXPECT_EQ(data.read_file(U("chat_history/kaputt.json")), damaged_bytes);
  EXPECT_EQ(QFileInfo(damaged).lastModified().toSecsSinceEpoch(), old_time.toSecsSinceEpoch());
}

TEST_F(ChatHistoryApp, SaveAndDeleteCurrentFromTheDialog) {
  say("Hallo", "Hi");
  bool done = false;
  QString saved_msg;
  when_dialog_shows<ChatHistoryDialog>([&](ChatHistoryDialog* dlg) {
    ASSERT_TRUE(wait_until([&] { return dlg->filled(); }));
    when_dialog_shows<MessageDialog>([&](MessageDialog* d) {
      saved_msg = d->message_lbl->text();
      d->accept();
    });
    dlg->_save_current();
    // The archive folder starts empty in this test, so the one row is the chat just saved.
    EXPECT_TRUE(wait_until([&] { return dlg->filled() && dlg->list->count() == 1; }));
    when_dialog_shows<MessageDialog>([](MessageDialog* d) { d->yes_btn->click(); });
    dlg->_delete_current();
    dlg->accept();
    done = true;
  });
  app->_open_chat_history_manager();
  ASSERT_TRUE(wait_until([&] { return done; }));
  EXPECT_EQ(saved_msg, U("Chatverlauf gespeichert."));
  // Only the system instruction is left of the three entries.
  EXPECT_EQ(app->conversation_history().full().size(), 1u);
  EXPECT_EQ(_list_chat_session_files().size(), 1) << "deleting the current chat archives nothing";
}

}  // namespace
}  // namespace orvel::test
