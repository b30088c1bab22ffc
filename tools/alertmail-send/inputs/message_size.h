// The server's SIZE, honoured before the library sends: the library reads
// the attachment itself and cannot be told of a limit, so the program
// compares the mail the library will make with the limit the server
// announced, and leaves an attachment out that would take the mail past
// it, so that the alert's text still arrives.
#ifndef ALERTMAIL_TOOLS_SEND_MESSAGE_SIZE_H
#define ALERTMAIL_TOOLS_SEND_MESSAGE_SIZE_H

#include <cstdint>
#include <string>

#include "inputs/options.h"

namespace alertmail_send {

// Bytes of `length` bytes base64 coded as the library writes them: lines of
// 76 characters, each ended by CR LF.
uint64_t Base64LineBytes(uint64_t length);

// An upper bound of the size of the mail the library makes from these
// options with an attachment of `attachmentBytes` (0: none), as a server's
// SIZE counts it: the attachment and the text part base64 coded; the text
// part's lines (a line feed may become CR LF); the headers, whose texts may
// travel as encoded-words (under three times their length), with the
// subject as the library expands its template; the MIME parts' own lines.
uint64_t MessageSizeBound(const Options& options, uint64_t attachmentBytes);

// When the mail with the attachment of `attachmentBytes` would pass
// `limit` (the server's SIZE; 0: none): leaves the attachment out of
// *options and says so in the alert's text, as a parameter line, or as the
// description's last line when there is a description (the mail then shows
// no parameters): "attachment left out: NAME, N bytes, the server takes at
// most M bytes". Returns that note; "" when the attachment stays.
std::string LeaveOutAttachmentOverLimit(Options* options, uint64_t attachmentBytes, uint64_t limit);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_MESSAGE_SIZE_H
