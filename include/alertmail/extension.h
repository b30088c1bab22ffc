/*
 * alertmail: an alert e-mail extension loaded by a management agent (the host).
 *
 * ABI rules
 * ---------
 * - Everything in this header is plain C. The library exports exactly the four
 *   functions declared below, with C linkage, and nothing else (on Windows
 *   the three operations: DllMain is the loader's entry point there).
 * - Records are packed: fields follow each other with no padding. Pointers are
 *   native (4 bytes on a 32-bit build, 8 bytes on x86-64); every other field
 *   keeps its width on every platform. On a 32-bit build the offsets are:
 *     AlertRecord: trap 0, alertNumber 4, time 8, computerName 12,
 *                  userAccount 16, message 20, hasMessage 24 (26 bytes)
 *     TrapRecord:  productOid 2, productName 6, trapNumber 10, severity 12,
 *                  attachmentPath 18, parameterCount 22, parameters 24 (28 bytes)
 *   On x86-64:
 *     AlertRecord: trap 0, alertNumber 8, time 12, computerName 16,
 *                  userAccount 24, message 32, hasMessage 40 (42 bytes)
 *     TrapRecord:  productOid 2, productName 10, trapNumber 18, severity 20,
 *                  attachmentPath 26, parameterCount 34, parameters 36 (44 bytes)
 * - Texts are zero-terminated byte strings in the process's multibyte code page
 *   (on POSIX: the LC_CTYPE of the process locale).
 * - The host owns every record and text it passes. The library reads them only
 *   during the call and keeps no pointer into them after it returns.
 * - Every operation returns a 32-bit status. A status counts as success when its
 *   two highest bits are both zero (ALERTMAIL_STATUS_SUCCEEDED).
 * - Windows (32-bit): alertmail.dll exports _RegisterExtension@16 and
 *   _GetExtensionAlert@4 (stdcall) and SendExtentionAlert (cdecl, variadic);
 *   a host finds them with GetProcAddress under exactly these names. The DLL
 *   imports VrnCreatePolicyOID from KALDRA.dll, found next to it.
 * - Load and unload: on Windows the loader calls DllMain. On POSIX there is no
 *   loader hook, so the host calls DllMain(handle, ALERTMAIL_PROCESS_ATTACH, 0)
 *   right after dlopen() (and dlclose()s the library when it returns 0), and
 *   DllMain(handle, ALERTMAIL_PROCESS_DETACH, 0) just before dlclose().
 * - Threads: RegisterExtension, GetExtensionAlert and SendExtentionAlert may be
 *   called from any thread, also concurrently. SendExtentionAlert blocks its
 *   thread until the delivery is decided; it creates no threads of its own.
 * - The library never raises a signal in the host (a peer that closed its end
 *   does not deliver SIGPIPE), installs no signal handler and changes no
 *   process-wide state.
 */
#ifndef ALERTMAIL_EXTENSION_H
#define ALERTMAIL_EXTENSION_H

#include <stdint.h>

#if defined(_WIN32)
#  define ALERTMAIL_CALL __stdcall
#  if defined(ALERTMAIL_BUILDING) || defined(ALERTMAIL_STATIC)
     /* The export table comes from the module definition file, which gives
      * the stdcall exports their decorated names. ALERTMAIL_STATIC: the
      * module's objects are linked into the program itself. */
#    define ALERTMAIL_API
#  else
#    define ALERTMAIL_API __declspec(dllimport)
#  endif
   /* The loader calls DllMain through the entry point; it is not exported. */
#  define ALERTMAIL_HOOK_API
#else
#  define ALERTMAIL_CALL
#  if defined(ALERTMAIL_BUILDING)
#    define ALERTMAIL_API __attribute__((visibility("default")))
#  else
#    define ALERTMAIL_API
#  endif
#  define ALERTMAIL_HOOK_API ALERTMAIL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define EXT_STATUS_OK               0x04000000u
#define EXT_STATUS_SEND_FAILED      0x84000001u
#define EXT_STATUS_INVALID_ARGUMENT 0x84000003u

