// The TLS client stream over OpenSSL: the TLS module's code (tls_module.h),
// the one part of the tools that links libssl and libcrypto. The socket is
// driven through a BIO of our own rather than OpenSSL's socket BIO, for two
// reasons: sending must not raise SIGPIPE when the server has gone
// (OpenSSL's BIO uses write()), and a failed handshake is explained by the
// first bytes the server sent ("220 ..." is a plain SMTP greeting), which
// only the reading side sees.
#include "mailkit/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "mailkit/base/text.h"
#include "mailkit/net/tls_module.h"

namespace mailkit {

namespace {

constexpr size_t kHeadBytes = 16;          // first bytes of the server's kept for the diagnosis
constexpr int kGreetingRestMs = 1000;      // how long to wait for the rest of a plain greeting line
constexpr size_t kGreetingShown = 200;     // how much of it a failure line shows

// The reason of OpenSSL's last error on this thread ("unsupported protocol"),
// without its numeric code and library names.
std::string OpenSslReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// ---- the socket BIO -------------------------------------------------------

struct BioState {
  int fd = -1;
  bool eof = false;     // the server ended the TCP stream
  int lastErrno = 0;    // the last failure of the socket itself
  std::string head;     // the first bytes received
};

BioState* StateOf(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int length) {
  BioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = send(state->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      state->lastErrno = errno;
    }
    return -1;
  }
}

int BioRead(BIO* bio, char* buffer, int capacity) {
  BioState* state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = recv(state->fd, buffer, static_cast<size_t>(capacity), 0);
    if (got > 0) {
      if (state->head.size() < kHeadBytes) {
        state->head.append(buffer, std::min(static_cast<size_t>(got), kHeadBytes - state->head.size()));
      }
      return static_cast<int>(got);
    }
    if (got == 0) {
      state->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      state->lastErrno = errno;
    }
    return -1;
  }
}

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(strlen(text))); }

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back: every write goes to the socket
    case BIO_CTRL_EOF:
      return StateOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_data(bio, new BioState);
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete StateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mailkit socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, BioWrite);
    BIO_meth_set_read(method, BioRead);
    BIO_meth_set_puts(method, BioPuts);
    BIO_meth_set_ctrl(method, BioCtrl);
    BIO_meth_set_create(method, BioCreate);
    BIO_meth_set_destroy(method, BioDestroy);
  });
  return method;
}

// A new client SSL on `fd` through the BIO above; null when OpenSSL could
// not make one. *bio stays valid as long as the SSL.
SSL* NewClient(SSL_CTX* context, int fd, BIO** bio) {
  BIO_METHOD* method = SocketBioMethod();
  SSL* ssl = method != nullptr ? SSL_new(context) : nullptr;
  if (ssl == nullptr) return nullptr;
  *bio = BIO_new(method);
  if (*bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  StateOf(*bio)->fd = fd;
  SSL_set_bio(ssl, *bio, *bio);
  return ssl;
}

// ---- what verification found ------------------------------------------------

// The first failure the verification met, with the certificate it was about.
struct VerifyNote {
  int error = X509_V_OK;
  std::string subject;
  std::string issuer;
  std::vector<std::string> names;  // the host names and addresses the certificate holds
};

std::string NameText(const X509_NAME* name) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return std::string();
  X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data != nullptr ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
  BIO_free(out);
  return Printable(text);
}

std::string AsnText(const ASN1_STRING* value) {
  return Printable(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<size_t>(ASN1_STRING_length(value))));
}

// The DNS names and IP addresses of the subjectAltName: the only names a
// certificate is checked for (a subject's common name is not, RFC 6125).
std::vector<std::string> HostNamesOf(X509* certificate) {
  std::vector<std::string> names;
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      names.push_back(AsnText(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                    sizeof text) != nullptr) {
        names.push_back(text);
      }
    }
  }
  if (alternatives != nullptr) GENERAL_NAMES_free(alternatives);
  return names;
}

