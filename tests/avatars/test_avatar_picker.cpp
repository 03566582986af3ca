// The avatar picker on the offscreen platform: the sorted list with its thumbnails, delete, rename,
// the download list against the HTTP stand-in, and applying a choice to the application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "avatars/avatar_clip_util.h"
#include "avatars/avatar_manage.h"
#include "avatars/avatar_test_util.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "fakes/fake_http_server.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/avatar_picker_dialog.h"
#include "ui/chat_bubble.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Qt allows one QApplication per process, so the tests share this one and it is never deleted.
// argc and argv are static because QApplication keeps referring to them for as long as it lives.
QApplication* picker_app() {
  static int argc = 1;
  static char arg0[] = "picker_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return a;
}

// Writes a clip of one solid colour, so any pixel of any frame tells which clip it came from. The
// colour is in blue, green, red order: Scalar(255, 0, 0) is blue. Returns an empty path if the
// encoder can't be opened.
QString write_flat_clip(const QString& path, const cv::Scalar& bgr, int frames) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  cv::VideoWriter out(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                      25.0, cv::Size(64, 48));
  if (!out.isOpened()) return {};
  // Mat takes rows before columns, the reverse of cv::Size, so 48 by 64 here matches Size(64, 48)
  // above.
  const cv::Mat frame(48, 64, CV_8UC3, bgr);
  for (int i = 0; i < frames; ++i) out.write(frame);
  // Releasing the writer finishes the file; before that a reader could find it incomplete.
  out.release();
  return path;
}

QStringList labels(const AvatarPickerDialog& d) {
  QStringList out;
  for (int i = 0; i < d.list->count(); ++i) out << d.list->item(i)->text();
  return out;
}

// Takes a null image or a nearly black centre, with each channel under 20, for the placeholder. A
// clip checked with this needs one bright channel, as the fixture's blue, red and green ones have;
// one in Scalar(9, 9, 9) would pass for a placeholder.
bool icon_is_placeholder(QListWidgetItem* item) {
  const QImage img = item->icon().pixmap(QSize(200, 112)).toImage();
  if (img.isNull()) return true;
  const QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
  return c.red() < 20 && c.green() < 20 && c.blue() < 20;
}

// Sets up three avatar pairs that differ in colour and length: Zed is blue with 9 frames, Anna red
// with 5, Bob green with 6. Tests can thus identify an avatar by its icon or by the number of
// frames shown.
class AvatarPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    picker_app();
    set_program_assets_dir(assets.path());  // empty: no shipped default avatar
    set_shipped_defaults_store_path(join(assets.path(), QStringLiteral("none.json")));
    AVATAR_PROFILES.reload();
    videos = QDir(appdata.orvel_dir()).filePath(QStringLiteral("videos"));
    zed_idle = write_flat_clip(join(videos, "zed_idle.mp4"), cv::Scalar(255, 0, 0), 9);
    zed_talk = write_flat_clip(join(videos, "zed_talk.mp4"), cv::Scalar(255, 0, 0), 9);
    anna_idle = write_flat_clip(join(videos, "anna_idle.mp4"), cv::Scalar(0, 0, 255), 5);
    anna_talk = write_flat_clip(join(videos, "anna_talk.mp4"), cv::Scalar(0, 0, 255), 5);
    bob_idle = write_flat_clip(join(videos, "Bob_idle.mp4"), cv::Scalar(0, 255, 0), 6);
    bob_talk = write_flat_clip(join(videos, "Bob_talk.mp4"), cv::Scalar(0, 255, 0), 6);
    // Without a usable encoder write_flat_clip returns an empty path, and a fatal failure in SetUp
    // keeps the test body from running on missing clips.
    ASSERT_FALSE(bob_talk.isEmpty());
  }
  void TearDown() override {
    // The download test sets this variable, and a failed ASSERT there would skip its own cleanup.
    // Unsetting it here keeps it out of later tests.
    qunsetenv("ORVEL_AVATAR_CATALOG_URL");
    set_program_assets_dir({});
    set_shipped_defaults_store_path({});
    AVATAR_PROFILES.reload();
  }
  // Answers every question with yes and records what was shown.
  void answer(AvatarPickerDialog& d) {
    // The prompts stand in for modal boxes, which would block the test waiting for a user. Title
    // and text are joined with '|' so that one string comparison covers both.
    d.prompts.confirm = [this](QWidget*, const QString& title, const QString& text) {
      asked << title + QLatin1Char('|') + text;
      return true;
    };
    d.prompts.info = [this](QWidget*, const QString& title, const QString& text) { told << title + QLatin1Char('|') + text; };
  }

  ScopedAppData appdata;
  QTemporaryDir assets;
  QString videos, zed_idle, zed_talk, anna_idle, anna_talk, bob_idle, bob_talk;
  // Questions and notices are recorded apart, so a test can tell a confirmation from a mere
  // message.
  QStringList asked, told;
};

}  // namespace

