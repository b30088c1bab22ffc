// The hooks and the two small exports: load and unload bring the socket
// library up for the life of the module; registration hands the version text
// and the policy OID to the host.
#include <cstring>

#include "alertmail/extension.h"
#include "extension/records_layout.h"
#include "kaldra.h"
#include "transport/tcp.h"

namespace {

// Exactly 24 bytes, ending in a blank.
constexpr char kVersionText[] = "Version 4.50 Build 3491 ";
constexpr uint32_t kVersionTextLength = sizeof kVersionText - 1;
static_assert(kVersionTextLength == 24, "the version text is 24 bytes");

constexpr char kRegistrationOid[] = "1.3.6.1.4.1.32473.11.1.18.2.5";

}  // namespace

extern "C" {

int ALERTMAIL_CALL DllMain(void* /*module*/, uint32_t reason, void* /*reserved*/) {
  switch (reason) {
    case ALERTMAIL_PROCESS_ATTACH:
      return alertmail::TCP_StartWinSockets() ? 1 : 0;
    case ALERTMAIL_PROCESS_DETACH:
      alertmail::TCP_StopWinSockets();  // a failed stop does not keep the module loaded
      return 1;
    default:
      return 1;
  }
}

uint32_t ALERTMAIL_CALL RegisterExtension(char* versionBuffer, uint32_t bufferSize,
                                          void* policyOidOut, uint16_t* registrationFlag) {
  if (versionBuffer == nullptr || policyOidOut == nullptr || registrationFlag == nullptr) {
    return EXT_STATUS_INVALID_ARGUMENT;
  }
  if (bufferSize <= kVersionTextLength) {
    std::memcpy(versionBuffer, kVersionText, bufferSize);
  } else {
    std::memcpy(versionBuffer, kVersionText, kVersionTextLength);
    std::memset(versionBuffer + kVersionTextLength, 0, bufferSize - kVersionTextLength);
  }
  VrnCreatePolicyOID(kRegistrationOid, policyOidOut);
  *registrationFlag = 1;
  return EXT_STATUS_OK;
}

uint32_t ALERTMAIL_CALL GetExtensionAlert(void* request) {
  return request != nullptr ? EXT_STATUS_OK : EXT_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"
