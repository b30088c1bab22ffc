// TLS for the tools' client side: a Stream (mailkit/io/io.h) that encrypts a
// connected socket, so that the upstream client speaks SMTP the same way
// over TCP and over TLS.
//
// Verification is on unless the caller turns it off explicitly: the chain
// must lead to the system's trust store (OpenSSL's default paths, which on
// Debian are the ca-certificates bundle and the hashed folder /etc/ssl/certs;
// SSL_CERT_FILE and SSL_CERT_DIR point them elsewhere; both are read only
// when a chain asks for an issuer not loaded yet, the bundle last) or to a further CA file the caller names, and the leaf must
// be for the name the caller connected to (a DNS name, or an IP address
// literal checked against the certificate's IP entries). SNI carries the name
// (never an address literal). TLS 1.2 is the oldest version spoken.
//
// Every step, the handshake included, is non-blocking and ends at the
// caller's deadline. Nothing here writes to the terminal; failures come back
// as text in the user's words.
//
// Where the OpenSSL part is: tls.cc, built into a module of its own
// (tls_module.h), which the first call that needs it loads (TlsContext::
// Create, ServerSpeaksTls, TlsAppendBase64), so that a run that speaks no TLS maps
// neither libssl nor libcrypto. A program that links tls.cc itself (the
// tests) uses that code and loads nothing. When the module cannot be loaded,
// Create fails with kUnavailable, naming the file and why: whatever needed
// TLS then fails before a byte is sent, never goes on in plain text.
//
// Threading: a TlsContext may be shared by any number of streams on any
// threads (it is read only once made); a TlsStream belongs to one thread at a
// time, as every Stream. The module is loaded once, by whichever thread asks
// first.
#ifndef ALERTMAIL_TOOLS_MAILKIT_TLS_H
#define ALERTMAIL_TOOLS_MAILKIT_TLS_H

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "mailkit/io/io.h"

namespace mailkit {

struct TlsSettings {
  // A PEM file of further CAs to trust besides the system's; empty: none.
  std::string caFile;
  // false: accept any certificate for any name. Only an explicit choice of
  // the user may set this (the program warns on every run); the connection
  // is then encrypted but not authenticated.
  bool verify = true;
};

// What a failed handshake was, for callers that react to the kind (the
// upstream client words its hints by it); the text says it to the user.
enum class TlsFailure {
  kNone,
  kSetup,       // the settings could not be used (an unreadable CA file, ...)
  kUnavailable, // the TLS module is missing or cannot be loaded: a fault of the installation
  kUntrusted,   // the chain leads to no trusted CA, or is broken or expired
  kWrongName,   // a trusted certificate for other names
  kPlainSmtp,   // the server answered in plain SMTP ("220 ...") where TLS was due
  kTimedOut,    // the deadline passed during the handshake
  kClosed,      // the server closed the connection during the handshake
  kProtocol,    // any other failure (no common version or cipher, an alert, ...)
};

struct TlsError {
  TlsFailure kind = TlsFailure::kNone;
  std::string text;  // e.g. "the server's certificate is not trusted: ..."
};

// The client settings made ready once (the trust store loaded), for any
// number of connections.
class TlsContext {
 public:
  // Null and *error when the settings cannot be used (kSetup, e.g. "cannot
  // use the CA file /etc/x.pem: no certificate or crl found") or the module
  // cannot be loaded (kUnavailable, e.g. "TLS is not available: cannot load
  // /usr/lib/x86_64-linux-gnu/alertmail/alertmail-send-tls.so: ...").
  static std::shared_ptr<TlsContext> Create(const TlsSettings& settings, TlsError* error);
  virtual ~TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 protected:
  TlsContext() = default;
};

// A context made when it is first asked for (get()), in the thread that asks
// first; another thread asking meanwhile waits for it. For a caller that
// hands it to a connection already under way and makes it itself right
// after (the first context of a process costs OpenSSL's start, about
// 1.5 ms of CPU): the connection waits for it only if it gets to TLS first.
// Null context and the error when it failed.
struct TlsContextResult {
  std::shared_ptr<TlsContext> context;
  TlsError error;
};
std::shared_future<TlsContextResult> CreateTlsContextLater(const TlsSettings& settings);

class TlsStream : public Stream {
 public:
  // Takes the connected socket `s` (it is closed with the stream, or at once
  // on failure) and makes the client handshake with `serverName` (the name
  // or address the user gave for the server) before `deadline`. Null and
  // *error when it failed; the socket is closed then. `context` comes from
  // TlsContext::Create.
  //
  // REQUIRES: nothing of the server's is waiting unread in a buffer of the
  // caller's (after STARTTLS: bytes after the 220 reply are an injection
  // attempt, refuse them before calling this).
  static std::unique_ptr<TlsStream> Handshake(Socket s, std::shared_ptr<TlsContext> context,
                                              const std::string& serverName, Deadline deadline,
                                              TlsError* error);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Receive, SendAll, socket() and error() as every Stream; HasBuffered
  // tells of decrypted bytes a poll on socket() would not show;
  // ShutdownSending sends TLS's close_notify (one try, never waits) and
  // ends sending on the socket.

  // "TLSv1.3 with TLS_AES_256_GCM_SHA384", for the transcript.
  virtual std::string Description() const = 0;
  // Whether the certificate was verified (false only without verification).
  virtual bool verified() const = 0;

 protected:
  TlsStream() = default;
};

// Whether the server on `s` answers a TLS ClientHello with TLS (true) at all,
// tried before `deadline`; nothing is verified and nothing but the hello is
// sent. For telling a user who waited in vain for a plain greeting that the
// port speaks implicit TLS. Takes and closes `s`. false, too, when the module
// cannot be loaded.
bool ServerSpeaksTls(Socket s, Deadline deadline);

// Appends `bytes` base64 coded without line breaks (OpenSSL's
// EVP_EncodeBlock) to *out, encoded in *out's own room, so that no copy of
// a secret stays behind in freed memory; for the AUTH exchanges, which are
// only ever sent inside TLS, so that the module is loaded by then. false,
// and *out as it was, when it cannot be loaded.
bool TlsAppendBase64(std::string_view bytes, std::string* out);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_TLS_H