TEST_F(AvatarPicker, SortedListCurrentAvatarSelectedAndIconsArriveOffTheGuiThread) {
  // The third argument is the current avatar's idle path, and it decides which row starts
  // selected.
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), bob_idle);
  EXPECT_EQ(labels(d), (QStringList{"Anna", "Bob", "Zed"}));
  ASSERT_TRUE(d.list->currentItem());
  EXPECT_EQ(d.list->currentItem()->text(), QStringLiteral("Bob"));
  EXPECT_EQ(d.selected_path(), bob_idle);
  for (int i = 0; i < d.list->count(); ++i) EXPECT_TRUE(icon_is_placeholder(d.list->item(i)));  // nothing decoded yet

  d.show();
  ASSERT_TRUE(wait_until([&] {
    for (int i = 0; i < d.list->count(); ++i)
      if (icon_is_placeholder(d.list->item(i))) return false;
    return true;
  }));
  // Row 2 is Zed, the blue clip. The limit of 200 instead of 255 leaves room for loss in video
  // compression and scaling.
  const QImage zed = d.list->item(2)->icon().pixmap(QSize(200, 112)).toImage();
  EXPECT_GT(zed.pixelColor(zed.width() / 2, zed.height() / 2).blue(), 200);

  // A second picker takes the cached icons at once.
  AvatarPickerDialog again(nullptr, _scan_avatar_video_files(), anna_idle);
  // This picker is never shown and nothing is waited for, so real icons here can't come from a new
  // background decode.
  for (int i = 0; i < again.list->count(); ++i) EXPECT_FALSE(icon_is_placeholder(again.list->item(i)));
  EXPECT_EQ(again.list->currentItem()->text(), QStringLiteral("Anna"));
}

