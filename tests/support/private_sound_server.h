#pragma once
// A JACK server of the test's own (dummy driver, one capture and one playback port) with ALSA's
// default device pointed at it, for the process that makes it: a test can kill it, or stop it for a
// while, without touching the shared test devices. Header-only; tests that use it run on their own.
#include <signal.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace orvel::test {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    // One fixed name: JACK keeps a few server slots machine-wide and gives a slot back only to a
    // server of the same name, so a name per run would use them up when a run is killed.
    name_ = QStringLiteral("orvel-session-test");
    QFile conf(dir_.filePath(QStringLiteral("asound.conf")));
    conf.open(QIODevice::WriteOnly);
    conf.write("pcm.rawjack { type jack playback_ports { 0 system:playback_1 } capture_ports { 0 system:capture_1 } }\n"
               "pcm.!default { type plug slave { pcm \"rawjack\" rate 48000 } }\n"
               "ctl.!default { type hw card 0 }\n");
    conf.close();
    qputenv("JACK_DEFAULT_SERVER", name_.toUtf8());
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");
    qputenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.fileName()).toUtf8());
  }
  ~PrivateSoundServer() { stop(); }
  bool start() {
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    // Under `timeout`: a run killed before its end leaves no server behind for long.
    proc_.start(QStringLiteral("timeout"), {QStringLiteral("110"), QStringLiteral("jackd"),
                                            QStringLiteral("--no-realtime"), QStringLiteral("-n"), name_,
                                          QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                                          QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("512"),
                                          QStringLiteral("-C"), QStringLiteral("1"), QStringLiteral("-P"),
                                          QStringLiteral("1")});
    if (!proc_.waitForStarted(5000)) return false;
    QProcess wait;
    wait.start(QStringLiteral("jack_wait"), {QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("10")});
    const bool up = wait.waitForFinished(15000) && wait.exitCode() == 0;
    if (!up) {
      std::fprintf(stderr, "jackd: %s\njack_wait: %s\n", proc_.readAll().constData(), wait.readAll().constData());
    }
    return up;
  }
  // The server goes away (terminated, so that it gives its slot back).
  void kill() {
    proc_.terminate();
    if (!proc_.waitForFinished(5000)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  void stop() {
    if (proc_.state() != QProcess::NotRunning) kill();
  }
  // The server stops taking part for a while, as one starved by the system would, and goes on.
  bool pause() { return signal_server(SIGSTOP); }
  bool resume() { return signal_server(SIGCONT); }

 private:
  // jackd runs as the child of `timeout`.
  bool signal_server(int sig) {
    const qint64 parent = proc_.processId();
    if (parent <= 0) return false;
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
    if (!children.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> pids = children.readAll().simplified().split(' ');
    bool sent = false;
    for (const QByteArray& pid : pids) {
      bool ok = false;
      const int p = pid.toInt(&ok);
      if (ok && p > 0) sent = ::kill(p, sig) == 0 || sent;
    }
    return sent;
  }

  QTemporaryDir dir_;
  QString name_;
  QProcess proc_;
};

}  // namespace orvel::test
