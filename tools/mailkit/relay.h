// A loopback relay placed between the library and the mail server, so that
// the host program can watch an SMTP conversation the library holds: it
// listens on 127.0.0.1, connects every incoming connection onward to the real
// server and copies the bytes both ways unchanged. On the way it keeps, per
// connection, what the outcome of the conversation tells (for the failure
// line), and can show the conversation line by line: "> " what the client
// sent, "< " what the server answered, "* " what the relay itself did, with
// long runs of base64 lines shortened.
#ifndef ALERTMAIL_TOOLS_MAILKIT_RELAY_H
#define ALERTMAIL_TOOLS_MAILKIT_RELAY_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/loopback_server.h"
#include "mailkit/sys.h"

namespace mailkit {

// What one connection through the relay showed.
struct RelayedConversation {
  bool connected = false;      // the relay reached the server
  std::string connectError;    // why not
  std::string lastCommand;     // the last command the client sent ("" before any)
  std::string lastReply;       // the last reply line the server sent
  std::string failedCommand;   // the command of the last 4xx/5xx reply ("" for the greeting)
  std::string failedReply;     // that reply's last line
  bool serverClosedFirst = false;
  bool clientClosedFirst = false;
  bool quitSent = false;
};

struct RelayOptions {
  std::string serverHost;
  uint16_t serverPort = 25;           // host byte order
  int connectTimeoutMs = 15000;
  int idleTimeoutMs = 60000;          // no byte either way for this long: both closed
  // Receives each transcript line (without line end); null: nothing shown.
  std::function<void(const std::string&)> show;
};

class ConversationRelay {
 public:
  ConversationRelay() = default;
  ~ConversationRelay();
  ConversationRelay(const ConversationRelay&) = delete;
  ConversationRelay& operator=(const ConversationRelay&) = delete;

  bool Start(const RelayOptions& options, std::string* error);
  uint16_t port() const { return server_.port(); }
  // Stops listening and waits until the open connections have ended.
  void Stop();
  std::vector<RelayedConversation> Conversations() const;

 private:
  void Relay(Socket client, size_t index);
  void Show(const std::string& line);
  void Update(size_t index, const RelayedConversation& state);

  RelayOptions options_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<RelayedConversation> conversations_;  // by connection number
};

// One sentence for why a conversation did not deliver, e.g.
//   the server answered "550 5.1.1 No such user" to "rcpt to:<a@b>"
std::string DescribeFailure(const RelayedConversation& conversation, const std::string& server);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_RELAY_H
