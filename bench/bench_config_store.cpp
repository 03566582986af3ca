// Cost of one load-modify-save cycle of config.json against a plain file write of the same bytes.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "core/config_store.h"

// Points APPDATA at a temporary directory before the first config call, then times 300 updates and
// 300 truncating writes of the resulting text.
int main() {
  QTemporaryDir dir;
  qputenv("APPDATA", dir.path().toLocal8Bit());
  orvel::update_config([](orvel::Json& c) {
    for (int i = 0; i < 60; ++i) c["key_" + std::to_string(i)] = "Wert mit Ümlaut " + std::to_string(i);
  });
  constexpr int kRounds = 300;
  QElapsedTimer t;
  t.start();
  // The value differs in each round, so no update leaves the config unchanged.
  for (int i = 0; i < kRounds; ++i) orvel::update_config([i](orvel::Json& c) { c["window_geometry"] = std::to_string(i); });
  const double cycle_us = t.nsecsElapsed() / 1000.0 / kRounds;

  // Loaded and dumped before the restart, so neither counts as plain write time.
  const std::string text = orvel::dump_config_text(orvel::_load_config());
  t.restart();
  for (int i = 0; i < kRounds; ++i) {
    // Destroyed at the end of each round, so flushing and closing are timed too.
    QFile f(dir.path() + "/plain.json");
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.data(), qint64(text.size()));
  }
  const double plain_us = t.nsecsElapsed() / 1000.0 / kRounds;
  std::printf("config cycle: %.1f us, plain write: %.1f us, ratio %.2f\n", cycle_us, plain_us, cycle_us / plain_us);
  return 0;
}
