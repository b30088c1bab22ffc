// The module's last-error text: the decimal code of the most recent failure
// recorded anywhere in the module. One text for the whole module, last writer
// wins; it is guarded, so concurrent records never tear it.
#ifndef ALERTMAIL_COMMON_ERROR_H
#define ALERTMAIL_COMMON_ERROR_H

#include <string>

namespace alertmail {

// Capacity of the last-error text, terminator included.
inline constexpr size_t kLastErrorCapacity = 512;

// Stores the decimal text of `code` as the last error and returns `code`.
// `context` names the failing step ("TCP_GetLine - recv"); it is accepted for
// the reader of the code and neither stored nor shown.
int RecordError(const char* context, int code);

// A copy of the last-error text; empty until the first record.
std::string GetLastErrorText();

}  // namespace alertmail

#endif  // ALERTMAIL_COMMON_ERROR_H
