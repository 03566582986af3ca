// The rules of a spontaneous remark, one tick at a time.
#include <gtest/gtest.h>

#include "camera/spontaneous.h"

namespace orvel {
namespace {

TEST(SpontanRules, Table) {
  using D = SpontanDecision;
  // Far above the longest wait in the table, so the last input time stays positive: 1,000,000 -
  // 9,999 = 990,001.
  const double t0 = 1'000'000.0;
  // Apart from the last row, each row that is blocked by a state has a single obstacle and a wait
  // long enough to be due, so the decision names that obstacle. The last row stacks them all and
  // shows that "aus" is tested first.
  struct Case {
    const char* name;
    const char* modus;
    bool camera, answering;
    const char* state;
    const char* gpt_mode;
    // 299.9 and 300 seconds enclose the limit of "5min", which is due at exactly 300. An unknown
    // or empty modus follows the same limit, while "immer" is already due after one second.
    double since_input;  // seconds since the last input or remark
    D decision;
  };
  const Case cases[] = {
      {"off", "aus", true, false, "idle", "mini", 9999, D::Off},
      {"camera off", "immer", false, false, "idle", "mini", 9999, D::CameraOff},
      {"answering", "immer", true, true, "idle", "mini", 9999, D::Answering},
      {"speaking", "immer", true, false, "speaking", "mini", 9999, D::NotIdle},
      {"listening", "immer", true, false, "listening", "mini", 9999, D::NotIdle},
      {"realtime", "immer", true, false, "idle", "qwen_realtime", 9999, D::RealtimeMode},
      {"realtime plus", "5min", true, false, "idle", "qwen_realtime_plus", 9999, D::RealtimeMode},
      {"5min too soon", "5min", true, false, "idle", "mini", 299.9, D::TooSoon},
      {"5min at 300 s", "5min", true, false, "idle", "mini", 300, D::Due},
      {"immer at once", "immer", true, false, "idle", "nano", 1, D::Due},
      {"unknown modus reads as 5min", "manchmal", true, false, "idle", "nano", 10, D::TooSoon},
      {"empty modus reads as 5min", "", true, false, "idle", "nano", 301, D::Due},
      {"off wins over everything", "aus", false, true, "speaking", "qwen_realtime", 0, D::Off},
  };
  for (const auto& c : cases) {
    SpontanInputs in;
    in.spontan_modus = QString::fromUtf8(c.modus);
    in.camera_enabled = c.camera;
    in.answering = c.answering;
    in.avatar_state = QString::fromUtf8(c.state);
    in.gpt_mode = QString::fromUtf8(c.gpt_mode);
    in.now = t0;
    // The rule only sees two points in time, so the wait from the table is turned into one here.
    in.last_input_time = t0 - c.since_input;
    EXPECT_EQ(spontan_decision(in), c.decision) << c.name;
  }
}

TEST(SpontanRules, RealtimeModesNeverGetARemarkWhateverTheModus) {
  // The modus that ignores waiting time and an unknown one are included, so neither can get past
  // the block on realtime modes.
  for (const char* modus : {"immer", "5min", "aus", "x"})
    for (const char* mode : {"qwen_realtime", "qwen_realtime_plus"}) {
      // Filled by position, so a new or moved field in SpontanInputs would shift these values. The
      // wait is 1,000,000 seconds, which rules out TooSoon as the reason for a refusal.
      SpontanInputs in{QString::fromUtf8(modus), true, false, QStringLiteral("idle"), QString::fromUtf8(mode), 1e6, 0};
      // Asks only that nothing is due, because the reason differs: "aus" answers Off before the
      // realtime mode matters.
      EXPECT_NE(spontan_decision(in), SpontanDecision::Due) << modus << " " << mode;
    }
}

TEST(SpontanRules, PromptByteForByte) {
  // Umlauts and the dash are written as UTF-8 bytes, so the comparison does not depend on how the
  // compiler reads this source. A hex escape takes in every hex digit that follows, so the letter
  // after one must not be a to f.
  EXPECT_EQ(QByteArray(SPONTAN_PROMPT),
            QByteArray("Schau auf das Kamerabild. Beschreibe kurz und nat\xC3\xBCrlich NUR was du wirklich siehst "
                       "\xE2\x80\x93 was der Nutzer gerade macht, seine Umgebung oder seine Stimmung. Erfinde nichts "
                       "und rate nicht. 1-2 S\xC3\xA4tze, locker und freundlich."));
  // One minute per tick, so the 300 seconds of "5min" are reached after about five ticks.
  EXPECT_EQ(SPONTAN_TIMER_MS, 60000);
}

}  // namespace
}  // namespace orvel
