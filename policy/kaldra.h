/*
 * The host's policy library, as the extension sees it: one function, called
 * once at registration with the extension's registration OID text and an
 * out-location owned by the host.
 *
 * This stand-in copies the OID text with its terminating zero into
 * policyOidOut, which the host provides as a buffer of at least
 * KALDRA_POLICY_OID_CAPACITY bytes (a longer text is cut to fit), and
 * returns 0. A null argument returns -1 and writes nothing.
 */
#ifndef KALDRA_H
#define KALDRA_H

#if defined(_WIN32)
#  if defined(KALDRA_BUILDING)
#    define KALDRA_API __declspec(dllexport)
#  else
#    define KALDRA_API __declspec(dllimport)
#  endif
#else
#  define KALDRA_API __attribute__((visibility("default")))
#endif

#define KALDRA_POLICY_OID_CAPACITY 64

#ifdef __cplusplus
extern "C" {
#endif

KALDRA_API int VrnCreatePolicyOID(const char* oidText, void* policyOidOut);

#ifdef __cplusplus
}
#endif

#endif /* KALDRA_H */
