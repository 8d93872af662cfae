#include "LibFrame.h"

#include <cstdarg>
#include <cstdio>

namespace kv {

void ErrMsg(const char* name, const char* format, ...) {
  std::fprintf(stderr, "%s: ", name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void PutText(char* buffer, int size, const char* text) {
  if (buffer == nullptr || size < 1) return;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

}  // namespace kv
