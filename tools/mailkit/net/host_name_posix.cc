// The machine's own name for EHLO.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mailkit/net/upstream.h"

namespace mailkit {

// Looks up the canonical form of the machine's name and leaves the choice between the two to
// ChooseHeloName; a name that could not be found is passed as an empty string.
std::string DefaultHeloName() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // gethostname need not terminate a name it cut short.
  host[sizeof host - 1] = '\0';
  std::string canonical;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host[0] != '\0' && getaddrinfo(host, nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr) canonical = found->ai_canonname;
    freeaddrinfo(found);
  }
  return ChooseHeloName(host, canonical);
}

}  // namespace mailkit
