/*
 * Turns the user's options into settings for reaching the mail server, and lists the warnings
 * those options call for. MakeUpstreamSettings goes from cheap to costly: it checks the options,
 * fills in defaults, creates the TLS context and reads the secret last. The finished settings
 * point into the caller's Secret, so the two have to be kept together.
 */
#include "upstream_settings.h"

#include "mailkit/io.h"

namespace alertmail_send {

bool MakeUpstreamSettings(const Options& o, Secret* secret, mailkit::UpstreamSettings* settings,
                          std::string* error) {
  *settings = mailkit::UpstreamSettings();
  // Done before the first check, so no early return leaves an old secret in place.
  secret->Clear();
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
  settings->host = *o.server;
  settings->port = o.port ? *o.port : mailkit::SmtpServicePort();
  settings->tls = o.tls ? *o.tls : mailkit::TlsMode::kAuto;
  // Tests the mode after the default was applied: a login without --tls has kAuto here and passes.
  if (o.authUser && settings->tls == mailkit::TlsMode::kNone) {
    // Refused before the secret is read: no password command runs for it.
    *error = "--user with --tls none would send the password readable to anyone on the way; refused "
             "(use --tls auto, starttls or implicit)";
    return false;
  }
  if (o.tlsCa) settings->tlsSettings.caFile = *o.tlsCa;
  settings->tlsSettings.verify = !o.tlsNoVerify;
  settings->heloName = o.helo ? *o.helo : mailkit::DefaultHeloName();
  if (settings->tls != mailkit::TlsMode::kNone) {
    mailkit::TlsError tlsError;
    // Created before the secret is read, so a CA file that is refused ends the call before any
    // password command runs.
    settings->tlsContext = mailkit::TlsContext::Create(settings->tlsSettings, &tlsError);
    if (!settings->tlsContext) {
      *error = tlsError.text;
      return false;
    }
  }
  if (o.auth) settings->auth = *o.auth;
  if (o.authUser) {
    SecretSource source;
    source.passwordFile = o.passwordFile;
    source.passwordCommand = o.passwordCommand;
    if (!ReadSecret(source, secret, error)) return false;
    // User and secret are set together, after a successful read; a failed one leaves both at their
    // defaults.
    settings->user = *o.authUser;
    settings->secret = &secret->text();
  }
  return true;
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
