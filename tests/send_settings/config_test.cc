// The configuration files: their syntax, the refusals that keep another
// user from steering the program, and which file wins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "settings/config.h"
#include "fixtures/temp_dir.h"
#include "inputs/options.h"

namespace {

using alertmail_send::ConfigLocations;
using alertmail_send::ReadConfigFile;
using alertmail_send::ReadConfiguration;
using alertmail_send::Setting;

// "key=value@origin" lines, or "error: ..." when the file was refused.
std::string Shown(bool ok, const std::vector<Setting>& settings, const std::string& error) {
  // A refusal returns before the settings are looked at, so comparing against an error text says
  // nothing about what the vector held at that point.
  if (!ok) return "error: " + error;
  std::string text;
  // Lines come out in vector order and repeats are kept, so a comparison pins the order and the
  // duplicates as well as the values. A successful read without settings gives an empty string.
  for (const Setting& s : settings) text += s.key + "=" + s.value + "@" + s.origin + "\n";
  return text;
}

std::string ReadOne(const std::string& path) {
  std::vector<Setting> settings;
  std::string error;
  const bool ok = ReadConfigFile(path, false, &settings, &error);
  return Shown(ok, settings, error);
}

// The mode is set by chmod after the write because the umask trims the mode of a newly created
// file but not one given to chmod. Under umask 022, a file created with 0664 would end up as 0644
// and the group-writable case would test nothing.
std::string WriteWithMode(const testkit::TempDir& temp, const std::string& name, const std::string& content,
                          mode_t mode) {
  const std::string path = temp.Write(name, content);
  chmod(path.c_str(), mode);
  return path;
}

TEST(ConfigFile, LinesAreKeysAndValuesCommentsAndBlanks) {
  testkit::TempDir temp;
  const std::string path = WriteWithMode(temp,
                                         "good.conf",
                                         "\xEF\xBB\xBF# alert mail for the trap daemon\n"
                                         "server = mail.example.com\n"
                                         "port=587\r\n"
                                         "\n"
                                         "   # an indented comment\n"
                                         "  to =  ops@example.com  \n"
                                         "to\t=\tnoc@example.com\n"
                                         "subject = %severity%: #1 on %computer%\n"
                                         "product =\n",
                                         0644);
  EXPECT_EQ(ReadOne(path), "server=mail.example.com@" + path + ":2\n" +
                               "port=587@" + path + ":3\n" +
                               "to=ops@example.com@" + path + ":6\n" +
                               "to=noc@example.com@" + path + ":7\n" +
                               "subject=%severity%: #1 on %computer%@" + path + ":8\n" +
                               "product=@" + path + ":9\n");
}

TEST(ConfigFile, BadLinesAreErrorsNamingFileAndLine) {
  testkit::TempDir temp;
  // The control character's literal is split in two because \x01b would be read as a single hex
  // escape and swallow the b. The over-long line is 9 + 5000 = 5009 bytes, clearly past the limit
  // of 4096.
  struct Case {
    std::string content;
    std::string error;  // after "error: FILE:"
  } cases[] = {
      {"server = a\nsrever = b\n", "2: unknown key \"srever\""},
      {"server mail.example.com\n", "1: not a \"key = value\" line"},
      {"= value\n", "1: not a \"key = value\" line"},
      {"--server = a\n", "1: unknown key \"--server\""},
      {"Server = a\n", "1: unknown key \"Server\""},
      {"tls-no-verify = yes\n", "1: unknown key \"tls-no-verify\""},  // only ever on the command line
      {"server = a\n\nserver = b\n", "3: server is given on line 1 already"},
      {"password-file = /p\npassword-command = pass show mail\n",
       "2: password-command and password-file (line 1) are both given; keep one"},
      {"subject = a\x01" "b\n", "1: the value of subject holds a control character"},
      {"server = " + std::string(5000, 'a') + "\n", "1: the line is longer than 4096 bytes"},
  };
  // The counter gives each case a file of its own, bad0, bad1 and so on, so the path in the
  // message belongs to that case alone.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = WriteWithMode(temp, "bad" + std::to_string(n++), c.content, 0600);
    EXPECT_EQ(ReadOne(path), "error: " + path + ":" + c.error) << c.content;
  }
  // No line was read, so the message has no line number; its tail is the system's text for ENOENT.
  EXPECT_EQ(ReadOne(temp.path() + "/missing.conf"),
            "error: " + temp.path() + "/missing.conf: cannot open the configuration file: No such file or directory");
}

