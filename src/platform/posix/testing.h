// Test seams of the POSIX platform. The module itself never calls these.
//
// Not to be called while the module is in use on other threads.
#ifndef ALERTMAIL_PLATFORM_POSIX_TESTING_H
#define ALERTMAIL_PLATFORM_POSIX_TESTING_H

namespace alertmail {
namespace posix_testing {

// Takes the service table from the file at `path` instead of the system's
// (/etc/services); null goes back to the system's. The next lookup reads the
// file, and every later one reads it again once it has changed.
void UseServiceTable(const char* path);

}  // namespace posix_testing
}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_POSIX_TESTING_H
