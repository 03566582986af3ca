// The single-instance guard: held against another process, its holder's id in the file, handed over
// by a release (what the restart for a new language does) and taken back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include "core/platform.h"

using namespace orvel;

namespace {

// Whether another process gets the guard now (it exits at once, freeing it again).
bool other_process_gets_it(const QString& name) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(platform::acquire_single_instance(name) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(InstanceGuard, HeldReleasedAndRetaken) {
  QTemporaryDir runtime;
  const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  const QString name = QStringLiteral("OrvelGuardTest");

  ASSERT_TRUE(platform::acquire_single_instance(name));
  QFile file(QDir(runtime.path()).filePath(name + QStringLiteral(".lock")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().trimmed().toLongLong(), qint64(::getpid()));
  EXPECT_FALSE(other_process_gets_it(name));

  platform::release_single_instance();
  EXPECT_TRUE(other_process_gets_it(name)) << "a restarted program finds it free";

  ASSERT_TRUE(platform::acquire_single_instance(name)) << "a failed restart takes it back";
  EXPECT_FALSE(other_process_gets_it(name));
  platform::release_single_instance();
  platform::release_single_instance();  // twice is harmless
  qputenv("XDG_RUNTIME_DIR", old);
}
