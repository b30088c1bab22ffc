// Mail addresses as users write them on the command line, reduced to what
// the library takes: bare addresses, recipients joined with ",".
#ifndef ALERTMAIL_TOOLS_SEND_ADDRESSES_H
#define ALERTMAIL_TOOLS_SEND_ADDRESSES_H

#include <string>
#include <vector>

namespace alertmail_send {

// Why `address` is no plausible bare address, "" when it is one: it needs a
// local part, "@" and a domain, and holds no blank, "<", ">", ",", ";" or
// control character (so it cannot end a command early or split a list).
std::string WhyNotAnAddress(const std::string& address);

// Appends the addresses of a recipient list as users write it: split at ","
// and ";" (not inside a quoted name), blanks around each entry trimmed, empty
// entries dropped, "Name <address>" and "<address>" reduced to the address,
// an international domain written in A-labels (domain_names.h). false and a
// message quoting the first entry that is still no plausible address, or
// whose domain cannot be converted (nothing appended then).
bool AddRecipients(const std::string& list, std::vector<std::string>* addresses, std::string* error);

// A sender is a bare address only. false and a message; for the form
// "Name <address>" the message shows the options that say it.
bool CheckSender(const std::string& sender, std::string* error);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_ADDRESSES_H
