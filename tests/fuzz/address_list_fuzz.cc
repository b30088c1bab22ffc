// The sender of recipient lists over any list, against a peer whose replies
// come from the fuzzer, in the single-byte and a double-byte code page: the
// commands sent must be exactly one per address of the list, split at single
// "," and ";" with the blanks after a separator dropped, in order, up to the
// first address that was not answered with 250 or 251; the result is 1 only
// when the last address of the list was accepted.
#include <sys/socket.h>

#include <string>

#include "fixtures/smtp_access.h"
#include "fuzz/fuzz_support.h"
#include "smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fuzz::UseCodePage(input.Byte() & 1);
  const std::string list = input.Text();
  fuzz::SocketPair pair;
  const std::string replies = fuzz::FeedAndEnd(pair, input.Rest());
  fuzz::Collector commandsSent(pair.far);

  alertmail::CSmtp session;
  const int result =
      alertmail::CSmtpTestAccess::SendParsedAddress(session, pair.near, "rcpt to:<%s>\r\n", list.c_str());
  shutdown(pair.near, SHUT_WR);

  std::string commands;
  size_t position = 0;
  const int expected = fuzz::ReferenceRecipients(list, replies, &position, &commands) ? 1 : 0;
  FUZZ_CHECK(result == expected);
  FUZZ_CHECK(commandsSent.Finish() == commands);
  return 0;
}
