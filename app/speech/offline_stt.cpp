/*
 * Runs speech recognition on a thread of its own and reports the text through hooks. start()
 * launches the thread, which builds the recogniser with the factory, then takes microphone blocks,
 * decodes them and passes on partial and final text until the session ends or stop() detaches it.
 * Channel and thread share one State, whose mutex covers the client hooks but not model loading or
 * decoding. stop() does not join, so the thread may outlive the channel.
 */
#include "speech/offline_stt.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QThread>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/paths.h"
#include "speech/vosk_library.h"

namespace orvel {

namespace {

// accept() passes the bytes on without conversion, so the microphone blocks must already be at
// this rate.
constexpr float SAMPLE_RATE = 16000.0f;
const char* const MODEL_NAME = "vosk-model-small-de-0.15";

// Models stay loaded for the run: one per folder, never two at once.
std::mutex g_model_mutex;
std::map<QString, VoskModel*> g_models;

// The lock is held during the load, so a second session asking for the same folder waits and then
// gets the finished model. The map keeps ownership: callers must not free the pointer.
VoskModel* shared_model(const VoskApi& api, const QString& path) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  auto it = g_models.find(path);
  if (it != g_models.end()) return it->second;
  VoskModel* m = api.model_new(QFile::encodeName(path).constData());
  if (m) g_models[path] = m;  // a failure is tried again by the next session
  return m;
}

// Owns the recogniser handle. It also holds the function table, which has to outlive the
// recognizer_free() call in the destructor.
class VoskRecogniser : public SpeechRecogniser {
 public:
  VoskRecogniser(std::shared_ptr<const VoskApi> api, VoskRecognizer* r) : _api(std::move(api)), _r(r) {}
  ~VoskRecogniser() override { _api->recognizer_free(_r); }
  int accept(const QByteArray& pcm16) override {
    // The length is in bytes, not samples.
    return _api->recognizer_accept_waveform(_r, pcm16.constData(), int(pcm16.size()));
  }
  QString result_json() override { return text_of(_api->recognizer_result(_r)); }
  QString partial_json() override { return text_of(_api->recognizer_partial_result(_r)); }

 private:
  // Copies at once, because Vosk reuses its result buffer on later calls. Null becomes an empty
  // string, which recogniser_text() turns into no text.
  static QString text_of(const char* s) { return s ? QString::fromUtf8(s) : QString(); }
  std::shared_ptr<const VoskApi> _api;
  VoskRecognizer* _r;
};

}  // namespace

// The order is the preference: the first folder that exists wins, so a model in the configuration
// folder hides one beside the program.
QStringList vosk_model_candidates() {
  return {config_path(QStringLiteral("models/") + QLatin1String(MODEL_NAME)),
          QDir(program_dir()).filePath(QLatin1String(MODEL_NAME))};
}

std::unique_ptr<SpeechRecogniser> make_vosk_recogniser(const std::function<void(const QString&)>& log) {
  const QStringList candidates = vosk_model_candidates();
  QString path;
  for (const QString& c : candidates)
    if (QFileInfo(c).isDir()) {
      path = c;
      break;
    }
  // Most machines have no model: the library (26 MB, never unmapped) is only opened for one.
  if (path.isEmpty()) {
    if (!vosk_library_present())
      log(QStringLiteral("⚠ Vosk nicht installiert"));
    else
      log(QStringLiteral("⚠ Vosk Modell nicht gefunden: ") + candidates.join(QStringLiteral(" | ")));
    return nullptr;
  }
  const VoskLoadResult lib = load_vosk_library();
  if (!lib.api) {
    log(QStringLiteral("⚠ Vosk nicht installiert"));
    return nullptr;
  }
  log(QStringLiteral("🎙 Vosk Modell wird geladen..."));
  // This entry may be null in the function table, so it is tested first; -1 silences Vosk's own
  // messages.
  if (lib.api->set_log_level) lib.api->set_log_level(-1);
  VoskModel* model = shared_model(*lib.api, path);
  if (!model) {
    log(QStringLiteral("⚠ Vosk Modell konnte nicht geladen werden: ") + path);
    return nullptr;
  }
  // The model is shared, but each session gets its own recogniser, since that holds the state of
  // the current utterance.
  VoskRecognizer* r = lib.api->recognizer_new(model, SAMPLE_RATE);
  if (!r) {
    log(QStringLiteral("⚠ Vosk Modell konnte nicht geladen werden: ") + path);
    return nullptr;
  }
  lib.api->recognizer_set_words(r, 0);
  log(QStringLiteral("🎙 Vosk geladen – Echtzeit-STT aktiv (geteiltes Mikrofon)"));
  return std::make_unique<VoskRecogniser>(lib.api, r);
}

