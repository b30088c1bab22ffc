#include "settings/option_sources.h"

#include <vector>

namespace alertmail_send {

namespace {

// Whether the command line names the setting of `key` (the key itself, or
// another of its group).
bool NamedOnCommandLine(const ConfigKey& key, const std::vector<std::string>& given) {
  for (const std::string& name : given) {
    const ConfigKey* other = FindConfigKey(name);
    if (other != nullptr && SameSetting(*other, key)) return true;
  }
  return false;
}

}  // namespace

bool ReadOptions(int argc, char** argv, const ConfigLocations& locations, Options* options, std::string* error) {
  // First what the command line names, and whether it is valid at all. Its
  // first fault is the one named; the files are read all the same, so that
  // the options still say where the run logs and for whom the alert was.
  Options commandLine;
  std::vector<std::string> given;
  std::string fault;
  ParseOptions(argc, argv, &commandLine, &fault, &given);
  *options = Options();
  if (!commandLine.help && !commandLine.version) {
    std::vector<Setting> settings;
    std::string unread;
    if (!ReadConfiguration(commandLine.config, locations, &settings, &unread) && fault.empty()) fault = unread;
    for (const Setting& setting : settings) {
      const ConfigKey* key = FindConfigKey(setting.key);
      if (key == nullptr || NamedOnCommandLine(*key, given)) continue;
      std::string reason;
      if (!ApplyOption(setting.key, setting.value, options, &reason) && fault.empty()) {
        fault = setting.origin + ": " + setting.key + ": " + reason;
      }
    }
  }
  // Then the command line over it; it parsed once, so it parses again.
  std::string again;
  ParseOptions(argc, argv, options, &again);
  if (fault.empty()) return true;
  *error = fault;
  return false;
}

}  // namespace alertmail_send
