// From the options to the connection to the real mail server: the one place
// that turns what the user gave (the command line over the configuration
// files) into mailkit::UpstreamSettings, so that the relay (a delivery now)
// and the queue (a delivery later) reach the server alike.
#ifndef ALERTMAIL_TOOLS_SEND_UPSTREAM_SETTINGS_H
#define ALERTMAIL_TOOLS_SEND_UPSTREAM_SETTINGS_H

#include <string>
#include <vector>

#include "mailkit/net/upstream.h"
#include "inputs/options.h"
#include "settings/secret.h"

namespace alertmail_send {

// Fills *settings for options.server: the port (options.port, else the smtp
// service's), the TLS mode (auto when none is given), the further CA file and
// verification, the EHLO name (options.helo, else DefaultHeloName()), the
// user and the mechanism. The time limits stay the client's defaults.
//
// With a user the secret is read here (ReadSecret: --password-file,
// --password-command, else ALERTMAIL_PASSWORD) into *secret, and
// settings->secret points at it: *secret must outlive every use of *settings
// and stay unchanged. Unless TLS is off, the TLS context (the system's trust
// store and the CA file) is made once, for every connection made with these
// settings (copies share it), when it is first needed
// (settings->tlsContextLater): by a connection when TLS begins, or by
// AwaitTlsContext. So this runs the password command and, with the first
// connection or AwaitTlsContext, starts OpenSSL: call it once per process,
// not per connection.
//
// false and *error, in the user's words, for settings that cannot work: no
// server; a user with --tls none (the password would travel readable);
// --password-file, --password-command or --auth without --user; a secret
// that cannot be read. The program exits with status 2 on them.
bool MakeUpstreamSettings(const Options& options, Secret* secret, mailkit::UpstreamSettings* settings,
                          std::string* error);
// The checks of MakeUpstreamSettings that need neither the secret nor the
// trust store (no server, a user with --tls none, a password source or
// --auth without --user), for a run that only queues the alert.
bool CheckUpstreamOptions(const Options& options, std::string* error);

// What a run that only queues the alert can check of what its delivery will
// need, so that an alert is never answered "queued" and then retried for
// days on a setting that cannot work: the checks of CheckUpstreamOptions;
// with --user, the secret from --password-file or ALERTMAIL_PASSWORD, read
// (a first line that is not empty) and wiped at once; unless TLS is off or
// not verified, a --tls-ca file that can be read and holds a PEM
// certificate (its certificates are parsed when the delivery makes its TLS
// context). A --password-command is not run: the caller is waiting (a trap
// daemon holds its next trap), the command may take seconds, prompt or have
// side effects (a token refreshed, an audit record), and a secret it prints
// now may have expired by the time a deferred message goes out; its
// failure, at delivery, is a fault of the settings the messages wait out.
// false and *error in the user's words; the program exits with status 2.
bool CheckQueuedDelivery(const Options& options, std::string* error);

// Whether these settings will surely speak TLS (starttls, implicit, auto on
// port 465 or with a user) or name a CA file: then the caller makes the
// context at once (AwaitTlsContext), to refuse a bad CA file before anything
// is sent and to have it ready. In auto mode otherwise the connection makes
// it only if the server offers STARTTLS: OpenSSL's start costs more than
// the rest of a delivery to a local relay.
bool TlsIsCertain(const Options& options, const mailkit::UpstreamSettings& settings);

// Makes the TLS context (or waits for the connection making it) and keeps it
// in settings->tlsContext. false and *error when OpenSSL refused the
// settings (kSetup: a CA file that cannot be used; the program exits with
// status 2) or the TLS module cannot be loaded (kUnavailable: status 1).
// true at once without TLS. Called right after a connection is started, it
// makes the context while that connection waits for the server's greeting.
bool AwaitTlsContext(mailkit::UpstreamSettings* settings, mailkit::TlsError* error);

// The failure's text with what the user can do about it, in the options'
// words: for a certificate that is not trusted, --tls-ca (and --tls none
// when the server is on this machine, a local relay with a self-signed
// certificate, unless there is a login, which --tls none refuses); for one
// of another name, the names to give --server; for
// TLS spoken to a plain port or the other way round, the --tls mode to give.
std::string ExplainUpstreamFailure(const mailkit::UpstreamFailure& failure, const mailkit::UpstreamSettings& settings);

// What the user must hear on every run with these options (--tls-no-verify:
// the connection is encrypted but the server not authenticated).
std::vector<std::string> UpstreamWarnings(const Options& options);

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_UPSTREAM_SETTINGS_H
