// The options from all their sources: the command line over the
// configuration files (config.h).
#ifndef ALERTMAIL_TOOLS_SEND_OPTION_SOURCES_H
#define ALERTMAIL_TOOLS_SEND_OPTION_SOURCES_H

#include <string>

#include "settings/config.h"
#include "inputs/options.h"

namespace alertmail_send {

// Parses the command line, reads the configuration files (the one --config
// names, else those of `locations`) and yields the options of both: every
// setting of the files passes the option's own parser, and then the command
// line's options win. An option given on the command line replaces what the
// files say of it: --to (or a recipient argument) every configured `to`
// line; --password-file or --password-command either of the files'
// (ConfigKey::group), since only one of them may be given. With --help or
// --version no file is read, and none with --no-config.
//
// A monitoring convention (--monit, --nagios, --zabbix: conventions.h) stands
// between the two: its fields win over the files, the command line's over
// its. An empty value on the command line clears a configured key (options.h),
// and the keys that only go with it: --server= the configured port,
// --user= the password source and --auth (unless the command line gives them).
//
// false and *error on a bad argument (as ParseOptions words it), a file that
// cannot be read or is refused, a convention's variable that is missing, and
// a bad value in a file, named by file and
// line: "/etc/alertmail/alertmail-send.conf:3: port: "x" is not a number
// from 1 to 65535". The program exits with status 2 on each. *options then
// holds every setting that could be read all the same (the command line's
// other arguments over the files' other lines; nothing of a file that could
// not be read), so that the run can still settle its log and say for whom
// the alert was.
bool ReadOptions(int argc, char** argv, const ConfigLocations& locations, Options* options, std::string* error);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_OPTION_SOURCES_H
