// SendExtentionAlert: turns one alert into a mail and delivers it, with up to
// three attempts that differ only in their envelope sender.
#include <cstdarg>
#include <cstring>
#include <string>

#include "alert_text/alert_text.h"
#include "alertmail/extension.h"
#include "common/text.h"
#include "extension/delivery.h"
#include "smtp/headers.h"
#include "smtp/smtp.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

constexpr char kDefaultProductName[] = "Norvane Management Agent";
constexpr char kDefaultProductOid[] = "1.3.6.1.4.1.32473.11";
constexpr size_t kIdentityHostNameBuffer = 1000;
constexpr int kSessionTimeoutSeconds = 30;
constexpr char kLastResortSender[] = "SYSTEM@SYSTEM";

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

std::optional<std::string> LookUpLocalIdentity(AlertFacts* facts) {
  facts->hostDns.clear();
  facts->hostIp.clear();
  // A start/stop pair of this call's own, independent of the module's.
  Env* env = CurrentEnv();
  uint16_t version = 0;
  if (env->SocketStartup(MakeSocketVersion(1, 1), &version) != 0) return std::nullopt;
  std::optional<std::string> machineName;
  if (version == MakeSocketVersion(1, 1)) {
    machineName.emplace();
    char name[kIdentityHostNameBuffer];
    if (env->GetLocalHostName(name, sizeof name) == 0) {
      facts->hostDns = name;
      HostEntry entry;
      if (env->LookupHost(name, &entry)) {
        facts->hostDns = entry.officialName;
        if (!entry.addresses.empty()) facts->hostIp = env->FormatDottedAddress(entry.addresses[0]);
        // The sessions' name as the transport's TCP_GetMachineName would
        // give it: its buffers hold 256 bytes.
        if (std::strlen(name) < kHostNameBuffer && entry.officialName.size() < kHostNameBuffer) {
          *machineName = entry.officialName;
        }
      }
    }
  }
  env->SocketCleanup();
  return machineName;
}

int DeliverOnce(const char* server, int32_t port, const char* mailFrom, const AlertMail& mail,
                int timeoutSeconds) {
  CSmtp session;
  session.SetServer(server);
  session.SetPort(port);
  session.SetMailFrom(mailFrom);
  session.SetFrom(mail.productName.c_str(), mail.sender.c_str());
  session.SetTo(mail.to.c_str());
  session.SetCc(mail.cc.c_str());
  session.SetSubject(mail.subject.c_str());
  session.SetBody(mail.body.c_str());
  session.SetDate(mail.date.c_str());
  session.SetMessageId(mail.messageId.c_str());
  if (mail.machineName.has_value()) session.SetMachineName(mail.machineName->c_str());
  session.SetTimeout(timeoutSeconds);
  return session.Send(mail.attachmentPath.c_str());
}

uint32_t SendAlert(const AlertRecord* alert, int32_t port, const char* server, const char* sender,
                   const char* subjectTemplate, const char* recipients) {
  // alert is known to be non-null and server non-empty here.
  AlertFacts facts = DeriveAlertFacts(*alert);
  AlertMail mail;
  // The local host is looked up once for the whole call: for the texts, the
  // sessions' greeting and derived sender, and the Message-ID.
  mail.machineName = LookUpLocalIdentity(&facts);

  mail.body = BuildAlertBody(*alert, facts);
  mail.subject = BuildAlertSubject(*alert, facts, subjectTemplate);
  mail.productName = facts.productName;
  mail.sender = OrEmpty(sender);
  mail.to = OrEmpty(recipients);
  mail.attachmentPath = facts.attachmentPath.value_or(std::string());
  // One message, whichever attempt delivers it: a mail accepted twice (its
  // final reply lost) carries the same Date and Message-ID both times.
  mail.date = MailDate(CurrentEnv()->Now());
  mail.messageId = NewMessageId(mail.machineName.value_or(std::string()));

  // The given sender first, then none (the session derives one from the
  // account and the domain), then a fixed one that any server can parse.
  const char* const senders[] = {mail.sender.c_str(), "", kLastResortSender};
  for (const char* envelopeSender : senders) {
    if (DeliverOnce(server, port, envelopeSender, mail, kSessionTimeoutSeconds)) {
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
