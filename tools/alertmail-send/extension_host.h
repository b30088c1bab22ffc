// Loading the alertmail library and calling it the way the host contract asks:
// process attach right after loading (unloading again when it refuses),
// process detach right before unloading.
#ifndef ALERTMAIL_TOOLS_SEND_EXTENSION_HOST_H
#define ALERTMAIL_TOOLS_SEND_EXTENSION_HOST_H

#include <cstdint>
#include <string>

#include "alertmail/extension.h"

namespace alertmail_send {

using DllMainFn = int (*)(void* module, uint32_t reason, void* reserved);
using RegisterExtensionFn = uint32_t (*)(char* versionBuffer, uint32_t bufferSize, void* policyOidOut,
                                         uint16_t* registrationFlag);
using SendExtentionAlertFn = uint32_t (*)(const AlertRecord* alert, ...);

struct LoadedExtension {
  void* handle = nullptr;
  std::string path;
  DllMainFn dllMain = nullptr;
  RegisterExtensionFn registerExtension = nullptr;
  SendExtentionAlertFn sendAlert = nullptr;
};

// Finds, loads and attaches the library: `explicitPath` when given, else
// $ALERTMAIL_LIBRARY, else the library next to the program, else in the
// library folder beside the program's folder (an installed tree), else
// through the system's library search. false and a message on failure (a
// library that refuses the attach is unloaded again).
bool LoadExtension(const std::string& explicitPath, LoadedExtension* out, std::string* error);
// Detaches and unloads.
void UnloadExtension(LoadedExtension* extension);

// The version text and policy OID the library registers with.
struct Registration {
  uint32_t status = 0;
  std::string versionText;  // without the trailing blank
  std::string policyOid;
  uint16_t flag = 0;
};
Registration RegisterWithLibrary(const LoadedExtension& extension);

// The port as the library takes it: the 16 bits in network byte order.
int32_t PortArgument(uint16_t hostOrderPort);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_EXTENSION_HOST_H
