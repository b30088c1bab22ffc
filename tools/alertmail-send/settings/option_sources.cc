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
// but for those the command line names itself. The first fault goes to
// *fault, when that is still empty; every setting that can be read is
// applied all the same.
void ApplyConfiguration(const Options& commandLine, const std::vector<std::string>& given,
                        const ConfigLocations& locations, Options* options, std::string* fault) {
  if (commandLine.noConfig) {
    if (commandLine.config && fault->empty()) *fault = "--no-config and --config exclude each other: give one";
    return;
  }
  std::vector<Setting> settings;
  std::string unread;
  if (!ReadConfiguration(commandLine.config, locations, &settings, &unread) && fault->empty()) *fault = unread;
  for (const Setting& setting : settings) {
    const ConfigKey* key = FindConfigKey(setting.key);
    if (key == nullptr || NamedOnCommandLine(*key, given)) continue;
    std::string reason;
    if (!ApplyOption(setting.key, setting.value, options, &reason) && fault->empty()) {
      *fault = setting.origin + ": " + setting.key + ": " + reason;
    }
  }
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
  // First what the command line names, and whether it is valid at all. Its
  // first fault is the one named; the files are read all the same, so that
  // the options still say where the run logs and for whom the alert was.
  Options commandLine;
  std::vector<std::string> given;
  std::string fault;
  ParseOptions(argc, argv, &commandLine, &fault, &given);
  *options = Options();
  if (!commandLine.help && !commandLine.version) {
    ApplyConfiguration(commandLine, given, locations, options, &fault);
    std::string unmet;
    if (!ApplyConvention(commandLine, given, Environment, options, &unmet) && fault.empty()) fault = unmet;
  }
  // Then the command line over it; it parsed once, so it parses again.
  std::string again;
  ParseOptions(argc, argv, options, &again);
  LeaveAsideWhatGoesWithClearedKeys(given, options);
  if (fault.empty()) return true;
  *error = fault;
  return false;
}

}  // namespace alertmail_send
