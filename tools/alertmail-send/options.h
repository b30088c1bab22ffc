// The command line of alertmail-send: every field of the alert and of the
// delivery, and the program's own switches.
#ifndef ALERTMAIL_TOOLS_SEND_OPTIONS_H
#define ALERTMAIL_TOOLS_SEND_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace alertmail_send {

struct Options {
  // Delivery.
  std::optional<std::string> server;
  std::optional<uint16_t> port;            // host byte order; absent: the smtp service's port
  std::optional<std::string> from;
  std::vector<std::string> to;             // joined with "," for the library
  std::optional<std::string> subject;      // a %token% template
  // The alert.
  uint32_t alertNumber = 0;
  std::optional<int32_t> time;             // absent: now
  std::optional<std::string> computer;
  std::optional<std::string> user;
  std::optional<std::string> description;  // given: the body shows it
  // The product and trap (any of these gives the alert a trap record).
  std::optional<std::string> product;
  std::optional<std::string> productOid;
  std::optional<uint16_t> severity;
  std::optional<uint16_t> trapNumber;
  std::vector<std::string> parameters;
  std::optional<std::string> attachment;
  // The program.
  std::optional<std::string> captureDir;
  std::optional<std::string> library;
  bool verbose = false;
  bool direct = false;
  bool snmptrapd = false;
  bool dryRun = false;
  bool help = false;
  bool version = false;
};

// Parses argv. false and a message naming the argument on a bad one.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
// Checks what only makes sense together (a server or --capture, recipients,
// a readable attachment, ...). false and a message.
bool CheckOptions(const Options& options, std::string* error);

// Parsers, also for the trap input.
bool ParseAlertTime(const std::string& text, int32_t* seconds, std::string* error);
bool ParseSeverity(const std::string& text, uint16_t* code);
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

const char* HelpText();

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_OPTIONS_H