TEST_F(AvatarPicker, ADoubleClickAcceptsWithThatItem) {
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), anna_idle);
  d.show();
  // Lets the shown dialog lay out its rows before their rectangles are asked for.
  QApplication::processEvents();
  QListWidgetItem* zed = d.list->item(2);
  const QRect r = d.list->visualItemRect(zed);
  // Row rectangles are in viewport coordinates, so the events go to the viewport and not to the
  // list widget.
  QTest::mousePress(d.list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  QTest::mouseDClick(d.list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  EXPECT_EQ(d.result(), int(QDialog::Accepted));
  EXPECT_EQ(d.selected_path(), zed_idle);
  // Accepting yields the whole entry, so the caller gets the matching talk clip along with the
  // chosen idle path.
  EXPECT_EQ(d.selected_profile_data()->talk_path, zed_talk);
}

TEST_F(AvatarPicker, ClosingWhileThumbnailsDecodeNeitherWaitsNorCrashes) {
  // The additional clips make it likely that decodes are still pending when the dialog is deleted
  // right after it is shown.
  for (int i = 0; i < 12; ++i) {
    write_flat_clip(join(videos, QStringLiteral("m%1_idle.mp4").arg(i)), cv::Scalar(i * 20, 0, 0), 3);
    write_flat_clip(join(videos, QStringLiteral("m%1_talk.mp4").arg(i)), cv::Scalar(i * 20, 0, 0), 3);
  }
  for (int round = 0; round < 3; ++round) {
    auto* d = new AvatarPickerDialog(nullptr, _scan_avatar_video_files(), QString());
    d->show();
    QApplication::processEvents();
    delete d;  // decodes still queued hand back to nobody
  }
  // Gives late results a chance to be delivered after the dialogs are gone. There is no value to
  // check: the test fails by crashing or hanging.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  SUCCEED();
}

TEST_F(AvatarPicker, DeleteRemovesTheFilesAndSelectsTheFirstItem) {
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), zed_idle);
  answer(d);
  // Called directly, without a button click; the confirm hook set by answer() says yes at once.
  d._delete_avatar();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked[0].contains(QStringLiteral("Avatar 'Zed' wirklich löschen?")));
  EXPECT_TRUE(asked[0].contains(QStringLiteral("\n  • zed_idle.mp4\n  • zed_talk.mp4")));
  EXPECT_FALSE(QFileInfo::exists(zed_idle));
  EXPECT_FALSE(QFileInfo::exists(zed_talk));
  EXPECT_EQ(labels(d), (QStringList{"Anna", "Bob"}));
  // The deleted row was the current one, so the selection has to move to an existing row.
  EXPECT_EQ(d.list->currentRow(), 0);
  ASSERT_EQ(told.size(), 1);
  EXPECT_EQ(told[0], QStringLiteral("Gelöscht|Avatar 'Zed' wurde gelöscht.\n\nEntfernte Dateien:\n  • zed_idle.mp4\n  • zed_talk.mp4"));

  // With no current row the dialog must show a notice and not go on to delete something. value(0)
  // gives an empty string on an empty list, so a missing notice fails the comparison instead of
  // crashing.
  d.list->setCurrentRow(-1);
  d.list->clearSelection();
  told.clear();
  d._delete_avatar();
  EXPECT_EQ(told.value(0).section(QLatin1Char('|'), 0, 0), QStringLiteral("Kein Avatar gewählt"));
}

TEST_F(AvatarPicker, RenameStoresAHandAddedEntryAndTellsTheUser) {
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), anna_idle);
  answer(d);
  d.prompts.rename = [](QWidget*, const QString& old) -> std::optional<QString> {
    EXPECT_EQ(old, QStringLiteral("Anna"));
    // A name that looks like markup has to stay plain text: it is trimmed, then stored and
    // reported letter for letter.
    return QStringLiteral(" <img src=x> ");
  };
  d._rename_avatar();
  const auto manual = _load_manual_avatar_list();
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0].label, QStringLiteral("<img src=x>"));
  // A rename changes the label only; the entry still points at the same clip.
  EXPECT_EQ(manual[0].idle_path, anna_idle);
  EXPECT_EQ(told.value(0), QStringLiteral("Umbenannt|Avatar wurde umbenannt:\n'Anna' → '<img src=x>'"));

  told.clear();
  // nullopt is the cancelled dialog, which must end without a notice.
  d.prompts.rename = [](QWidget*, const QString&) -> std::optional<QString> { return std::nullopt; };
  d._rename_avatar();
  EXPECT_TRUE(told.isEmpty());
}

