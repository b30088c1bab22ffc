// The POSIX platform's copy of the system's service table: the services file
// (/etc/services), read on the first lookup and read again at the first
// lookup after the file has changed, so that a connect costs one look at the
// file's status instead of a read of the whole table. Used by env_posix.cc.
//
// A change is seen when the file's device, inode, size, modification or
// status change time differ from those of the copy. A copy read while the
// file changed, or within a second of its last change (when a further write
// could still leave every one of them as it is), is read again at the next
// lookup.
//
// Thread safety: lookups may come from several threads at once; they share
// one copy under a lock.
#ifndef ALERTMAIL_PLATFORM_POSIX_SERVICE_TABLE_H
#define ALERTMAIL_PLATFORM_POSIX_SERVICE_TABLE_H

#include <cstdint>

namespace alertmail {
namespace posix_services {

// The port (host byte order) that the table gives service `name` (its name
// or one of its aliases) for `protocol`: the first entry that names both, as
// the system's own lookup takes it. false when no entry does, also when the
// table cannot be read. Both must be non-null.
bool FindService(const char* name, const char* protocol, uint16_t* port);

}  // namespace posix_services
}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_POSIX_SERVICE_TABLE_H
