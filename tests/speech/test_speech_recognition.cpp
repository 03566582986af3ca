// The recogniser's pure parts: the endpointer on real speech and made-up signals, the recognition
// language of a voice, the request address, the answer lines and the FLAC upload.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "speech/recognition_test_util.h"
#include "speech/speech_recognition.h"
#include "speech/web_speech_client.h"

namespace orvel {
namespace {

using test::silence_pcm;
using test::tone_pcm;

// Block is a number of samples, two bytes each, and the last block may be shorter. One second at
// 16 kHz is 32000 bytes: with the default, 15 blocks of 1024 samples and one of 640. Events are
// kept in the order they came.
std::vector<EndpointEvent> feed_blocks(Endpointer& ep, const QByteArray& pcm, int block = 1024) {
  std::vector<EndpointEvent> all;
  for (int i = 0; i < pcm.size(); i += block * 2) {
    for (auto& e : ep.feed(pcm.mid(i, block * 2))) all.push_back(std::move(e));
  }
  return all;
}

TEST(RecognizerSettings, OneShotAndContinuous) {
  // The signal lengths in the endpointer tests rest on these values. With 0.2 s of calibration and
  // a 5.0 s wait, for example, a one-shot timeout falls between 5.1 and 5.3 s, so changing a
  // setting means working those lengths out again.
  const RecognizerSettings o = one_shot_recognizer_settings();
  EXPECT_EQ(o.energy_threshold, 300.0);
  EXPECT_FALSE(o.dynamic_energy);
  EXPECT_EQ(o.pause_threshold, 1.0);
  EXPECT_EQ(o.non_speaking_duration, 0.3);
  EXPECT_EQ(o.calibration, 0.2);
  EXPECT_EQ(o.timeout, 5.0);
  EXPECT_EQ(o.phrase_limit, 0.0);
  const RecognizerSettings c = continuous_recognizer_settings();
  EXPECT_TRUE(c.dynamic_energy);
  EXPECT_EQ(c.pause_threshold, 1.0);
  EXPECT_EQ(c.calibration, 0.2);
  EXPECT_EQ(c.timeout, 1.0);
  EXPECT_EQ(c.phrase_limit, 15.0);
}

TEST(Endpointer, SpokenPhraseIsCutWithItsMargins) {
  const QByteArray speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
  ASSERT_FALSE(speech.isEmpty()) << "espeak-ng and ffmpeg make the speech";
  const int voiced = test::voiced_samples(speech);
  // More than half a second of voiced samples at 16 kHz. Without this, near-silent speech would
  // make the comparisons below pass or fail for the wrong reason.
  ASSERT_GT(voiced, 8000);

  Endpointer ep(one_shot_recognizer_settings());
  // Odd block sizes: the endpointer cuts its own buffers.
  const auto events = feed_blocks(ep, silence_pcm(1.0) + speech + silence_pcm(2.0), 700);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, EndpointEvent::Phrase);
  const int got = int(events[0].pcm.size() / 2);
  // A phrase is made of whole 1024-sample buffers, even though the input came in blocks of 700.
  EXPECT_EQ(got % 1024, 0);
  // The voiced span, at most 0.3 s of quiet before it and 0.3 s (plus the buffer that ended) after it.
  EXPECT_GE(got, voiced);
  // 0.3 s is 4800 samples, rounded up to 5 buffers on each side. With the closing buffer that
  // allows 11264 samples more than the voiced span.
  EXPECT_LE(got, voiced + 2 * 5 * 1024 + 1024);
  // The same count as in the source: the cut lost no voiced sample at either edge.
  EXPECT_EQ(test::voiced_samples(events[0].pcm), voiced);
}

TEST(Endpointer, WaitsOfOneShotAndContinuousRunOutInSamples) {
  struct Case {
    RecognizerSettings settings;
    double seconds;
    size_t timeouts;
  };
  // A buffer lasts 0.064 s and calibration takes three. 5.1 s holds 79 whole buffers, leaving 76
  // or 4.864 s of waiting, too short; 5.3 s holds 82, leaving 79 or 5.056 s, past the limit. In
  // the third case 51 buffers remain, 3.264 s, enough for three waits of a second but not four.
  const Case cases[] = {
      {one_shot_recognizer_settings(), 5.1, 0},     // 0.192 s calibration + 4.992 s wait
      {one_shot_recognizer_settings(), 5.3, 1},
      {continuous_recognizer_settings(), 3.5, 3},   // one per second of waiting, again and again
  };
  for (const Case& c : cases) {
    Endpointer ep(c.settings);
    const auto events = feed_blocks(ep, silence_pcm(c.seconds));
    EXPECT_EQ(events.size(), c.timeouts) << c.seconds;
    for (const auto& e : events) EXPECT_EQ(e.kind, EndpointEvent::WaitTimeout);
  }
}

TEST(Endpointer, ShortKnocksAreNoPhraseAndLongSpeechIsCutAtFifteenSeconds) {
  Endpointer knock(one_shot_recognizer_settings());
  // 0.2 s loud: less than the 0.3 s a phrase needs.
  auto events = feed_blocks(knock, silence_pcm(0.5) + tone_pcm(0.2, 6000) + silence_pcm(1.5));
  EXPECT_TRUE(events.empty());

  Endpointer talk(continuous_recognizer_settings());
  events = feed_blocks(talk, silence_pcm(0.3) + tone_pcm(20.0, 6000));
  // The tone runs to the end of the input with no pause, so only the phrase limit can have closed
  // this phrase. What follows the first event is left open.
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events[0].kind, EndpointEvent::Phrase);
  const double secs = events[0].pcm.size() / 2 / 16000.0;
  EXPECT_GE(secs, 15.0);
  // 0.13 s leaves room for two buffers of 0.064 s, since the cut can only fall on a buffer
  // boundary.
  EXPECT_LE(secs, 15.0 + 0.5 + 0.13);  // plus the lead-in of 0.5 s
}