TEST_F(AvatarPicker, AddingAHandMadeAvatarListsIt) {
  // The clips lie outside the videos folder and have neither role in their names, so the scan of
  // that folder can't list them and the label must come from the added entry.
  QTemporaryDir elsewhere;
  const QString idle = write_flat_clip(join(elsewhere.path(), "clipA.mp4"), cv::Scalar(9, 9, 9), 3);
  const QString talk = write_flat_clip(join(elsewhere.path(), "clipB.mp4"), cv::Scalar(9, 9, 9), 3);
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), anna_idle);
  answer(d);
  // Takes the place of running the add dialog: it fills in the fields as a user would, and true
  // means accepted.
  d.run_add_dialog = [&](AddAvatarDialog& add) {
    add.name_edit->setText(QStringLiteral("Mein Avatar"));
    add.set_paths(idle, talk);
    return true;
  };
  d._add_avatar();
  EXPECT_TRUE(labels(d).contains(QStringLiteral("Mein Avatar")));
  EXPECT_TRUE(told.value(0).startsWith(QStringLiteral("Avatar hinzugefügt|Avatar 'Mein Avatar' wurde hinzugefügt!")));
  // The profile is looked up by the key made from the label, "Mein Avatar" to mein_avatar, not by
  // the stem clipA.
  EXPECT_EQ(_load_avatar_profile(idle, QStringLiteral("mein_avatar")).greeting_delay, 1200);
}

TEST_F(AvatarPicker, DownloadListShowsProgressCancelsAndInstalls) {
  CoreAppGuard core;
  FakeHttpServer server;
  const QByteArray clip = noise_clip_bytes(30, 160, 120, 5);
  const QByteArray base = server.base_url().toUtf8();
  // The server's address is known only at run time, so it is spliced into the JSON between raw
  // string pieces. "slow" has no talk clip, which makes its idle clip the whole download.
  server.route("GET", "/api_avatars.php", FakeHttpResponse::json(R"({"avatars":[
      {"github_id":"nova","label":"<b>Nova</b>","idle_url":")" + base + R"(/nova_idle.mp4","talk_url":")" + base +
                                                                 R"(/nova_talk.mp4"},
      {"github_id":"slow","label":"Slow","idle_url":")" + base + R"(/slow_idle.mp4"}]})"));
  server.route("GET", "/nova_idle.mp4", FakeHttpResponse::text(clip, 200, "video/mp4"));
  server.route("GET", "/nova_talk.mp4", FakeHttpResponse::text(clip, 200, "video/mp4"));
  FakeHttpResponse slow;
  // The declared length gives the client a total to work out a percentage from, which the wait for
  // " %" below relies on.
  slow.headers << qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(clip.size()));
  // Cutting the body into 4096-byte pieces sent 20 ms apart leaves time to cancel. A clip of
  // 409,600 bytes, for example, would be 100 pieces and take about two seconds.
  for (int i = 0; i < clip.size(); i += 4096) slow.chunks << clip.mid(i, 4096);
  slow.chunked = false;
  slow.chunk_interval_ms = 20;
  server.route("GET", "/slow_idle.mp4", slow);
  // Has to be set before the list is opened, since opening it loads the catalogue.
  qputenv("ORVEL_AVATAR_CATALOG_URL", base);

  AvatarPickerDialog picker(nullptr, _scan_avatar_video_files(), anna_idle);
  picker.show();
  // The dialog is handed back while still open, so the test can go on to work its rows.
  StandardAvatarsDialog* list = picker._load_standard_avatars(false);
  ASSERT_TRUE(list);
  ASSERT_TRUE(wait_until([&] { return list->rows().size() == 2; }));
  EXPECT_EQ(list->status_lbl->text(), QStringLiteral("✅ 2 Avatare gefunden"));
  EXPECT_EQ(list->rows()[0].status->text(), QStringLiteral("❌ Nicht installiert"));

  // Cancel the slow one on its first progress: the row says so and nothing lands.
  list->start_download(1);
  // Waiting for a percentage makes sure the cancel meets a transfer already under way, not one
  // that hasn't begun.
  ASSERT_TRUE(wait_until([&] { return list->rows()[1].status->text().contains(QStringLiteral(" %")); }));
  EXPECT_EQ(list->rows()[1].button->text(), QStringLiteral("✖ Abbrechen"));
  // The row has one button for both actions: it cancels during a download and offers the download
  // again afterwards.
  QTest::mouseClick(list->rows()[1].button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return list->rows()[1].status->text() == QStringLiteral("❌ Abgebrochen"); }));
  EXPECT_FALSE(QFileInfo::exists(avatar_download_target(QStringLiteral("slow"), QStringLiteral("idle"))));
  EXPECT_EQ(list->rows()[1].button->text(), QStringLiteral("⬇️ Laden"));

  QTest::mouseClick(list->rows()[0].button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return list->rows()[0].status->text() == QStringLiteral("✅ Installiert"); }));
  EXPECT_TRUE(list->rows()[0].button->isHidden());
  // The whole file is compared, so a truncated or mixed-up download would fail even though the row
  // says installed.
  EXPECT_EQ(slurp(avatar_download_target(QStringLiteral("nova"), QStringLiteral("talk"))), clip);
  EXPECT_TRUE(labels(picker).contains(QStringLiteral("<b>Nova</b>")));  // the picker refreshed
  list->close();

  // No catalogue configured: the list names the key.
  qunsetenv("ORVEL_AVATAR_CATALOG_URL");
  StandardAvatarsDialog* none = picker._load_standard_avatars(false);
  // The row of checks below wants both a general message and the name of the setting, so that a
  // user can tell what to fill in.
  ASSERT_TRUE(wait_until([&] { return none->status_lbl->text().startsWith(QStringLiteral("❌")); }));
  EXPECT_TRUE(none->status_lbl->text().startsWith(QStringLiteral("❌ Server nicht erreichbar.\n(")));
  EXPECT_TRUE(none->status_lbl->text().contains(QStringLiteral("avatar_catalog_url")));
  none->close();
  // This table is global and outlives the test, so it is reset to keep this catalogue out of later
  // tests.
  AVATAR_PROFILE_SPECS.reset();
}

