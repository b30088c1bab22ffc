#include "platform/path.h"

namespace alertmail {

size_t FileNameOffset(const char* path, size_t length) {
  // A drive: a letter and ":" at the start ("C:report.txt" names report.txt
  // in the drive's current folder).
  const bool drive = length >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return path_detail::AfterLastSeparator(path, length, drive ? 2 : 0, "\\/");
}

}  // namespace alertmail