TEST(ConfigFile, FilesOthersCouldChangeOrReadTheirSecretAreRefused) {
  testkit::TempDir temp;
  const std::string plain = "server = mail.example.com\n";
  const std::string command = "password-command = pass show mail\n";
  struct Case {
    const char* name;
    // Refers to one of the two strings above, which outlive the table.
    const std::string& content;
    // The same content appears under several modes, so the permission bits alone decide the
    // outcome: 0644 is fine for the plain file but refused once a password-command stands in it.
    mode_t mode;
    const char* refusal;  // the end of the error; empty: accepted
  } cases[] = {
      {"world-readable", plain, 0644, ""},
      {"group-writable", plain, 0664,
       ": group or others may change it, and could redirect the mail or name a command to run; refused (chmod go-w "
       "it)"},
      {"world-writable", plain, 0602,
       ": group or others may change it, and could redirect the mail or name a command to run; refused (chmod go-w "
       "it)"},
      {"private-command", command, 0600, ""},
      {"readable-command", command, 0644,
       ":1: password-command may carry a secret, and group or others can read this file; refused (chmod 600 it, or "
       "name a password-file instead)"},
      {"group-readable-command", command, 0640,
       ":1: password-command may carry a secret, and group or others can read this file; refused (chmod 600 it, or "
       "name a password-file instead)"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteWithMode(temp, c.name, c.content, c.mode);
    const std::string result = ReadOne(path);
    // Accepted cases only need a result that does not begin with "error"; rfind with position 0
    // looks at the start of the text and nowhere else.
    if (*c.refusal == '\0') {
      EXPECT_EQ(result.rfind("error", 0), std::string::npos) << c.name << ": " << result;
    } else {
      EXPECT_EQ(result, "error: " + path + c.refusal) << c.name;
    }
  }
  EXPECT_EQ(ReadOne(temp.path()), "error: " + temp.path() + ": not a regular file");
  // A FIFO in the file's place neither holds the open nor is read.
  const std::string fifo = temp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadOne(fifo), "error: " + fifo + ": not a regular file");
  // The comment line makes the file 2 + 1048576 + 1 bytes, three over 1 MiB. The expected error
  // names no line, so the size limit has to apply before the limit on a line's length.
  const std::string large = WriteWithMode(temp, "large", "# " + std::string(1 << 20, 'x') + "\n", 0600);
  EXPECT_EQ(ReadOne(large), "error: " + large + ": larger than 1 MiB");
  // Giving a file away with chown takes root, so other users skip this part. The content and mode
  // are those of the accepted world-readable case, which leaves the owner as the only reason to
  // refuse.
  if (geteuid() == 0) {
    const std::string foreign = WriteWithMode(temp, "foreign", plain, 0644);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadOne(foreign), "error: " + foreign +
                                    ": owned by another user (uid 65534), who could redirect the mail or name a "
                                    "command to run; refused");
  }
}

TEST(Configuration, ALaterFileWinsKeyByKeyAndAnExplicitFileStandsAlone) {
  testkit::TempDir temp;
  // Mode 0600 is needed because of the password-command line; with 0644 the file would be refused
  // before any merging could be seen.
  const std::string system = WriteWithMode(temp, "system.conf",
                                           "server = relay.example.com\n"
                                           "port = 25\n"
                                           "to = noc@example.com\n"
                                           "to = ops@example.com\n"
                                           "password-command = pass show mail\n",
                                           0600);
  const std::string user = WriteWithMode(temp, "user.conf",
                                         "to = me@example.com\n"
                                         "server = smtp.example.com\n"
                                         "password-file = /home/me/.mailpw\n",
                                         0600);
  ConfigLocations locations;
  locations.systemFile = system;
  locations.userFile = user;
  std::vector<Setting> settings;
  std::string error;
  // Without a chosen file both default locations are read, the system's first. Within one file
  // password-file and password-command together are an error, but across files the later one
  // displaces the earlier.
  bool ok = ReadConfiguration(std::nullopt, locations, &settings, &error);
  // The user's file replaces both recipients and, with its password-file,
  // the system's password-command; the system's port stays.
  EXPECT_EQ(Shown(ok, settings, error), "port=25@" + system + ":2\n" +
                                            "to=me@example.com@" + user + ":1\n" +
                                            "server=smtp.example.com@" + user + ":2\n" +
                                            "password-file=/home/me/.mailpw@" + user + ":3\n");

  const std::string chosen = WriteWithMode(temp, "chosen.conf", "server = chosen.example.com\n", 0600);
  // The vector still holds the four merged settings, so the expected single line also requires the
  // call to replace its contents, not append to them.
  ok = ReadConfiguration(chosen, locations, &settings, &error);
  EXPECT_EQ(Shown(ok, settings, error), "server=chosen.example.com@" + chosen + ":1\n");

  // Missing default files are passed over; a missing chosen one is not.
  locations.systemFile = temp.path() + "/no-such.conf";
  // Here even the folder is absent, which must count as a missing file just the same.
  locations.userFile = temp.path() + "/no-such-folder/x.conf";
  ok = ReadConfiguration(std::nullopt, locations, &settings, &error);
  // An empty text means success with no settings, since a refusal would show as "error: ".
  EXPECT_EQ(Shown(ok, settings, error), "");
  ok = ReadConfiguration(temp.path() + "/no-such.conf", locations, &settings, &error);
  EXPECT_FALSE(ok);

  // A bad default file is an error, not passed over.
  locations.systemFile = WriteWithMode(temp, "bad.conf", "srever = x\n", 0600);
  // The user's location still names the missing folder, so the error can only come from the system
  // file.
  ok = ReadConfiguration(std::nullopt, locations, &settings, &error);
  EXPECT_EQ(Shown(ok, settings, error), "error: " + locations.systemFile + ":1: unknown key \"srever\"");
}

