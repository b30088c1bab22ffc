// alertmail-send's command line over any arguments (the fuzzer's bytes, split
// at zero bytes): parsing never fails without a message, and what it accepts
// the library can take as it is: every recipient and the sender a bare
// address (so the list the library splits at "," and ";" is exactly the
// recipients), the port in range, the EHLO name and the login on one line.
// Messages are safe to print once escaped.
#include <string>
#include <vector>

#include "inputs/addresses.h"
#include "fuzz/fuzz_support.h"
#include "mailkit/base/text.h"
#include "inputs/options.h"
#include "plan.h"

namespace {

void CheckPrintable(const std::string& text) {
  for (unsigned char c : mailkit::Printable(text)) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> arguments = {"alertmail-send"};
  while (!input.empty() && arguments.size() < 64) arguments.push_back(input.Text());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  alertmail_send::Options options;
  std::string error;
  bool parsed = alertmail_send::ParseOptions(static_cast<int>(arguments.size()), argv.data(), &options, &error);
  if (!parsed) {
    FUZZ_CHECK(!error.empty());
    CheckPrintable(error);
    return 0;
  }
  for (const std::string& recipient : options.to) FUZZ_CHECK(alertmail_send::WhyNotAnAddress(recipient).empty());
  if (options.from) FUZZ_CHECK(alertmail_send::WhyNotAnAddress(*options.from).empty());
  if (options.port) FUZZ_CHECK(*options.port >= 1);
  FUZZ_CHECK(!(options.description && options.descriptionFile));
  // What goes into the relay's SMTP commands stays on one line.
  if (options.helo) FUZZ_CHECK(mailkit::IsValidHeloName(*options.helo) && !mailkit::HasControl(*options.helo));
  if (options.authUser) FUZZ_CHECK(!options.authUser->empty() && !mailkit::HasControl(*options.authUser));
  alertmail_send::Plan plan;
  if (!alertmail_send::MakePlan(options, &plan, &error)) {
    FUZZ_CHECK(!error.empty());
    CheckPrintable(error);
  }
  return 0;
}
