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
// switched under them: create the files with openat() on the descriptor
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600).
//
// Returns the folder's descriptor (close-on-exec; the caller closes it), or -1
// with *error in the user's words ("/tmp/mail: owned by another user (uid
// 1001)").
int OpenPrivateFolder(const std::string& path, std::string* error);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_PRIVATE_FOLDER_H
