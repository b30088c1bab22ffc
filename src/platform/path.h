// File paths as the platform writes them.
#ifndef ALERTMAIL_PLATFORM_PATH_H
#define ALERTMAIL_PLATFORM_PATH_H

#include <cstddef>

namespace alertmail {

// Where the file name (name and extension) of `path` begins, `length` bytes
// long: just after its last folder separator, or after its drive. On POSIX
// "/" separates folders and "\" and ":" are ordinary characters of a name;
// on Windows "\" and "/" separate folders and "C:" is a drive. Multibyte
// characters of the code page are stepped over whole, so a trail byte that
// looks like a separator separates nothing. 0 when there is no folder.
size_t FileNameOffset(const char* path, size_t length);

namespace path_detail {

// For the implementations: the offset just after the last of `separators`
// (single-byte characters) in path[from, length), or `from` when none.
size_t AfterLastSeparator(const char* path, size_t length, size_t from, const char* separators);

}  // namespace path_detail
}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_PATH_H
