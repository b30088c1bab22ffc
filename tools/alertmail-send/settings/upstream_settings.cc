/*
 * Checks the connection options, turns them into settings for reaching the mail server, and words
 * failures and warnings for the user. CheckUpstreamOptions is the common gate:
 * MakeUpstreamSettings, for a delivery, and CheckQueuedDelivery, for a run that only queues, both
 * pass through it before a secret or CA file is touched. MakeUpstreamSettings leaves the TLS
 * context to be made later; TlsIsCertain tells a caller whether to get it early, and
 * AwaitTlsContext then stores it in the settings.
 */
#include "settings/upstream_settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "mailkit/base/text.h"
#include "mailkit/io/descriptor.h"
#include "mailkit/io/io.h"

namespace alertmail_send {

// Looks at the options alone, so it can run before any file is opened or command started. The
// first fault found is the one reported.
bool CheckUpstreamOptions(const Options& o, std::string* error) {
  if (!o.server || o.server->empty()) {
    *error = "no server: give --server HOST";
    return false;
  }
  if (!o.authUser) {
    // One option is named, in the order file, command, mechanism: with --password-command and
    // --auth both given, the message speaks of --password-command.
    const char* without = o.passwordFile ? "--password-file" : o.passwordCommand ? "--password-command"
                                                             : o.auth            ? "--auth"
                                                                                 : nullptr;
    if (without != nullptr) {
      *error = std::string(without) + " goes with --user NAME, the login at the server";
      return false;
    }
  }
  // An unset o.tls compares unequal to kNone, so a login without --tls passes here and gets kAuto
  // in MakeUpstreamSettings.
  if (o.authUser && o.tls == mailkit::TlsMode::kNone) {
    // Refused before the secret is read: no password command runs for it.
    *error = "--user with --tls none would send the password readable to anyone on the way; refused "
             "(use --tls auto, starttls or implicit)";
    return false;
  }
  return true;
}

namespace {

// 16 MiB (16777216 bytes), the bound handed to ReadToEnd.
constexpr size_t kMaxCaFileBytes = 16u << 20;

// Whether the CA file at `path` can be read and holds a certificate in PEM
// (as OpenSSL loads a CA file: "-----BEGIN CERTIFICATE-----", or a trusted
// one). Worded as the TLS context words its refusal.
bool CheckCaFile(const std::string& path, std::string* error) {
  const std::string refused = "cannot use the CA file " + mailkit::Printable(path) + ": ";
  mailkit::Descriptor fd;
  struct stat info {};
  // O_NONBLOCK: a FIFO in its place cannot hold the run.
  if (mailkit::OpenForChecks(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, &fd, &info) != mailkit::OpenStep::kOpened) {
    *error = refused + mailkit::SystemErrorText(errno);
    return false;
  }
  std::string text;
  // The type is checked before the read, so a FIFO or directory that did open is refused unread.
  // The marker search parses nothing: a BEGIN line followed by a damaged body passes here.
  if (!S_ISREG(info.st_mode)) {
    *error = refused + "not a regular file";
  } else if (!mailkit::ReadToEnd(fd.get(), kMaxCaFileBytes, &text)) {
    *error = refused + mailkit::SystemErrorText(errno);
  } else if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
             text.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos) {
    *error = refused + "no certificate in it (a PEM file of \"-----BEGIN CERTIFICATE-----\" blocks)";
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool CheckQueuedDelivery(const Options& o, std::string* error) {
  if (!CheckUpstreamOptions(o, error)) return false;
  // The source carries only the file; when that is unset too, ReadSecret turns to
  // ALERTMAIL_PASSWORD. With a command given, the whole step is skipped.
  if (o.authUser && !o.passwordCommand) {
    SecretSource source;
    source.passwordFile = o.passwordFile;
    Secret secret;  // wiped when it goes
    if (!ReadSecret(source, &secret, error)) return false;
  }
  // An unset o.tls is unequal to kNone here too, so the default mode counts as verified and its CA
  // file is checked.
  const bool verified = o.tls != mailkit::TlsMode::kNone && !o.tlsNoVerify;
  return !verified || !o.tlsCa || CheckCaFile(*o.tlsCa, error);
}

bool MakeUpstreamSettings(const Options& o, Secret* secret, mailkit::UpstreamSettings* settings,
                          std::string* error) {
  *settings = mailkit::UpstreamSettings();
  // Cleared ahead of the checks, so a failed call leaves no earlier secret behind.
  secret->Clear();
  if (!CheckUpstreamOptions(o, error)) return false;
  settings->host = *o.server;
  settings->port = o.port ? *o.port : mailkit::SmtpServicePort();
  settings->tls = o.tls ? *o.tls : mailkit::TlsMode::kAuto;
  if (o.tlsCa) settings->tlsSettings.caFile = *o.tlsCa;
  // caFile and verify have to be in place before tlsSettings is handed to CreateTlsContextLater
  // below.
  settings->tlsSettings.verify = !o.tlsNoVerify;
  settings->heloName = o.helo ? *o.helo : mailkit::DefaultHeloName();
  // Made when first needed: OpenSSL's start costs more than all the rest
  // here, and a connection can be under way meanwhile.
  if (settings->tls != mailkit::TlsMode::kNone) {
    settings->tlsContextLater = mailkit::CreateTlsContextLater(settings->tlsSettings);
  }
  if (o.auth) settings->auth = *o.auth;
  if (o.authUser) {
    SecretSource source;
    source.passwordFile = o.passwordFile;
    source.passwordCommand = o.passwordCommand;
    if (!ReadSecret(source, secret, error)) return false;
    // Set only after the secret was read, so a failed read leaves settings that name no user.
    settings->user = *o.authUser;
    settings->secret = &secret->text();
  }
  return true;
}

bool TlsIsCertain(const Options& o, const mailkit::UpstreamSettings& settings) {
  switch (settings.tls) {
    case mailkit::TlsMode::kNone:
      return false;
    case mailkit::TlsMode::kAuto:
      // Without a login or CA file, auto on port 587 gives false; adding either one makes it true.
      return !settings.user.empty() || settings.port == mailkit::kImplicitTlsPort || o.tlsCa.has_value();
    default:
      return true;
  }
}

bool AwaitTlsContext(mailkit::UpstreamSettings* settings, mailkit::TlsError* error) {
  // Nothing to wait for: an earlier call stored the context, or none was set up because TLS is
  // off.
  if (settings->tlsContext || !settings->tlsContextLater.valid()) return true;
  // Blocks until the context is made or refused. After a refusal tlsContext stays null.
  const mailkit::TlsContextResult& made = settings->tlsContextLater.get();
  if (!made.context) {
    *error = made.error;
    return false;
  }
  settings->tlsContext = made.context;
  return true;
}

// Keeps the failure's own text and appends the option to change. The host is looked up for the
// loopback hint only when the settings have no user.
std::string ExplainUpstreamFailure(const mailkit::UpstreamFailure& failure,
                                   const mailkit::UpstreamSettings& settings) {
  if (failure.kind != mailkit::UpstreamFailure::kTls) return failure.text;
  // Plain SMTP to a relay on this machine, but not with a login: --user
  // with --tls none is refused.
  const std::string localHint = settings.user.empty() && mailkit::ResolvesToLoopback(settings.host)
                                    ? ", or --tls none for a relay on this machine (it is reached over loopback)"
                                    : "";
  switch (failure.tls) {
    case mailkit::TlsFailure::kUntrusted:
      return failure.text + "; if it is the right server, trust its CA with --tls-ca FILE (for a self-signed "
                            "certificate, the certificate itself)" + localHint;
    case mailkit::TlsFailure::kWrongName:
      return failure.text + "; give --server a name the certificate is for" + localHint;
    case mailkit::TlsFailure::kPlainSmtp:
      return failure.text + "; give --tls starttls (or auto)";
    case mailkit::TlsFailure::kNone:
      return failure.text + "; give --tls implicit";
    default:
      return failure.text;
  }
}

std::vector<std::string> UpstreamWarnings(const Options& o) {
  std::vector<std::string> warnings;
  if (o.tlsNoVerify) {
    warnings.push_back("--tls-no-verify: the server's certificate is not checked; the connection is encrypted, "
                       "but anyone on the way can pose as the server and read the mail and the password");
  }
  return warnings;
}

}  // namespace alertmail_send
