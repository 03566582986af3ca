#pragma once
// The recognising side of the wake word, as the helper program orvel_wakeword uses it: the phrase
// grammar for a model, the rule that turns a recogniser result into a detection, the recogniser
// interface (the offline recogniser, or a scripted stand-in for tests) and a WAV reader for a file
// input instead of the microphone.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel {

inline constexpr int WAKE_SAMPLE_RATE = 16000;
inline constexpr double WAKE_MIN_CONFIDENCE = 0.6;

struct WakeGrammar {
  QStringList phrases;  // the phrases the model can hear (every word known)
  std::string json;     // ["phrase", ..., "[unk]"]; empty when no phrase is left
};
// The grammar from the phrase list: phrases with a word the model lacks are dropped.
WakeGrammar build_wake_grammar(const QStringList& phrases, const std::function<bool(const std::string&)>& known_word);

// A recogniser result ({"result":[{"conf":..,"word":..}],"text":".."}) is a detection when its text is
// one of the phrases as a whole and every word was heard with at least the minimum confidence.
bool is_wake_detection(const std::string& result_json, const QStringList& phrases,
                       double min_confidence = WAKE_MIN_CONFIDENCE);

class WakeRecognizer {
 public:
  virtual ~WakeRecognizer() = default;
  virtual bool known_word(const std::string& word) = 0;
  // Restricts recognition to the grammar; false when the recogniser cannot be made.
  virtual bool start(const std::string& grammar_json) = 0;
  // 16 kHz mono samples; true when an utterance ended and result() holds it.
  virtual bool accept(const int16_t* samples, int count) = 0;
  virtual std::string result() = 0;
  virtual std::string final_result() = 0;  // at the end of the input
};

// The stand-in: every 0.5 s of audio ends an utterance whose result is the scripted phrase, each word
// with the scripted confidence. Script: "<phrase>:<confidence>", e.g. "hallo orvel:0.6". Null for a
// malformed script.
std::unique_ptr<WakeRecognizer> make_scripted_recognizer(const QString& script);

// A 16-bit PCM mono WAV file at 16 kHz; anything else fails with a reason.
struct WavData {
  bool ok = false;
  std::vector<int16_t> samples;
  QString error;
};
WavData read_wav_16k_mono(const QString& path);

}  // namespace orvel
