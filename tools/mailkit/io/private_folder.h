// Folders for alert files: capture folders and queues hold alert texts and
// attachments, so only the user running the program may reach them.
#ifndef ALERTMAIL_TOOLS_MAILKIT_PRIVATE_FOLDER_H
#define ALERTMAIL_TOOLS_MAILKIT_PRIVATE_FOLDER_H

#include <string>

namespace mailkit {

// Opens the folder at `path` for files that only this user may read, creating
// it (and any missing parent) with mode 0700 when it is missing. Refused: a
// path that is no folder, a folder owned by another user, one that group or
// others may write without the sticky bit, and one this user cannot write.
// The checks are made on the opened folder itself, so the path cannot be
// switched under them: create the files in it with CreatePrivateFile.
//
// Returns the folder's descriptor (close-on-exec; the caller closes it), or -1
// with *error in the user's words ("/tmp/mail: owned by another user (uid
// 1001)").
int OpenPrivateFolder(const std::string& path, std::string* error);

// How OpenFolderPath ended.
enum class FolderPath {
  kOpened,   // *fd holds the folder
  kMissing,  // it (or a folder above it) is not there, and nothing was made
  kRefused,  // the path or a folder on it is not fit for private files; *error says why
  kFailed,   // the system failed (a disk error, a read-only file system); *error says why
};

// Opens the folder at `path` as OpenPrivateFolder does, but walks the path
// from the root one folder at a time (a relative one from where the working
// folder really is) without following a symbolic link in any component, so
// that nobody who may change a folder on the way can point the path
// elsewhere. Every folder above it must be owned by root or this user and
// writable by nobody else, except a sticky folder (as /tmp) directly above a
// folder this user owns; ".." is refused. The folder itself is checked as
// OpenPrivateFolder checks it. With `create`, missing folders are made with
// mode 0700; without, a missing one is kMissing and nothing is made.
// *fd is close-on-exec; the caller closes it.
FolderPath OpenFolderPath(const std::string& path, bool create, int* fd, std::string* error);

// Creates the file `name` in the folder open as `folder` (from
// OpenPrivateFolder) for writing, with mode 0600 (less when the umask takes
// more): never a file that is there already, nor through a symbolic link.
// Returns its descriptor (close-on-exec; the caller closes it), or -1 with
// errno set (EEXIST: the name is taken).
int CreatePrivateFile(int folder, const std::string& name);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_PRIVATE_FOLDER_H
