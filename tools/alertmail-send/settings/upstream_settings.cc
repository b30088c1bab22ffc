#include "settings/upstream_settings.h"

#include "mailkit/io/io.h"

namespace alertmail_send {

bool CheckUpstreamOptions(const Options& o, std::string* error) {
  if (!o.server || o.server->empty()) {
    *error = "no server: give --server HOST";
    return false;
  }
  if (!o.authUser) {
    const char* without = o.passwordFile ? "--password-file" : o.passwordCommand ? "--password-command"
                                                             : o.auth            ? "--auth"
                                                                                 : nullptr;
    if (without != nullptr) {
      *error = std::string(without) + " goes with --user NAME, the login at the server";
      return false;
    }
  }
  if (o.authUser && o.tls == mailkit::TlsMode::kNone) {
    // Refused before the secret is read: no password command runs for it.
    *error = "--user with --tls none would send the password readable to anyone on the way; refused "
             "(use --tls auto, starttls or implicit)";
    return false;
  }
  return true;
}

bool MakeUpstreamSettings(const Options& o, Secret* secret, mailkit::UpstreamSettings* settings,
                          std::string* error) {
  *settings = mailkit::UpstreamSettings();
  secret->Clear();
  if (!CheckUpstreamOptions(o, error)) return false;
  settings->host = *o.server;
  settings->port = o.port ? *o.port : mailkit::SmtpServicePort();
  settings->tls = o.tls ? *o.tls : mailkit::TlsMode::kAuto;
  if (o.tlsCa) settings->tlsSettings.caFile = *o.tlsCa;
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
      return !settings.user.empty() || settings.port == mailkit::kImplicitTlsPort || o.tlsCa.has_value();
    default:
      return true;
  }
}

bool AwaitTlsContext(mailkit::UpstreamSettings* settings, mailkit::TlsError* error) {
  if (settings->tlsContext || !settings->tlsContextLater.valid()) return true;
  const mailkit::TlsContextResult& made = settings->tlsContextLater.get();
  if (!made.context) {
    *error = made.error;
    return false;
  }
  settings->tlsContext = made.context;
  return true;
}

std::string ExplainUpstreamFailure(const mailkit::UpstreamFailure& failure,
                                   const mailkit::UpstreamSettings& settings) {
  if (failure.kind != mailkit::UpstreamFailure::kTls) return failure.text;
  const char* localHint = ", or --tls none for a relay on this machine (it is reached over loopback)";
  switch (failure.tls) {
    case mailkit::TlsFailure::kUntrusted:
      return failure.text + "; if it is the right server, trust its CA with --tls-ca FILE (for a self-signed "
                            "certificate, the certificate itself)" +
             (mailkit::ResolvesToLoopback(settings.host) ? localHint : "");
    case mailkit::TlsFailure::kWrongName:
      return failure.text + "; give --server a name the certificate is for" +
             (mailkit::ResolvesToLoopback(settings.host) ? localHint : "");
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