TEST_F(AvatarPicker, ApplyingAChoiceStoresThePairLoadsItsProfileAndShowsItsFrames) {
  // Written before the application is built, so it starts with Anna. Zed's settings sit under
  // avatar_profile_ plus the stem of the idle clip, and take effect only once Zed is applied.
  update_config([&](Json& c) {
    c["avatar_video_path"] = anna_idle.toStdString();
    c["avatar_talk_video_path"] = anna_talk.toStdString();
    c["avatar_profile_zed_idle"] = {{"greeting_delay", 1234}, {"timer_interval", 30}};
  });
  ORVELApp app;
  app.resize(700, 720);
  app.show();
  // Both Anna clips have 5 frames, so the count identifies her whichever of the two is playing.
  ASSERT_TRUE(wait_until([&] { return app._shown_frame_count() == 5; }));

  // -1 is not a value the test expects, so it shows if the hook never ran or the setting was never
  // stored.
  int fade_seen = -1;
  app._run_avatar_picker = [&](AvatarPickerDialog& d) {
    EXPECT_EQ(d.list->currentItem()->text(), QStringLiteral("Anna"));
    d.fade_combo->setCurrentIndex(4);  // applied and stored at once
    // Reads the configuration while the picker is still open, which proves that the fade is saved
    // without waiting for the dialog to be accepted.
    fade_seen = int(cfg_int(_load_config(), "fade_mode", -1));
    for (int i = 0; i < d.list->count(); ++i)
      if (d.list->item(i)->text() == QStringLiteral("Zed")) d.list->setCurrentRow(i);
    return int(QDialog::Accepted);
  };
  app._on_nav_tab(QStringLiteral("avatar"));  // the Avatare tab
  // The application may finish applying the choice after the hook returns, so the path is waited
  // for and not checked at once.
  ASSERT_TRUE(wait_until([&] { return app.avatar_video_path == zed_idle; }));
  EXPECT_EQ(fade_seen, 4);
  EXPECT_EQ(app.avatar_talk_video_path, zed_talk);
  const Json cfg = _load_config();
  EXPECT_EQ(cfg_str(cfg, "avatar_video_path"), zed_idle);
  EXPECT_EQ(cfg_str(cfg, "avatar_talk_video_path"), zed_talk);
  EXPECT_EQ(app._greeting_delay_ms(), 1234);
  // 9 frames is Zed's length, so the picture has changed too and not just the stored paths.
  ASSERT_TRUE(wait_until([&] { return app._shown_frame_count() == 9; }));

  // Cancelling keeps the avatar; a vanished choice changes nothing.
  app._run_avatar_picker = [&](AvatarPickerDialog&) { return int(QDialog::Rejected); };
  app._open_avatar_picker();
  EXPECT_EQ(app.avatar_video_path, zed_idle);
  // No gone_idle.mp4 was ever written, so applying it has to leave the current pair in place.
  app._apply_avatar_selection(join(videos, "gone_idle.mp4"));
  EXPECT_EQ(app.avatar_video_path, zed_idle);

  // A single clip plays in both states.
  QTemporaryDir single;
  // Four frames differ from Anna's 5, Bob's 6 and Zed's 9, so the last wait can't be met by an
  // earlier avatar.
  const QString solo = write_flat_clip(join(single.path(), "solo.mp4"), cv::Scalar(1, 2, 3), 4);
  app._apply_avatar_selection(solo);
  EXPECT_EQ(app.avatar_talk_video_path, solo);
  EXPECT_TRUE(wait_until([&] { return app._shown_frame_count() == 4; }));
}

