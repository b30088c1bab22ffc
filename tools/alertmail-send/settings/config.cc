#include "settings/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"
#include "mailkit/base/text.h"

namespace alertmail_send {

namespace {

std::string TooLarge() { return ": larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB"; }

bool HasControlBesidesTab(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// The null device (character device 1, 3 on Linux), whatever its name.
bool IsNullDevice(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3;
}

// Why the opened configuration file is refused; "" when it may be read.
std::string RefusalOf(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return ": not a regular file";
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return ": owned by another user (uid " + std::to_string(info.st_uid) +
           "), who could redirect the mail or name a command to run; refused";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ": group or others may change it, and could redirect the mail or name a command to run; refused "
           "(chmod go-w it)";
  }
  if (static_cast<unsigned long long>(info.st_size) > kMaxConfigBytes) return TooLarge();
  return std::string();
}

// Opens the file and checks it on the descriptor; reads it whole into *text.
// *skipped when it may be missing and is.
bool ReadCheckedFile(const std::string& path, bool mayBeMissing, std::string* text, mode_t* mode, bool* skipped,
                     std::string* error) {
  *skipped = false;
  mailkit::Descriptor fd;
  struct stat info {};
  std::string refusal;
  switch (mailkit::OpenForChecks(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, &fd, &info)) {
    case mailkit::OpenStep::kCannotOpen:
      // A default file that is not there, or that belongs to another user's
      // setup (a root-only /etc file for a trap daemon), is simply not ours.
      if (mayBeMissing && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) {
        *skipped = true;
        return true;
      }
      refusal = ": cannot open the configuration file: " + mailkit::SystemErrorText(errno);
      break;
    case mailkit::OpenStep::kNoStatus:
      refusal = ": cannot read the file's owner and mode: " + mailkit::SystemErrorText(errno);
      break;
    case mailkit::OpenStep::kOpened:
      // --config /dev/null: a file without settings, as for other programs.
      if (IsNullDevice(info)) return true;
      refusal = RefusalOf(info);
      if (refusal.empty() && !mailkit::ReadToEnd(fd.get(), kMaxConfigBytes, text)) {
        refusal = ": cannot read the configuration file: " + mailkit::SystemErrorText(errno);
      } else if (refusal.empty() && text->size() > kMaxConfigBytes) {
        refusal = TooLarge();  // it grew since its size was taken
      }
      *mode = info.st_mode;
      break;
  }
  if (refusal.empty()) return true;
  *error = mailkit::Printable(path) + refusal;
  return false;
}

// The lines of one file as they are read, and what they said so far.
struct ConfigFileLines {
  std::string shown;                             // the file's name in messages
  mode_t mode = 0;                               // the file's, for keys that may carry a secret
  std::map<const ConfigKey*, size_t> firstLine;  // of each key in this file
  std::vector<Setting> found;
};

// Why `key` (written `name`) may not stand on this line after the lines
// before it: given twice, or beside another key of its group; "" when it
// may.
std::string Repeated(const ConfigKey& key, const std::string& name, const ConfigFileLines& lines) {
  for (const auto& seen : lines.firstLine) {
    if (key.repeatable && seen.first == &key) continue;
    if (!SameSetting(*seen.first, key)) continue;
    return seen.first == &key ? name + " is given on line " + std::to_string(seen.second) + " already"
                              : name + " and " + seen.first->name + " (line " + std::to_string(seen.second) +
                                    ") are both given; keep one";
  }
  return "";
}

// Why the line of key `name` and `value` is refused; "" when it is not.
std::string RefusalOfSetting(const ConfigKey* key, const std::string& name, const std::string& value,
                             const ConfigFileLines& lines) {
  if (name.empty()) return "not a \"key = value\" line";
  if (key == nullptr) return "unknown key \"" + mailkit::Printable(name) + "\"";
  if (HasControlBesidesTab(value)) return "the value of " + name + " holds a control character";
  const std::string repeated = Repeated(*key, name, lines);
  if (!repeated.empty()) return repeated;
  if (key->secret && (lines.mode & (S_IRGRP | S_IROTH)) != 0) {
    return name + " may carry a secret, and group or others can read this file; refused (chmod 600 it, or name a "
                  "password-file instead)";
  }
  return "";
}

// Reads line `number` (without its LF) into lines->found, when it holds a
// setting. false and *error naming the file and the line.
bool ReadConfigLine(std::string line, size_t number, ConfigFileLines* lines, std::string* error) {
  const std::string where = lines->shown + ":" + std::to_string(number);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // a UTF-8 byte order mark
  if (line.size() > kMaxConfigLine) {
    *error = where + ": the line is longer than " + std::to_string(kMaxConfigLine) + " bytes";
    return false;
  }
  const std::string content = mailkit::Trim(line, " \t");
  if (content.empty() || content[0] == '#') return true;
  const size_t equals = content.find('=');
  const std::string name =
      equals == std::string::npos ? std::string() : mailkit::Trim(content.substr(0, equals), " \t");
  const std::string value = name.empty() ? std::string() : mailkit::Trim(content.substr(equals + 1), " \t");
  const ConfigKey* key = name.empty() ? nullptr : FindConfigKey(name);
  const std::string refusal = RefusalOfSetting(key, name, value, *lines);
  if (!refusal.empty()) {
    *error = where + ": " + refusal;
    return false;
  }
  lines->firstLine.emplace(key, number);
  lines->found.push_back({name, value, where});
  return true;
}

}  // namespace

const ConfigKey* FindConfigKey(const std::string& name) {
  for (const ConfigKey& key : ConfigKeys()) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

bool SameSetting(const ConfigKey& a, const ConfigKey& b) {
  return &a == &b || (a.group != nullptr && b.group != nullptr && std::strcmp(a.group, b.group) == 0);
}

const std::vector<ConfigKey>& ConfigKeys() {
  static const std::vector<ConfigKey> keys = {
      {"server", false, false, nullptr},
      {"port", false, false, nullptr},
      {"tls", false, false, nullptr},
      {"tls-ca", false, false, nullptr},
      {"user", false, false, nullptr},
      {"password-file", false, false, "password"},   // a path, not the secret
      {"password-command", false, true, "password"},
      {"auth", false, false, nullptr},
      {"helo", false, false, nullptr},
      {"from", false, false, nullptr},
      {"to", true, false, nullptr},
      {"subject", false, false, nullptr},
      {"product", false, false, nullptr},
      {"severity", false, false, nullptr},
      {"queue", false, false, nullptr},
      {"queue-connections", false, false, nullptr},
      {"queue-lifetime", false, false, nullptr},
      {"log", false, false, nullptr},
      {"metrics", false, false, nullptr},
  };
  return keys;
}

std::string UserConfigFile(const char* xdgConfigHome, const char* home) {
  const char* kPath = "/alertmail/alertmail-send.conf";
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + kPath;
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config" + kPath;
  return std::string();
}

ConfigLocations DefaultConfigLocations() {
  ConfigLocations locations;
  locations.userFile = UserConfigFile(getenv("XDG_CONFIG_HOME"), getenv("HOME"));
  return locations;
}

bool ReadConfigFile(const std::string& path, bool mayBeMissing, std::vector<Setting>* settings,
                    std::string* error) {
  std::string text;
  mode_t mode = 0;
  bool skipped = false;
  if (!ReadCheckedFile(path, mayBeMissing, &text, &mode, &skipped, error)) return false;
  if (skipped) return true;
  ConfigFileLines lines;
  // Printable's look at the terminal's character set costs a locale load; a
  // path of printable ASCII needs none.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  lines.shown = plain ? path : mailkit::Printable(path);
  lines.mode = mode;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!ReadConfigLine(text.substr(start, end - start), ++number, &lines, error)) return false;
    start = end + 1;
  }
  settings->insert(settings->end(), lines.found.begin(), lines.found.end());
  return true;
}

bool ReadConfiguration(const std::optional<std::string>& explicitFile, const ConfigLocations& locations,
                       std::vector<Setting>* settings, std::string* error) {
  settings->clear();
  if (explicitFile) return ReadConfigFile(*explicitFile, false, settings, error);
  for (const std::string& path : {locations.systemFile, locations.userFile}) {
    if (path.empty()) continue;
    std::vector<Setting> file;
    if (!ReadConfigFile(path, true, &file, error)) return false;
    // What this file names replaces what earlier files said about it.
    std::set<const ConfigKey*> named;
    for (const Setting& s : file) named.insert(FindConfigKey(s.key));
    std::vector<Setting> kept;
    for (const Setting& s : *settings) {
      bool replaced = false;
      for (const ConfigKey* key : named) replaced = replaced || SameSetting(*key, *FindConfigKey(s.key));
      if (!replaced) kept.push_back(s);
    }
    kept.insert(kept.end(), file.begin(), file.end());
    settings->swap(kept);
  }
  return true;
}

}  // namespace alertmail_send
