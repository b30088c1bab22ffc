// A whole CSmtp::Send against a server whose replies come from the fuzzer,
// with envelope, headers, body and attachment (name and bytes) from the
// fuzzer too, in the single-byte and a double-byte code page. The session's
// socket is one end of a socket pair (the Env hands it out instead of a TCP
// socket); the other end holds the replies, then an orderly close.
//
// Properties:
// - an envelope sender or recipient list with a control character connects
//   nothing;
// - the commands are exactly those the replies call for, in order, and Send
//   reports success exactly when the server took the message;
// - whenever the message went out, it is one well-formed multipart message:
//   header lines of one line each with control characters written as blanks,
//   the body as SetBody stores it, the attachment's bytes and its name quoted
//   with `"` and `\` escaped.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fixtures/mail_reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "smtp/smtp.h"
#include "transport/tcp.h"

namespace {

using alertmail::socket_t;

// Fixed identity (machine alpha.example.test, account operator), and a
// socket pair in place of every TCP socket.
class PairEnv : public alertmail::EnvWrapper {
 public:
  PairEnv() : EnvWrapper(alertmail::Env::Default()) {}
  fuzz::SocketPair* pair = nullptr;
  std::string replies;
  std::string fed;  // the part of the replies the pair's buffer took
  int sockets = 0;
  int handedOut = -1;

  socket_t OpenStreamSocket() override {
    if (pair == nullptr || ++sockets > 1) return alertmail::kInvalidSocket;
    fed = fuzz::FeedAndEnd(*pair, replies);
    // The session owns the near end from now on and closes it.
    handedOut = pair->near;
    pair->near = -1;
    return handedOut;
  }
  int Connect(socket_t, uint32_t, uint16_t) override { return 0; }
  int GetLocalHostName(char* buffer, size_t size) override {
    if (size < 6) return -1;
    std::memcpy(buffer, "alpha", 6);
    return 0;
  }
  bool LookupHost(const char*, alertmail::HostEntry* out) override {
    out->officialName = "alpha.example.test";
    out->addresses = {0x0100007f};
    return true;
  }
  bool GetAccountName(char* buffer, size_t size) override {
    if (size < 9) return false;
    std::memcpy(buffer, "operator", 9);
    return true;
  }
};

bool HasControl(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = fuzz::CharacterLength(text.data() + at, text.size() - at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (n == 1 && ((c >= 0x01 && c <= 0x1f) || c == 0x7f)) return true;
    at += n;
  }
  return false;
}

// A text for a header line: control characters as blanks, and with `quote`
// `"` and `\` escaped.
std::string HeaderText(const std::string& text, bool quote) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t n = fuzz::CharacterLength(text.data() + at, text.size() - at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (n == 1 && ((c >= 0x01 && c <= 0x1f) || c == 0x7f)) {
      out += ' ';
    } else {
      if (n == 1 && quote && (c == '"' || c == '\\')) out += '\\';
      out.append(text, at, n);
    }
    at += n;
  }
  return out;
}

// Where the test's attachment files go; made once.
const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/alertmail-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    return std::string(made);
  }();
  return folder;
}

// A file name the file system takes, made from the fuzzer's name.
std::string FileName(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (name.size() > 200) name.resize(200);
  if (name.empty() || name == "." || name == "..") name = "x" + name;
  return name;
}

// What the client must send, and the result it must report, for the replies
// of the server. The message itself is left out: `message` says where it goes.
struct Expected {
  std::string before;  // up to and including "data"
  bool message = false;
  std::string after;  // "." and "quit", as far as they go
  int result = 0;
};

Expected Converse(const std::string& replies, const std::string& mailFrom, const std::string& to) {
  Expected e;
  size_t at = 0;
  auto reply = [&] { return fuzz::ReferenceReply(replies, &at, alertmail::kMaxReplyLines); };
  if (reply() != 220) return e;
  e.before += "helo alpha.example.test\r\n";
  if (reply() != 250) {
    e.before += "helo SYSTEM\r\n";
    if (reply() != 250) return e;
  }
  e.before += "mail from:<" + (mailFrom.empty() ? std::string("operator@example.test") : mailFrom) + ">\r\n";
  const int sender = reply();
  if (sender != 250 && sender != 251) return e;
  if (!to.empty() && !fuzz::ReferenceRecipients(to, replies, &at, &e.before)) return e;
  e.before += "data\r\n";
  if (reply() != 354) return e;
  e.message = true;
  e.after = ".\r\n";
  if (reply() != 250) return e;
  e.after += "quit\r\n";
  e.result = 1;
  return e;
}

