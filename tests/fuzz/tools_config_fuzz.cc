// alertmail-send's configuration file over any text, in a file of this user
// that others may read or not (the first byte chooses): the reader either
// refuses the file with a message naming it, or yields one setting for every
// line that is neither blank nor a comment, each a known key, in the order
// of the lines, with a value on one line and without blanks around it, no
// key twice unless it may repeat, one key of a group at most, and a key that
// may carry a secret only in a file others cannot read. The options made
// from the same file accept no more than the reader, and what they accept
// goes into SMTP commands on one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "inputs/addresses.h"
#include "inputs/options.h"
#include "mailkit/base/text.h"
#include "mailkit/net/upstream.h"
#include "settings/config.h"
#include "settings/option_sources.h"

namespace {

using alertmail_send::ConfigKey;
using alertmail_send::Setting;

// The lines that must become settings: neither blank nor a comment once a
// CR before the LF, a byte order mark on the first line and the blanks
// around are dropped.
size_t ReferenceSettingLines(const std::string& text) {
  size_t count = 0, start = 0;
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string content = mailkit::Trim(line, " \t");
    if (!content.empty() && content[0] != '#') ++count;
  }
  return count;
}

void CheckSettings(const std::vector<Setting>& settings, const std::string& path, bool othersMayRead,
                   const std::string& text) {
  FUZZ_CHECK(settings.size() == ReferenceSettingLines(text));
  long previousLine = 0;
  std::map<std::string, int> seen;  // a key, or its group, and how often
  for (const Setting& s : settings) {
    const ConfigKey* key = alertmail_send::FindConfigKey(s.key);
    FUZZ_CHECK(key != nullptr);
    for (unsigned char c : s.value) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
    FUZZ_CHECK(s.value == mailkit::Trim(s.value, " \t"));
    FUZZ_CHECK(s.origin.compare(0, path.size() + 1, path + ":") == 0);
    const long line = std::atol(s.origin.c_str() + path.size() + 1);
    FUZZ_CHECK(line > previousLine);
    previousLine = line;
    const int times = ++seen[key->group != nullptr ? std::string("group ") + key->group : s.key];
    FUZZ_CHECK(times == 1 || key->repeatable);
    FUZZ_CHECK(!key->secret || !othersMayRead);
  }
}

// What the options hold once they accepted the file.
void CheckOptions(const alertmail_send::Options& options) {
  for (const std::string& recipient : options.to) FUZZ_CHECK(alertmail_send::WhyNotAnAddress(recipient).empty());
  if (options.from) FUZZ_CHECK(alertmail_send::WhyNotAnAddress(*options.from).empty());
  if (options.port) FUZZ_CHECK(*options.port >= 1);
  if (options.helo) FUZZ_CHECK(mailkit::IsValidHeloName(*options.helo) && !mailkit::HasControl(*options.helo));
  if (options.authUser) FUZZ_CHECK(!options.authUser->empty() && !mailkit::HasControl(*options.authUser));
  if (options.server) FUZZ_CHECK(!mailkit::HasControl(*options.server));
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written && chmod(path.c_str(), mode) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool othersMayRead = (input.Byte() & 1) != 0;
  const std::string text = input.Rest();
  const std::string path = fuzz::ScratchFolder("alertmail-fuzz-config") + "/alertmail-send.conf";
  FUZZ_CHECK(WriteFile(path, text, othersMayRead ? 0644 : 0600));

  std::vector<Setting> settings;
  std::string error;
  const bool read = alertmail_send::ReadConfigFile(path, false, &settings, &error);
  if (read) {
    CheckSettings(settings, path, othersMayRead, text);
  } else {
    FUZZ_CHECK(error.compare(0, path.size() + 1, path + ":") == 0);
    FUZZ_CHECK(mailkit::Printable(error) == error);
  }

  std::string program = "alertmail-send", option = "--config", file = path;
  char* argv[] = {&program[0], &option[0], &file[0], nullptr};
  alertmail_send::Options options;
  std::string optionsError;
  const bool accepted = alertmail_send::ReadOptions(3, argv, alertmail_send::ConfigLocations(), &options,
                                                    &optionsError);
  FUZZ_CHECK(!accepted || read);
  if (accepted) {
    CheckOptions(options);
  } else {
    FUZZ_CHECK(optionsError.compare(0, path.size() + 1, path + ":") == 0);
  }
  return 0;
}