TEST(Configuration, TheUsersFileFollowsXdgConfigHome) {
  struct Case {
    // A null pointer stands for an unset variable, as distinct from one set to an empty string;
    // both fall back to the home folder. With neither variable there is no path at all.
    const char* xdg;
    const char* home;
    const char* file;
  } cases[] = {
      {"/cfg", "/home/me", "/cfg/alertmail/alertmail-send.conf"},
      {nullptr, "/home/me", "/home/me/.config/alertmail/alertmail-send.conf"},
      {"relative", "/home/me", "/home/me/.config/alertmail/alertmail-send.conf"},  // not absolute: ignored
      {"", "/home/me", "/home/me/.config/alertmail/alertmail-send.conf"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, hence the replacement text for an unset
    // variable.
    EXPECT_EQ(alertmail_send::UserConfigFile(c.xdg, c.home), c.file) << (c.xdg ? c.xdg : "(unset)");
  }
}

// The names in `text` from `from` up to `to`, without what stands in
// parentheses: the list of keys a text gives.
std::set<std::string> NamesBetween(const std::string& text, const std::string& from, const std::string& to) {
  // When the first marker is missing, end takes over npos, so one check covers either marker being
  // absent. The search for the second marker starts at the first, so an earlier occurrence is
  // ignored.
  const size_t begin = text.find(from);
  const size_t end = begin == std::string::npos ? begin : text.find(to, begin);
  // The message is returned as the only name; it can never equal a set of keys, so the failed
  // comparison itself tells which markers were not found.
  if (end == std::string::npos) return {"(no list between \"" + from + "\" and \"" + to + "\")"};
  // For "keys: a, b;" between "keys:" and ";", begin is 0 and end is 10, so 10 - 0 - 5 = 5
  // characters remain: " a, b". Remarks in parentheses are then cut out, or their words would be
  // taken for keys.
  const std::string list = std::regex_replace(text.substr(begin + from.size(), end - begin - from.size()),
                                              std::regex("\\([^)]*\\)"), "");
  std::set<std::string> names;
  // A name starts with a letter, so the dashes in front of an option are skipped while those
  // inside it are kept.
  const std::regex name("[a-z][a-z-]*");
  // The iterator refers to both the list and the regex without copying them, so they must be named
  // variables that outlive the loop.
  for (std::sregex_iterator i(list.begin(), list.end(), name), last; i != last; ++i) names.insert(i->str());
  return names;
}

// The keys are kept in three places by hand besides the reader: the option
// table (each key is set by its option's parser), the help and the manual.
TEST(ConfigKeys, AreOptionsWithAValueAndTheHelpAndManualListEachOfThem) {
  std::set<std::string> keys;
  for (const alertmail_send::ConfigKey& key : alertmail_send::ConfigKeys()) {
    keys.insert(key.name);
    const alertmail_send::OptionRule* rule = nullptr;
    for (const alertmail_send::OptionRule& r : alertmail_send::OptionTable()) {
      // Building a std::string makes this compare characters, not pointers.
      if (key.name == std::string(r.name)) rule = &r;
    }
    // Must be an ASSERT: the next line dereferences the rule, which stays null when no option has
    // the key's name.
    ASSERT_NE(rule, nullptr) << key.name << " is no option";
    EXPECT_TRUE(rule->takesValue) << key.name;
  }
  // Comparing sets catches a key left out of the help as well as a name there that is no key. The
  // two marker phrases are part of the check, so rewording them in the help means changing them
  // here.
  EXPECT_EQ(NamesBetween(alertmail_send::HelpText(), "a key per long option:", "; the command line wins"), keys);
  std::ifstream file(std::string(ALERTMAIL_SOURCE_DIR) + "/tools/alertmail-send/alertmail-send.1");
  ASSERT_TRUE(file) << "the manual page";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The manual's source writes a dash as \-, which is turned into a plain one first. Otherwise
  // password\-file would be split into the two names "password" and "file".
  EXPECT_EQ(NamesBetween(std::regex_replace(manual, std::regex("\\\\-"), "-"), "its dashes:",
                         "Lines starting"),
            keys);
}

}  // namespace
