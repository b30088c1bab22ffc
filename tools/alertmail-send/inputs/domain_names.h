// International domain names in the addresses a user gives: the domain of a
// recipient or of the sender, written in the user's characters, becomes its
// A-labels ("ops@bücher.example" is "ops@xn--bcher-kva.example"), so that
// the SMTP commands and the mail's headers stay ASCII.
//
// IDNA2008 with the UTS #46 non-transitional processing (libidn2's
// idn2_to_ascii_8z with IDN2_NONTRANSITIONAL and NFC input): the domain is
// mapped (letter case, full-width forms) and checked, and "ß", "ς" and the
// joiners stay what they are. Transitional processing would turn
// "faß.example" into "fass.example", which is another domain with another
// owner: the alert would go there. What the conversion yields must be labels
// of letters, digits and hyphens (libidn2's own STD3 option drops a
// character such as "<" without a word, which would change the domain too).
//
// The local part stays as it is. One that is not ASCII goes as it is, in the
// envelope and in the To header; the library does not ask for SMTPUTF8, so a
// server that takes no UTF-8 addresses refuses it (the failure line shows its
// reply), and a lenient one takes it.
#ifndef ALERTMAIL_TOOLS_SEND_DOMAIN_NAMES_H
#define ALERTMAIL_TOOLS_SEND_DOMAIN_NAMES_H

#include <string>

namespace alertmail_send {

// `address` (a bare address, local part "@" domain) with its domain as
// A-labels; one whose domain is ASCII comes back unchanged (an address
// literal, a name already in A-labels). The text is in the character set of
// the user's locale (mailkit::TerminalCodeSet(): UTF-8 in the C locale).
// false and *reason, naming the domain, when it cannot be converted.
bool WithDomainAsALabels(const std::string& address, std::string* converted, std::string* reason);

// Whether the local part of `address` holds a byte that is not ASCII.
bool HasNonAsciiLocalPart(const std::string& address);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_DOMAIN_NAMES_H
