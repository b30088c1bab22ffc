// Helpers shared by the SMTP tests: a way into the session's private
// helpers (smtp_access.h), an Env with a clock the test can move, temporary
// folders and an independent base64 decoder (from the test kit).
#ifndef ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
#define ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <string>

#include "fixtures/environment.h"
#include "fixtures/mail_reader.h"
#include "fixtures/smtp_peer.h"
#include "fixtures/smtp_access.h"
#include "fixtures/temp_dir.h"
#include "smtp/smtp.h"

namespace smtptest {

// The identity of FakeIdentityEnv (machine alpha.example.test, account
// operator), and a steady clock that the test can move forward (seconds).
class TestEnv : public testkit::FakeIdentityEnv {
 public:
  TestEnv() { resolvesTo = "alpha.example.test"; }
  std::atomic<long> clockSkew{0};
  int64_t MonotonicMilliseconds() override {
    return target()->MonotonicMilliseconds() + int64_t{1000} * clockSkew.load();
  }
  // The calendar clock, which the session must not go by, likewise.
  std::atomic<long> calendarSkew{0};
  std::time_t Now() override { return target()->Now() + calendarSkew.load(); }
};

// The Date and Message-ID a filled session carries.
inline constexpr char kDate[] = "Thu, 24 Dec 2026 04:53:22 +0100";
inline constexpr char kMessageId[] = "<6780b3c2.1f4a.1.0123456789abcdef@alpha.example.test>";

// Fills a session as the delivery driver fills one, aimed at `peer`, with the
// given recipients and body.
inline void FillSession(alertmail::CSmtp& session, const testkit::SmtpPeer& peer, const char* to,
                        const char* body) {
  session.SetServer("127.0.0.1");
  session.SetPort(peer.PortArg());
  session.SetMailFrom("alerts@example.test");
  session.SetFrom("Agent", "alerts@example.test");
  session.SetTo(to);
  session.SetSubject("Disk full");
  session.SetDate(kDate);
  session.SetMessageId(kMessageId);
  session.SetBody(body);
  session.SetTimeout(30);
}

using testkit::TempDir;
using testkit::DecodeBase64;

}  // namespace smtptest

#endif  // ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