// The voice follows the applied avatar: a male one speaks male, a name without a hint keeps the voice.
TEST_F(AvatarPicker, ApplyingAnAvatarChoosesItsVoice) {
  // Both realtime voices start with values other than those expected later, and tts_voice_name is
  // not set here, so the checks can't pass on the starting configuration.
  update_config([&](Json& c) {
    c["avatar_video_path"] = anna_idle.toStdString();
    c["avatar_talk_video_path"] = anna_talk.toStdString();
    c["qwen_realtime_voice"] = "Jennifer";
    c["realtime_voice"] = "marin";
  });
  ORVELApp app;
  app.resize(700, 720);
  app.show();
  // The hint is in the file name: the picture plays no part in choosing the voice.
  const QString male = write_flat_clip(join(videos, "asian_male_idle.mp4"), cv::Scalar(9, 9, 9), 3);
  ASSERT_FALSE(male.isEmpty());
  app._apply_avatar_selection(male);
  Json cfg = _load_config();
  EXPECT_EQ(cfg_str(cfg, "tts_voice_name"), QStringLiteral("de-DE-ConradNeural"));
  EXPECT_EQ(cfg_str(cfg, "qwen_realtime_voice"), QStringLiteral("Ethan"));
  EXPECT_EQ(cfg_str(cfg, "realtime_voice"), QStringLiteral("cedar"));
  EXPECT_TRUE(app.chat->toPlainText().contains(QStringLiteral("Stimme auto-gewechselt: Ethan (männlich)")));

  app._apply_avatar_selection(bob_idle);  // "bob": no hint, the voices stay
  cfg = _load_config();
  // The voices left by the previous avatar have to remain; going back to Jennifer would be wrong
  // as well.
  EXPECT_EQ(cfg_str(cfg, "tts_voice_name"), QStringLiteral("de-DE-ConradNeural"));
  EXPECT_EQ(cfg_str(cfg, "qwen_realtime_voice"), QStringLiteral("Ethan"));
}

