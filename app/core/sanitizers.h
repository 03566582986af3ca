#pragma once
// Memory the program keeps on purpose until it exits. In the sanitizer build LeakSanitizer is told so
// (it ignores the object and everything reachable from it); elsewhere this is a plain pass-through.
#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ORVEL_LEAK_CHECKED 1
#endif
#endif

#ifdef ORVEL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace orvel {

template <class T>
T* kept_for_process_life(T* object) {
#ifdef ORVEL_LEAK_CHECKED
  __lsan_ignore_object(object);
#endif
  return object;
}

}  // namespace orvel
