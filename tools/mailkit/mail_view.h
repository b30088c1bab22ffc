// Shows a stored mail to a person: its headers, each text part decoded, and
// each attachment's name and size. Understands MIME multipart messages with
// base64, 7bit and 8bit parts; anything else is shown as it is. Control bytes
// of the mail never reach the terminal (they are written as \xHH).
#ifndef ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H
#define ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H

#include <string>
#include <utility>
#include <vector>

namespace mailkit {

// Decodes base64, skipping line breaks and blanks. false when the text holds
// other bytes outside the alphabet or is cut short (what could be decoded is
// still in *out).
bool DecodeBase64(const std::string& text, std::string* out);

// The mail as text for a terminal, lines ending in "\n".
std::string RenderMail(const std::string& raw);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_MAIL_VIEW_H
