#include "mailkit/base/command_line.h"

#include <getopt.h>

namespace mailkit {

namespace {

// getopt_long reports a long option without a short name by this value plus
// its index in the table.
constexpr int kLongOnly = 256;

int ValueOf(const CommandLineOption& option, size_t index) {
  return option.shortName != 0 ? static_cast<unsigned char>(option.shortName)
                               : kLongOnly + static_cast<int>(index);
}

const CommandLineOption* ByValue(const std::vector<CommandLineOption>& options, int value) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (ValueOf(options[i], i) == value) return &options[i];
  }
  return nullptr;
}

// "--name" of an unknown or ambiguous long option, and what it could be.
std::string UnknownLong(const std::vector<CommandLineOption>& options, const std::string& argument) {
  if (argument.compare(0, 2, "--") != 0) return "unknown option " + argument + " (see --help)";
  std::string name = argument.substr(2, argument.find('=') == std::string::npos ? std::string::npos
                                                                                 : argument.find('=') - 2);
  std::string candidates;
  int matches = 0;
  for (const CommandLineOption& option : options) {
    if (std::string(option.name).compare(0, name.size(), name) == 0) {
      candidates += std::string(matches++ == 0 ? "" : ", ") + "--" + option.name;
    }
  }
  if (matches > 1) return "--" + name + " is ambiguous: " + candidates;
  return "unknown option --" + name + " (see --help)";
}

// getopt_long's tables for `options`: the long options (ending in a row of
// zeros) and the short ones, led by ':' so that getopt_long tells a missing
// value from an unknown option.
void GetoptTables(const std::vector<CommandLineOption>& options, std::vector<option>* longOptions,
                  std::string* shortOptions) {
  *shortOptions = ":";
  for (size_t i = 0; i < options.size(); ++i) {
    longOptions->push_back({options[i].name, options[i].takesValue ? required_argument : no_argument, nullptr,
                            ValueOf(options[i], i)});
    if (options[i].shortName != 0) {
      *shortOptions += options[i].shortName;
      if (options[i].takesValue) *shortOptions += ':';
    }
  }
  longOptions->push_back({nullptr, 0, nullptr, 0});
}

// What getopt_long's '?' or ':' (`found`) was about, in the user's words.
std::string GetoptError(const std::vector<CommandLineOption>& options, int found, int argc, char** argv) {
  const CommandLineOption* known = optopt != 0 ? ByValue(options, optopt) : nullptr;
  if (found == ':' && known != nullptr) return std::string("--") + known->name + " needs a value (see --help)";
  if (known != nullptr) return std::string("--") + known->name + " takes no value";
  if (optopt != 0) return std::string("unknown option -") + static_cast<char>(optopt) + " (see --help)";
  return UnknownLong(options, optind > 0 && optind <= argc ? argv[optind - 1] : "--");
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, const std::vector<CommandLineOption>& options,
                      std::vector<std::string>* operands, std::string* error) {
  std::vector<option> longOptions;
  std::string shortOptions;
  GetoptTables(options, &longOptions, &shortOptions);
  // 0 restarts getopt_long from scratch (a second parse in one process);
  // its own messages would print the arguments unescaped.
  optind = 0;
  opterr = 0;
  std::string first;  // the first bad argument's message
  for (;;) {
    const int found = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (found == -1) break;
    if (found == '?' || found == ':') {
      if (first.empty()) first = GetoptError(options, found, argc, argv);
      continue;
    }
    const CommandLineOption* option = ByValue(options, found);
    if (option == nullptr) continue;  // not from the table: cannot happen
    std::string reason;
    if (!option->set(option->takesValue && optarg != nullptr ? std::string(optarg) : std::string(), &reason) &&
        first.empty()) {
      first = std::string("--") + option->name + ": " + reason;
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (operands == nullptr) {
      if (first.empty()) first = std::string("unexpected argument \"") + argv[i] + "\" (options start with --; see --help)";
      break;
    }
    operands->push_back(argv[i]);
  }
  if (first.empty()) return true;
  *error = first;
  return false;
}

}  // namespace mailkit
