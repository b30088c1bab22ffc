/*
 * Copies an OID text into the host's buffer, clamped first so its zero fits: 70 characters leave
 * 63.
 */
#include "kaldra.h"

#include <string.h>

int VrnCreatePolicyOID(const char* oidText, void* policyOidOut) {
    char* out = (char*)policyOidOut;
    size_t length;
    if (oidText == NULL || out == NULL) return -1;
    length = strlen(oidText);
    if (length > KALDRA_POLICY_OID_CAPACITY - 1) length = KALDRA_POLICY_OID_CAPACITY - 1;
    memcpy(out, oidText, length);
    out[length] = '\0';
    return 0;
}
