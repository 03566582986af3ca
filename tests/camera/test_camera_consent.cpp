// The first-start camera consent: the real dialog on the offscreen platform, answered the way a user
// would, and what the answers leave in config.json and in the capture service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <functional>
#include <ostream>
#include <stdexcept>

#include "camera/camera_consent.h"
#include "camera/camera_service.h"
#include "core/config_store.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/camera_dialog.h"
#include "ui/look.h"

using namespace orvel;
using namespace orvel::test;

namespace {

QApplication* app() { return orvel::test::gui_app(); }

// Must be called before the dialog is opened, because asking blocks until an answer is given and
// nothing after it could reach the dialog.
void when_dialog_shows(std::function<void(CameraConsentDialog*)> act) { orvel::test::when_dialog_shows<CameraConsentDialog>(std::move(act)); }
using orvel::test::press_escape;

}  // namespace

TEST(CameraConsent, AnswersAreStoredOnceAndTheQuestionNeverReturns) {
  app();
  // Closing by the title bar or by Escape has to count as a no, so only the yes button may switch
  // the camera on.
  struct Case {
    const char* what;
    std::function<void(CameraConsentDialog*)> answer;
    bool expected;
  };
  const Case cases[] = {
      {"yes", [](CameraConsentDialog* d) { d->yes_btn->click(); }, true},
      {"no", [](CameraConsentDialog* d) { d->no_btn->click(); }, false},
      {"title bar close", [](CameraConsentDialog* d) { d->title_bar()->close_btn->click(); }, false},
      {"escape", [](CameraConsentDialog* d) { press_escape(d); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedAppData appdata;
    // Two values from earlier use: the index 3 must be replaced by -1, while the voice name must
    // survive the saving.
    update_config([](Json& j) {
      j["tts_voice_name"] = "Jennifer";
      j["camera_index"] = 3;
    });
    CameraService service;
    QWidget window;
    window.resize(800, 700);
    window.show();

    // `done` and `open` are passed by reference and changed by run_camera_consent. The third flag
    // keeps what `open` was while the dialog was on screen, since it is cleared again before the
    // call returns.
    bool done = false, open = false, open_while_asked = false;
    int refreshed = 0;
    when_dialog_shows([&](CameraConsentDialog* d) {
      open_while_asked = open;
      c.answer(d);
    });
    const CameraConsentOutcome out = run_camera_consent(
        done, open, [&] { return ask_camera_consent(&window); }, service, [&] { ++refreshed; });

    EXPECT_TRUE(out.asked);
    EXPECT_EQ(out.answer, c.expected);
    EXPECT_TRUE(out.saved);
    EXPECT_TRUE(open_while_asked);
    EXPECT_FALSE(open);
    EXPECT_TRUE(done);
    const Json cfg = _load_config();
    // The fallback is the opposite of the expected answer, so a missing key fails the check
    // instead of passing by chance. For "yes" the fallback is false and only a stored true
    // satisfies it.
    EXPECT_EQ(cfg.value("camera_enabled", !c.expected), c.expected);
    // 99 is neither the old index nor the new one, so a lost key is told apart from both.
    EXPECT_EQ(cfg.value("camera_index", 99), -1);
    EXPECT_EQ(cfg.value("camera_dialog_shown", false), true);
    EXPECT_EQ(cfg.value("tts_voice_name", std::string()), "Jennifer");  // the rest untouched
    EXPECT_EQ(service.camera_enabled(), c.expected);
    // The refresh callback belongs to the no branch: one call after a no, none after a yes.
    EXPECT_EQ(refreshed, c.expected ? 0 : 1);

    // The same run does not ask again, and neither does the next start.
    int asked_again = 0;
    // Would answer yes if it were ever called, which would also overturn the stored no of three of
    // the cases.
    auto ask = [&] {
      ++asked_again;
      return true;
    };
    // Here the `done` flag of the running program stops the question.
    EXPECT_FALSE(run_camera_consent(done, open, ask, service, {}).asked);
    // A fresh flag stands for a new start, so now only camera_dialog_shown in the configuration
    // can hold the question back.
    bool next_run_done = false;
    EXPECT_FALSE(run_camera_consent(next_run_done, open, ask, service, {}).asked);
    EXPECT_EQ(asked_again, 0);
    EXPECT_EQ(cfg_bool(_load_config(), "camera_enabled", !c.expected), c.expected);
  }
}

// An exception from the question must not leave `open` set or escape to the caller. It is stored
// like a real no, camera_dialog_shown included, so the next start does not ask either.
TEST(CameraConsent, FailingQuestionCountsAsNoAndClearsTheMark) {
  ScopedAppData appdata;
  CameraService service;
  bool done = false, open = false;
  const CameraConsentOutcome out = run_camera_consent(
      done, open, []() -> bool { throw std::runtime_error("no display"); }, service, [] {
        throw std::runtime_error("indicators gone");  // ignored
      });
  EXPECT_TRUE(out.asked);
  EXPECT_FALSE(out.answer);
  EXPECT_FALSE(open);
  EXPECT_FALSE(service.camera_enabled());
  EXPECT_TRUE(cfg_bool(_load_config(), "camera_dialog_shown", false));
  // With true as the fallback, only a false that was really written passes.
  EXPECT_FALSE(cfg_bool(_load_config(), "camera_enabled", true));
}

TEST(CameraConsent, DialogLook) {
  app();
  QWidget parent;
  parent.setGeometry(40, 30, 700, 540);  // inside the offscreen screen (800 x 600)
  parent.show();
  // Compared with null only after the dialog has closed, never dereferenced there.
  CameraConsentDialog* seen = nullptr;
  // Everything to be checked is copied out while the dialog is open, because the expectations run
  // after ask_camera_consent has returned.
  QString window_title, title, body, no_text, yes_text;
  QRect geometry, parent_frame;
  bool masked = false, yes_right_of_no = false, bar_found = false, buttons_fit = false;
  when_dialog_shows([&](CameraConsentDialog* d) {
    seen = d;
    // The mask and the second centring pass come a little later.
    QTimer::singleShot(300, d, [&, d] {
      window_title = d->windowTitle();
      title = d->title_bar()->title_lbl->text();
      body = d->body_lbl->text();
      no_text = d->no_btn->text();
      yes_text = d->yes_btn->text();
      geometry = d->frameGeometry();
      parent_frame = parent.frameGeometry();
      masked = !d->mask().isEmpty();
      // QRect::right() is the last pixel inside the button, so being greater means that the two do
      // not overlap.
      yes_right_of_no = d->yes_btn->geometry().left() > d->no_btn->geometry().right();
      bar_found = d->findChild<QWidget*>(QStringLiteral("camBtnBar")) == d->button_bar;
      // Neither button may be narrower than its text needs, and the right one must end at least 24
      // px before the end of the bar: in a bar 520 px wide, at 496 or less.
      buttons_fit = d->no_btn->width() >= d->no_btn->sizeHint().width() &&
                    d->yes_btn->width() >= d->yes_btn->sizeHint().width() &&
                    d->yes_btn->geometry().right() <= d->button_bar->width() - 24;
      // Comes last, since the click ends the dialog and the measurements need it open.
      d->yes_btn->click();
    });
  });
  EXPECT_TRUE(ask_camera_consent(&parent));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(window_title, QStringLiteral("ORVEL – Kamera"));
  EXPECT_EQ(title, QStringLiteral("📷  Kamera aktivieren?"));
  EXPECT_EQ(body, QStringLiteral("Damit ORVEL dich erkennen, auf deine Mimik reagieren und dich persönlich ansprechen "
                                 "kann.\n\nKein Foto wird gespeichert – alles bleibt privat."));
  EXPECT_EQ(no_text, QStringLiteral("Nein, ohne Kamera"));
  EXPECT_EQ(yes_text, QStringLiteral("📷  Ja, aktivieren"));
  // 520 x 300, or a little more where the system font needs more room for the texts.
  EXPECT_GE(geometry.width(), 520);
  EXPECT_GE(geometry.height(), 300);
  EXPECT_LE(geometry.width(), 600);
  EXPECT_LE(geometry.height(), 360);
  EXPECT_TRUE(buttons_fit);
  // One pixel of tolerance, because halving odd widths or heights in whole pixels can shift a
  // centre by one.
  EXPECT_LE(std::abs(geometry.center().x() - parent_frame.center().x()), 1);
  EXPECT_LE(std::abs(geometry.center().y() - parent_frame.center().y()), 1);
  EXPECT_TRUE(masked);
  EXPECT_TRUE(yes_right_of_no);
  EXPECT_TRUE(bar_found);

  const QString style = camera_dialog_button_style();
  // The fragments are compared character by character, so even a space after a colon in the style
  // sheet fails the test.
  for (const char* part : {"#004899", "#00b4d8", "#0060cc", "#00d4ff", "font-weight:800", "font-size:20px",
                           "border-radius:14px", "padding:10px 20px", "border:1px solid #00b4d8"})
    EXPECT_TRUE(style.contains(QLatin1String(part))) << part;
}
