/*
 * A small Windows host for the end-to-end test: loads alertmail.dll with
 * LoadLibrary (the loader runs its DllMain), finds the operations under
 * their exported names, registers, mails one alert and unloads again.
 *
 * Usage: wine_host DLL NAME=VALUE...
 *        wine_host --version-info FILE
 *   server, port (an ordinary number, or -1 for the smtp service), sender,
 *   subject, recipients: the delivery arguments (absent: null);
 *   number, time, computer, user, message, hasmessage: the alert record;
 *   trap=1 adds a trap record with product, oid, trapnumber, severity,
 *   attachment and one parameter=TEXT per entry (nullparameter for a null).
 * Prints the local host's identity as WinSock reports it, the version text,
 * the policy OID and the status of each operation; exits 0 when the alert
 * was delivered (EXT_STATUS_OK). With --version-info, prints FILE's version
 * resource as GetFileVersionInfo reads it ("fixed: 4.50.3491.0 4.50.3491.0",
 * then "NAME: [VALUE]" for each string) and loads nothing.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alertmail/extension.h"

typedef uint32_t(__stdcall* RegisterFn)(char*, uint32_t, void*, uint16_t*);
typedef uint32_t(__stdcall* GetAlertFn)(void*);
typedef uint32_t (*SendFn)(const AlertRecord*, ...);

#define MAX_PARAMETERS 32

/* GetProcAddress knows no signatures: through a plain function pointer. */
static void (*Lookup(HMODULE dll, const char* name))(void) {
    return (void (*)(void))GetProcAddress(dll, name);
}

static const char* Value(const char* argument, const char* key) {
    size_t length = strlen(key);
    if (strncmp(argument, key, length) == 0 && argument[length] == '=') return argument + length + 1;
    return NULL;
}

/* The local host's official name and first address as WinSock reports
 * them to any program on this machine (Wine lists the interfaces' addresses
 * for the local name, as Windows does). */
static int PrintIdentity(void) {
    WSADATA data;
    char name[256];
    const struct hostent* entry;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 0;
    if (gethostname(name, sizeof name) != 0) {
        printf("identity: [] []\n");
    } else if ((entry = gethostbyname(name)) == NULL) {
        printf("identity: [%s] []\n", name);
    } else {
        struct in_addr first;
        first.s_addr = 0;
        if (entry->h_addr_list[0] != NULL) memcpy(&first.s_addr, entry->h_addr_list[0], 4);
        printf("identity: [%s] [%s]\n", entry->h_name,
               entry->h_addr_list[0] != NULL ? inet_ntoa(first) : "");
    }
    WSACleanup();
    return 1;
}

/* The strings of the version resource that Explorer shows. */
static const char* const kVersionStrings[] = {"FileDescription", "FileVersion", "InternalName",
                                              "OriginalFilename", "ProductName", "ProductVersion"};

static int PrintVersionInfo(const char* file) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    char* data;
    VS_FIXEDFILEINFO* fixed = NULL;
    WORD* translation = NULL;
    UINT length = 0;
    size_t i;
    if (size == 0) {
        fprintf(stderr, "wine_host: no version resource in %s: %lu\n", file, GetLastError());
        return 3;
    }
    data = (char*)malloc(size);
    if (data == NULL || !GetFileVersionInfoA(file, 0, size, data) ||
        !VerQueryValueA(data, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
        !VerQueryValueA(data, "\\VarFileInfo\\Translation", (void**)&translation, &length) || length < 4) {
        fprintf(stderr, "wine_host: cannot read the version resource of %s\n", file);
        free(data);
        return 3;
    }
    printf("fixed: %lu.%lu.%lu.%lu %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
           fixed->dwFileVersionMS & 0xffff, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff,
           fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xffff,
           fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xffff);
    for (i = 0; i < sizeof kVersionStrings / sizeof kVersionStrings[0]; ++i) {
        char path[128];
        char* value = NULL;
        snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
                 kVersionStrings[i]);
        if (VerQueryValueA(data, path, (void**)&value, &length) && value != NULL) {
            printf("%s: [%s]\n", kVersionStrings[i], value);
        }
    }
    free(data);
    return 0;
}

