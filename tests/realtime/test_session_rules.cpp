// The session rules without a window: model per mode, the talk-time text, the transcripts handed to
// memory, and the link that keeps queued work of an ended session away from the next one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "realtime/realtime_session.h"
#include "support/test_support.h"

namespace orvel {
namespace {

QCoreApplication* core_app() {
  static int argc = 1;
  static char arg0[] = "session_rules";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                            : new QCoreApplication(argc, argv);
  return a;
}

TEST(SessionRules, ModelPerMode) {
  const struct {
    const char* mode;
    const char* model;
    bool realtime;
  } cases[] = {
      {"qwen_realtime", "qwen3.5-omni-flash-realtime-2026-03-15", true},
      {"qwen_realtime_plus", "qwen3.5-omni-plus-realtime-2026-03-15", true},
      {"", "qwen3.5-omni-flash-realtime-2026-03-15", false},
      {"openai_realtime", "qwen3.5-omni-flash-realtime-2026-03-15", false},
      {"QWEN_REALTIME_PLUS", "qwen3.5-omni-flash-realtime-2026-03-15", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_model_for_mode(QString::fromLatin1(c.mode)), QString::fromLatin1(c.model)) << c.mode;
    EXPECT_EQ(is_realtime_mode(QString::fromLatin1(c.mode)), c.realtime) << c.mode;
  }
}

TEST(SessionRules, TalkTimeText) {
  const QString label =
      QStringLiteral("<span style='color:#94a3b8;font-weight:500;font-size:19px;'>Sprechzeit</span>&nbsp;&nbsp;");
  const struct {
    long long seconds;
    const char* clock;
  } cases[] = {{0, "00:00"}, {9, "00:09"}, {61, "01:01"}, {3599, "59:59"}, {3600, "60:00"}, {6000, "100:00"}, {-5, "00:00"}};
  for (const auto& c : cases) EXPECT_EQ(talk_time_html(c.seconds), label + QString::fromLatin1(c.clock)) << c.seconds;
}

TEST(SessionRules, TranscriptsForMemory) {
  // The user's utterances are whole texts: blanks between them.
  EXPECT_EQ(join_transcript({QStringLiteral("Hallo."), QStringLiteral(" Ich bin Tom. "), QStringLiteral("  ")}),
            QStringLiteral("Hallo. Ich bin Tom."));
  EXPECT_EQ(join_transcript({}), QString());
  // The answer's deltas carry their own spacing: joined as they came, never split inside a word.
  EXPECT_EQ(join_answer_transcript({QStringLiteral("Hal"), QStringLiteral("lo Tom, sch"), QStringLiteral("ön! ")}),
            QStringLiteral("Hallo Tom, schön!"));
}

TEST(GuiLinkTest, QueuedCallsRunInOrderOnTheContextThreadUntilClosed) {
  core_app();
  auto* context = new QObject();
  GuiLink link(context);
  std::vector<int> ran;
  std::vector<QThread*> threads;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      link.post([&, i] {
        ran.push_back(i);
        threads.push_back(QThread::currentThread());
      });
    }
  });
  worker.join();
  ASSERT_TRUE(test::wait_until([&] { return ran.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[size_t(i)], i);
  for (QThread* t : threads) EXPECT_EQ(t, QCoreApplication::instance()->thread());

  // Queued but not yet run when the session ends: dropped with the context.
  link.post([&] { ran.push_back(99); });
  link.close();
  EXPECT_FALSE(link.post([&] { ran.push_back(100); }));
  EXPECT_FALSE(link.is_open());
  delete context;
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.size(), 50u);
}

}  // namespace
}  // namespace orvel
