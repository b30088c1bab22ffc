// The host's records are packed, with native pointers; these checks keep the
// declarations in alertmail/extension.h on the agreed offsets.
#ifndef ALERTMAIL_EXTENSION_RECORDS_LAYOUT_H
#define ALERTMAIL_EXTENSION_RECORDS_LAYOUT_H

#include <cstddef>

#include "alertmail/extension.h"

// Checks the layout of the two host records at compile time: field offsets and total sizes are
// compared with fixed numbers, one set for 4-byte and one for 8-byte pointers, and another pointer
// width stops the build. The macro turns one field into one assertion whose message names the
// type, the field and the expected offset.
#define ALERTMAIL_CHECK_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " is at offset " #offset)

#if UINTPTR_MAX == 0xffffffffu
ALERTMAIL_CHECK_OFFSET(AlertRecord, trap, 0);
ALERTMAIL_CHECK_OFFSET(AlertRecord, alertNumber, 4);
ALERTMAIL_CHECK_OFFSET(AlertRecord, time, 8);
ALERTMAIL_CHECK_OFFSET(AlertRecord, computerName, 12);
ALERTMAIL_CHECK_OFFSET(AlertRecord, userAccount, 16);
ALERTMAIL_CHECK_OFFSET(AlertRecord, message, 20);
ALERTMAIL_CHECK_OFFSET(AlertRecord, hasMessage, 24);
// The size check catches what the offsets cannot, padding at the end: hasMessage takes 2 bytes
// from 24, giving 26, where natural alignment would round up to 28.
static_assert(sizeof(AlertRecord) == 26, "AlertRecord is 26 bytes");
// A pointer at offset 2 is possible only because the record is packed; natural alignment would
// move it to 4.
ALERTMAIL_CHECK_OFFSET(TrapRecord, productOid, 2);
ALERTMAIL_CHECK_OFFSET(TrapRecord, productName, 6);
ALERTMAIL_CHECK_OFFSET(TrapRecord, trapNumber, 10);
ALERTMAIL_CHECK_OFFSET(TrapRecord, severity, 12);
ALERTMAIL_CHECK_OFFSET(TrapRecord, reserved1, 14);
ALERTMAIL_CHECK_OFFSET(TrapRecord, attachmentPath, 18);
ALERTMAIL_CHECK_OFFSET(TrapRecord, parameterCount, 22);
ALERTMAIL_CHECK_OFFSET(TrapRecord, parameters, 24);
static_assert(sizeof(TrapRecord) == 28, "TrapRecord is 28 bytes");
#elif UINTPTR_MAX == 0xffffffffffffffffu
ALERTMAIL_CHECK_OFFSET(AlertRecord, trap, 0);
ALERTMAIL_CHECK_OFFSET(AlertRecord, alertNumber, 8);
ALERTMAIL_CHECK_OFFSET(AlertRecord, time, 12);
ALERTMAIL_CHECK_OFFSET(AlertRecord, computerName, 16);
ALERTMAIL_CHECK_OFFSET(AlertRecord, userAccount, 24);
ALERTMAIL_CHECK_OFFSET(AlertRecord, message, 32);
ALERTMAIL_CHECK_OFFSET(AlertRecord, hasMessage, 40);
static_assert(sizeof(AlertRecord) == 42, "AlertRecord is 42 bytes");
ALERTMAIL_CHECK_OFFSET(TrapRecord, productOid, 2);
ALERTMAIL_CHECK_OFFSET(TrapRecord, productName, 10);
ALERTMAIL_CHECK_OFFSET(TrapRecord, trapNumber, 18);
ALERTMAIL_CHECK_OFFSET(TrapRecord, severity, 20);
// reserved1 spans 4 bytes here too (22 to 26), as in the 32-bit layout (14 to 18), so it does not
// widen with the pointers.
ALERTMAIL_CHECK_OFFSET(TrapRecord, reserved1, 22);
ALERTMAIL_CHECK_OFFSET(TrapRecord, attachmentPath, 26);
ALERTMAIL_CHECK_OFFSET(TrapRecord, parameterCount, 34);
ALERTMAIL_CHECK_OFFSET(TrapRecord, parameters, 36);
static_assert(sizeof(TrapRecord) == 44, "TrapRecord is 44 bytes");
#else
#error "unsupported pointer width"
#endif

#endif  // ALERTMAIL_EXTENSION_RECORDS_LAYOUT_H