void CheckMessage(const std::string& message, const std::string& from, const std::string& to,
                  const std::string& subject, const std::string& body, bool attached,
                  const std::string& name, const std::string& content) {
  testkit::Mail mail;
  FUZZ_CHECK(testkit::ReadMail(message, &mail));
  const std::string sender = HeaderText(from, false);
  std::string headers = "X-Sender: " + sender + "\r\n";
  if (!to.empty()) headers += "To: " + to + "\r\n";
  headers += "From: " + sender + "\r\nSubject: " + HeaderText(subject, false) +
             "\r\nX-Mailer: <zevizo>\r\nMime-Version: 1.0\r\n";
  FUZZ_CHECK(mail.headers.compare(0, headers.size(), headers) == 0);
  FUZZ_CHECK(mail.headers.find("Content-Type: multipart/mixed; boundary=\"", headers.size()) ==
             headers.size());
  FUZZ_CHECK(mail.parts.size() == (attached ? 2u : 1u));
  FUZZ_CHECK(mail.parts[0].headers == "Content-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n");
  FUZZ_CHECK(mail.parts[0].content == fuzz::ReferenceBody(body));
  if (attached) {
    FUZZ_CHECK(mail.parts[1].headers == "Content-Type: application/octet-stream; name=\"" +
                                            HeaderText(name, true) +
                                            "\"\r\nContent-Transfer-Encoding: base64\r\n");
    FUZZ_CHECK(mail.parts[1].content == content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = alertmail::TCP_StartWinSockets() != 0;
  FUZZ_CHECK(started);
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  fuzz::UseCodePage(flags & 1);
  const std::string mailFrom = input.Text();
  const std::string from = input.Text();
  const std::string to = input.Text();
  const std::string subject = input.Text();
  const std::string body = input.Text();
  const bool attached = (flags & 2) != 0;
  const std::string name = FileName(input.Text());
  const uint16_t contentSize = input.U16();
  std::string content;
  for (uint16_t i = 0; i < contentSize && !input.empty(); ++i) content.push_back(static_cast<char>(input.Byte()));

  const std::string path = Folder() + "/" + name;
  if (attached) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

  fuzz::SocketPair pair;
  fuzz::Collector sentToServer(pair.far);
  PairEnv env;
  env.pair = &pair;
  env.replies = input.Rest();
  alertmail::Env* previous = alertmail::SetEnvForTesting(&env);
  int result;
  {
    alertmail::CSmtp session;
    session.SetServer("127.0.0.1");
    session.SetPort(25);
    session.SetMailFrom(mailFrom.c_str());
    session.SetFrom(from.c_str());
    session.SetTo(to.c_str());
    session.SetSubject(subject.c_str());
    session.SetBody(body.c_str());
    session.SetTimeout(30);
    result = session.Send(attached ? path.c_str() : "");
    // Send has closed its socket on its way out, whatever the server did.
    if (env.handedOut != -1) FUZZ_CHECK(fcntl(env.handedOut, F_GETFD) == -1 && errno == EBADF);
  }
  alertmail::SetEnvForTesting(previous);
  if (attached) std::remove(path.c_str());

  if (HasControl(mailFrom) || HasControl(to)) {
    FUZZ_CHECK(result == 0 && env.sockets == 0);
    shutdown(pair.near, SHUT_WR);  // ends the collector's stream
    FUZZ_CHECK(sentToServer.Finish().empty());
    return 0;
  }
  FUZZ_CHECK(env.sockets == 1);
  const std::string sent = sentToServer.Finish();
  const Expected expected = Converse(env.fed, mailFrom, to);
  FUZZ_CHECK(result == expected.result);
  FUZZ_CHECK(sent.compare(0, expected.before.size(), expected.before) == 0);
  std::string rest = sent.substr(expected.before.size());
  if (expected.message) {
    const size_t end = rest.find("\r\n.\r\n");
    FUZZ_CHECK(end != std::string::npos);
    CheckMessage(rest.substr(0, end + 2), from, to, subject, body, attached, name, content);
    rest.erase(0, end + 2);
  }
  FUZZ_CHECK(rest == expected.after);
  return 0;
}