TEST_F(AvatarPicker, DeactivatedAvatarsAreListedAndCanComeBack) {
  // The five keys stand for two avatars: Zed by its two file stems, Lena by family and stems. The
  // dialog groups them into one row each.
  _save_avatar_blacklist({"zed_idle", "zed_talk", "lena", "lena_idle", "lena_talk"});
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), anna_idle);
  answer(d);
  EXPECT_EQ(labels(d), (QStringList{"Anna", "Bob"}));
  DeactivatedAvatarsDialog* list = d._show_deactivated(false);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rows().size(), 2u);
  EXPECT_EQ(list->rows()[0].name->text(), QStringLiteral("Lena"));
  EXPECT_EQ(list->rows()[1].name->text(), QStringLiteral("Zed"));
  // With ReturnByValue the label returns a pixmap object even when it has none, so isNull() can be
  // asked without a null pointer check.
  EXPECT_TRUE(list->rows()[0].thumb->pixmap(Qt::ReturnByValue).isNull());  // no file of Lena here
  EXPECT_FALSE(list->rows()[1].thumb->pixmap(Qt::ReturnByValue).isNull());
  QTest::mouseClick(list->rows()[1].button, Qt::LeftButton);
  // Reactivating Zed removes both of its stems and leaves Lena's three keys alone. The open picker
  // lists Zed again without being rebuilt.
  EXPECT_EQ(_load_avatar_blacklist(), (QSet<QString>{"lena", "lena_idle", "lena_talk"}));
  EXPECT_EQ(labels(d), (QStringList{"Anna", "Bob", "Zed"}));
  EXPECT_FALSE(list->rows()[1].button->isEnabled());
  // The row stays in the list with its button disabled, so its index is still valid and a repeated
  // call must be harmless.
  list->activate(1);  // a second click changes nothing
  EXPECT_EQ(_load_avatar_blacklist().size(), 3);
  list->close();

  _save_avatar_blacklist({});
  // With nothing deactivated no dialog is made: the result is null and a notice is shown. It is
  // the first one recorded, so reactivating Zed raised none.
  EXPECT_EQ(d._show_deactivated(false), nullptr);
  EXPECT_EQ(told.value(0), QStringLiteral("Deaktivierte Avatare|Keine deaktivierten Avatare vorhanden."));
}

TEST_F(AvatarPicker, ChoosingAFolderByAFileInItScansThatFolder) {
  QTemporaryDir other;
  const QString kim_idle = write_flat_clip(join(other.path(), "kim_idle.mp4"), cv::Scalar(0, 200, 200), 4);
  write_flat_clip(join(other.path(), "kim_talk.mp4"), cv::Scalar(0, 200, 200), 4);
  AvatarPickerDialog d(nullptr, _scan_avatar_video_files(), anna_idle);
  answer(d);
  QString asked_title;
  d.prompts.choose_file = [&](QWidget*, const QString& title, const QString&) {
    asked_title = title;
    // An empty path is how the file prompt reports a cancel.
    return QString();
  };
  d._choose_folder();  // cancelled: nothing changes
  EXPECT_EQ(asked_title, QStringLiteral("Eine Datei im gewünschten Ordner anklicken"));
  EXPECT_EQ(labels(d), (QStringList{"Anna", "Bob", "Zed"}));
  EXPECT_TRUE(told.isEmpty());

  d.prompts.choose_file = [&](QWidget*, const QString&, const QString&) { return kim_idle; };
  d._choose_folder();
  // Canonical paths are compared because a temporary folder may be reached through a symbolic
  // link, which makes two spellings of one folder differ.
  EXPECT_EQ(QFileInfo(_avatar_video_base_dir()).canonicalFilePath(), QFileInfo(other.path()).canonicalFilePath());
  // The new folder replaces the old one: Anna, Bob and Zed are gone from the list, not merged with
  // Kim.
  EXPECT_EQ(labels(d), (QStringList{"Kim"}));
  ASSERT_EQ(told.size(), 1);
  EXPECT_EQ(told[0], QStringLiteral("Ordner gesetzt|Avatar-Ordner:\n") + QDir::toNativeSeparators(other.path()));
}
