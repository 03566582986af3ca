// The autostart switch on Windows: the value "ORVEL" of the user's Run key holds the quoted path.
#include <windows.h>

#include "core/logging.h"
#include "core/platform.h"
#include "tray/autostart.h"

namespace orvel {

namespace {
const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t VALUE_NAME[] = L"ORVEL";

QString win_error(LONG code) { return QStringLiteral("Fehlercode %1").arg(code); }
}  // namespace

AutostartResult apply_autostart(bool enabled) {
  AutostartResult r;
  HKEY key = nullptr;
  // KEY_SET_VALUE is enough for both writing and deleting a value.
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    r.error = win_error(rc);
  } else {
    if (enabled) {
      // The value is run as a command line, so the quotes keep a path with spaces in one piece.
      const std::wstring data =
          (QStringLiteral("\"") + platform::executable_path() + QStringLiteral("\"")).toStdWString();
      // The size is in bytes and includes the closing null: a quoted path of 10 characters gives
      // (10 + 1) * 2 = 22.
      rc = RegSetValueExW(key, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          DWORD((data.size() + 1) * sizeof(wchar_t)));
    } else {
      rc = RegDeleteValueW(key, VALUE_NAME);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // nothing to delete
    }
    // The key is closed before the outcome is judged, so success and failure both release it.
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) {
      r.ok = true;
    } else {
      r.error = win_error(rc);
    }
  }
  if (!r.ok) console(QStringLiteral("Autostart-Eintrag fehlgeschlagen: ") + r.error);
  return r;
}

}  // namespace orvel
