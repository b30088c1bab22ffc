// The notification that the SNMP trap daemon hands to a traphandle program on
// standard input, and how it becomes an alert.
//
// The form: the sender's host name on the first line, its transport address
// on the second (for example "UDP: [192.0.2.7]:49152->[192.0.2.1]:162"), then
// one variable binding after the other: the OID, a blank, the value. A value
// may span lines: a quoted string holds its line breaks as they are (a quote
// or backslash inside it escaped with a backslash), and an octet string that
// is no printable text comes as quoted hex pairs, a line break after every
// 16th byte ("00 25 4A ... 2B \n50 75 ... "). So a line inside a quoted value
// is part of that value, never a binding of its own.
#ifndef ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H
#define ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace alertmail_send {

// A binding's value as it is shown, always on one line: a quoted string keeps
// its quotes and escapes, its line breaks become \n (a lone CR \r); hex pairs
// that decode to printable UTF-8 text (other than plain ASCII, which the
// daemon would have shown as text itself) become that text, quoted, a NUL
// byte in it \x00; other hex pairs stay hex, on one line. Every other control
// byte (but tab) of the input becomes \xHH, so no value is cut at a NUL or
// breaks the mail's lines. (The daemon's form cannot tell a string that is
// itself hex pairs of UTF-8 text from those bytes; such a string is shown as
// that text too.)
struct TrapNotification {
  std::string hostName;
  std::string transport;
  std::vector<std::pair<std::string, std::string>> bindings;  // OID, value as shown
  std::vector<std::string> warnings;                          // for the user; may be empty
};

// The most the program reads from the trap daemon.
inline constexpr size_t kMaxTrapInputBytes = 1u << 20;
inline constexpr size_t kMaxTrapBindings = 65535;

// Parses one notification. false and a message when it is empty or has more
// bindings than the bound above.
bool ParseTrapNotification(const std::string& text, TrapNotification* out, std::string* error);
// Reads one notification (at most kMaxTrapInputBytes) and parses it.
bool ReadTrapNotification(std::FILE* input, TrapNotification* out, std::string* error);

struct TrapAlert {
  std::optional<std::string> computer;  // the host name, or else the sender's address
  std::vector<std::string> parameters;  // "OID = value", one per binding
  std::optional<std::string> productOid;
  std::optional<uint16_t> trapNumber;
  std::vector<std::string> warnings;    // the notification's, and the mapping's
};

// The trap's own OID (the value of snmpTrapOID.0) gives the trap number (its
// last sub-identifier) and the product OID (the rest, without the ".0" that a
// trap converted from SNMPv1 carries before the number). The community the
// trap came with (snmpTrapCommunity.0, .1.3.6.1.6.3.18.1.4.0, which the
// daemon adds to SNMPv1 traps) is a credential: its parameter shows
// kWithheld in place of its value.
TrapAlert MapTrapNotification(const TrapNotification& notification);
inline constexpr const char* kWithheld = "(withheld)";

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H
