// SendExtentionAlert: turns one alert into a mail and delivers it, with up to
// three attempts that differ only in their envelope sender.
#include <cstdarg>
#include <string>

#include "alert_text/alert_text.h"
#include "alertmail/extension.h"
#include "extension/delivery.h"
#include "smtp/smtp.h"

namespace alertmail {
namespace {

constexpr char kDefaultProductName[] = "Norvane Management Agent";
constexpr char kDefaultProductOid[] = "1.3.6.1.4.1.32473.11";
constexpr size_t kIdentityHostNameBuffer = 1000;
constexpr int kSessionTimeoutSeconds = 30;
constexpr char kLastResortSender[] = "SYSTEM@SYSTEM";

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

const char* SeverityText(uint16_t code) {
  switch (code) {
    case ALERTMAIL_SEVERITY_WARNING:
      return "warning";
    case ALERTMAIL_SEVERITY_ERROR:
      return "error";
    case ALERTMAIL_SEVERITY_FATAL_ERROR:
      return "fatal error";
    case ALERTMAIL_SEVERITY_SECURITY:
      return "security alert";
    default:
      return "informational";
  }
}

AlertFacts DeriveAlertFacts(const AlertRecord& alert) {
  AlertFacts facts;
  facts.productName = kDefaultProductName;
  facts.productOid = kDefaultProductOid;
  facts.severityCode = ALERTMAIL_SEVERITY_INFORMATIONAL;
  if (const TrapRecord* trap = alert.trap) {
    if (trap->productName != nullptr) facts.productName = trap->productName;
    if (trap->productOid != nullptr) facts.productOid = trap->productOid;
    if (trap->attachmentPath != nullptr) facts.attachmentPath = std::string(trap->attachmentPath);
    facts.severityCode = trap->severity;
  }
  facts.severityText = SeverityText(facts.severityCode);
  return facts;
}

void LookUpLocalIdentity(AlertFacts* facts) {
  facts->hostDns.clear();
  facts->hostIp.clear();
  // A start/stop pair of this call's own, independent of the module's.
  Env* env = CurrentEnv();
  uint16_t version = 0;
  if (env->SocketStartup(MakeSocketVersion(1, 1), &version) != 0) return;
  if (version == MakeSocketVersion(1, 1)) {
    char name[kIdentityHostNameBuffer];
    if (env->GetLocalHostName(name, sizeof name) == 0) {
      facts->hostDns = name;
      HostEntry entry;
      if (env->LookupHost(name, &entry)) {
        facts->hostDns = entry.officialName;
        if (!entry.addresses.empty()) facts->hostIp = env->FormatDottedAddress(entry.addresses[0]);
      }
    }
  }
  env->SocketCleanup();
}

int DeliverOnce(const char* server, int32_t port, const char* mailFrom, const char* from,
                const char* to, const char* cc, const char* subject, const char* body,
                const char* attachmentPath, int timeoutSeconds) {
  CSmtp session;
  if (!session.SetServer(server) || !session.SetPort(port) || !session.SetMailFrom(mailFrom) ||
      !session.SetFrom(from) || !session.SetTo(to) || !session.SetCc(cc) ||
      !session.SetSubject(subject) || !session.SetBody(body)) {
    return 0;
  }
  session.SetTimeout(timeoutSeconds);
  return session.Send(attachmentPath);
}

uint32_t SendAlert(const AlertRecord* alert, int32_t port, const char* server, const char* sender,
                   const char* subjectTemplate, const char* recipients) {
  // alert is known to be non-null and server non-empty here.
  AlertFacts facts = DeriveAlertFacts(*alert);
  LookUpLocalIdentity(&facts);

  const std::string body = BuildAlertBody(*alert, facts);
  const std::string subject = BuildAlertSubject(*alert, facts, subjectTemplate);

  const char* to = OrEmpty(recipients);
  const char* givenSender = OrEmpty(sender);
  const std::string attachment = facts.attachmentPath.value_or(std::string());
  std::string from = "\"" + facts.productName + "\"";
  if (givenSender[0] != '\0') from += std::string(" <") + givenSender + ">";

  // The given sender first, then none (the session derives one from the
  // account and the domain), then a fixed one that any server can parse.
  const char* const senders[] = {givenSender, "", kLastResortSender};
  for (const char* envelopeSender : senders) {
    if (DeliverOnce(server, port, envelopeSender, from.c_str(), to, "", subject.c_str(),
                    body.c_str(), attachment.c_str(), kSessionTimeoutSeconds)) {
      return EXT_STATUS_OK;
    }
  }
  return EXT_STATUS_SEND_FAILED;
}

}  // namespace alertmail

extern "C" uint32_t SendExtentionAlert(const AlertRecord* alert, ...) {
  uint32_t status = EXT_STATUS_OK;
  if (alert == nullptr) status = EXT_STATUS_INVALID_ARGUMENT;
  int32_t port = -1;
  const char* server = nullptr;
  const char* sender = nullptr;
  const char* subjectTemplate = nullptr;
  const char* recipients = nullptr;
  // The five delivery arguments are read only for a record that is there.
  if (ALERTMAIL_STATUS_SUCCEEDED(status)) {
    std::va_list args;
    va_start(args, alert);
    port = va_arg(args, int32_t);
    server = va_arg(args, const char*);
    sender = va_arg(args, const char*);
    subjectTemplate = va_arg(args, const char*);
    recipients = va_arg(args, const char*);
    va_end(args);
    if (server == nullptr || server[0] == '\0') status = EXT_STATUS_INVALID_ARGUMENT;
  }
  if (!ALERTMAIL_STATUS_SUCCEEDED(status)) return status;
  // No exception may reach the host: a failed allocation of the composed
  // texts ends the call as an alert that was not delivered.
  try {
    return alertmail::SendAlert(alert, port, server, sender, subjectTemplate, recipients);
  } catch (...) {
    return EXT_STATUS_SEND_FAILED;
  }
}
