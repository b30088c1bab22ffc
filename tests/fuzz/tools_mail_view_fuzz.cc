// The mail view over any mail, on a UTF-8 terminal: what it shows is valid
// UTF-8 without a control character other than line feed and tab (C1
// included), and at most a small multiple of the mail's size, whatever the
// encoded-words, charsets, parameters and multipart nesting hold.
#include <string>

#include "fuzz/fuzz_support.h"
#include "mailkit/view/mail_view.h"
#include "mailkit/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool terminal = mailkit::SetTerminalLocale("C.UTF-8");
  FUZZ_CHECK(terminal);
  const std::string mail(reinterpret_cast<const char*>(data), size);
  const std::string view = mailkit::RenderMail(mail);
  FUZZ_CHECK(view.size() <= 16 * mail.size() + 4096);
  for (size_t i = 0; i < view.size();) {
    uint32_t codePoint = 0;
    size_t length = mailkit::Utf8Sequence(view, i, &codePoint);
    FUZZ_CHECK(length > 0);
    FUZZ_CHECK(!mailkit::IsControlCharacter(codePoint) || codePoint == '\n' || codePoint == '\t');
    i += length;
  }
  return 0;
}