int VerifyCallback(int preverified, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* note = ssl != nullptr ? static_cast<VerifyNote*>(SSL_get_app_data(ssl)) : nullptr;
  if (preverified == 0 && note != nullptr && note->error == X509_V_OK) {
    note->error = X509_STORE_CTX_get_error(store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate != nullptr) {
      note->subject = NameText(X509_get_subject_name(certificate));
      note->issuer = NameText(X509_get_issuer_name(certificate));
      note->names = HostNamesOf(certificate);
    }
  }
  return preverified;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string DescribeVerifyFailure(const VerifyNote& note, const std::string& serverName, TlsFailure* kind) {
  if (note.error == X509_V_ERR_HOSTNAME_MISMATCH || note.error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    *kind = TlsFailure::kWrongName;
    if (note.names.empty()) {
      return "the server's certificate names no host in a subjectAltName, the only names checked (its subject is \"" +
             note.subject + "\"; it should be for " + serverName + ")";
    }
    return "the server's certificate is for " + Joined(note.names) + ", not for " + serverName;
  }
  *kind = TlsFailure::kUntrusted;
  std::string text = std::string("the server's certificate is not trusted: ") +
                     X509_verify_cert_error_string(note.error);
  if (!note.subject.empty()) text += " (certificate \"" + note.subject + "\", issued by \"" + note.issuer + "\")";
  return text;
}

// Whether the bytes begin as an SMTP reply does: three digits, then a blank
// or a hyphen.
bool LooksLikeSmtpReply(const std::string& head) {
  return head.size() >= 4 && std::isdigit(static_cast<unsigned char>(head[0])) &&
         std::isdigit(static_cast<unsigned char>(head[1])) && std::isdigit(static_cast<unsigned char>(head[2])) &&
         (head[3] == ' ' || head[3] == '-');
}

// The plain greeting the server sent where a TLS record was due: the head
// OpenSSL read, completed up to its line end with what is still there
// (waited for only briefly: the line is for the failure text).
std::string PlainGreeting(int fd, std::string head, Deadline deadline) {
  const Deadline shortly = std::min(deadline, DeadlineIn(kGreetingRestMs));
  while (head.find('\n') == std::string::npos && head.size() < kGreetingShown) {
    char chunk[256];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      head.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitSocket(fd, false, shortly) > 0) {
      continue;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  head = head.substr(0, std::min(head.find_first_of("\r\n"), kGreetingShown));
  return Printable(head);
}

// The system's trust store, read lazily. OpenSSL's default paths are a
// bundle file (on Debian /etc/ssl/certs/ca-certificates.crt, or what
// SSL_CERT_FILE names) and a hashed folder (/etc/ssl/certs, SSL_CERT_DIR).
// Loading the bundle parses every CA in it, about 20 ms a process; the folder
// is read only for the issuers a chain asks for. So the folder is looked in
// first, and the bundle is parsed only when a chain needs an issuer that
// neither the certificates already loaded (the caller's CA file) nor the
// folder hold: the same CAs are trusted as with the default paths.
struct LazyBundle {
  std::string path;
  std::once_flag once;
  STACK_OF(X509_INFO)* entries = nullptr;  // the bundle's certificates, once read
  ~LazyBundle() {
    if (entries != nullptr) sk_X509_INFO_pop_free(entries, X509_INFO_free);
  }
  void Load() {
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) return;
    entries = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    ERR_clear_error();
  }
};

// A lookup in the bundle by subject, as OpenSSL's own lookups are: every
// certificate of that subject goes into the store, and one of them is the
// answer, which the store's caller takes as borrowed (it adds its own
// reference, as with the store's cached certificates).
int LazyBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || bundle == nullptr) return 0;
  std::call_once(bundle->once, [bundle] { bundle->Load(); });
  int found = 0;
  for (int i = 0; bundle->entries != nullptr && i < sk_X509_INFO_num(bundle->entries); ++i) {
    X509* certificate = sk_X509_INFO_value(bundle->entries, i)->x509;
    if (certificate == nullptr || X509_NAME_cmp(X509_get_subject_name(certificate), name) != 0) continue;
    X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), certificate);
    if (!found && X509_OBJECT_set1_X509(ret, certificate) == 1) {
      X509_free(certificate);  // set1 took a reference of its own; the answer is borrowed
      found = 1;
    }
  }
  ERR_clear_error();
  return found;
}

void LazyBundleFree(X509_LOOKUP* lookup) { delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* LazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("alertmail lazy bundle");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, LazyBundleBySubject);
      X509_LOOKUP_meth_set_free(made, LazyBundleFree);
    }
    return made;
  }();
  return method;
}

const char* FromEnvironment(const char* variable, const char* otherwise) {
  const char* value = getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : otherwise;
}

