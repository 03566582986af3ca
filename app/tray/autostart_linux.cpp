// The autostart switch on Linux: the XDG autostart entry.
#include "core/logging.h"
#include "core/platform.h"
#include "tray/autostart.h"

namespace orvel {

AutostartResult apply_autostart(bool enabled) {
  AutostartResult r = write_autostart_entry(enabled, platform::executable_path(), autostart_entry_path());
  if (!r.ok) console(QStringLiteral("Autostart-Eintrag fehlgeschlagen: ") + r.error);
  return r;
}

}  // namespace orvel
