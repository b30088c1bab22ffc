// Helpers shared by the SMTP tests: a way into the session's private
// helpers, an Env with a clock the test can move, temporary files and an
// independent base64 decoder.
#ifndef ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
#define ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "fixtures/environment.h"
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

// A folder of its own for a test's files, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    static std::atomic<unsigned> made{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("alertmail-smtp-" + std::to_string(entropy()) + "-" + std::to_string(made++));
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate.string();
    }
  }
  ~TempDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }
  // Writes a file into the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return file;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return file;
  }

 private:
  std::string path_;
};

// Decodes base64 text, ignoring CR and LF; false on any other character
// outside the alphabet or on misplaced padding.
inline bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  unsigned value = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else {
      return false;
    }
    if (padding != 0) return false;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return padding <= 2;
}

}  // namespace smtptest

#endif  // ALERTMAIL_TESTS_SMTP_SMTP_SUPPORT_H
