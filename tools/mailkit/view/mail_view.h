// Shows a stored mail to a person: its headers, each text part decoded, and
// each attachment's name and size.
//
// Understands MIME multipart messages (nested up to four levels) with base64,
// quoted-printable, 7bit and 8bit parts; RFC 2047 encoded-words (B and Q) in
// header values, RFC 2231 parameters (name*=, continuations) and the charset
// of a text part, all converted with iconv into the terminal's code set
// (mailkit::TerminalCodeSet). A charset iconv does not know is left as it
// is (encoded-words then stay encoded). Anything else is shown as it is.
//
// Everything shown has passed mailkit::Printable: no control character of
// the mail reaches the terminal (they are written as \xHH). The work is
// linear in the mail's size and the result at most a small multiple of it,
// whatever the mail holds.
#ifndef ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H
#define ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H

#include <string>

namespace mailkit {

// The value of the mail's first header field called `name` (in any case), as
// written: folded lines joined by a blank, blanks around it dropped; empty
// when the header block (up to the first empty line) has none. Not escaped:
// it comes from outside.
std::string MailHeaderValue(const std::string& raw, const std::string& name);

// A header value (as MailHeaderValue gives it) with its RFC 2047
// encoded-words decoded and converted into `codeSet` ("UTF-8"), as the mail
// view shows them; words of a charset iconv does not know stay encoded, and
// the rest of the value is left as it is. Not escaped.
std::string DecodeEncodedWords(const std::string& value, const std::string& codeSet);

// The mail as text for a terminal, lines ending in "\n".
std::string RenderMail(const std::string& raw);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H
