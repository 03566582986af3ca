// Shared libraries on Windows: LoadLibrary.
#include <windows.h>

#include "speech/vosk_library.h"

namespace orvel {

void* open_shared_library(const QString& path, QString* error) {
  HMODULE h = ::LoadLibraryW(reinterpret_cast<const wchar_t*>(path.utf16()));
  if (!h && error) *error = QStringLiteral("LoadLibrary Fehlercode %1").arg(::GetLastError());
  return reinterpret_cast<void*>(h);
}

void* shared_library_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

QString shared_library_file_name() { return QStringLiteral("libvosk.dll"); }

}  // namespace orvel
