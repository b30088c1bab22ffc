// Helpers shared by the SMTP tests: a way into the session's private
// helpers, an Env with a clock the test can move, temporary files and an
// independent base64 decoder.
#ifndef ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
#define ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fixtures/environment.h"
#include "fixtures/mail_reader.h"
#include "fixtures/temp_dir.h"
#include "smtp/smtp.h"

namespace alertmail {

// Reaches the session's private helpers and fields.
class CSmtpTestAccess {
 public:
  static const std::string& Body(const CSmtp& s) { return s.m_body; }
  static const std::string& MailFrom(const CSmtp& s) { return s.m_mailFrom; }
  static socket_t& Socket(CSmtp& s) { return s.m_socket; }
  static int CheckTimeout(CSmtp& s, std::time_t start) { return s._check_timeout(start); }
  static int ReleaseSocket(CSmtp& s) { return s._release_socket(); }
  static int ReadReply(CSmtp& s, socket_t socket) { return s._read_reply(socket); }
  static int SendParsedAddress(CSmtp& s, socket_t socket, const char* pattern, const char* list) {
    return s._send_parsed_address(socket, pattern, list);
  }
};

}  // namespace alertmail

namespace smtptest {

// The identity of FakeIdentityEnv (machine alpha.example.test, account
// operator), and a calendar clock that the test can move forward.
class TestEnv : public testkit::FakeIdentityEnv {
 public:
  TestEnv() { resolvesTo = "alpha.example.test"; }
  std::atomic<long> clockSkew{0};
  std::time_t Now() override { return target()->Now() + clockSkew.load(); }
};

using testkit::TempDir;
using testkit::DecodeBase64;

}  // namespace smtptest

#endif  // ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
