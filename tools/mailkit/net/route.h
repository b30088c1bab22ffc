// Where a message goes and for whom: the vocabulary the upstream client and
// the queue share.
#ifndef ALERTMAIL_TOOLS_MAILKIT_NET_ROUTE_H
#define ALERTMAIL_TOOLS_MAILKIT_NET_ROUTE_H

#include <cstdint>
#include <string>
#include <vector>

namespace mailkit {

// Where a message goes: everything the queue keeps of the upstream settings.
// Never a secret: the password or token comes from the configuration or the
// options when the message is delivered.
struct Route {
  std::string server;   // host name or address
  uint16_t port = 25;   // host byte order
  std::string tls;      // the TLS mode as the options spell it ("auto", "starttls", "implicit", "none")
  std::string helo;     // the name given in EHLO; empty: the program's default
  std::string user;     // the AUTH user; empty: no authentication
};
bool operator==(const Route& a, const Route& b);
inline bool operator!=(const Route& a, const Route& b) { return !(a == b); }
// "host:port" (an IPv6 address in brackets), for logs and failure texts.
std::string HostAndPort(const std::string& host, uint16_t port);
// The route's server that way.
std::string RouteServer(const Route& route);

struct Envelope {
  std::string sender;                   // MAIL FROM, without angle brackets; may be empty (<>)
  std::vector<std::string> recipients;  // RCPT TO, in order; at least one
};

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_NET_ROUTE_H
