// The session's reply reader over whatever a server sends, through a real
// socket pair: the code it returns and the bytes it leaves unread must be
// those of the reference reader (fuzz_support.h). The server's bytes end in
// an orderly close, so every read ends.
#include <string>

#include "fixtures/smtp_access.h"
#include "fuzz/fuzz_support.h"
#include "smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fuzz::UseCodePage(input.Byte() & 1);
  fuzz::SocketPair pair;
  const std::string sent = fuzz::FeedAndEnd(pair, input.Rest());

  alertmail::CSmtp session;
  const int code = alertmail::CSmtpTestAccess::ReadReply(session, pair.near);
  size_t position = 0;
  const int expected = fuzz::ReferenceReply(sent, &position, alertmail::kMaxReplyLines);
  FUZZ_CHECK(code == expected);
  // A reply that was read leaves the next one untouched.
  if (code != -1) FUZZ_CHECK(fuzz::ReadWaiting(pair.near) == sent.substr(position));
  return 0;
}
