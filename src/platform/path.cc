/*
 * Walks a path forward by whole characters, since a backward scan could mistake a trail byte for a
 * separator.
 */
#include "platform/path.h"

#include <cstring>

#include "platform/env.h"

namespace alertmail {
namespace path_detail {

size_t AfterLastSeparator(const char* path, size_t length, size_t from, const char* separators) {
  Env* env = CurrentEnv();
  size_t after = from;
  size_t i = from;
  while (i < length) {
    const bool single = static_cast<unsigned char>(path[i]) < 0x80;
    const size_t n = single ? 1 : env->CharLength(path + i, length - i);
    // strchr also matches the terminator of `separators`, so a NUL byte in the path is ruled out
    // first.
    if (n == 1 && path[i] != '\0' && std::strchr(separators, path[i]) != nullptr) after = i + 1;
    i += n;
  }
  return after;
}

}  // namespace path_detail
}  // namespace alertmail
