// The notification that the SNMP trap daemon hands to a traphandle program on
// standard input, and how it becomes an alert.
//
// The form: the sender's host name on the first line, its transport address
// on the second (for example "UDP: [192.0.2.7]:49152->[192.0.2.1]:162"), then
// one line per variable binding: the OID, a blank, the value.
#ifndef ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H
#define ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace alertmail_send {

struct TrapNotification {
  std::string hostName;
  std::string transport;
  std::vector<std::pair<std::string, std::string>> bindings;  // OID, value
};

// The most the program reads from the trap daemon.
inline constexpr size_t kMaxTrapInputBytes = 1u << 20;
inline constexpr size_t kMaxTrapBindings = 65535;

// Reads one notification. false and a message when the input is empty or
// larger than the bounds above.
bool ReadTrapNotification(std::FILE* input, TrapNotification* out, std::string* error);

struct TrapAlert {
  std::optional<std::string> computer;  // the host name, or else the sender's address
  std::vector<std::string> parameters;  // "OID = value", one per binding
  std::optional<std::string> productOid;
  std::optional<uint16_t> trapNumber;
  std::string warning;                  // something the user should hear about; may be empty
};

// The trap's own OID (the value of snmpTrapOID.0) gives the trap number (its
// last sub-identifier) and the product OID (the rest, without the ".0" that a
// trap converted from SNMPv1 carries before the number).
TrapAlert MapTrapNotification(const TrapNotification& notification);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_TRAP_INPUT_H
