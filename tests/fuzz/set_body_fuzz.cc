// CSmtp::SetBody over any text, in the single-byte and a double-byte code
// page: every line feed becomes CR LF, every other CR and LF is dropped, and
// nothing else changes (no byte of a double-byte character is a CR or LF, so
// the result is the same at byte level in both code pages).
#include <string>

#include "fixtures/smtp_access.h"
#include "fuzz/fuzz_support.h"
#include "smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fuzz::UseCodePage(input.Byte() & 1);
  const std::string text = input.Text();

  alertmail::CSmtp session;
  FUZZ_CHECK(session.SetBody(text.c_str()) == 1);
  FUZZ_CHECK(alertmail::CSmtpTestAccess::Body(session) == fuzz::ReferenceBody(text));
  return 0;
}
