// Services the module's socket library always knows, whatever the system's
// service table says, so that a machine without one still finds "smtp".
// Used by the platform implementations only.
#ifndef ALERTMAIL_PLATFORM_BUILTIN_SERVICES_H
#define ALERTMAIL_PLATFORM_BUILTIN_SERVICES_H

#include <cstdint>
#include <cstring>

namespace alertmail {

// The port (host byte order) of a built-in service, or 0 when `name` for
// `protocol` is not one of them. Both must be non-null.
inline uint16_t BuiltinServicePort(const char* name, const char* protocol) {
  struct BuiltinService {
    const char* name;
    const char* protocol;
    uint16_t port;
  };
  static constexpr BuiltinService kBuiltinServices[] = {{"smtp", "tcp", 25}};
  for (const BuiltinService& service : kBuiltinServices) {
    if (std::strcmp(service.name, name) == 0 && std::strcmp(service.protocol, protocol) == 0) {
      return service.port;
    }
  }
  return 0;
}

}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_BUILTIN_SERVICES_H
