#include "speech/vosk_library.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

#include "core/paths.h"

namespace orvel {

QStringList vosk_library_candidates() {
  QStringList out;
  const QString env = QString::fromLocal8Bit(qgetenv("ORVEL_VOSK_LIBRARY"));
  if (!env.isEmpty()) return {env};  // the user's choice, and only that
  out << QDir(program_dir()).filePath(shared_library_file_name());
  out << shared_library_file_name();
  return out;
}

VoskLoadResult load_vosk_library_from(const QString& path) {
  VoskLoadResult r;
  r.path = path;
  void* h = open_shared_library(path, &r.error);
  if (!h) return r;
  auto api = std::make_shared<VoskApi>();
  QStringList missing;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(shared_library_symbol(h, name));
    if (!fn) missing << QString::fromLatin1(name);
  };
  bind(api->model_new, "vosk_model_new");
  bind(api->model_free, "vosk_model_free");
  bind(api->model_find_word, "vosk_model_find_word");
  bind(api->recognizer_new, "vosk_recognizer_new");
  bind(api->recognizer_new_grm, "vosk_recognizer_new_grm");
  bind(api->recognizer_set_words, "vosk_recognizer_set_words");
  bind(api->recognizer_accept_waveform, "vosk_recognizer_accept_waveform");
  bind(api->recognizer_result, "vosk_recognizer_result");
  bind(api->recognizer_partial_result, "vosk_recognizer_partial_result");
  bind(api->recognizer_final_result, "vosk_recognizer_final_result");
  bind(api->recognizer_reset, "vosk_recognizer_reset");
  bind(api->recognizer_free, "vosk_recognizer_free");
  bind(api->set_log_level, "vosk_set_log_level");
  if (!missing.isEmpty()) {
    // The handle stays open: a library that was mapped once is not worth the risk of unmapping.
    r.error = QStringLiteral("%1: Funktionen fehlen: %2").arg(path, missing.join(QStringLiteral(", ")));
    return r;
  }
  r.api = std::move(api);
  return r;
}

namespace {

std::mutex g_load_mutex;
VoskLoadResult g_loaded;  // the library that loaded, kept for the run

// A candidate with a folder in it is a file to look for; a bare name is the system's search.
bool is_file_candidate(const QString& path) { return path.contains(QLatin1Char('/')); }

VoskLoadResult load_locked() {
  if (g_loaded.api) return g_loaded;
  VoskLoadResult last;
  QStringList errors;
  for (const QString& path : vosk_library_candidates()) {
    if (is_file_candidate(path) && !QFileInfo::exists(path)) continue;
    last = load_vosk_library_from(path);
    if (last.api) {
      g_loaded = last;
      return g_loaded;
    }
    errors << last.error;
  }
  last.api.reset();
  last.error = errors.isEmpty() ? QStringLiteral("%1 nicht gefunden").arg(shared_library_file_name())
                                : errors.join(QStringLiteral("; "));
  return last;
}

}  // namespace

VoskLoadResult load_vosk_library() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  return load_locked();
}

bool vosk_library_present() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.api) return true;
  for (const QString& path : vosk_library_candidates()) {
    if (!is_file_candidate(path)) return bool(load_locked().api);  // only the loader knows its search
    if (QFileInfo(path).isFile()) return true;
  }
  return false;
}

}  // namespace orvel