int main(int argc, char** argv) {
    const char* server = NULL;
    const char* sender = NULL;
    const char* subject = NULL;
    const char* recipients = NULL;
    int32_t port = -1;
    const char* parameters[MAX_PARAMETERS];
    TrapRecord trap;
    AlertRecord alert;
    HMODULE dll;
    RegisterFn registerExtension;
    GetAlertFn getExtensionAlert;
    SendFn sendAlert;
    char version[64];
    char policy[64];
    uint16_t flag = 0;
    uint32_t status;
    int i;
    int useTrap = 0;

    if (argc == 3 && strcmp(argv[1], "--version-info") == 0) return PrintVersionInfo(argv[2]);
    if (argc < 2) {
        fprintf(stderr, "usage: wine_host DLL NAME=VALUE... | wine_host --version-info FILE\n");
        return 2;
    }
    memset(&trap, 0, sizeof trap);
    memset(&alert, 0, sizeof alert);
    trap.severity = 1;
    trap.parameters = parameters;
    for (i = 2; i < argc; ++i) {
        const char* a = argv[i];
        const char* v;
        if ((v = Value(a, "server")) != NULL) server = v;
        else if ((v = Value(a, "port")) != NULL) port = atoi(v) == -1 ? -1 : htons((u_short)atoi(v));
        else if ((v = Value(a, "sender")) != NULL) sender = v;
        else if ((v = Value(a, "subject")) != NULL) subject = v;
        else if ((v = Value(a, "recipients")) != NULL) recipients = v;
        else if ((v = Value(a, "number")) != NULL) alert.alertNumber = (uint32_t)strtoul(v, NULL, 10);
        else if ((v = Value(a, "time")) != NULL) alert.time = (int32_t)strtol(v, NULL, 10);
        else if ((v = Value(a, "computer")) != NULL) alert.computerName = v;
        else if ((v = Value(a, "user")) != NULL) alert.userAccount = v;
        else if ((v = Value(a, "message")) != NULL) alert.message = v;
        else if ((v = Value(a, "hasmessage")) != NULL) alert.hasMessage = (uint16_t)atoi(v);
        else if ((v = Value(a, "trap")) != NULL) useTrap = atoi(v);
        else if ((v = Value(a, "product")) != NULL) trap.productName = v;
        else if ((v = Value(a, "oid")) != NULL) trap.productOid = v;
        else if ((v = Value(a, "trapnumber")) != NULL) trap.trapNumber = (uint16_t)atoi(v);
        else if ((v = Value(a, "severity")) != NULL) trap.severity = (uint16_t)atoi(v);
        else if ((v = Value(a, "attachment")) != NULL) trap.attachmentPath = v;
        else if (((v = Value(a, "parameter")) != NULL || strcmp(a, "nullparameter") == 0) &&
                 trap.parameterCount < MAX_PARAMETERS) {
            parameters[trap.parameterCount++] = v;
        } else {
            fprintf(stderr, "wine_host: unknown argument %s\n", a);
            return 2;
        }
    }
    if (useTrap) alert.trap = &trap;

    if (!PrintIdentity()) return 3;

    dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "wine_host: LoadLibrary(%s) failed: %lu\n", argv[1], GetLastError());
        return 3;
    }
    registerExtension = (RegisterFn)Lookup(dll, "_RegisterExtension@16");
    getExtensionAlert = (GetAlertFn)Lookup(dll, "_GetExtensionAlert@4");
    sendAlert = (SendFn)Lookup(dll, "SendExtentionAlert");
    if (registerExtension == NULL || getExtensionAlert == NULL || sendAlert == NULL) {
        fprintf(stderr, "wine_host: an operation is missing from the export table\n");
        FreeLibrary(dll);
        return 3;
    }

    memset(version, 0, sizeof version);
    memset(policy, 0, sizeof policy);
    status = registerExtension(version, sizeof version, policy, &flag);
    printf("register: 0x%08lx flag %u\n", (unsigned long)status, (unsigned)flag);
    printf("version: [%s]\n", version);
    printf("policy: [%s]\n", policy);
    printf("getalert: 0x%08lx\n", (unsigned long)getExtensionAlert(&alert));

    status = sendAlert(&alert, port, server, sender, subject, recipients);
    printf("send: 0x%08lx\n", (unsigned long)status);
    fflush(stdout);

    if (!FreeLibrary(dll)) {
        fprintf(stderr, "wine_host: FreeLibrary failed: %lu\n", GetLastError());
        return 3;
    }
    return status == EXT_STATUS_OK ? 0 : 1;
}
