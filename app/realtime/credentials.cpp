/*
 * Finds a service key in the environment or the desktop keyring, and writes or deletes the
 * DashScope entry there. Both lookups share lookup_key, which turns to the keyring only when the
 * variable is blank. Keyring access goes through run_job, which posts the work to one long-lived
 * thread and blocks the caller until the job reports or the time is up. Built without keychain
 * support, lookups see the environment alone and storing reports failure.
 */
#include "realtime/credentials.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#ifdef ORVEL_HAVE_KEYCHAIN
#include <qt5keychain/keychain.h>
#endif

namespace orvel {

namespace {

#ifdef ORVEL_HAVE_KEYCHAIN
// The defaults describe a job that has not reported, so an outcome nobody filled in cannot pass
// for success. Only read jobs set text.
struct JobOutcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::OtherError;
  QString error_text;
  QString text;
};

// Tells a keyring that is absent from one that failed; callers choose their message by it.
bool keyring_missing(QKeychain::Error e) {
  return e == QKeychain::NoBackendAvailable || e == QKeychain::NotImplemented;
}

// Every keychain job runs on one thread that lives as long as the process: the keyring library keeps
// its connection state bound to the thread that first used it, and jobs started on a later thread
// never got their answer (the second session start of a run found no key).
QObject* keyring_thread_context() {
  static QObject* context = [] {
    auto* thread = new QThread;  // never ended or deleted: the library's state outlives any owner
    thread->setObjectName(QStringLiteral("Keyring"));
    auto* o = new QObject;
    o->moveToThread(thread);
    thread->start();
    return o;
  }();
  return context;
}

// Shared by the waiting caller and the job's finished handler, with lock guarding out. Both hold
// it through a shared_ptr, so an answer after the timeout still writes into live memory.
struct JobState {
  std::mutex lock;
  std::condition_variable done;
  JobOutcome out;
};

// Runs a keychain job on the keyring thread and waits for its end, at most timeout_ms. A job that
// answers later is deleted then and its answer dropped.
template <typename JobT, typename Setup>
JobOutcome run_job(int timeout_ms, Setup setup, const char* entry = KEYRING_DASHSCOPE_KEY) {
  JobOutcome out;
  // NoBackendAvailable makes callers report this like a missing keyring service.
  if (!QCoreApplication::instance()) {
    out.error = QKeychain::NoBackendAvailable;
    out.error_text = QStringLiteral("kein Qt-Anwendungsobjekt");
    return out;
  }
  auto state = std::make_shared<JobState>();
  // Queued, so the job is created and answered on the keyring thread. The lambda may run after the
  // caller has given up: setup is copied, but entry is a bare pointer and must name a string that
  // lives on, as the constants do.
  QMetaObject::invokeMethod(keyring_thread_context(), [state, setup, entry] {
    auto* job = new JobT(QString::fromLatin1(KEYRING_SERVICE));
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(entry));
    setup(*job);
    QObject::connect(job, &QKeychain::Job::finished, job, [state, job](QKeychain::Job*) {
      std::lock_guard<std::mutex> g(state->lock);
      state->out.finished = true;
      state->out.error = job->error();
      state->out.error_text = job->errorString();
      if constexpr (std::is_same_v<JobT, QKeychain::ReadPasswordJob>) state->out.text = job->textData();
      state->done.notify_all();
    });
    job->start();
  }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> g(state->lock);
  // Testing finished covers an answer that came before the wait began, and spurious wake-ups.
  if (!state->done.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return state->out.finished; })) {
    out.error = QKeychain::OtherError;
    out.error_text = QStringLiteral("Zeitüberschreitung beim Schlüsselbund");
    return out;
  }
  return state->out;
}
#endif

QString environment_key(const char* variable = DASHSCOPE_KEY_ENV) {
  return QString::fromLocal8Bit(qgetenv(variable)).trimmed();
}

// The environment variable first, then the keyring entry.
ApiKeyLookup lookup_key(const char* variable, const char* entry, int timeout_ms) {
  ApiKeyLookup r;
  const QString env = environment_key(variable);
  if (!env.isEmpty()) {
    r.key = env;
    r.source = QStringLiteral("env");
    return r;
  }
#ifdef ORVEL_HAVE_KEYCHAIN
  if (!keyring_service_available()) {
    r.error = QStringLiteral("Kein Schlüsselbund-Dienst verfügbar");
    return r;
  }
  const JobOutcome out = run_job<QKeychain::ReadPasswordJob>(timeout_ms, [](QKeychain::ReadPasswordJob&) {}, entry);
  // EntryNotFound falls through both branches: key and error stay empty, which tells "nothing
  // stored" from "keyring failed". A blank entry ends the same way.
  if (out.error == QKeychain::NoError) {
    r.key = out.text.trimmed();
    if (!r.key.isEmpty()) r.source = QStringLiteral("keyring");
  } else if (out.error != QKeychain::EntryNotFound) {
    r.error = keyring_missing(out.error) ? QStringLiteral("Kein Schlüsselbund-Dienst verfügbar")
                                         : QStringLiteral("Schlüsselbund nicht lesbar: ") + out.error_text;
  }
#else
  (void)entry;
  (void)timeout_ms;
  r.error = QStringLiteral("Ohne Schlüsselbund-Unterstützung gebaut");
#endif
  return r;
}

}  // namespace

bool dashscope_key_from_environment() { return !environment_key().isEmpty(); }

ApiKeyLookup lookup_dashscope_api_key(int timeout_ms) {
  return lookup_key(DASHSCOPE_KEY_ENV, KEYRING_DASHSCOPE_KEY, timeout_ms);
}

bool openai_key_from_environment() { return !environment_key(OPENAI_KEY_ENV).isEmpty(); }

ApiKeyLookup lookup_openai_api_key(int timeout_ms) { return lookup_key(OPENAI_KEY_ENV, KEYRING_OPENAI_KEY, timeout_ms); }

QString load_dashscope_api_key() { return lookup_dashscope_api_key().key; }

KeyStoreResult store_dashscope_api_key(const QString& key, int timeout_ms) {
  KeyStoreResult r;
#ifdef ORVEL_HAVE_KEYCHAIN
  if (!keyring_service_available()) {
    r.error = QStringLiteral("Kein Schlüsselbund-Dienst verfügbar");
    return r;
  }
  const QString trimmed = key.trimmed();
  JobOutcome out;
  if (trimmed.isEmpty()) {
    out = run_job<QKeychain::DeletePasswordJob>(timeout_ms, [](QKeychain::DeletePasswordJob&) {});
    // Deleting an entry that does not exist counts as success, so a removal can be repeated.
    if (out.error == QKeychain::EntryNotFound) out.error = QKeychain::NoError;
  } else {
    // Captured by value, because the setup runs on the other thread, possibly after this function
    // has returned.
    out = run_job<QKeychain::WritePasswordJob>(timeout_ms,
                                               [trimmed](QKeychain::WritePasswordJob& job) { job.setTextData(trimmed); });
  }
  r.keyring_available = !keyring_missing(out.error);
  r.ok = out.error == QKeychain::NoError;
  if (!r.ok) {
    r.error = r.keyring_available ? QStringLiteral("Schlüssel konnte nicht gespeichert werden: ") + out.error_text
                                  : QStringLiteral("Kein Schlüsselbund-Dienst verfügbar");
  }
#else
  (void)key;
  (void)timeout_ms;
  r.error = QStringLiteral("Ohne Schlüsselbund-Unterstützung gebaut");
#endif
  return r;
}

}  // namespace orvel
