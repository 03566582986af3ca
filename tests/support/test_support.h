#pragma once
// Helpers shared by the tests.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace orvel::test {

// Points APPDATA at a fresh temporary folder for the life of the object (restoring the old value),
// so config.json and friends land in <tmp>/ORVEL.
class ScopedAppData {
 public:
  ScopedAppData();
  ~ScopedAppData();
  QString base() const { return dir_.path(); }
  QString orvel_dir() const;  // base()/ORVEL, created
  void write_file(const QString& relative, const QByteArray& bytes) const;  // inside orvel_dir()
  QByteArray read_file(const QString& relative) const;

 private:
  QTemporaryDir dir_;
  QByteArray old_;
  bool had_old_ = false;
};

// Spins the Qt event loop (if any) until pred() holds or the timeout passes; returns pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The source tree and build tree (from the ctest environment, else the compile-time paths).
QString source_dir();
QString build_dir();

// This test program run again, filtered to gtest_filter, inside a private session bus with an
// unlocked throw-away gnome-keyring and a home of its own; ORVEL_IN_KEYRING_SESSION=1 tells the
// inner run that it is the one inside. missing names the tools that are not installed (nothing ran).
struct KeyringSessionRun {
  QString missing;
  bool finished = false;
  int exit_code = -1;
  QString output;  // stdout and stderr
  // The run ended by itself with exit code 0, and its one filtered test passed.
  bool passed_one_test() const {
    return finished && exit_code == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test"));
  }
};
KeyringSessionRun run_in_keyring_session(const QString& gtest_filter);
inline bool in_keyring_session() { return qEnvironmentVariableIsSet("ORVEL_IN_KEYRING_SESSION"); }

}  // namespace orvel::test
