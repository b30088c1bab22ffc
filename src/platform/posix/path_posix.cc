/*
 * Locates the file name in a POSIX path.
 */
#include "platform/path.h"

namespace alertmail {

// Only '/' separates; a backslash belongs to the name.
size_t FileNameOffset(const char* path, size_t length) {
  return path_detail::AfterLastSeparator(path, length, 0, "/");
}

}  // namespace alertmail
