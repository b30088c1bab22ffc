/*
 * Routes are equal only when all five fields match, while their text form uses just server and
 * port.
 */
#include "mailkit/net/route.h"

namespace mailkit {

bool operator==(const Route& a, const Route& b) {
  return a.server == b.server && a.port == b.port && a.tls == b.tls && a.helo == b.helo && a.user == b.user;
}

std::string HostAndPort(const std::string& host, uint16_t port) {
  // A colon marks IPv6: "::1" with port 25 gives "[::1]:25".
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string RouteServer(const Route& route) { return HostAndPort(route.server, route.port); }

}  // namespace mailkit
