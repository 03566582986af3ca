/*
 * Compares the text functions used for speech output with tables of input and expected output, so
 * a new rule is usually one new row. The cleaning, rate and voice tables expect exact strings,
 * including spaces and signs. The talk step table expects numbers and builds its input from a
 * count of loud entries. No state is shared between the tests, and they can run in any order.
 */
#include <gtest/gtest.h>

#include "speech/tts_text.h"

namespace orvel {
namespace {

// Outer blanks are trimmed but inner ones are not joined: removing the sun from "Wetter ☀️ heute"
// leaves two spaces. Tabs and line breaks inside the text also survive.
TEST(TtsText, CleanForTts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hallo ORVEL!", "Hallo Orfel!"},
      {"orvel, Orvel und ORVELs", "Orfel, Orfel und ORVELs"},  // only the whole word
      {"  **Fett** und #Hash  ", "Fett und Hash"},
      {"„Zitat“ (Klammer) [x] {y} <z>", "Zitat Klammer x y z"},
      {"Grüße, Straße: ça va? 123_abc; a-b.", "Grüße, Straße: ça va? 123_abc; a-b."},
      {"😀🎉👍", ""},
      {"Wetter ☀️ heute 🌧️ morgen", "Wetter  heute  morgen"},
      {"a/b\\c@d&e'f\"g", "abcdefg"},
      {"Tab\tund\nZeile", "Tab\tund\nZeile"},
      {"日本語 テキスト", "日本語 テキスト"},
      {"MY_ORVEL", "MY_ORVEL"},  // underscore joins the word
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_clean_for_tts(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(TtsText, RateTexts) {
  const struct {
    double s;
    const char* want;
  } cases[] = {
      {1.2, "+20%"}, {1.0, "+0%"}, {0.8, "-20%"}, {1.15, "+15%"}, {1.1, "+10%"}, {0.9, "-10%"},
      {1.234, "+23%"}, {0.755, "-24%"}, {2.0, "+100%"}, {0.995, "+0%"}, {1.005, "+0%"}, {0.29, "-71%"},
  };
  for (const auto& c : cases) EXPECT_EQ(tts_rate_text(c.s), QString::fromLatin1(c.want)) << c.s;
  // A rate that is not a number falls back to the neutral text.
  EXPECT_EQ(tts_rate_text(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("+0%"));
}

// Voice and pitch are judged separately: "|pitch=-3Hz" keeps its pitch beside the default voice,
// and a bad pitch leaves a good voice standing. A pitch without a sign, such as 10Hz, becomes
// +0Hz.
TEST(TtsText, VoiceAndPitchFromConfig) {
  const struct {
    const char* in;
    const char* voice;
    const char* pitch;
  } cases[] = {
      {"", "de-DE-KatjaNeural", "+0Hz"},
      {"de-DE-ConradNeural|pitch=-10Hz", "de-DE-ConradNeural", "-10Hz"},
      {"en-US-EmmaMultilingualNeural", "en-US-EmmaMultilingualNeural", "+0Hz"},
      {"Jennifer", "de-DE-KatjaNeural", "+0Hz"},
      {"Ethan|pitch=+5Hz", "de-DE-ConradNeural", "+5Hz"},
      {"x'/><voice name='y", "de-DE-KatjaNeural", "+0Hz"},
      {"de-DE-KatjaNeural|pitch=+0Hz'><break", "de-DE-KatjaNeural", "+0Hz"},
      {"de-DE-KatjaNeural|pitch=10Hz", "de-DE-KatjaNeural", "+0Hz"},
      {"|pitch=-3Hz", "de-DE-KatjaNeural", "-3Hz"},
  };
  for (const auto& c : cases) {
    const TtsVoice v = tts_voice_from_config(QString::fromUtf8(c.in));
    EXPECT_EQ(v.voice, QString::fromUtf8(c.voice)) << c.in;
    EXPECT_EQ(v.pitch, QString::fromUtf8(c.pitch)) << c.in;
  }
}

// The step falls from 0.02 with nothing loud to 0.005 with everything loud, rounded to four
// places: 1 of 7 gives 0.02 - 0.015/7 = 0.017857, so 0.0179. An empty list has no step.
TEST(TtsText, TalkStep) {
  EXPECT_FALSE(tts_talk_step({}).has_value());
  const struct {
    int loud;
    int total;
    double want;
  } cases[] = {{10, 10, 0.005}, {0, 10, 0.02}, {1, 2, 0.0125}, {1, 3, 0.015}, {2, 3, 0.01}, {1, 7, 0.0179}};
  for (const auto& c : cases) {
    std::vector<bool> p(size_t(c.total), false);
    for (int i = 0; i < c.loud; ++i) p[size_t(i)] = true;
    const auto step = tts_talk_step(p);
    // Stops the test before the next line reads an empty optional.
    ASSERT_TRUE(step.has_value());
    EXPECT_DOUBLE_EQ(*step, c.want) << c.loud << "/" << c.total;
  }
}

}  // namespace
}  // namespace orvel
