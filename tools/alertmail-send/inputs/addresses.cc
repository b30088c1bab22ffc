#include "inputs/addresses.h"

#include "inputs/domain_names.h"

#include "mailkit/base/text.h"

namespace alertmail_send {

namespace {

// Blanks around an entry; a line break there comes from a shell variable.
constexpr char kAround[] = " \t\r\n";

// The entries of a list: split at "," and ";" outside double quotes, where a
// backslash takes the next character as it is ("Doe, Jane" <j@x> is one).
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (quoted && c == '\\' && i + 1 < list.size()) {
      entries.back() += c;
      c = list[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      entries.emplace_back();
      continue;
    }
    entries.back() += c;
  }
  return entries;
}

// Where the address of "Name <address>" or "<address>" starts: the last "<"
// outside quotes, when the entry ends in ">"; npos for other entries.
size_t AngleOpen(const std::string& entry) {
  if (entry.empty() || entry.back() != '>') return std::string::npos;
  size_t open = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i + 1 < entry.size(); ++i) {
    if (quoted && entry[i] == '\\') {
      ++i;
    } else if (entry[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && entry[i] == '<') {
      open = i;
    }
  }
  return open;
}

std::string InsideAngles(const std::string& entry, size_t open) {
  return mailkit::Trim(entry.substr(open + 1, entry.size() - open - 2), kAround);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string WhyNotAnAddress(const std::string& address) {
  if (address.empty()) return "it is empty";
  if (mailkit::HasControlCharacter(address)) return "it holds a control character";
  if (address.find_first_of(" \t") != std::string::npos) return "it holds a blank";
  if (address.find_first_of("<>") != std::string::npos) return "it holds \"<\" or \">\"";
  if (address.find_first_of(",;") != std::string::npos) return "it holds \",\" or \";\"";
  size_t at = address.rfind('@');
  if (at == std::string::npos) return "it has no \"@\"";
  if (at == 0) return "nothing comes before the \"@\"";
  if (at + 1 == address.size()) return "no domain follows the \"@\"";
  return std::string();
}

bool AddRecipients(const std::string& list, std::vector<std::string>* addresses, std::string* error) {
  std::vector<std::string> found;
  for (const std::string& raw : SplitList(list)) {
    std::string entry = mailkit::Trim(raw, kAround);
    if (entry.empty()) continue;
    size_t open = AngleOpen(entry);
    std::string address = open == std::string::npos ? entry : InsideAngles(entry, open);
    // A control character in the name is refused as one in the address: the
    // name is dropped, but a line break there is no typing error.
    std::string why = mailkit::HasControlCharacter(entry)                        ? "it holds a control character"
                      : open != std::string::npos && address.empty() ? "the angle brackets hold no address"
                                                                       : WhyNotAnAddress(address);
    if (!why.empty()) {
      *error = Quoted(entry) + " is not an e-mail address: " + why;
      return false;
    }
    if (!WithDomainAsALabels(address, &address, &why)) {
      *error = Quoted(entry) + ": " + why;
      return false;
    }
    found.push_back(address);
  }
  addresses->insert(addresses->end(), found.begin(), found.end());
  return true;
}

bool CheckSender(const std::string& sender, std::string* error) {
  const std::string hint = "the name shown in From is --product";
  if (sender.empty()) {
    *error = "the sender is empty (leave --from out and the library derives one)";
    return false;
  }
  std::string why = WhyNotAnAddress(sender);
  if (why.empty()) return true;
  // "Name <address>": say which options give it.
  std::string entry = mailkit::Trim(sender, kAround);
  size_t open = mailkit::HasControlCharacter(sender) ? std::string::npos : AngleOpen(entry);
  std::string address = open == std::string::npos ? std::string() : InsideAngles(entry, open);
  if (!address.empty() && WhyNotAnAddress(address).empty()) {
    std::string name = mailkit::Trim(entry.substr(0, open), kAround);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    *error = "takes a bare address: --from " + address + "; " + hint +
             (name.empty() ? std::string() : ": --product " + Quoted(name));
  } else {
    *error = Quoted(sender) + " is not an e-mail address: " + why + " (--from takes a bare address such as " +
             "monitor@example.com; " + hint + ")";
  }
  return false;
}

}  // namespace alertmail_send