bool LoadSystemTrust(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (folder == nullptr ||
      X509_LOOKUP_add_dir(folder, FromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
                          X509_FILETYPE_PEM) != 1) {
    return false;
  }
  X509_LOOKUP_METHOD* method = LazyBundleMethod();
  X509_LOOKUP* bundle = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (bundle == nullptr) return false;
  auto* data = new LazyBundle;
  data->path = FromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  X509_LOOKUP_set_method_data(bundle, data);
  ERR_clear_error();  // a missing folder or file is no error: nothing is trusted from it
  return true;
}

// The store's certificates are shared by every handshake of a context, and
// OpenSSL decodes a certificate's extensions the first time a chain uses it,
// marking them done with a flag it reads without a lock afterwards: two
// handshakes that first use one CA at the same moment can read fields the
// other is still writing. The chains of one context are therefore checked
// one at a time; a check is CPU work and reads of the trust folder, never a
// wait on the server.
int VerifyChainAlone(X509_STORE_CTX* chain, void* chains) {
  std::lock_guard<std::mutex> alone(*static_cast<std::mutex*>(chains));
  return X509_verify_cert(chain);
}

bool IsAddressLiteral(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

// ---- the context -----------------------------------------------------------------

namespace {

class OpenSslContext final : public TlsContext {
 public:
  OpenSslContext(SSL_CTX* context, bool verify) : context_(context), verify_(verify) {}
  ~OpenSslContext() override { SSL_CTX_free(context_); }

  bool verify() const { return verify_; }
  SSL_CTX* get() const { return context_; }
  // Held while one handshake checks its chain against the shared store.
  std::mutex* chains() { return &chains_; }

 private:
  SSL_CTX* context_;
  bool verify_;
  std::mutex chains_;
};

std::shared_ptr<TlsContext> CreateContext(const TlsSettings& settings, TlsError* error) {
  *error = TlsError();
  // The tools are programs that end soon after: OpenSSL's own clean-up at
  // exit would only free what the system frees anyway.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = {TlsFailure::kSetup, "cannot set up TLS: " + OpenSslReason("out of memory")};
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A server that closes without TLS's close_notify (common after QUIT)
  // ends the stream like any other close; SMTP's replies are framed by
  // their lines, so a cut one still shows. A renegotiation is never needed.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  if (settings.verify) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
    if (!LoadSystemTrust(context)) {
      SSL_CTX_free(context);
      *error = {TlsFailure::kSetup, "cannot load the system's trusted certificates: " + OpenSslReason("unknown error")};
      return nullptr;
    }
    if (!settings.caFile.empty()) {
      // Opened here first for a clear reason when the file is missing or
      // unreadable; OpenSSL's own says only "system lib".
      FILE* probe = fopen(settings.caFile.c_str(), "r");
      const int openError = errno;
      if (probe != nullptr) fclose(probe);
      if (probe == nullptr || SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1) {
        const std::string reason = probe == nullptr ? SystemErrorText(openError) : OpenSslReason("no certificate in it");
        SSL_CTX_free(context);
        *error = {TlsFailure::kSetup, "cannot use the CA file " + Printable(settings.caFile) + ": " + reason};
        return nullptr;
      }
    }
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  std::shared_ptr<OpenSslContext> made(new OpenSslContext(context, settings.verify));
  SSL_CTX_set_cert_verify_callback(context, VerifyChainAlone, made->chains());
  return made;
}

// ---- the stream ----------------------------------------------------------------------

class OpenSslStream final : public TlsStream {
 public:
  // As TlsStream::Handshake. REQUIRES: `context` is an OpenSslContext.
  static std::unique_ptr<TlsStream> Handshake(Socket s, std::shared_ptr<TlsContext> context,
                                              const std::string& serverName, Deadline deadline,
                                              TlsError* error);
  ~OpenSslStream() override;

  IoStatus Receive(char* buffer, size_t capacity, size_t* received, Deadline deadline) override;
  using Stream::SendAll;
  IoStatus SendAll(const char* data, size_t length, Deadline deadline) override;
  // SSL_pending: decrypted bytes a poll on socket() would not show.
  bool HasBuffered() const override;
  Socket socket() const override { return socket_; }
  void ShutdownSending() override;
  std::string error() const override { return error_; }
  std::string Description() const override;
  bool verified() const override { return verified_; }

 private:
  OpenSslStream(Socket s, std::shared_ptr<OpenSslContext> context) : socket_(s), context_(std::move(context)) {}
  // Runs an OpenSSL call until it is done, waiting with WaitSocket on what it
  // asks for, until the deadline. `call` returns 1 when done, <= 0 with
  // SSL_get_error to tell why not. kClosed: the server ended the session.
  template <typename Call>
  IoStatus Drive(Call call, Deadline deadline);

  Socket socket_;
  std::shared_ptr<OpenSslContext> context_;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;  // owned by ssl_ once set
  bool broken_ = false; // a fatal error: no close_notify may follow
  bool verified_ = false;
  std::string error_;
};

OpenSslStream::~OpenSslStream() {
  if (ssl_ != nullptr) {
    // A polite close_notify where the session is still sound; one try, as
    // the connection ends here whatever the server does.
    if (!broken_ && SSL_is_init_finished(ssl_) && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }
  if (socket_ != kNoSocket) close(static_cast<int>(socket_));
}

template <typename Call>
IoStatus OpenSslStream::Drive(Call call, Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    const int result = call();
    if (result > 0) return IoStatus::kOk;
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      const int ready = WaitSocket(socket_, reason == SSL_ERROR_WANT_WRITE, deadline);
      if (ready > 0) continue;
      error_ = ready == 0 ? "timed out" : SystemErrorText(errno);
      return ready == 0 ? IoStatus::kTimedOut : IoStatus::kFailed;
    }
    if (reason == SSL_ERROR_ZERO_RETURN) return IoStatus::kClosed;
    broken_ = true;
    const BioState* state = StateOf(bio_);
    if (reason == SSL_ERROR_SYSCALL && state->lastErrno == 0) {
      ERR_clear_error();
      return IoStatus::kClosed;  // the TCP stream ended in the middle of a record
    }
    error_ = reason == SSL_ERROR_SYSCALL ? SystemErrorText(state->lastErrno) : OpenSslReason("TLS failure");
    return IoStatus::kFailed;
  }
}

// The name the certificate must be for: `serverName` without the brackets
// of an address literal or a trailing dot.
std::string CertificateName(const std::string& serverName) {
  std::string name = serverName;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Names the server on `ssl`: in SNI, and for the certificate check when
// `verify`. false and *error when OpenSSL refused the name.
bool NameTheServer(SSL* ssl, bool verify, const std::string& name, TlsError* error) {
  const bool address = IsAddressLiteral(name);
  // SNI names hosts only: an address literal is never sent in it.
  if (!address && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    *error = {TlsFailure::kSetup, "cannot name the server for TLS: " + OpenSslReason("invalid name")};
    return false;
  }
  if (!verify) return true;
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  // A name only in the subject's common name does not count: OpenSSL's
  // fall-back to it would take a certificate issued for another purpose.
  X509_VERIFY_PARAM_set_hostflags(parameters,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0);
  if (set != 1) {
    *error = {TlsFailure::kSetup, "cannot check the certificate for " + Printable(name)};
    return false;
  }
  return true;
}

// What a handshake that ended with `status` was, from what verification
// noted and the first bytes the server sent; `driveError` is the stream's
// error after it.
TlsError HandshakeFailure(IoStatus status, const VerifyNote& note, const BioState& bio, const std::string& name,
                          const std::string& driveError, Deadline deadline) {
  TlsError error;
  if (note.error != X509_V_OK) {
    error.text = DescribeVerifyFailure(note, Printable(name), &error.kind);
  } else if (LooksLikeSmtpReply(bio.head)) {
    error = {TlsFailure::kPlainSmtp, "the server speaks plain SMTP here, not TLS: it greeted \"" +
                                         PlainGreeting(bio.fd, bio.head, deadline) + "\""};
  } else if (status == IoStatus::kTimedOut) {
    error = {TlsFailure::kTimedOut, "the TLS handshake timed out"};
  } else if (status == IoStatus::kClosed) {
    error = {TlsFailure::kClosed, "the server closed the connection during the TLS handshake"};
  } else {
    error = {TlsFailure::kProtocol, "the TLS handshake failed: " + driveError};
  }
  return error;
}

std::unique_ptr<TlsStream> OpenSslStream::Handshake(Socket s, std::shared_ptr<TlsContext> context,
                                                    const std::string& serverName, Deadline deadline,
                                                    TlsError* error) {
  *error = TlsError();
  // Every context is this module's own: TlsContext::Create makes them here.
  std::unique_ptr<OpenSslStream> stream(
      new OpenSslStream(s, std::static_pointer_cast<OpenSslContext>(std::move(context))));
  const std::string name = CertificateName(serverName);
  if (name.empty()) {
    *error = {TlsFailure::kSetup, "no server name to check the certificate against"};
    return nullptr;
  }
  ERR_clear_error();
  stream->ssl_ = NewClient(stream->context_->get(), static_cast<int>(s), &stream->bio_);
  if (stream->ssl_ == nullptr) {
    *error = {TlsFailure::kSetup, "cannot set up TLS: " + OpenSslReason("out of memory")};
    return nullptr;
  }
  SSL* ssl = stream->ssl_;
  if (!NameTheServer(ssl, stream->context_->verify(), name, error)) return nullptr;
  VerifyNote note;
  SSL_set_app_data(ssl, &note);
  const IoStatus status = stream->Drive([ssl] { return SSL_connect(ssl); }, deadline);
  SSL_set_app_data(ssl, nullptr);
  if (status != IoStatus::kOk) {
    *error = HandshakeFailure(status, note, *StateOf(stream->bio_), name, stream->error_, deadline);
    return nullptr;
  }
  stream->verified_ = stream->context_->verify() && SSL_get_verify_result(ssl) == X509_V_OK;
  return std::unique_ptr<TlsStream>(stream.release());
}

IoStatus OpenSslStream::Receive(char* buffer, size_t capacity, size_t* received, Deadline deadline) {
  *received = 0;
  SSL* ssl = ssl_;
  const IoStatus status =
      Drive([ssl, buffer, capacity, received] { return SSL_read_ex(ssl, buffer, capacity, received); }, deadline);
  if (status == IoStatus::kOk && *received == 0) return IoStatus::kClosed;
  return status;
}

IoStatus OpenSslStream::SendAll(const char* data, size_t length, Deadline deadline) {
  if (length == 0) return IoStatus::kOk;
  SSL* ssl = ssl_;
  size_t written = 0;
  // Without partial writes SSL_write_ex reports success only once all of
  // `length` went out; a retry after WANT_WRITE repeats the same call.
  const IoStatus status =
      Drive([ssl, data, length, &written] { return SSL_write_ex(ssl, data, length, &written); }, deadline);
  if (status == IoStatus::kClosed) {
    error_ = "the server ended the TLS session";
    return IoStatus::kFailed;
  }
  return status;
}

bool OpenSslStream::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

void OpenSslStream::ShutdownSending() {
  if (ssl_ != nullptr && !broken_ && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (socket_ != kNoSocket) shutdown(static_cast<int>(socket_), SHUT_WR);
}

std::string OpenSslStream::Description() const {
  return std::string(SSL_get_version(ssl_)) + " with " + SSL_get_cipher_name(ssl_);
}

// ---- the probe, base64 and the module's table --------------------------------------

bool ProbeForTls(Socket s, Deadline deadline) {
  const int fd = static_cast<int>(s);
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  BIO* bio = nullptr;
  SSL* ssl = context != nullptr ? NewClient(context, fd, &bio) : nullptr;
  bool tls = false;
  if (ssl != nullptr) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    for (;;) {
      const int result = SSL_connect(ssl);
      const std::string& head = StateOf(bio)->head;
      if (head.size() >= 2) {
        // A handshake (22) or alert (21) record of TLS's major version 3.
        tls = (head[0] == 0x16 || head[0] == 0x15) && head[1] == 0x03;
        break;
      }
      const int reason = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
      if ((reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) ||
          WaitSocket(s, reason == SSL_ERROR_WANT_WRITE, deadline) <= 0) {
        break;
      }
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(context);
  ERR_clear_error();
  close(fd);
  return tls;
}

// Appends `bytes` base64 coded without line breaks to *out, in *out's own
// room: AUTH's exchange holds secrets, and a string that grows leaves a copy
// of them in the memory it gave up.
void AppendBase64(std::string_view bytes, std::string* out) {
  const size_t start = out->size();
  out->reserve(start + 4 * ((bytes.size() + 2) / 3) + 1);
  out->resize(out->capacity());
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&(*out)[start]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out->resize(start + (length > 0 ? static_cast<size_t>(length) : 0));
}

const TlsModule kModule = {CreateContext, OpenSslStream::Handshake, ProbeForTls, AppendBase64};

}  // namespace

}  // namespace mailkit

extern "C" __attribute__((visibility("default"))) const mailkit::TlsModule* mailkit_tls_module(const char* interface) {
  return interface != nullptr && std::strcmp(interface, mailkit::kTlsModuleInterface) == 0 ? &mailkit::kModule
                                                                                           : nullptr;
}