// {"text": " hallo "} with field "text" gives "hallo"; {"text": 5} or a missing field gives an
// empty string, which the loop takes as nothing to report.
QString recogniser_text(const QString& json, const char* field) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return {};
  const QJsonValue v = doc.object().value(QLatin1String(field));
  return v.isString() ? v.toString().trimmed() : QString();
}

struct OfflineSttChannel::State {
  OfflineSttHooks hooks;
  mutable std::mutex mutex;  // held while a hook runs; stop() takes it to detach
  mutable std::condition_variable cv;
  bool attached = false;
  bool running = false;  // the thread has not ended yet
  std::atomic<bool> active{false};
};

OfflineSttChannel::OfflineSttChannel(SpeechRecogniserFactory factory, OfflineSttHooks hooks)
    : _state(std::make_shared<State>()), _factory(std::move(factory)) {
  _state->hooks = std::move(hooks);
}

OfflineSttChannel::~OfflineSttChannel() { stop(); }

bool OfflineSttChannel::active() const { return _state->active.load(); }

// Clearing active first ends the loop at its next check. Taking the mutex then waits for a hook
// that is running, and the notify cuts short the wait for a client. A hook that runs under the
// mutex must not call this, as the mutex is not recursive.
void OfflineSttChannel::stop() {
  _state->active = false;
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->attached = false;
  _state->cv.notify_all();
}

// True at once when the channel was never started, false when the time-out passes first.
bool OfflineSttChannel::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_state->mutex);
  return _state->cv.wait_for(lock, timeout, [this] { return !_state->running; });
}

void OfflineSttChannel::start() {
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->running) return;  // one loop per channel
    _state->attached = true;
    _state->running = true;
  }
  _state->active = true;
  // The thread captures copies instead of this, because the channel may be destroyed while it
  // still runs.
  std::shared_ptr<State> st = _state;
  SpeechRecogniserFactory factory = _factory;
  QThread* thread = QThread::create([st, factory] {
    auto log = [st](const QString& line) {
      if (st->hooks.log) st->hooks.log(line);
    };
    std::unique_ptr<SpeechRecogniser> rec;
    // A factory that throws counts as one that returns null: the loop is skipped and the thread
    // ends normally.
    try {
      rec = factory ? factory(log) : nullptr;
    } catch (...) {
      rec.reset();
    }
    QByteArray block;
    while (rec && st->active) {
      bool muted = false;
      int got = 0;
      {
        std::unique_lock<std::mutex> lock(st->mutex);
        if (!st->attached || !st->hooks.session_active()) break;
        got = st->hooks.take_block(block, std::chrono::milliseconds(100));
        if (got < 0) {
          // Waiting on cv releases the mutex, so stop() can get in and end the wait early. Without
          // a client the loop retries every 200 ms.
          st->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !st->attached; });
          continue;
        }
        muted = st->hooks.muted();
      }
      // Blocks taken while muted are dropped here, so that speech is neither decoded now nor left
      // waiting for later.
      if (got == 0 || muted || block.isEmpty()) continue;
      try {
        const int r = rec->accept(block);
        if (r == 1) {
          const QString text = recogniser_text(rec->result_json(), "text");
          if (text.isEmpty() || st->hooks.is_stop_command(text)) continue;
          // Decoding ran without the lock, so stop() may have come in between. attached is checked
          // again before the client is touched.
          std::lock_guard<std::mutex> lock(st->mutex);
          if (!st->attached) break;
          // A finished utterance goes out twice: as the last interim text, marked final, and then
          // as the final text.
          st->hooks.interim(text, true);
          st->hooks.final_text(text);
        } else if (r == 0) {
          const QString text = recogniser_text(rec->partial_json(), "partial");
          if (text.isEmpty()) continue;
          std::lock_guard<std::mutex> lock(st->mutex);
          if (!st->attached) break;
          st->hooks.interim(text, false);
        }
      } catch (...) {
        // a recogniser error costs the block, not the loop
      }
    }
    // Freed before running is cleared, so wait_finished() returns true only once the recogniser is
    // gone.
    rec.reset();
    std::lock_guard<std::mutex> lock(st->mutex);
    st->running = false;
    st->active = false;
    st->cv.notify_all();
  });
  thread->setObjectName(QStringLiteral("VoskSTT"));
  // No one keeps the pointer, so the thread object deletes itself after its run.
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

}  // namespace orvel
