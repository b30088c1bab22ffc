/* The smallest host of an installed alertmail: links to the library, loads it
 * as the contract asks, registers, and checks that an alert without a server
 * is refused. Prints the version text; exits 0 when all went as expected. */
#include <stdio.h>
#include <string.h>

#include <alertmail/extension.h>

int main(void) {
    char version[32];
    char policy[64];
    uint16_t flag = 0;
    AlertRecord alert;
    uint32_t status;
    if (DllMain(NULL, ALERTMAIL_PROCESS_ATTACH, NULL) == 0) return 1;
    memset(version, 0, sizeof version);
    if (RegisterExtension(version, sizeof version, policy, &flag) != EXT_STATUS_OK || flag != 1) return 2;
    memset(&alert, 0, sizeof alert);
    status = SendExtentionAlert(&alert, (int32_t)-1, "", (const char*)0, (const char*)0, (const char*)0);
    if (status != EXT_STATUS_INVALID_ARGUMENT) return 3;
    DllMain(NULL, ALERTMAIL_PROCESS_DETACH, NULL);
    printf("%s\n", version);
    return 0;
}
