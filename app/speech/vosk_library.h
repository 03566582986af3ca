#pragma once
// The offline recogniser's C library (libvosk), opened at run time. It ships without a header, so
// the few functions ORVEL calls are declared here. One loaded library per process is enough; load()
// returns the same object to every caller.
#include <QString>
#include <QStringList>

#include <memory>

namespace orvel {

struct VoskModel;
struct VoskRecognizer;

struct VoskApi {
  VoskModel* (*model_new)(const char* model_path) = nullptr;  // null on failure
  void (*model_free)(VoskModel*) = nullptr;
  int (*model_find_word)(VoskModel*, const char* word) = nullptr;  // -1 when absent
  VoskRecognizer* (*recognizer_new)(VoskModel*, float sample_rate) = nullptr;
  VoskRecognizer* (*recognizer_new_grm)(VoskModel*, float sample_rate, const char* grammar_json) = nullptr;
  void (*recognizer_set_words)(VoskRecognizer*, int words) = nullptr;
  // 1: an utterance ended and result() holds it; 0: decoding goes on; -1: error.
  int (*recognizer_accept_waveform)(VoskRecognizer*, const char* pcm16, int bytes) = nullptr;
  const char* (*recognizer_result)(VoskRecognizer*) = nullptr;
  const char* (*recognizer_partial_result)(VoskRecognizer*) = nullptr;
  const char* (*recognizer_final_result)(VoskRecognizer*) = nullptr;
  void (*recognizer_reset)(VoskRecognizer*) = nullptr;
  void (*recognizer_free)(VoskRecognizer*) = nullptr;
  void (*set_log_level)(int level) = nullptr;
};

struct VoskLoadResult {
  std::shared_ptr<const VoskApi> api;  // null on failure
  QString path;                        // the file that was opened
  QString error;
};

// Where libvosk is looked for: only ORVEL_VOSK_LIBRARY when it is set; otherwise beside the
// executable, then the system's library search (a bare name).
QStringList vosk_library_candidates();

// Opens the first candidate that loads and has every function above. Thread-safe; a success is
// kept for the life of the process.
VoskLoadResult load_vosk_library();
// The same for one given file (tests).
VoskLoadResult load_vosk_library_from(const QString& path);
// Whether load_vosk_library() has a library to try, answered without opening one where a file
// check can: a candidate path counts when its file exists. A bare name is opened, as only the
// loader knows where the system looks. True once a library has loaded.
bool vosk_library_present();

// The platform's part: open a shared library, find a symbol. Null with `error` set on failure.
void* open_shared_library(const QString& path, QString* error);
void* shared_library_symbol(void* handle, const char* name);
QString shared_library_file_name();  // "libvosk.so" / "libvosk.dll"

}  // namespace orvel