#define ALERTMAIL_STATUS_SUCCEEDED(status) ((((uint32_t)(status) >> 30) & 3u) == 0u)

/* Reasons passed to DllMain. */
#define ALERTMAIL_PROCESS_DETACH 0u
#define ALERTMAIL_PROCESS_ATTACH 1u
#define ALERTMAIL_THREAD_ATTACH  2u
#define ALERTMAIL_THREAD_DETACH  3u

/* Severity codes of TrapRecord.severity. Any other value reads "informational". */
#define ALERTMAIL_SEVERITY_INFORMATIONAL 1u
#define ALERTMAIL_SEVERITY_WARNING       2u
#define ALERTMAIL_SEVERITY_ERROR         3u
#define ALERTMAIL_SEVERITY_FATAL_ERROR   4u
#define ALERTMAIL_SEVERITY_SECURITY      5u

#pragma pack(push, 1)

/* The product that raised an alert. */
typedef struct TrapRecord {
    uint16_t reserved0;            /* not read by the library */
    const char* productOid;        /* null: the default OID */
    const char* productName;       /* null: the default product name */
    uint16_t trapNumber;
    uint16_t severity;             /* ALERTMAIL_SEVERITY_* */
    uint32_t reserved1;            /* not read by the library */
    const char* attachmentPath;    /* file to attach; null: none */
    uint16_t parameterCount;       /* entries in parameters */
    const char* const* parameters; /* may be null; entries may be null */
} TrapRecord;

/* One alert. */
typedef struct AlertRecord {
    const TrapRecord* trap;        /* may be null: no product, trap or parameters */
    uint32_t alertNumber;
    int32_t time;                  /* seconds since 1970-01-01 00:00 UTC */
    const char* computerName;      /* null: empty */
    const char* userAccount;       /* null: empty */
    const char* message;           /* null: empty */
    uint16_t hasMessage;           /* non-zero: the body shows message */
} AlertRecord;

#pragma pack(pop)

/*
 * Load and unload hook. Process attach starts the socket library (version
 * 1.1) and returns 0 when that fails: the host must then unload the library.
 * Process detach stops it. Thread attach and detach do nothing. Returns 1 on
 * success.
 */
ALERTMAIL_HOOK_API int ALERTMAIL_CALL DllMain(void* module, uint32_t reason, void* reserved);

/*
 * Registration. Writes exactly bufferSize bytes of the version text into
 * versionBuffer (cut, without a terminating zero, when bufferSize is 24 or
 * less; zero-filled after the text otherwise), hands the registration OID and
 * policyOidOut to the policy library's VrnCreatePolicyOID, and stores 1 into
 * *registrationFlag. Any null pointer: EXT_STATUS_INVALID_ARGUMENT and
 * nothing written.
 */
ALERTMAIL_API uint32_t ALERTMAIL_CALL RegisterExtension(char* versionBuffer, uint32_t bufferSize,
                                                        void* policyOidOut,
                                                        uint16_t* registrationFlag);

/* The library raises no alerts of its own: EXT_STATUS_OK for a non-null
 * request, EXT_STATUS_INVALID_ARGUMENT for a null one. */
ALERTMAIL_API uint32_t ALERTMAIL_CALL GetExtensionAlert(void* request);

/*
 * Mails one alert. After the record come exactly five arguments:
 *   int32_t     port             -1: the "smtp" service's port; otherwise the
 *                                port in network byte order (low 16 bits)
 *   const char* server           host name or dotted IPv4 address; required
 *   const char* sender           envelope sender and From address; may be null
 *   const char* subjectTemplate  %token% template; null or empty: default subject
 *   const char* recipients       addresses separated by "," or ";"; may be null
 * Returns EXT_STATUS_OK when a server accepted the mail, EXT_STATUS_SEND_FAILED
 * after three failed attempts, EXT_STATUS_INVALID_ARGUMENT for a null alert or
 * a null or empty server.
 */
ALERTMAIL_API uint32_t SendExtentionAlert(const AlertRecord* alert, ...);

#ifdef __cplusplus
}
#endif

#endif /* ALERTMAIL_EXTENSION_H */
