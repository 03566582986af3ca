// orvel_wakeword: the wake-word helper. It listens on the default microphone at 16 kHz with the
// offline recogniser restricted to the wake phrases and writes one line per event to stdout:
// "READY", "DETECTED", or "ERROR <no-model|model|library|no-microphone|no-phrases>" (then it exits).
// It ends with its parent: at the end of stdin, and on Linux by the parent-death signal.
//
// For tests: ORVEL_WAKE_WORD_STANDIN="<phrase>:<confidence>" replaces the recogniser by a scripted
// one, ORVEL_WAKE_WORD_WAV=<file> replaces the microphone by a 16 kHz mono WAV file (the helper then
// ends at the end of the file).
#include <portaudio.h>

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "speech/vosk_library.h"
#include "tray/wake_recognizer.h"
#include "tray/wake_word.h"
#include "core/helper_process.h"

using namespace orvel;

namespace {

constexpr char MODEL_NAME[] = "vosk-model-small-de-0.15";
constexpr int BLOCK = WAKE_SAMPLE_RATE / 10;  // 100 ms

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const char* reason) {
  std::string line = std::string("ERROR ") + reason;
  say(line.c_str());
  std::_Exit(1);
}

// The model folder: <config>/models/ first, then beside the program.
QString find_model() {
  const QString env = QString::fromLocal8Bit(qgetenv("ORVEL_WAKE_WORD_MODEL"));
  if (!env.isEmpty()) return QFileInfo::exists(env) ? env : QString();
  for (const QString& base : {config_path(QStringLiteral("models")), program_dir()}) {
    const QString p = QDir(base).filePath(QString::fromLatin1(MODEL_NAME));
    if (QFileInfo::exists(p)) return p;
  }
  return {};
}

class VoskWakeRecognizer : public WakeRecognizer {
 public:
  VoskWakeRecognizer(std::shared_ptr<const VoskApi> api, VoskModel* model) : api_(std::move(api)), model_(model) {}
  ~VoskWakeRecognizer() override {
    if (rec_) api_->recognizer_free(rec_);
    if (model_) api_->model_free(model_);
  }
  bool known_word(const std::string& word) override { return api_->model_find_word(model_, word.c_str()) >= 0; }
  bool start(const std::string& grammar) override {
    rec_ = api_->recognizer_new_grm(model_, float(WAKE_SAMPLE_RATE), grammar.c_str());
    if (rec_) api_->recognizer_set_words(rec_, 1);
    return rec_ != nullptr;
  }
  bool accept(const int16_t* samples, int count) override {
    return api_->recognizer_accept_waveform(rec_, reinterpret_cast<const char*>(samples), count * 2) == 1;
  }
  std::string result() override { return text(api_->recognizer_result(rec_)); }
  std::string final_result() override { return text(api_->recognizer_final_result(rec_)); }

 private:
  static std::string text(const char* s) { return s ? std::string(s) : std::string(); }
  std::shared_ptr<const VoskApi> api_;
  VoskModel* model_ = nullptr;
  orvel::VoskRecognizer* rec_ = nullptr;
};

}  // namespace

int main() {
  end_with_parent();

  // 1. The recogniser.
  std::unique_ptr<WakeRecognizer> recognizer;
  const QString standin = QString::fromLocal8Bit(qgetenv("ORVEL_WAKE_WORD_STANDIN"));
  if (!standin.isEmpty()) {
    recognizer = make_scripted_recognizer(standin);
    if (!recognizer) fail("model");
  } else {
    const QString model_dir = find_model();
    if (model_dir.isEmpty()) fail("no-model");
    const VoskLoadResult lib = load_vosk_library();
    if (!lib.api) {
      std::fprintf(stderr, "%s\n", lib.error.toLocal8Bit().constData());
      fail("library");
    }
    lib.api->set_log_level(-1);
    if (!QFileInfo(model_dir).isDir()) fail("model");
    VoskModel* model = lib.api->model_new(QFile::encodeName(model_dir).constData());
    if (!model) fail("model");
    recognizer = std::make_unique<VoskWakeRecognizer>(lib.api, model);
  }

  // 2. The grammar: the phrases whose every word the model knows.
  const WakeGrammar grammar =
      build_wake_grammar(wake_word_phrases(), [&](const std::string& w) { return recognizer->known_word(w); });
  if (grammar.json.empty()) fail("no-phrases");
  if (!recognizer->start(grammar.json)) fail("model");

  const auto heard = [&](const std::string& result) {
    if (is_wake_detection(result, grammar.phrases)) say("DETECTED");
  };

  // 3a. A WAV file instead of the microphone.
  const QString wav_path = QString::fromLocal8Bit(qgetenv("ORVEL_WAKE_WORD_WAV"));
  if (!wav_path.isEmpty()) {
    const WavData wav = read_wav_16k_mono(wav_path);
    if (!wav.ok) fail("no-microphone");
    say("READY");
    for (size_t at = 0; at < wav.samples.size(); at += BLOCK) {
      const int n = int(std::min<size_t>(BLOCK, wav.samples.size() - at));
      if (recognizer->accept(wav.samples.data() + at, n)) heard(recognizer->result());
    }
    heard(recognizer->final_result());
    return 0;
  }

  // 3b. The default microphone.
  if (Pa_Initialize() != paNoError) fail("no-microphone");
  PaStream* stream = nullptr;
  if (Pa_OpenDefaultStream(&stream, 1, 0, paInt16, WAKE_SAMPLE_RATE, BLOCK, nullptr, nullptr) != paNoError ||
      Pa_StartStream(stream) != paNoError) {
    fail("no-microphone");
  }
  say("READY");
  std::vector<int16_t> block(BLOCK);
  for (;;) {
    const PaError e = Pa_ReadStream(stream, block.data(), BLOCK);
    if (e != paNoError && e != paInputOverflowed) fail("no-microphone");
    if (recognizer->accept(block.data(), BLOCK)) heard(recognizer->result());
  }
}
