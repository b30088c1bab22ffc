// A loopback relay placed between the library and the mail server, so that
// the host program can watch an SMTP conversation the library holds: it
// listens on 127.0.0.1, connects every incoming connection onward to the real
// server and copies the bytes both ways unchanged. On the way it follows each
// conversation (Transcript): what its outcome tells, for the failure line,
// and, when asked, the conversation line by line.
//
// Every wait is bounded: the connect onward, a pause with no byte either way,
// the whole conversation; Stop() ends every connection at once.
#ifndef ALERTMAIL_TOOLS_MAILKIT_RELAY_H
#define ALERTMAIL_TOOLS_MAILKIT_RELAY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailkit/io.h"
#include "mailkit/loopback_server.h"
#include "mailkit/transcript.h"

namespace mailkit {

struct RelayOptions {
  // Makes the stream to the server before the deadline, or returns null with
  // *error in the user's words. Called on the connection's thread.
  using Connector = std::function<std::unique_ptr<Stream>(Deadline deadline, std::string* error)>;

  std::string serverHost;
  uint16_t serverPort = 25;           // host byte order
  int connectTimeoutMs = 15000;
  int idleTimeoutMs = 60000;          // no byte either way for this long: both closed
  int sessionTimeoutMs = 300000;      // a conversation longer than this: both closed
  size_t maxConnections = 8;          // at once; more are closed unanswered
  bool onlyThisProcess = false;       // serve only this process's connections (LoopbackServer)
  // The way to the server; null: a plain TCP connection to serverHost:serverPort.
  Connector connectUpstream;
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
  // Stops listening and ends the open connections (see LoopbackServer::Stop).
  void Stop();
  // The conversations served, in the order they were accepted (connections
  // dropped unread are none of them).
  std::vector<RelayedConversation> Conversations() const;

 private:
  void Relay(LoopbackConnection& connection);
  void CopyBothWays(LoopbackConnection& connection, Stream& upstream, Deadline end, Transcript& transcript,
                    RelayedConversation* state);
  void Show(const std::string& line);
  void Update(size_t index, const RelayedConversation& state);

  RelayOptions options_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<RelayedConversation> conversations_;  // by connection number
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_RELAY_H
