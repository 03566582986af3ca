// Linux implementation of the platform layer (the fatal-fault handler lives in crash_handler_linux.cpp).
#include "core/platform.h"
#include "core/platform_child.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocale>
#include <QStandardPaths>

namespace orvel::platform {

QString roaming_config_base() {
  const QByteArray appdata = qgetenv("APPDATA");
  if (!appdata.isEmpty()) return QString::fromLocal8Bit(appdata);
  const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
  if (!xdg.isEmpty()) return QString::fromLocal8Bit(xdg);
  return QDir::home().filePath(QStringLiteral(".config"));
}

QString executable_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return QString::fromLocal8Bit(buf, int(n));
}

namespace {
bool g_gl_integration_set = false;  // QT_XCB_GL_INTEGRATION is ours, until the application exists
}  // namespace

void prepare_graphics() {
  if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) return;
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  g_gl_integration_set = true;
}

void graphics_started() {
  if (!g_gl_integration_set) return;
  qunsetenv("QT_XCB_GL_INTEGRATION");
  g_gl_integration_set = false;
}

namespace {
int g_instance_fd = -1;  // the locked guard file while this process holds it
}  // namespace

bool acquire_single_instance(const QString& name) {
  QString dir = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (dir.isEmpty() || !QDir(dir).exists()) {
    dir = QDir(roaming_config_base()).filePath(QStringLiteral("ORVEL"));
    QDir().mkpath(dir);
  }
  const QByteArray path = QDir(dir).filePath(name + QStringLiteral(".lock")).toLocal8Bit();
  // The descriptor stays open (and locked) for the life of the process; the kernel frees it at exit.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock possible: better run twice than never
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The holder's process id, for whoever wonders who holds it.
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t written = ::write(fd, pid.constData(), size_t(pid.size()));
    (void)written;  // the lock works without it
  }
  g_instance_fd = fd;
  return true;
}

void release_single_instance() {
  if (g_instance_fd < 0) return;
  ::flock(g_instance_fd, LOCK_UN);
  ::close(g_instance_fd);
  g_instance_fd = -1;
}

QString system_ui_language() {
  const QStringList langs = QLocale::system().uiLanguages();
  const QString first = langs.isEmpty() ? QLocale::system().name() : langs.first();
  return first.toLower().startsWith(QStringLiteral("de")) ? QStringLiteral("de") : QStringLiteral("en");
}

// A child started here opens no window unless it makes one itself.
void hide_child_window(QProcess&) {}

}  // namespace orvel::platform