TEST(Endpointer, ContinuousThresholdFollowsTheRoomAndTwoPhrasesComeApart) {
  // A hum of RMS 250 while waiting lifts the dynamic threshold to 1.5 x 250, so a hum of RMS 350 that
  // follows is no speech; the one-shot threshold stays near 300 after calibration and takes it for speech.
  const QByteArray hum = tone_pcm(4.0, 354) + tone_pcm(3.0, 495);
  // The amplitudes are peaks, and a sine's RMS is its peak divided by the root of 2: 354 gives 250
  // and 495 gives 350. The threshold heads for 375, above the second hum; the check at 360 allows
  // for its still being on the way.
  Endpointer ep(continuous_recognizer_settings());
  auto events = feed_blocks(ep, hum);
  for (const auto& e : events) EXPECT_EQ(e.kind, EndpointEvent::WaitTimeout);
  EXPECT_FALSE(ep.in_phrase());
  EXPECT_GT(ep.energy_threshold(), 360.0);
  Endpointer fixed(one_shot_recognizer_settings());
  // No event at all: the quieter hum lasts 4 s, less than the 5 s wait, and the louder one opens a
  // phrase that no pause ends. Hence in_phrase() is still true.
  EXPECT_TRUE(feed_blocks(fixed, hum).empty());
  EXPECT_TRUE(fixed.in_phrase());
  EXPECT_LT(fixed.energy_threshold(), 330.0);

  Endpointer two(continuous_recognizer_settings());
  const QByteArray speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
  ASSERT_FALSE(speech.isEmpty());
  // Each 1.6 s of quiet is longer than the 1.0 s pause that ends a phrase, so the first gap
  // separates the two and the last one closes the second.
  events = feed_blocks(two, silence_pcm(0.4) + speech + silence_pcm(1.6) + speech + silence_pcm(1.6));
  int phrases = 0;
  // Wait timeouts may come in between, so only phrases are counted.
  for (const auto& e : events) phrases += e.kind == EndpointEvent::Phrase;
  EXPECT_EQ(phrases, 2);
}

TEST(Microphone, FirstInputHoldingEposElseDefault) {
  struct Case {
    QStringList names;
    std::vector<bool> inputs;
    int want;
  };
  // The result is an index into the names, or -1 for the default device. A match needs the exact
  // case and an input: "EPOS Out" is passed over although it comes first. With no input flags for
  // a name, the device is not chosen.
  const Case cases[] = {
      {{"HDA Intel", "EPOS PC 8 USB", "EPOS Out"}, {true, true, false}, 1},
      {{"EPOS Out", "EPOS Mic"}, {false, true}, 1},
      {{"HDA Intel", "epos lowercase"}, {true, true}, -1},
      {{}, {}, -1},
      {{"EPOS"}, {}, -1},  // no device information
  };
  for (const Case& c : cases) EXPECT_EQ(pick_input_device(c.names, c.inputs, QStringLiteral("EPOS")), c.want);
}

TEST(VoiceLanguage, TagKeywordOrGerman) {
  // A leading tag wins and what follows it is ignored; otherwise a known name in the text decides,
  // and German is the fallback. The last row shows that a tag is cut at five characters without
  // checking them, so the request address has to encode it.
  const std::pair<const char*, const char*> cases[] = {
      {"de-DE-KatjaNeural", "de-DE"},
      {"en-US-JennyNeural", "en-US"},
      {"en-US-JennyNeural|pitch=-5", "en-US"},
      {"Microsoft Zira Desktop", "en-US"},
      {"Microsoft Hedda Desktop", "de-DE"},
      {"Microsoft Tolga", "tr-TR"},
      {"Microsoft Pablo", "es-ES"},
      {"Microsoft Hoda", "ar-SA"},
      {"Unknown Voice", "de-DE"},
      {"", "de-DE"},
      {"xx-<&key=", "xx-<&"},
  };
  for (const auto& [voice, tag] : cases) EXPECT_EQ(_voice_lang_tag(QString::fromUtf8(voice)), QString::fromUtf8(tag)) << voice;
}

