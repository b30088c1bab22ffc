// The tools' command lines: getopt_long driven by a table of options, one
// row per option, so that both programs parse as GNU programs do.
#ifndef ALERTMAIL_TOOLS_MAILKIT_COMMAND_LINE_H
#define ALERTMAIL_TOOLS_MAILKIT_COMMAND_LINE_H

#include <functional>
#include <string>
#include <vector>

namespace mailkit {

struct CommandLineOption {
  const char* name;   // the long name, without the dashes
  char shortName;     // 0: none
  bool takesValue;
  // Takes the value ("" for a flag); false and a reason (without the
  // option's name, which the parser puts in front) for a bad one.
  std::function<bool(const std::string& value, std::string* reason)> set;
};

// Parses argv[1..argc) against `options`: --name VALUE, --name=VALUE, a
// unique prefix of a long name (as getopt_long allows), -x and combined short
// flags (-vh), and "--", after which every argument is an operand. Options
// and operands may come in any order. Setters run in the order of the
// arguments. Operands go to *operands in order; with a null `operands` an
// operand is an error.
//
// false and a message naming the argument on the first bad one: an unknown
// or ambiguous option, a value missing or not wanted, a setter's reason. The
// message holds the argument as given (print it through Printable). The
// arguments after a bad one are still parsed, and their setters run, so
// that a caller can still learn from them (where to log the failure); only
// the first bad one is named.
//
// getopt_long keeps its state in globals and may reorder argv: not for two
// threads at once; argv stays a permutation of itself.
bool ParseCommandLine(int argc, char** argv, const std::vector<CommandLineOption>& options,
                      std::vector<std::string>* operands, std::string* error);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_COMMAND_LINE_H
