/*
 * Reads one SNMP trap notification from a stream and turns it into the fields of an alert.
 * ReadTrapNotification splits the text into host, transport and bindings without interpreting
 * them; MapTrapNotification then picks the sender and searches the bindings for the trap's own
 * OID. The small OID helpers bring the different spellings of an OID to one dotted form, so that
 * names and values can be compared and split at their dots.
 */
#include "trap_input.h"

#include <cctype>

#include "mailkit/text.h"
#include "options.h"

using mailkit::Trim;

namespace alertmail_send {

namespace {

constexpr char kTrapOidNumeric[] = "1.3.6.1.6.3.1.1.4.1.0";
constexpr char kTrapOidName[] = "snmpTrapOID.0";

// ".1.3.6..." and "iso.3.6..." both become "1.3.6...".
std::string NormaliseOid(std::string oid) {
  if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);
  if (oid.compare(0, 4, "iso.") == 0) oid = "1." + oid.substr(4);
  return oid;
}

bool IsTrapOidName(const std::string& oid) {
  std::string name = NormaliseOid(oid);
  if (name == kTrapOidNumeric) return true;
  size_t length = sizeof kTrapOidName - 1;
  // The name may stand alone or after a module prefix, as in "SNMPv2-MIB::snmpTrapOID.0". The
  // colon test keeps out a longer name that merely ends the same way.
  return name.size() >= length && name.compare(name.size() - length, length, kTrapOidName) == 0 &&
         (name.size() == length || name[name.size() - length - 1] == ':');
}

bool IsNumericOid(const std::string& oid) {
  if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    // Reading oid[i + 1] stays inside the digits because a last character of '.' was refused
    // above; "1..3" fails at its first dot.
    if (oid[i] == '.' ? oid[i + 1] == '.' : !std::isdigit(static_cast<unsigned char>(oid[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadTrapNotification(std::FILE* input, TrapNotification* out, std::string* error) {
  std::string text;
  char chunk[4096];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, input)) > 0) {
    text.append(chunk, count);
    // Tested after each chunk, so text exceeds the limit by at most 4096 bytes. Exactly 1048576
    // bytes are accepted.
    if (text.size() > kMaxTrapInputBytes) {
      *error = "--snmptrapd: the notification on standard input is larger than 1 MiB";
      return false;
    }
  }
  std::vector<std::string> lines;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    // A last line without a newline still counts, while a final newline adds no empty line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(position, end - position);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    position = end + 1;
  }
  if (lines.empty() || Trim(lines[0]).empty()) {
    *error = "--snmptrapd: standard input holds no notification (expected the host name, the "
             "transport address, then \"OID value\" lines)";
    return false;
  }
  out->hostName = Trim(lines[0]);
  out->transport = lines.size() > 1 ? Trim(lines[1]) : std::string();
  // Bindings are appended to *out and not cleared first, so the caller passes an empty one.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string line = Trim(lines[i]);
    if (line.empty()) continue;
    // Tested before adding: binding 65535 is kept and the next one refused. Blank lines do not
    // count.
    if (out->bindings.size() >= kMaxTrapBindings) {
      *error = "--snmptrapd: more than 65535 variable bindings";
      return false;
    }
    size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) {
      out->bindings.emplace_back(line, std::string());
    } else {
      out->bindings.emplace_back(line.substr(0, blank), Trim(line.substr(blank)));
    }
  }
  return true;
}

TrapAlert MapTrapNotification(const TrapNotification& n) {
  TrapAlert alert;
  if (!n.hostName.empty() && n.hostName != "<UNKNOWN>") {
    alert.computer = n.hostName;
  } else {
    // "UDP: [192.0.2.7]:49152->[192.0.2.1]:162": the sender is the first address.
    size_t open = n.transport.find('[');
    // With '[' at 5 and ']' at 15, the 9 characters from 6 on are the address. If either bracket
    // is missing, computer stays unset.
    size_t close = n.transport.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      alert.computer = n.transport.substr(open + 1, close - open - 1);
    }
  }
  for (const auto& binding : n.bindings) {
    alert.parameters.push_back(binding.first + " = " + binding.second);
    // Every binding becomes a parameter, but the first usable trap OID wins and later ones are not
    // examined.
    if (alert.productOid || !IsTrapOidName(binding.first)) continue;
    std::string value = binding.second;
    if (value.compare(0, 5, "OID: ") == 0) value = Trim(value.substr(5));
    std::string oid = NormaliseOid(value);
    // productOid is still unset here, so a later binding can supply it.
    if (oid.empty()) continue;
    if (!IsNumericOid(oid)) {
      // A name from a MIB: no number to take; snmptrapd -On gives numeric OIDs.
      alert.productOid = value;
      alert.trapNumber = 0;
      continue;
    }
    size_t dot = oid.rfind('.');
    std::string last = dot == std::string::npos ? oid : oid.substr(dot + 1);
    // "1.3.6.1.4.1.9999.0.7" gives last "7" and rest "1.3.6.1.4.1.9999.0", which the next step
    // shortens to "1.3.6.1.4.1.9999".
    std::string rest = dot == std::string::npos ? std::string() : oid.substr(0, dot);
    // An SNMPv1 trap arrives as enterprise.0.specific.
    if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, ".0") == 0) rest.erase(rest.size() - 2);
    uint64_t number = 0;
    if (ParseUnsigned(last, 65535, &number)) {
      alert.trapNumber = static_cast<uint16_t>(number);
    } else {
      // A last part of 70000 ends here; the product OID is still set below, so the alert keeps its
      // source.
      alert.trapNumber = 0;
      alert.warning = "the trap number " + last + " does not fit the alert (0-65535); sent as 0";
    }
    // An OID of a single number has no rest, so it serves as product OID and trap number both.
    alert.productOid = rest.empty() ? oid : rest;
  }
  return alert;
}

}  // namespace alertmail_send
