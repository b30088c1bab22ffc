// The configuration files of alertmail-send, so that a trap daemon's line
// can be only "alertmail-send --snmptrapd".
//
// Files read: the one --config names (it must exist; /dev/null is a file
// without settings), else
// /etc/alertmail/alertmail-send.conf and then
// $XDG_CONFIG_HOME/alertmail/alertmail-send.conf (~/.config when the
// variable is unset or not an absolute path); a default file that is missing
// or that this user may not read is passed over. A later file wins over an
// earlier one key by key, and the command line wins over every file.
//
// Syntax: one "key = value" a line; blanks around key and value are dropped;
// the value is the rest of the line, taken as it is (no quotes, no escapes,
// and a "#" inside it is part of it); a line whose first non-blank character
// is "#" is a comment; blank lines are skipped; CR LF line ends are taken.
// The keys are the long options that make sense in a file (ConfigKeys());
// an unknown key, a line without "=", a value with a control character and
// a key given twice in one file are errors naming the file and the line.
// `to` may be given on several lines, as --to may be given several times.
//
// Safety: a file that others could change could redirect the mail and name
// a command this program runs (password-command). A file is refused when it
// is no regular file, is owned by another user than the caller or root, or
// group or others may write it; one that holds password-command is refused
// as well when group or others may read it, since the command line may carry
// a token itself ("password-command = echo TOKEN"). The checks are made on
// the opened descriptor.
#ifndef ALERTMAIL_TOOLS_SEND_CONFIG_H
#define ALERTMAIL_TOOLS_SEND_CONFIG_H

#include <optional>
#include <string>
#include <vector>

namespace alertmail_send {

// One key = value as read, with where it was: "/etc/alertmail/alertmail-send.conf:12",
// for an error about its value.
struct Setting {
  std::string key;
  std::string value;
  std::string origin;
};

struct ConfigKey {
  const char* name;      // as the long option, without "--"
  bool repeatable;       // each line adds a value (to)
  bool secret;           // its value may carry a secret: the file must not be readable by others
  const char* group;     // keys that replace one another (one way to the password); null: none
};

// The keys a configuration file may hold.
const std::vector<ConfigKey>& ConfigKeys();
// The key of that name; null for none.
const ConfigKey* FindConfigKey(const std::string& name);
// Whether two keys stand for one setting (the same key, or one group).
bool SameSetting(const ConfigKey& a, const ConfigKey& b);

inline constexpr const char* kSystemConfigFile = "/etc/alertmail/alertmail-send.conf";
inline constexpr size_t kMaxConfigLine = 4096;
inline constexpr size_t kMaxConfigBytes = 1 << 20;

struct ConfigLocations {
  std::string systemFile = kSystemConfigFile;
  std::string userFile;  // empty: none
};
// The per-user file for these environment values (null when unset); empty
// when neither gives a folder.
std::string UserConfigFile(const char* xdgConfigHome, const char* home);
// The default locations for this process's environment.
ConfigLocations DefaultConfigLocations();

// Reads one file and appends its settings in the order of its lines. A
// missing file (or one this user may not read) is no error when
// `mayBeMissing`. false and *error naming the file (and line) otherwise.
bool ReadConfigFile(const std::string& path, bool mayBeMissing, std::vector<Setting>* settings,
                    std::string* error);

// Reads `explicitFile` alone when given, else the files of `locations`, and
// yields the settings that win: for every key (or group of keys) those of
// the last file that names it, in the order of the files and their lines.
bool ReadConfiguration(const std::optional<std::string>& explicitFile, const ConfigLocations& locations,
                       std::vector<Setting>* settings, std::string* error);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_CONFIG_H