TEST(RecognitionRequest, QueryInOrderAndValuesCannotAddParameters) {
  const QUrl base(QStringLiteral("https://example.test/speech-api/v2/recognize"));
  const QUrl url = recognition_request_url(base, QStringLiteral("en-US"), QStringLiteral("k1"));
  EXPECT_EQ(url.toString(QUrl::FullyEncoded),
            QStringLiteral("https://example.test/speech-api/v2/recognize?client=chromium&lang=en-US&key=k1&pFilter=0"));

  // Both values carry characters that have a meaning in an address: &, =, + and #. Unencoded, the
  // key would add a second pFilter and cut off the rest as a fragment.
  const QUrl bad = recognition_request_url(base, QStringLiteral("xx-<&key="), QStringLiteral("a+b&pFilter=1#x"));
  const QUrlQuery q(bad);
  const auto items = q.queryItems(QUrl::FullyDecoded);
  // Exactly four, so the "pFilter=1" inside the key stayed part of its value.
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0], qMakePair(QStringLiteral("client"), QStringLiteral("chromium")));
  EXPECT_EQ(items[1], qMakePair(QStringLiteral("lang"), QStringLiteral("xx-<&key=")));
  EXPECT_EQ(items[2], qMakePair(QStringLiteral("key"), QStringLiteral("a+b&pFilter=1#x")));
  EXPECT_EQ(items[3], qMakePair(QStringLiteral("pFilter"), QStringLiteral("0")));
  EXPECT_TRUE(bad.fragment().isEmpty());
  EXPECT_FALSE(bad.toString(QUrl::FullyEncoded).contains(QLatin1Char('+')));  // a plus would arrive as a blank
}

TEST(RecognitionReply, FirstNonEmptyResultDecides) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: nothing
  };
  // The reply is read line by line. Empty results, wrong types and lines that are not JSON are
  // skipped, but the first line with a non-empty result decides even when it holds no transcript,
  // so "später" is not reached. Within a result the first alternative is taken, not the one with
  // the higher confidence: 0.4 beats 0.9 here.
  const Case cases[] = {
      {"{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"eins zwei\",\"confidence\":0.4},"
       "{\"transcript\":\"1 2\",\"confidence\":0.9}],\"final\":true}],\"result_index\":0}\n",
       "eins zwei"},
      {"\n\n{\"result\":[{\"alternative\":[{\"transcript\":\"<b>fett</b> & so\"}]}]}", "<b>fett</b> & so"},
      {"{\"result\":[]}\n", nullptr},
      {"{\"result\":[{\"final\":true}]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"später\"}]}]}", nullptr},
      {"{\"result\":[{\"alternative\":[]}]}", nullptr},
      {"{\"result\":[{\"alternative\":[{\"transcript\":\"   \"}]}]}", nullptr},
      {"{\"result\":[{\"alternative\":[{\"transcript\":42}]}]}", nullptr},
      {"<html>403 Forbidden</html>", nullptr},
      {"[1,2,3]\n{\"result\":\"x\"}\nnot json\n{\"result\":[{\"alternative\":[{\"transcript\":\"ok\"}]}]}", "ok"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = parse_recognition_reply(QByteArray(c.body));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(*got, QString::fromUtf8(c.want));
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

TEST(Flac, DecodesToTheSameSamples) {
  const QByteArray speech = test::spoken_pcm16k(QStringLiteral("Hallo ORVEL"));
  ASSERT_FALSE(speech.isEmpty());
  const QByteArray flac = encode_flac(speech, 16000);
  // "fLaC" is the marker that opens every FLAC stream.
  ASSERT_TRUE(flac.startsWith("fLaC"));
  EXPECT_LT(flac.size(), speech.size());
  const test::DecodedFlac d = test::decode_flac(flac);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rate, 16000u);
  EXPECT_EQ(d.channels, 1u);
  EXPECT_EQ(d.bits, 16u);
  EXPECT_EQ(d.total, FLAC__uint64(speech.size() / 2));
  ASSERT_EQ(d.samples.size(), size_t(speech.size() / 2));
  // FLAC is lossless, so the decoded samples must equal the input byte for byte.
  EXPECT_EQ(0, std::memcmp(d.samples.data(), speech.constData(), size_t(speech.size())));

  EXPECT_TRUE(encode_flac(QByteArray(), 16000).isEmpty());
  EXPECT_TRUE(encode_flac(QByteArray(1, 'x'), 16000).isEmpty());  // half a sample
  // An odd byte at the end is dropped rather than failing the upload, so the number of samples
  // stays that of the clean speech.
  EXPECT_EQ(test::decode_flac(encode_flac(speech + 'x', 8000)).samples.size(), size_t(speech.size() / 2));
}

}  // namespace
}  // namespace orvel
