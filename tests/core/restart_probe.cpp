// Stands in for a running ORVEL that restarts itself: it holds the instance guard, starts the
// program named in argv[1] as its replacement and ends with 0 (3 when the start failed).
#include <QCoreApplication>
#include <QString>

#include <cstdio>

#include "core/platform.h"
#include "core/restart.h"
#include "core/startup_logic.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  if (!orvel::platform::acquire_single_instance(QString::fromLatin1(orvel::SINGLE_INSTANCE_NAME))) return 4;
  QString error;
  if (!orvel::start_replacement(QString::fromLocal8Bit(argv[1]), &error)) {
    std::fprintf(stderr, "%s\n", error.toUtf8().constData());
    return 3;
  }
  return 0;
}
