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

// Creates the file `name` in the folder open as `folder` (from
// OpenPrivateFolder) for writing, with mode 0600 (less when the umask takes
// more): never a file that is there already, nor through a symbolic link.
// Returns its descriptor (close-on-exec; the caller closes it), or -1 with
// errno set (EEXIST: the name is taken).
int CreatePrivateFile(int folder, const std::string& name);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_PRIVATE_FOLDER_H
