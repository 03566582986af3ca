/*
 * Pins the voice table and the rules built on it: which speech voice matches a realtime voice,
 * where a sample address points, and how an avatar's file name and key lead to a gender and a
 * gender to a set of voices. The catalogue tests read QWEN_VOICES directly, so a changed row,
 * position or wording shows up here. The guessing and choosing tests run through tables of inputs.
 * The address test works through a process-wide environment variable, so its steps depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

#include "support/test_support.h"
#include "voices/auto_voice.h"
#include "voices/voice_catalogue.h"

namespace orvel {
namespace {

TEST(VoiceCatalogue, CountsOrderAndGenders) {
  int female = 0, male = 0;
  bool male_seen = false;
  QSet<QString> names;
  for (const auto& v : QWEN_VOICES) {
    const QString d = QString::fromUtf8(v.description);
    names.insert(QString::fromUtf8(v.name));
    if (d.startsWith(QStringLiteral("Weiblich – "))) {
      EXPECT_FALSE(male_seen) << v.name;  // all female voices come first
      ++female;
    } else {
      // ASSERT ends the test at a description with neither prefix, so such a row is not counted as
      // male.
      ASSERT_TRUE(d.startsWith(QStringLiteral("Männlich – "))) << v.name;
      male_seen = true;
      ++male;
    }
  }
  EXPECT_EQ(female, 27);
  EXPECT_EQ(male, 20);
  // The set drops duplicates, so 47 entries from 27 + 20 rows mean that no name occurs twice.
  EXPECT_EQ(names.size(), 47);
  EXPECT_STREQ(QWEN_VOICES.front().name, "Tina");
  EXPECT_STREQ(QWEN_VOICES[16].name, "Eliška");
  // The females fill indices 0 to 26, which makes 27 the first male row.
  EXPECT_STREQ(QWEN_VOICES[27].name, "Ethan");
  EXPECT_STREQ(QWEN_VOICES.back().description, "Männlich – spanisch, enthusiastisch");
  EXPECT_EQ(qwen_voice_characterisation(QWEN_VOICES[0]), QStringLiteral("sanft, warm, gelassen"));
  EXPECT_EQ(qwen_voice_characterisation(QWEN_VOICES[35]), QStringLiteral("Hongkong-Taiwan-Akzent"));
}

TEST(VoiceCatalogue, RowsAsText) {
  QByteArray all;
  for (const auto& v : QWEN_VOICES) all += QByteArray(v.name) + '\t' + v.description + '\n';
  EXPECT_EQ(all.count('\n'), 47);
  // The digest covers names, descriptions and row order at once, so an intended edit to the table
  // needs a new digest too. The plain-text checks below name a few rows that are easy to "correct"
  // by mistake.
  EXPECT_EQ(QCryptographicHash::hash(all, QCryptographicHash::Sha256).toHex(),
            QByteArrayLiteral("4a78b5aaf42816c5b865e4c5a14332e0454d5f79bb492bf0bb9093c8c520e071"));
  EXPECT_TRUE(all.contains("Radio Gol\tMännlich – Fußballkommentator, leidenschaftlich\n"));
  EXPECT_TRUE(all.contains("Ono Anna\tWeiblich – japanisch, verspielt\n"));
  EXPECT_TRUE(all.contains("Raymond\tMännlich – klar, homebody\n"));
}

TEST(VoiceCatalogue, SpeechVoiceForRealtimeNames) {
  EXPECT_EQ(speech_voice_for(QStringLiteral("Jennifer")), QStringLiteral("de-DE-KatjaNeural"));
  EXPECT_EQ(speech_voice_for(QStringLiteral("Ethan")), QStringLiteral("de-DE-ConradNeural"));
  // A name that is already a speech voice comes back unchanged instead of being mapped by gender.
  EXPECT_EQ(speech_voice_for(QStringLiteral("de-DE-ConradNeural")), QStringLiteral("de-DE-ConradNeural"));
  EXPECT_EQ(qwen_voice_gender(QStringLiteral("jennifer")), VoiceGender::none);  // names are exact
}

TEST(VoiceCatalogue, SampleAddresses) {
  test::ScopedAppData data;
  qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
  QString error;
  EXPECT_TRUE(qwen_wav_url(QStringLiteral("Tina"), &error).isEmpty());
  // With no base address set, the result is empty but is not an error; a refused address further
  // down gives an empty result and a message.
  EXPECT_TRUE(error.isEmpty());
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", "https://samples.example/voices/");
  EXPECT_EQ(qwen_wav_url(QStringLiteral("Ono Anna")).toString(QUrl::FullyEncoded),
            QStringLiteral("https://samples.example/voices/Ono%20Anna.wav"));
  // The letter š is the two UTF-8 bytes C5 A1, hence %C5%A1 in the encoded form.
  EXPECT_EQ(qwen_wav_url(QStringLiteral("Eliška")).toString(QUrl::FullyEncoded),
            QStringLiteral("https://samples.example/voices/Eli%C5%A1ka.wav"));
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", "http://samples.example/voices");
  // Plain http to a named host is refused, while the loopback address below is accepted. The
  // message was still empty after the first call, so it must come from this one.
  EXPECT_TRUE(qwen_wav_url(QStringLiteral("Tina"), &error).isEmpty());
  EXPECT_FALSE(error.isEmpty());
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", "http://127.0.0.1:9/v");
  EXPECT_EQ(qwen_wav_url(QStringLiteral("Tina")).toString(), QStringLiteral("http://127.0.0.1:9/v/Tina.wav"));
  qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
}

struct GuessCase {
  const char* path;
  const char* key;
  VoiceGender want;
};

TEST(AutoVoice, GenderGuess) {
  const GuessCase cases[] = {
      {"/a/orvel_female_idle.mp4", "", VoiceGender::female},
      {"/a/clip_idle.mp4", "Stuntman", VoiceGender::male},
      {"/a/clip.mp4", "Mona", VoiceGender::none},
      {"/a/FEMALE_male.mp4", "", VoiceGender::female},  // female before male
      {"/a/girl.mp4", "", VoiceGender::female},
      {"/a/x.mp4", "Superwoman", VoiceGender::female},
      {"/a/asian_male_idle.mp4", "", VoiceGender::male},
      {"/a/männlich.mp4", "", VoiceGender::male},
      {"/a/Männlich.mp4", "", VoiceGender::male},  // lower case first
      {"/a/women.mp4", "", VoiceGender::male},      // not "woman", but "men"
      {"/a/man.dir/clip.mp4", "", VoiceGender::none},  // only the stem counts
  };
  for (const auto& c : cases) {
    // The text is the key, a space and the lower-cased stem, and it is searched for parts of
    // words. "female" contains "male", so the female words have to be tried first.
    const QString text = avatar_name_text(QString::fromUtf8(c.path), QString::fromUtf8(c.key));
    EXPECT_EQ(guess_avatar_gender(text), c.want) << c.path << " " << c.key;
  }
  // The leading space is what remains of the empty key in front of the separator.
  EXPECT_EQ(avatar_name_text(QStringLiteral("/x/Orvel_Female_Idle.mp4"), {}), QStringLiteral(" orvel_female_idle"));
}

// One row of choose_voices: the gender and the two current voices go in, and the expected
// replacements come out. A nullptr means that the optional stays empty because the current voice
// already fits.
struct ChooseCase {
  VoiceGender g;
  const char* qwen;
  const char* realtime;
  const char* want_tts;
  const char* want_qwen;      // nullptr: kept
  const char* want_realtime;  // nullptr: kept
};

TEST(AutoVoice, Decisions) {
  const ChooseCase cases[] = {
      {VoiceGender::female, "Ethan", "marin", "de-DE-KatjaNeural", "Jennifer", nullptr},
      {VoiceGender::female, "Tina", "cedar", "de-DE-KatjaNeural", nullptr, "marin"},
      {VoiceGender::female, "Unknown", "SHIMMER", "de-DE-KatjaNeural", "Jennifer", nullptr},
      {VoiceGender::male, "Jennifer", "marin", "de-DE-ConradNeural", "Ethan", "cedar"},
      {VoiceGender::male, "Bodega", "Ballad", "de-DE-ConradNeural", nullptr, nullptr},
      {VoiceGender::male, "Lenn", "alloy", "de-DE-ConradNeural", nullptr, "cedar"},
  };
  for (const auto& c : cases) {
    const AutoVoiceChoice r = choose_voices(c.g, QString::fromUtf8(c.qwen), QString::fromUtf8(c.realtime));
    EXPECT_EQ(r.tts_voice, QString::fromUtf8(c.want_tts));
    EXPECT_EQ(r.qwen_voice.has_value(), c.want_qwen != nullptr) << c.qwen;
    // EXPECT does not stop the test, so the optional is checked again before it is dereferenced.
    if (c.want_qwen && r.qwen_voice) {
      EXPECT_EQ(*r.qwen_voice, QString::fromUtf8(c.want_qwen));
    }
    EXPECT_EQ(r.realtime_voice.has_value(), c.want_realtime != nullptr) << c.realtime;
    if (c.want_realtime && r.realtime_voice) {
      EXPECT_EQ(*r.realtime_voice, QString::fromUtf8(c.want_realtime));
    }
  }
}

}  // namespace
}  // namespace orvel
