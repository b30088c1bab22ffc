// The upstream client towards a hostile server on loopback whose every byte
// comes from the fuzzer: its greeting, its EHLO reply, and its replies to
// STARTTLS, to the envelope and to the message, pipelined or not, and
// whatever it sends where a TLS handshake was due.
//
// The first byte chooses the TLS mode (none, auto or starttls; with TLS a
// user and a password are given), a second message over the connection, a
// second recipient and 8-bit message data. The rest, split at runs of zero
// bytes, is what the server sends: the first piece at once, each further one
// when the client has sent something (or has kept quiet for a moment), then
// the server ends its sending and reads to the end.
//
// Properties:
// - every call ends (the time limits are short, and the server ends);
// - a failure has a kind and a text in the user's words, already escaped
//   for a terminal, and so is every line of the transcript;
// - an opened connection was greeted with 220; the mechanisms it lists are
//   upper case and each named once;
// - a delivered message had the server's 250, and a refused recipient was
//   not answered with 250 or 251; a call after the connection ended fails
//   without touching it;
// - the password never reaches the server in plain text, nor an AUTH
//   command, since no TLS session can be made with these bytes;
// - every line the client sends ends in CR LF and holds no other CR or LF.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailkit/base/text.h"
#include "mailkit/net/tls.h"
#include "mailkit/net/upstream.h"

namespace {

const std::string kSecret = "fuzz-s3cret-Pa55";
constexpr int kQuietMs = 3;         // how long the server waits for the client before it sends anyway
constexpr size_t kMostPieces = 24;  // what the server sends, in at most so many pieces

// A listening socket on 127.0.0.1 for the whole run; 0 when none.
int Listener(uint16_t* port) {
  static uint16_t listening = 0;
  static const int fd = [] {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    FUZZ_CHECK(s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(s, 16) == 0 &&
               getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    listening = ntohs(address.sin_port);
    return s;
  }();
  *port = listening;
  return fd;
}

// The shared TLS context of the modes that use TLS: the system's store, as a
// real run has it. Made once.
std::shared_ptr<mailkit::TlsContext> Context() {
  static const std::shared_ptr<mailkit::TlsContext> context = [] {
    mailkit::TlsError error;
    return mailkit::TlsContext::Create(mailkit::TlsSettings(), &error);
  }();
  return context;
}

// Waits up to `ms` for bytes from the client and adds them to *received:
// false when the client has closed.
bool Receive(int fd, int ms, std::string* received) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char buffer[16384];
  const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  received->append(buffer, static_cast<size_t>(got));
  return true;
}

// Whether the piece ends with the last line of a reply, so that the client
// may send something before the next: its last line ends in LF and has no
// hyphen after its code.
bool EndsAReply(const std::string& piece) {
  if (piece.empty() || piece.back() != '\n') return false;
  const size_t start = piece.rfind('\n', piece.size() - 2);
  const std::string last = piece.substr(start == std::string::npos ? 0 : start + 1);
  return last.size() < 4 || last[3] != '-';
}

// The hostile server's side of one connection: the pieces in turn, then the
// end of its sending, then everything the client sends until it closes.
std::string Serve(int listener, const std::vector<std::string>& pieces) {
  pollfd waiting = {listener, POLLIN, 0};
  if (poll(&waiting, 1, 10000) <= 0) return std::string();
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::string();
  std::string received;
  bool open = true;
  size_t answered = 0;  // of what the client sent, what the last piece came after
  for (size_t i = 0; i < pieces.size() && open; ++i) {
    if (i > 0) {
      open = Receive(fd, 0, &received);
      if (open && received.size() == answered && EndsAReply(pieces[i - 1])) open = Receive(fd, kQuietMs, &received);
      answered = received.size();
    }
    if (open) open = send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) >= 0;
  }
  shutdown(fd, SHUT_WR);
  while (open) open = Receive(fd, 10000, &received);
  close(fd);
  return received;
}

void CheckEscaped(const std::string& text) { FUZZ_CHECK(mailkit::Printable(text) == text); }

void CheckFailure(const mailkit::UpstreamClient& client) {
  FUZZ_CHECK(client.failure().kind != mailkit::UpstreamFailure::kNone);
  FUZZ_CHECK(!client.failure().text.empty());
  CheckEscaped(client.failure().text);
}

