// Shared libraries on Linux: dlopen.
#include <dlfcn.h>

#include "speech/vosk_library.h"

namespace orvel {

void* open_shared_library(const QString& path, QString* error) {
  void* h = ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) *error = QString::fromLocal8Bit(::dlerror());
  return h;
}

void* shared_library_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

QString shared_library_file_name() { return QStringLiteral("libvosk.so"); }

}  // namespace orvel
