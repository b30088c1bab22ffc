// The alert's texts: the plain-text body of the mail and its subject line.
// Both are built once per alert from the host's record and the facts the
// driver derived (alert_facts.h). Neither keeps a pointer into the record.
//
// Local times. Dates and times are the alert's `time` in local time as the
// platform converts it (Env::LocalTime), formatted with strftime patterns into
// at most 1000 bytes. A time is followed by the UTC offset in force at that
// moment ("+05:30", "-00:30"). When the platform cannot convert the moment,
// date and time are empty text, and so is the offset: without a converted
// moment there is no offset in force to show.
//
// Null texts of the record (computerName, userAccount, message, parameter
// entries) read as empty text; a null parameter array reads as no parameters,
// whatever the count says.
//
// Thread safety: both functions keep no state and may run on several threads
// at once. They read the module's Env; the process locale (LC_CTYPE) decides
// what a multibyte character is and how single bytes are lower-cased.
#ifndef ALERTMAIL_ALERT_TEXT_ALERT_TEXT_H
#define ALERTMAIL_ALERT_TEXT_ALERT_TEXT_H

#include <cstddef>
#include <string>

#include "alert_text/alert_facts.h"
#include "alertmail/extension.h"

namespace alertmail {

// Bytes a formatted parameter line may take, its terminating zero included.
inline constexpr size_t kParameterLineBuffer = 2000;
// Bytes a formatted date or time may take.
inline constexpr size_t kTimeTextBuffer = 1000;

// The mail's body, every line ending in CR LF:
//   Date: <%Y-%m-%d  %H:%M:%S><offset>
//   Host: <hostDns, or computerName when hostDns is empty>[ (<hostIp>)]
//   Computer name: <computerName>
//   User account: <userAccount>
//   Product: <productName> (OID: <productOid>)
//   Severity: <severityText> (<severityCode>)
// then exactly one ending:
//   - hasMessage non-zero: "Message: " <message>, then an empty line;
//   - else with a trap record: "TrapNumber: <n>", then "Parameters: " directly
//     followed by one line "   (<i>) <entry>" for every non-null entry i (the
//     indices count null entries too, so these leave gaps), then an empty line
//     (with no parameters "Parameters: " ends the body on its own line);
//   - else "<Alert body is empty>".
// A parameter line longer than kParameterLineBuffer - 1 bytes is cut to at
// most that many at a whole character, never inside a multibyte one. The
// description and the other texts are shown whole, however long.
std::string BuildAlertBody(const AlertRecord& alert, const AlertFacts& facts);

// Expansion bounds of a subject template (see BuildAlertSubject).
inline constexpr int kSubjectMaxPasses = 64;
inline constexpr size_t kSubjectMaxBytes = 64 * 1024;

// The mail's subject.
//
// Without a template (null or empty): "<alertNumber>: <productName> reports
// <article> <severityText> <noun>", then " on <computerName>" when the
// computer name is not empty. The article is "an" for the severity codes 1
// and 3 and "a" for every other code; the noun is "alert" except for code 5,
// where it is empty (so that sentence ends in a blank before " on ").
//
// With a template: the tokens %severity%, %host_dns%, %host_ip%, %user%,
// %product_name%, %product_oid%, %description% (the message, whatever
// hasMessage says), %date% (%Y-%m-%d), %time% (%H:%M:%S and the offset) and
// %alert_number% are replaced by their values. Tokens are matched without
// regard to case as they stand in the template (by the platform's single-byte
// lower-casing); inserted values are searched as inserted, so a lower-case
// token inside a value is expanded in turn and one with capitals is not. The
// expansion runs in passes: each pass replaces the first occurrence of each
// token, in the order above, and passes repeat until one replaces nothing.
// Everything else (other names between "%", lone "%") stays as it is.
//
// Bounds: a value that brings back its own token would make the passes run
// forever (a description holding %description%) or grow without end (one
// holding %description%%description%). At most kSubjectMaxPasses passes are
// made, and after the first pass no further one starts once the text has
// reached kSubjectMaxBytes. The text reached then is the subject; tokens still
// in it stay as they are. A pass inserts each value at most once, so the
// subject is never longer than kSubjectMaxBytes (or the template, when that is
// longer) plus one copy of each of the ten values.
//
// Tokens are looked for in a lower-cased search copy of the text, scratch
// memory taken without throwing: without memory for it, tokens match only as
// written in lower case; when it cannot grow later, the expansion stops with
// the text reached.
std::string BuildAlertSubject(const AlertRecord& alert, const AlertFacts& facts,
                              const char* subjectTemplate);

}  // namespace alertmail

#endif  // ALERTMAIL_ALERT_TEXT_ALERT_TEXT_H