void CheckOpened(const mailkit::UpstreamClient& client) {
  FUZZ_CHECK(client.greeting().code == 220);
  const std::vector<std::string>& mechanisms = client.capabilities().authMechanisms;
  for (size_t i = 0; i < mechanisms.size(); ++i) {
    FUZZ_CHECK(!mechanisms[i].empty() && mechanisms[i] == mailkit::Upper(mechanisms[i]));
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(mechanisms[i] != mechanisms[j]);
  }
}

// One Deliver and what its outcome must satisfy.
void DeliverAndCheck(mailkit::UpstreamClient* client, const std::vector<std::string>& recipients,
                     const std::string& message) {
  std::vector<mailkit::RefusedRecipient> refused;
  mailkit::Reply accepted;
  if (client->Deliver("agent@example.test", recipients, message, &refused, &accepted)) {
    FUZZ_CHECK(accepted.code == 250);
    FUZZ_CHECK(refused.size() < recipients.size());
  } else {
    CheckFailure(*client);
  }
  for (const mailkit::RefusedRecipient& r : refused) FUZZ_CHECK(r.reply.code != 250 && r.reply.code != 251);
}

// What the client sent, as the server received it.
void CheckSent(const std::string& sent) {
  FUZZ_CHECK(sent.find(kSecret) == std::string::npos);
  size_t start = 0;
  while (start < sent.size()) {
    const size_t end = sent.find("\r\n", start);
    // The TLS hello after STARTTLS is no line; nothing the client sends in
    // plain text follows it.
    if (end == std::string::npos || sent.compare(start, 1, "\x16") == 0) break;
    const std::string line = sent.substr(start, end - start);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(mailkit::Upper(line.substr(0, 5)) != "AUTH ");
    start = end + 2;
  }
}

// The client's settings for the TLS mode `choices` picks: short limits, a
// transcript that checks its lines. false when TLS is wanted and there is
// no context for it.
bool MakeSettings(uint8_t choices, uint16_t port, mailkit::UpstreamSettings* settings) {
  settings->host = "127.0.0.1";
  settings->port = port;
  const mailkit::TlsMode modes[] = {mailkit::TlsMode::kNone, mailkit::TlsMode::kAuto, mailkit::TlsMode::kStartTls,
                                    mailkit::TlsMode::kNone};
  settings->tls = modes[choices & 3];
  if (settings->tls != mailkit::TlsMode::kNone) {
    settings->tlsContext = Context();
    if (!settings->tlsContext) return false;
    settings->user = "monitor@example.test";
    settings->secret = &kSecret;
  }
  settings->heloName = "client.example.test";
  settings->connectTimeoutMs = 2000;
  settings->replyTimeoutMs = 2000;
  settings->sessionTimeoutMs = 8000;
  settings->transcript = [](const std::string& line) {
    CheckEscaped(line);
    FUZZ_CHECK(line.compare(0, 2, "> ") == 0 || line.compare(0, 2, "< ") == 0 || line.compare(0, 2, "* ") == 0);
  };
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t choices = input.Byte();
  // Runs of zero bytes end one piece; past kMostPieces the rest is one.
  std::vector<std::string> pieces;
  while (!input.empty()) {
    std::string piece = pieces.size() + 1 < kMostPieces ? input.Text() : input.Rest();
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) pieces.push_back(std::string());

  uint16_t port = 0;
  const int listener = Listener(&port);
  mailkit::UpstreamSettings settings;
  if (!MakeSettings(choices, port, &settings)) return 0;
  std::vector<std::string> recipients = {"ops@example.test"};
  if ((choices & 8) != 0) recipients.push_back("noc@example.test");
  const std::string message = std::string("Subject: fuzz\r\n\r\n.a dotted line\r\n") +
                              ((choices & 16) != 0 ? "caf\xc3\xa9\r\n" : "body\r\n");

  std::string sent;
  std::thread server([&] { sent = Serve(listener, pieces); });
  {
    mailkit::UpstreamClient client(settings);
    if (client.Open()) {
      CheckOpened(client);
      DeliverAndCheck(&client, recipients, message);
      if ((choices & 4) != 0) DeliverAndCheck(&client, recipients, message);
      client.Quit();
    } else {
      CheckFailure(client);
      FUZZ_CHECK(!client.connected());
    }
    // Once the connection has ended every call fails and touches nothing.
    FUZZ_CHECK(!client.connected());
    std::vector<mailkit::RefusedRecipient> refused;
    FUZZ_CHECK(!client.Deliver("agent@example.test", recipients, message, &refused));
    FUZZ_CHECK(client.failure().kind == mailkit::UpstreamFailure::kClosed);
  }
  server.join();
  CheckSent(sent);
  return 0;
}
