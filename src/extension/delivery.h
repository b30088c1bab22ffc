// The delivery driver behind SendExtentionAlert, in pieces a test can reach.
//
// Threading: every function keeps its state in the call; the host may run
// many deliveries at once.
#ifndef ALERTMAIL_EXTENSION_DELIVERY_H
#define ALERTMAIL_EXTENSION_DELIVERY_H

#include <cstdint>
#include <optional>
#include <string>

#include "alert_text/alert_facts.h"
#include "alertmail/extension.h"

namespace alertmail {

// The severity text of a code: 2 warning, 3 error, 4 fatal error, 5 security
// alert, every other code informational.
const char* SeverityText(uint16_t code);

// Product, severity and attachment of an alert, with the defaults for what
// the alert does not name. The identity texts are left empty.
AlertFacts DeriveAlertFacts(const AlertRecord& alert);

// Fills hostDns and hostIp with the local host's resolved name and first
// address, under a socket-library start/stop pair of its own. Whatever fails
// leaves the texts as far as they got (possibly empty).
//
// Returns what the sessions of the call use as the machine's fully
// qualified name (CSmtp::SetMachineName): the resolved name when the host
// name and it are shorter than 256 bytes, otherwise empty ("SYSTEM" stands
// in). Absent when the lookup could not run at all (the socket library did
// not start with version 1.1): each session then looks the name up itself.
std::optional<std::string> LookUpLocalIdentity(AlertFacts* facts);

// What every attempt of one alert sends alike, composed once per call.
struct AlertMail {
  std::string productName;  // the display name of X-Sender and From
  std::string sender;       // their address; empty: none
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  std::string attachmentPath;  // empty: none
  std::string date;            // MailDate of the moment the mail was composed
  std::string messageId;       // NewMessageId
  std::optional<std::string> machineName;  // LookUpLocalIdentity's result
};

// One delivery attempt with a fresh session and `mailFrom` as the envelope
// sender. Non-zero when the server took the mail.
int DeliverOnce(const char* server, int32_t port, const char* mailFrom, const AlertMail& mail,
                int timeoutSeconds);

// The whole delivery of a validated call (alert non-null, server non-empty):
// EXT_STATUS_OK after the first attempt that succeeds, EXT_STATUS_SEND_FAILED
// after three that failed.
uint32_t SendAlert(const AlertRecord* alert, int32_t port, const char* server, const char* sender,
                   const char* subjectTemplate, const char* recipients);

}  // namespace alertmail

#endif  // ALERTMAIL_EXTENSION_DELIVERY_H
