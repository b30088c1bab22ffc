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
  // First what the command line names, and whether it is valid at all.
  Options commandLine;
  std::vector<std::string> given;
  if (!ParseOptions(argc, argv, &commandLine, error, &given)) return false;
  *options = Options();
  if (!commandLine.help && !commandLine.version) {
    std::vector<Setting> settings;
    if (!ReadConfiguration(commandLine.config, locations, &settings, error)) return false;
    for (const Setting& setting : settings) {
      const ConfigKey* key = FindConfigKey(setting.key);
      if (key == nullptr || NamedOnCommandLine(*key, given)) continue;
      std::string reason;
      if (!ApplyOption(setting.key, setting.value, options, &reason)) {
        *error = setting.origin + ": " + setting.key + ": " + reason;
        return false;
      }
    }
  }
  // Then the command line over it; it parsed once, so it parses again.
  return ParseOptions(argc, argv, options, error);
}

}  // namespace alertmail_send
