#pragma once
// What the stand-in servers' workers share: the thread they keep their sockets on, the clock their
// records are stamped with, the lock of what tests read, and the certificates of their TLS modes.
// A server's worker derives from it, calls on_thread(setup) from its own constructor and stop() from
// its destructor, so that nothing on the thread runs on while the worker's own members go.
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "fakes/fake_tls_certs.h"

namespace orvel::test {

class FakeServerThread {
 public:
  explicit FakeServerThread(const QString& name) : started_(std::chrono::steady_clock::now()) {
    thread_.setObjectName(name);
    thread_.start();
    ctx_ = new QObject;
    ctx_->moveToThread(&thread_);
  }

  ~FakeServerThread() { stop(); }

  // Deletes the objects on the thread there, then ends it; once.
  void stop() {
    if (!ctx_) return;
    // Children may own each other, so the list is read again after every deletion.
    on_thread([this] {
      while (!ctx_->children().isEmpty()) delete ctx_->children().first();
    });
    thread_.quit();
    thread_.wait();
    delete ctx_;
    ctx_ = nullptr;
  }

  FakeServerThread(const FakeServerThread&) = delete;
  FakeServerThread& operator=(const FakeServerThread&) = delete;

  // Runs fn on the server thread and waits for it.
  void on_thread(const std::function<void()>& fn) {
    if (QThread::currentThread() == &thread_) {
      fn();
      return;
    }
    QMetaObject::invokeMethod(ctx_, fn, Qt::BlockingQueuedConnection);
  }

  // Seconds since the server started.
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }

  // What the test thread reads is guarded by mutex_; a change is announced on cv_.
  template <typename Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(); });
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  QString ca_file_;  // (mutex_) the authority's PEM, once the certificates are made

 protected:
  // Makes the certificates for a TLS server (ssl_, ca_file_); false with the reason in error.
  bool use_test_certificates(QString* error) {
    certs_ = make_test_certificates();
    if (!certs_->ok) {
      *error = certs_->error;
      return false;
    }
    ssl_ = certs_->server_configuration();
    std::lock_guard<std::mutex> lock(mutex_);
    ca_file_ = certs_->ca_file;
    return true;
  }

  QObject* ctx_ = nullptr;  // lives on the server thread; the servers and sockets are its children
  QSslConfiguration ssl_;

 private:
  std::chrono::steady_clock::time_point started_;
  QThread thread_;
  std::shared_ptr<TestCertificates> certs_;
};

}  // namespace orvel::test
