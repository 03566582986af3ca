// The raised-index rule and the loop's counting with its cool-down.
#include <gtest/gtest.h>

#include "camera/gesture.h"

using namespace orvel;

TEST(GestureRule, IndexUpAndMiddleFolded) {
  // Heights are picture coordinates that grow downwards, so a raised finger has a tip value below
  // its base value: 0.3 against 0.6 is up.
  auto hand = [](double index_base, double index_tip, double middle_base, double middle_tip) {
    return HandLandmarks{{0.5, index_base}, {0.5, index_tip}, {0.6, middle_base}, {0.6, middle_tip}};
  };
  struct Case {
    const char* what;
    std::optional<HandLandmarks> hand;
    // The index has to rise by more than 0.03, as the rows with 0.57 and 0.569 show. The middle
    // finger's tip must lie below its base, so level with it is not enough.
    bool present;
  } cases[] = {
      {"no hand", std::nullopt, false},
      {"pointing", hand(0.6, 0.3, 0.6, 0.65), true},
      {"index up by 0.03 only", hand(0.6, 0.57, 0.6, 0.65), false},
      {"index up by 0.031", hand(0.6, 0.569, 0.6, 0.65), true},
      {"middle level with its base", hand(0.6, 0.3, 0.6, 0.6), false},
      {"V sign", hand(0.6, 0.3, 0.6, 0.3), false},
      {"fist", hand(0.6, 0.65, 0.6, 0.65), false},
  };
  for (const auto& c : cases) EXPECT_EQ(gesture_present(c.hand), c.present) << c.what;
}

TEST(GestureRule, ThreeInARowThenACoolDown) {
  GestureCounter counter;
  std::vector<double> fired;
  // Held for 5 s at one detection every 40 ms.
  for (int i = 0; i < 125; ++i) {
    // The last of the 125 steps is at 4.96 s, long enough for a second firing after the cool-down
    // but not for a third.
    const double now = 100.0 + i * 0.04;
    if (counter.update(true, now)) fired.push_back(now - 100.0);
  }
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_NEAR(fired[0], 0.08, 1e-9);  // the third frame
  // The finger is held throughout, so the second firing shows that holding on is enough once the
  // cool-down is over.
  EXPECT_GE(fired[1] - fired[0], GESTURE_COOLDOWN_S);
  EXPECT_LT(fired[1] - fired[0], GESTURE_COOLDOWN_S + 0.05);

  // A two-frame flash and gaps never fire.
  GestureCounter flash;
  // No run of true is longer than two, and each false must start the count again. Without that
  // reset the fourth value would already be the third hit and fire.
  const bool pattern[] = {true, true, false, true, true, false, true, false, true, true};
  double t = 0;
  for (bool p : pattern) EXPECT_FALSE(flash.update(p, t += 0.04));
}
