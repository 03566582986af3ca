#pragma once
// The real ORVEL program of the build tree as a child process, with a settings folder and a runtime
// folder of its own (removed with the object) and its console in a file there.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/child_process_util.h"
#include "e2e/session_test_util.h"
#include "support/test_support.h"

namespace orvel::test {

// The program with its settings folder and runtime folder of its own, its console in a file.
class OrvelProcess {
 public:
  explicit OrvelProcess(const std::string& config_json) {
    QDir().mkpath(file(QString()));
    QFile f(file(QStringLiteral("config.json")));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray::fromStdString(config_json));
  }
  QString file(const QString& name) const { return QDir(appdata_.path()).filePath(QStringLiteral("ORVEL/") + name); }
  pid_t start(std::vector<std::string> env) {
    env.push_back("APPDATA=" + appdata_.path().toStdString());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.path().toStdString());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    pid_ = spawn_process(QDir(build_dir()).filePath(QStringLiteral("ORVEL")).toStdString(), {}, env,
                         output_path().toStdString());
    guard_ = std::make_unique<ChildGuard>(pid_);
    return pid_;
  }
  QString output() const { return QString::fromUtf8(read_all(output_path())); }
  bool wait_output(const QString& part, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return output().contains(part); }, timeout);
  }

 private:
  QString output_path() const { return QDir(appdata_.path()).filePath(QStringLiteral("output.txt")); }
  QTemporaryDir appdata_;
  QTemporaryDir runtime_;
  pid_t pid_ = -1;
  std::unique_ptr<ChildGuard> guard_;
};

}  // namespace orvel::test
