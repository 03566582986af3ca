#pragma once
// The application object on the offscreen platform with a stand-in realtime session whose state the
// test sets and whose requests it records.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <ostream>

#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace orvel::test {

inline QApplication* stage_qapp() {
  static int argc = 1;
  static char name[] = "stage_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = qobject_cast<QApplication*>(QCoreApplication::instance())
                               ? nullptr
                               : new QApplication(argc, argv);
  return a;
}

// What the stand-in session was asked to do.
struct FakeSession {
  bool active = false;
  bool exists = false;
  bool loop = false;
  bool key = true;
  QStringList texts;
  QStringList texts_when_ready;  // handed over to wait for a starting session
  QStringList started_with;      // texts a new session was started for
  QStringList image_b64;
  QStringList image_prompts;
  int starts = 0;
  int stops = 0;
  int mutes = 0;
  QList<bool> continuous;

  void running() { active = exists = loop = true; }
  void install(ORVELApp& app) {
    ConversationHooks& h = app.conversation_hooks;
    h.session_active = [this] { return active; };
    h.session_exists = [this] { return exists; };
    h.session_loop_running = [this] { return loop; };
    h.session_has_api_key = [this] { return key; };
    h.start_session = [this] { ++starts; };
    h.stop_session = [this] { ++stops; };
    h.set_continuous = [this](bool on) { continuous << on; };
    h.toggle_mic_mute = [this] { ++mutes; };
    h.post_text = [this](const QString& t) { texts << t; };
    h.post_text_when_ready = [this](const QString& t) { texts_when_ready << t; };
    h.start_session_with_text = [this](const QString& t) {
      ++starts;
      started_with << t;
    };
    h.post_image = [this](const QString& b64, const QString& prompt) {
      image_b64 << b64;
      image_prompts << prompt;
    };
  }
};

class StageApp : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_qapp();
    app = std::make_unique<ORVELApp>();
    session.install(*app);
    app->resize(700, 714);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    settle();
  }
  void TearDown() override { app.reset(); }

  // Runs the 0 ms steps (relayouts, grip placement, the input's second height request).
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(1);
    }
  }
  QString chat_text() const { return app->chat->toPlainText(); }

  ScopedAppData data;
  FakeSession session;
  std::unique_ptr<ORVELApp> app;
};

}  // namespace orvel::test
