#include "settings/option_sources.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "inputs/conventions.h"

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

// The settings of the files named in the command line's options (--config,
// else the default locations; none with --no-config) applied to *options,
// but for those the command line names itself.
bool ApplyConfiguration(const Options& commandLine, const std::vector<std::string>& given,
                        const ConfigLocations& locations, Options* options, std::string* error) {
  if (commandLine.noConfig) {
    if (!commandLine.config) return true;
    *error = "--no-config and --config exclude each other: give one";
    return false;
  }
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
  return true;
}

bool GivenOnCommandLine(const std::vector<std::string>& given, const std::string& name) {
  return std::find(given.begin(), given.end(), name) != given.end();
}

// A key the command line cleared (--user=) takes along the configured keys
// that only go with it: the port is the server's, the password source and
// the mechanism are the login's. What the command line gives itself stays.
void LeaveAsideWhatGoesWithClearedKeys(const std::vector<std::string>& given, Options* o) {
  if (GivenOnCommandLine(given, "server") && !o->server && !GivenOnCommandLine(given, "port")) o->port.reset();
  if (!GivenOnCommandLine(given, "user") || o->authUser) return;
  if (!GivenOnCommandLine(given, "password-file") && !GivenOnCommandLine(given, "password-command")) {
    o->passwordFile.reset();
    o->passwordCommand.reset();
  }
  if (!GivenOnCommandLine(given, "auth")) o->auth.reset();
}

const char* Environment(const char* name) { return std::getenv(name); }

}  // namespace

bool ReadOptions(int argc, char** argv, const ConfigLocations& locations, Options* options, std::string* error) {
  // First what the command line names, and whether it is valid at all.
  Options commandLine;
  std::vector<std::string> given;
  if (!ParseOptions(argc, argv, &commandLine, error, &given)) return false;
  *options = Options();
  if (!commandLine.help && !commandLine.version) {
    if (!ApplyConfiguration(commandLine, given, locations, options, error)) return false;
    if (!ApplyConvention(commandLine, given, Environment, options, error)) return false;
  }
  // Then the command line over it; it parsed once, so it parses again.
  if (!ParseOptions(argc, argv, options, error)) return false;
  LeaveAsideWhatGoesWithClearedKeys(given, options);
  return true;
}

}  // namespace alertmail_send
