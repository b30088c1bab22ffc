// The control file of a queued message over any text (a damaged or planted
// file): the reader refuses it with a reason, or takes a whole one, with a
// server, a port and at least one recipient. What it took, written again,
// is a fixed point: read back it gives the same text, whose every value
// stays on its own line whatever bytes it holds; written as a state file
// (with its checksum) it reads back as the same message, and the same text
// torn short of its end never does.
#include <string>

#include "fuzz/fuzz_support.h"
#include "mailkit/queue/queue.h"

namespace {

void CheckLines(const std::string& text) {
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  for (unsigned char c : text) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7f));
  FUZZ_CHECK(text.compare(text.size() - 5, 5, "\nend\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mailkit::QueuedMessage message;
  message.id = "1700000000.000001.1.0";
  message.reason = "kept";
  std::string error;
  if (!mailkit::ParseControl(text, &message, &error)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(message.id == "1700000000.000001.1.0" && message.reason == "kept");
    return 0;
  }
  // The id and the reason live outside the file.
  FUZZ_CHECK(message.id == "1700000000.000001.1.0" && message.reason == "kept");
  FUZZ_CHECK(!message.route.server.empty() && message.route.port >= 1);
  FUZZ_CHECK(!message.envelope.recipients.empty());
  for (const std::string& recipient : message.envelope.recipients) FUZZ_CHECK(!recipient.empty());

  const std::string written = mailkit::FormatControl(message);
  CheckLines(written);
  mailkit::QueuedMessage again;
  again.id = message.id;
  again.reason = message.reason;
  FUZZ_CHECK(mailkit::ParseControl(written, &again, &error));
  FUZZ_CHECK(mailkit::FormatControl(again) == written);

  const std::string state = mailkit::FormatState(message);
  mailkit::QueuedMessage fromState;
  FUZZ_CHECK(mailkit::ParseState(state, &fromState, &error));
  FUZZ_CHECK(mailkit::FormatControl(fromState) == written);
  mailkit::QueuedMessage torn;
  FUZZ_CHECK(!mailkit::ParseState(state.substr(0, state.size() - 1 - size % (state.size() - 1)), &torn, &error));
  return 0;
}
