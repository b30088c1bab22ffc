#include "mailkit/net/upstream.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "mailkit/base/text.h"

namespace mailkit {

namespace {

constexpr int kQuitWaitMs = 5000;       // QUIT's reply is waited for no longer than this
constexpr int kTlsProbeMs = 3000;       // after a missing greeting: does the port speak TLS?
constexpr size_t kDataChunk = 64 * 1024;  // message data goes out in pieces, each a command for the deadlines
constexpr size_t kReplyTextShown = 600; // of a reply in a failure text

// Compared in place: a line of the AUTH exchange is a secret, and a copy
// of its head would stay behind in freed memory.
bool StartsWithWord(const std::string& line, const char* word) {
  const size_t length = std::char_traits<char>::length(word);
  return line.size() >= length && strncasecmp(line.c_str(), word, length) == 0 &&
         (line.size() == length || line[length] == ' ');
}

bool HasLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Appends `pieces` to *out with room made first, so that no growth of *out
// leaves a copy of what it holds in freed memory (the AUTH exchange's
// secrets).
void AppendInPlace(std::string* out, std::initializer_list<std::string_view> pieces) {
  size_t length = out->size();
  for (std::string_view piece : pieces) length += piece.size();
  out->reserve(length);
  for (std::string_view piece : pieces) out->append(piece.data(), piece.size());
}

// Appends `bytes` base64 coded without line breaks to *out, encoded in
// *out's own room (as AppendInPlace, for secrets): OpenSSL's encoder, in the
// TLS module, which is loaded once TLS is up (AUTH is only ever sent inside
// it).
void AppendBase64(std::string_view bytes, std::string* out) { TlsAppendBase64(bytes, out); }

bool IsDomain(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

Capabilities ParseCapabilities(const Reply& reply) {
  Capabilities capabilities;
  capabilities.extended = true;
  // The first line is the server's greeting name; each further one names an
  // extension and its parameters.
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string text = reply.lines[i].size() > 4 ? reply.lines[i].substr(4) : std::string();
    std::string keyword = Upper(text.substr(0, text.find_first_of(" =")));
    const std::string parameters = text.size() > keyword.size() ? Trim(text.substr(keyword.size() + 1)) : "";
    if (keyword == "STARTTLS") {
      capabilities.startTls = true;
    } else if (keyword == "AUTH") {
      // "AUTH PLAIN LOGIN", and the old "AUTH=PLAIN LOGIN" some servers add.
      size_t start = 0;
      while (start < parameters.size()) {
        const size_t end = std::min(parameters.find(' ', start), parameters.size());
        const std::string mechanism = Upper(parameters.substr(start, end - start));
        if (!mechanism.empty() && !capabilities.Offers(mechanism)) capabilities.authMechanisms.push_back(mechanism);
        start = end + 1;
      }
    } else if (keyword == "8BITMIME") {
      capabilities.eightBitMime = true;
    } else if (keyword == "PIPELINING") {
      capabilities.pipelining = true;
    } else if (keyword == "SIZE") {
      capabilities.size = true;
      capabilities.sizeLimit = std::strtoull(parameters.c_str(), nullptr, 10);
    }
  }
  return capabilities;
}

// `line` as a reply line: its code, and whether more lines follow. false
// when it is none ("220 x", "250-x" and a bare "250" are).
bool ParseReplyLine(const std::string& line, int* code, bool* more) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) || line[0] < '1' || line[0] > '5' ||
      !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
    return false;
  }
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  *more = line.size() > 3 && line[3] == '-';
  return true;
}

// The message with dot-stuffing and CR LF line ends, ending in CR LF.
std::string StuffedData(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 40 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  return out;
}

bool IsPlainAddress(const std::string& address) {
  return !HasControl(address) && address.find_first_of("<> ") == std::string::npos;
}

}  // namespace

// ---- names ----------------------------------------------------------------------

namespace {

const std::pair<const char*, TlsMode> kTlsModes[] = {
    {"auto", TlsMode::kAuto}, {"starttls", TlsMode::kStartTls}, {"implicit", TlsMode::kImplicit},
    {"none", TlsMode::kNone}};
const std::pair<const char*, AuthMechanism> kMechanisms[] = {
    {"auto", AuthMechanism::kAuto}, {"PLAIN", AuthMechanism::kPlain}, {"LOGIN", AuthMechanism::kLogin},
    {"XOAUTH2", AuthMechanism::kXoauth2}};

template <typename Value, size_t N>
bool FindByName(const std::pair<const char*, Value> (&table)[N], const std::string& text, Value* value) {
  for (const auto& entry : table) {
    if (Lower(text) == Lower(entry.first)) {
      *value = entry.second;
      return true;
    }
  }
  return false;
}

template <typename Value, size_t N>
const char* NameOf(const std::pair<const char*, Value> (&table)[N], Value value) {
  for (const auto& entry : table) {
    if (entry.second == value) return entry.first;
  }
  return table[0].first;
}

}  // namespace

bool ParseTlsMode(const std::string& text, TlsMode* mode) { return FindByName(kTlsModes, text, mode); }
const char* TlsModeName(TlsMode mode) { return NameOf(kTlsModes, mode); }
bool ParseAuthMechanism(const std::string& text, AuthMechanism* mechanism) {
  return FindByName(kMechanisms, text, mechanism);
}
const char* AuthMechanismName(AuthMechanism mechanism) { return NameOf(kMechanisms, mechanism); }

std::string Reply::Text() const {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " ") + line;
  if (text.size() > kReplyTextShown) text = text.substr(0, kReplyTextShown) + "...";
  return Printable(text);
}

bool Capabilities::Offers(const std::string& mechanism) const {
  return std::find(authMechanisms.begin(), authMechanisms.end(), mechanism) != authMechanisms.end();
}

void WipeText(std::string* text) {
  // explicit_bzero: a store the compiler may not drop as dead.
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text->clear();
}

std::string ChooseHeloName(const std::string& hostName, const std::string& canonicalName) {
  auto usable = [](std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return IsDomain(name) ? name : std::string();
  };
  const std::string canonical = usable(canonicalName);
  if (canonical.find('.') != std::string::npos) return canonical;
  const std::string host = usable(hostName);
  return host.empty() ? "localhost" : host;
}

bool IsValidHeloName(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    const std::string inner = name.substr(1, name.size() - 2);
    unsigned char address[16];
    if (inet_pton(AF_INET, inner.c_str(), address) == 1) return true;
    return inner.size() > 5 && Upper(inner.substr(0, 5)) == "IPV6:" &&
           inet_pton(AF_INET6, inner.substr(5).c_str(), address) == 1;
  }
  return IsDomain(name);
}

// ---- the client ------------------------------------------------------------------

UpstreamClient::UpstreamClient(UpstreamSettings settings)
    : settings_(std::move(settings)), deadlines_(settings_.replyTimeoutMs) {
  deadlines_.SetLimit(Span::kConnection, settings_.sessionTimeoutMs);
  deadlines_.SetLimit(Span::kOpening, settings_.openTimeoutMs);
  deadlines_.SetLimit(Span::kMessage, settings_.messageTimeoutMs);
}

UpstreamClient::~UpstreamClient() { Close(); }

void UpstreamClient::Close() {
  reader_.reset();
  stream_.reset();
  tls_ = nullptr;
}

void UpstreamClient::Show(const std::string& line) const {
  if (settings_.transcript) settings_.transcript(Printable(line));
}

bool UpstreamClient::Fail(UpstreamFailure::Kind kind, const std::string& text, int code) {
  failure_ = UpstreamFailure();
  failure_.kind = kind;
  failure_.text = text;
  failure_.replyCode = code;
  failure_.step = step_;
  return false;
}

bool UpstreamClient::RefusedWith(const std::string& text, const Reply& reply) {
  Fail(UpstreamFailure::kRefused, text, reply.code);
  failure_.reply = reply.Text();
  return false;
}

bool UpstreamClient::Refused(const std::string& what, const Reply& reply) {
  return RefusedWith("the server answered \"" + reply.Text() + "\" to " + what, reply);
}

std::string UpstreamClient::tlsDescription() const { return tls_ != nullptr ? tls_->Description() : std::string(); }

bool UpstreamClient::Open() {
  if (opened_) return Fail(UpstreamFailure::kSettings, "the connection was opened before");
  opened_ = true;
  deadlines_.Start(Span::kConnection);
  deadlines_.Start(Span::kOpening);
  const bool ok = OpenSteps();
  deadlines_.Stop(Span::kOpening);
  return ok;
}

bool UpstreamClient::OpenSteps() {
  TlsMode mode = settings_.tls;
  if (mode == TlsMode::kAuto && settings_.port == kImplicitTlsPort) mode = TlsMode::kImplicit;
  if (!CheckSettings() || !MakeTlsContext(mode)) return false;
  const bool ok = Converse(mode);
  if (!ok) {
    // A server that is still talking hears a QUIT; a broken connection is
    // just closed.
    if (failure_.kind == UpstreamFailure::kMissing || failure_.kind == UpstreamFailure::kRefused) {
      Quit();
    } else {
      Close();
    }
  }
  return ok;
}

bool UpstreamClient::CheckSettings() {
  // A setting that cannot work fails in the step it is for.
  step_ = SmtpStep::kHello;
  if (!IsValidHeloName(settings_.heloName)) {
    return Fail(UpstreamFailure::kSettings,
                "\"" + Printable(settings_.heloName) + "\" cannot stand in EHLO: it is no host name or address literal");
  }
  step_ = SmtpStep::kAuth;
  if (settings_.user.empty()) return true;
  if (HasLineBreakOrNul(settings_.user)) return Fail(UpstreamFailure::kSettings, "the user name holds a line break");
  if (settings_.secret == nullptr || settings_.secret->empty()) {
    return Fail(UpstreamFailure::kSettings, "a user is given but no password");
  }
  if (HasLineBreakOrNul(*settings_.secret)) {
    return Fail(UpstreamFailure::kSettings, "the password holds a line break or a NUL byte");
  }
  if (settings_.tls == TlsMode::kNone) {
    return Fail(UpstreamFailure::kSettings,
                "a user is given but TLS is off: the password would travel readable, so nothing was sent");
  }
  return true;
}

bool UpstreamClient::MakeTlsContext(TlsMode mode) {
  if (mode == TlsMode::kNone || settings_.tlsContext || settings_.tlsContextLater.valid()) return true;
  step_ = SmtpStep::kTls;
  TlsError error;
  settings_.tlsContext = TlsContext::Create(settings_.tlsSettings, &error);
  return settings_.tlsContext || Fail(UpstreamFailure::kSettings, error.text);
}

bool UpstreamClient::Converse(TlsMode mode) {
  const bool credentials = !settings_.user.empty();
  if (!Connect()) return false;
  if (mode == TlsMode::kImplicit && !BringUpTls(static_cast<PlainStream*>(stream_.get())->Release())) return false;
  if (!ReadGreeting() || !Hello()) return false;
  if (tls_ == nullptr &&
      (mode == TlsMode::kStartTls || (mode == TlsMode::kAuto && (capabilities_.startTls || credentials)))) {
    step_ = SmtpStep::kTls;
    if (!capabilities_.startTls) {
      return Fail(UpstreamFailure::kMissing, credentials ? "the server offers no STARTTLS, so the password was not sent"
                                                         : "the server offers no STARTTLS, and TLS is required");
    }
    if (!StartTls() || !Hello()) return false;
  }
  return !credentials || Authenticate();
}

bool UpstreamClient::Connect() {
  step_ = SmtpStep::kConnect;
  std::string error;
  const std::string where = HostAndPort(settings_.host, settings_.port);
  const WaitBound bound = deadlines_.ForStep(settings_.connectTimeoutMs);
  const Socket s = ConnectBefore(settings_.host, settings_.port, bound.at, &error);
  if (s == kNoSocket) {
    if (DeadlinePolicy::EndedBySpan(bound)) error = "no connection within " + DeadlinePolicy::Describe(bound);
    return Fail(UpstreamFailure::kConnect, "cannot connect to " + Printable(where) + ": " + error);
  }
  Show("* connected to " + where);
  stream_.reset(new PlainStream(s));
  reader_.reset(new StreamLineReader(stream_.get()));
  return true;
}

bool UpstreamClient::BringUpTls(Socket s) {
  step_ = SmtpStep::kTls;
  Close();
  if (!settings_.tlsContext) {
    const TlsContextResult& made = settings_.tlsContextLater.get();
    if (!made.context) {
      PlainStream closing(s);
      return Fail(UpstreamFailure::kSettings, made.error.text);
    }
    settings_.tlsContext = made.context;
  }
  TlsError error;
  const WaitBound bound = deadlines_.ForCommand();
  std::unique_ptr<TlsStream> tls = TlsStream::Handshake(s, settings_.tlsContext, settings_.host, bound.at, &error);
  if (!tls) {
    std::string text = error.text;
    if (error.kind == TlsFailure::kPlainSmtp) text += " (this port takes STARTTLS, not implicit TLS)";
    if (error.kind == TlsFailure::kTimedOut) text += " (no answer within " + DeadlinePolicy::Describe(bound) + ")";
    Fail(UpstreamFailure::kTls, text);
    failure_.tls = error.kind;
    return false;
  }
  Show("* TLS is up: " + tls->Description() +
       (tls->verified() ? ", the certificate is valid for " + settings_.host : ", the certificate was NOT checked"));
  tls_ = tls.get();
  stream_ = std::move(tls);
  reader_.reset(new StreamLineReader(stream_.get()));
  return true;
}

bool UpstreamClient::ReadGreeting() {
  step_ = SmtpStep::kGreeting;
  lastCommand_.clear();
  // Under a limit for the conversation as a whole, a silent plain greeting
  // leaves time to ask whether the port speaks TLS instead: the probe's
  // time, or half of what is left when that is shorter, so that a short
  // limit still waits for a greeting at all.
  WaitBound bound = deadlines_.ForCommand();
  const Deadline spansEnd = deadlines_.SpansEnd();
  if (tls_ == nullptr && spansEnd != Deadline::max()) {
    const Clock::duration kept = std::min<Clock::duration>(std::chrono::milliseconds(kTlsProbeMs),
                                                           std::max<Clock::duration>(spansEnd - Clock::now(), {}) / 2);
    bound.at = std::min(bound.at, spansEnd - kept);
  }
  const int greetingMs = MillisecondsLeft(bound.at);
  if (!Read(&greeting_, bound)) {
    if (failure_.kind == UpstreamFailure::kTimedOut) {
      failure_.text = "the server sent no greeting within " + SecondsText(greetingMs);
    }
    if (failure_.kind == UpstreamFailure::kTimedOut && tls_ == nullptr) {
      // A server that waits in silence may be waiting for a TLS hello:
      // ask it, now that this connection is lost anyway.
      const Socket s = static_cast<PlainStream*>(stream_.get())->Release();
      Close();
      if (ServerSpeaksTls(s, deadlines_.ForStep(kTlsProbeMs).at)) {
        failure_.kind = UpstreamFailure::kTls;
        failure_.text += ": this port speaks TLS from the first byte (implicit TLS, as on port 465), not plain SMTP";
      }
    }
    return false;
  }
  if (greeting_.code != 220) {
    return RefusedWith("the server refused the connection: \"" + greeting_.Text() + "\"", greeting_);
  }
  return true;
}

bool UpstreamClient::Hello() {
  step_ = SmtpStep::kHello;
  Reply reply;
  const std::string ehlo = "EHLO " + settings_.heloName;
  if (!SendLine(ehlo) || !Read(&reply, deadlines_.ForCommand())) return false;
  if (reply.code == 250) {
    capabilities_ = ParseCapabilities(reply);
    return true;
  }
  // An old server without EHLO still takes HELO, as long as nothing that
  // needs an extension (STARTTLS, AUTH) is wanted.
  const bool needsExtensions = settings_.tls == TlsMode::kStartTls || settings_.tls == TlsMode::kImplicit ||
                               !settings_.user.empty() || tls_ != nullptr;
  if ((reply.code == 500 || reply.code == 502) && !needsExtensions) {
    const std::string helo = "HELO " + settings_.heloName;
    if (!SendLine(helo) || !Read(&reply, deadlines_.ForCommand())) return false;
    if (reply.code == 250) {
      capabilities_ = Capabilities();
      return true;
    }
    return Refused("\"" + Printable(helo) + "\"", reply);
  }
  return Refused("\"" + Printable(ehlo) + "\"", reply);
}

bool UpstreamClient::StartTls() {
  step_ = SmtpStep::kTls;
  Reply reply;
  if (!SendLine("STARTTLS") || !Read(&reply, deadlines_.ForCommand())) return false;
  if (reply.code != 220) return Refused("\"STARTTLS\"", reply);
  // Whatever came with the 220 was sent before TLS and would be read as if
  // it came inside it: a man in the middle's injection.
  if (reader_->HasBuffered()) {
    return Fail(UpstreamFailure::kProtocol,
                "the server sent more after its reply to STARTTLS, before TLS began; the connection was ended, as "
                "those bytes could have been injected");
  }
  // What the server announced before TLS is forgotten; the EHLO after the
  // handshake tells again.
  capabilities_ = Capabilities();
  return BringUpTls(static_cast<PlainStream*>(stream_.get())->Release());
}

bool UpstreamClient::Authenticate() {
  step_ = SmtpStep::kAuth;
  // Open brings TLS up before it gets here; this check keeps the promise
  // even if that order changes.
  if (tls_ == nullptr) return Fail(UpstreamFailure::kSettings, "TLS is not up, so the password was not sent");
  AuthMechanism mechanism = settings_.auth;
  if (!ChooseMechanism(&mechanism)) return false;
  const std::string& user = settings_.user;
  const std::string& secret = *settings_.secret;
  // Every buffer that holds the secret, plain or coded, is made at its
  // size before the secret goes in and wiped after the exchange.
  std::string command = std::string("AUTH ") + AuthMechanismName(mechanism);
  std::string material;
  std::vector<std::string> responses;  // the answers to the server's 334 challenges, in turn
  responses.reserve(2);
  const std::string_view nul("\0", 1);
  switch (mechanism) {
    case AuthMechanism::kPlain:
      AppendInPlace(&material, {nul, user, nul, secret});
      break;
    case AuthMechanism::kLogin:
      responses.resize(2);
      AppendBase64(user, &responses[0]);
      AppendBase64(secret, &responses[1]);
      break;
    case AuthMechanism::kXoauth2:
      AppendInPlace(&material, {"user=", user, "\x01" "auth=Bearer ", secret, "\x01\x01"});
      // On failure the server sends its error as a 334 challenge and
      // expects an empty line before its final reply.
      responses.resize(1);
      break;
    case AuthMechanism::kAuto:
      break;
  }
  if (!material.empty()) {
    AppendInPlace(&command, {" "});
    AppendBase64(material, &command);
  }
  WipeText(&material);
  const bool ok = AuthExchange(command, responses);
  WipeText(&command);
  for (std::string& response : responses) WipeText(&response);
  return ok;
}

bool UpstreamClient::ChooseMechanism(AuthMechanism* mechanism) {
  const Capabilities& offered = capabilities_;
  if (offered.authMechanisms.empty()) {
    return Fail(UpstreamFailure::kMissing,
                "the server offers no authentication (no AUTH in its reply to EHLO), so the password was not sent");
  }
  std::string offeredText;
  for (const std::string& m : offered.authMechanisms) offeredText += (offeredText.empty() ? "" : " ") + m;
  if (*mechanism != AuthMechanism::kAuto) {
    return offered.Offers(AuthMechanismName(*mechanism)) ||
           Fail(UpstreamFailure::kMissing, std::string("the server does not offer AUTH ") +
                                               AuthMechanismName(*mechanism) + " (it offers " +
                                               Printable(offeredText) + "), so the password was not sent");
  }
  for (AuthMechanism candidate : {AuthMechanism::kPlain, AuthMechanism::kLogin, AuthMechanism::kXoauth2}) {
    if (offered.Offers(AuthMechanismName(candidate))) {
      *mechanism = candidate;
      return true;
    }
  }
  return Fail(UpstreamFailure::kMissing, "the server offers only AUTH " + Printable(offeredText) +
                                             ", none of PLAIN, LOGIN, XOAUTH2, so the password was not sent");
}

bool UpstreamClient::AuthExchange(const std::string& command, const std::vector<std::string>& responses) {
  Reply reply;
  if (!SendLine(command) || !Read(&reply, deadlines_.ForCommand())) return false;
  size_t next = 0;
  while (reply.code == 334) {
    if (next == responses.size()) {
      // More challenges than the mechanism has answers: cancel (RFC 4954).
      if (!SendLine("*") || !Read(&reply, deadlines_.ForCommand())) return false;
      return Fail(UpstreamFailure::kProtocol,
                  "authentication failed: the server asked for more than the mechanism sends and then answered \"" +
                      reply.Text() + "\"");
    }
    if (!SendLine(responses[next++]) || !Read(&reply, deadlines_.ForCommand())) return false;
  }
  if (reply.code == 235) {
    authenticated_ = true;
    Show("* authenticated as " + settings_.user);
    return true;
  }
  return RefusedWith("authentication failed: the server answered \"" + reply.Text() + "\"", reply);
}

bool UpstreamClient::SendLine(const std::string& line) { return SendLines(&line, 1); }

bool UpstreamClient::SendLines(const std::vector<std::string>& lines) { return SendLines(lines.data(), lines.size()); }

std::string UpstreamClient::Masked(const std::string& line) {
  if (StartsWithWord(line, "AUTH")) {
    authExchange_ = true;
    const size_t data = line.find(' ', 5);
    return data == std::string::npos ? line : line.substr(0, data) + " ****";
  }
  return authExchange_ ? "****" : line;
}

bool UpstreamClient::SendLines(const std::string* lines, size_t count) {
  if (!stream_) return Fail(UpstreamFailure::kClosed, "the connection to the server is not open");
  // The lines may be the AUTH exchange's: the wire is made at its size
  // first and wiped once sent, as the lines themselves are by their owner.
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += lines[i].size() + 2;
  std::string wire;
  wire.reserve(length);
  for (size_t i = 0; i < count; ++i) {
    const std::string shown = Masked(lines[i]);
    Show("> " + shown);
    if (!authExchange_ || StartsWithWord(lines[i], "AUTH")) lastCommand_ = Printable(shown);
    wire.append(lines[i]).append("\r\n");
  }
  const WaitBound bound = deadlines_.ForCommand();
  const IoStatus status = stream_->SendAll(wire, bound.at);
  WipeText(&wire);
  if (status == IoStatus::kOk) return true;
  const std::string what = "could not send \"" + lastCommand_ + "\": ";
  if (status == IoStatus::kTimedOut) {
    // Under the command's limit the server took nothing at all; a span's
    // may end a send the server was slowly taking.
    return Fail(UpstreamFailure::kTimedOut, what + (bound.bySpan ? "the server did not take it within "
                                                                 : "the server took nothing for ") +
                                                DeadlinePolicy::Describe(bound));
  }
  return Fail(status == IoStatus::kClosed ? UpstreamFailure::kClosed : UpstreamFailure::kProtocol,
              what + stream_->error());
}

bool UpstreamClient::Read(Reply* reply, const WaitBound& bound) {
  *reply = Reply();
  return ReadMore(reply, bound);
}

bool UpstreamClient::ReadMore(Reply* reply, const WaitBound& bound) {
  const std::string context = lastCommand_.empty()  ? "its greeting"
                              : lastCommand_ == "." ? "the message data"
                                                    : "\"" + lastCommand_ + "\"";
  for (;;) {
    std::string line;
    const StreamLineReader::Result result = reader_->Read(kReplyLineLimit + 2, bound.at, &line);
    switch (result) {
      case StreamLineReader::kLine:
        break;
      case StreamLineReader::kTooLong:
        return Fail(UpstreamFailure::kProtocol, "the server's reply to " + context + " has a line longer than " +
                                                    std::to_string(kReplyLineLimit) + " bytes");
      case StreamLineReader::kTimedOut:
        return Fail(UpstreamFailure::kTimedOut,
                    (lastCommand_.empty() ? "the server sent no greeting within "
                                          : "the server did not answer " + context + " within ") +
                        DeadlinePolicy::Describe(bound));
      case StreamLineReader::kClosed:
        return Fail(UpstreamFailure::kClosed, lastCommand_.empty()
                                                  ? "the server closed the connection before its greeting"
                                                  : "the server closed the connection after " + context);
      case StreamLineReader::kFailed:
        return Fail(UpstreamFailure::kClosed,
                    "the connection failed while waiting for the reply to " + context + ": " + stream_->error());
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Show("< " + line);
    int code = 0;
    bool more = false;
    if (!ParseReplyLine(line, &code, &more) || (reply->code != 0 && code != reply->code)) {
      return Fail(UpstreamFailure::kProtocol,
                  "the server's reply to " + context + " is no SMTP reply: \"" + Printable(line) + "\"");
    }
    reply->code = code;
    reply->lines.push_back(line);
    if (!more) break;
    if (reply->lines.size() >= kReplyLinesLimit) {
      return Fail(UpstreamFailure::kProtocol, "the server's reply to " + context + " has more than " +
                                                  std::to_string(kReplyLinesLimit) + " lines");
    }
  }
  if (reply->code != 334) authExchange_ = false;
  return true;
}

bool UpstreamClient::ReplyTo(const std::string& command, Reply* reply) {
  *reply = Reply();
  if (!stream_) return Fail(UpstreamFailure::kClosed, "the connection to the server is not open");
  lastCommand_ = Printable(command);
  if (Read(reply, deadlines_.ForCommand())) return true;
  Close();
  return false;
}

bool UpstreamClient::Command(const std::string& line, Reply* reply) {
  *reply = Reply();
  if (!stream_) return Fail(UpstreamFailure::kClosed, "the connection to the server is not open");
  if (HasLineBreakOrNul(line)) return Fail(UpstreamFailure::kSettings, "a command holds a line break or a NUL byte");
  if (SendLine(line) && Read(reply, deadlines_.ForCommand())) return true;
  Close();
  return false;
}

bool UpstreamClient::SendData(const char* data, size_t length) {
  if (!stream_) return Fail(UpstreamFailure::kClosed, "the connection to the server is not open");
  const WaitBound bound = deadlines_.ForCommand();
  const IoStatus status = stream_->SendAll(data, length, bound.at);
  if (status == IoStatus::kOk) return true;
  Fail(status == IoStatus::kTimedOut ? UpstreamFailure::kTimedOut : UpstreamFailure::kClosed,
       status == IoStatus::kTimedOut
           ? (bound.bySpan ? "the server did not take the message data within "
                           : "the server took no message data for ") +
                 DeadlinePolicy::Describe(bound)
           : "the connection failed while sending the message: " + stream_->error());
  Close();
  return false;
}

bool UpstreamClient::ReadReply(Reply* reply) {
  return AwaitMessageReply(Deadline::max(), reply) == ReplyWait::kReply;
}

UpstreamClient::ReplyWait UpstreamClient::AwaitMessageReply(Deadline answerBy, Reply* reply) {
  *reply = Reply();
  if (!stream_) {
    Fail(UpstreamFailure::kClosed, "the connection to the server is not open");
    return ReplyWait::kFailed;
  }
  const int limitMs = settings_.messageReplyTimeoutMs > 0 ? settings_.messageReplyTimeoutMs : settings_.replyTimeoutMs;
  if (messageReplyEnd_ == Deadline::max()) {
    lastCommand_ = ".";
    messageReply_ = Reply();
    messageReplyEnd_ = DeadlineIn(limitMs);
  }
  // The reply's own limit, named in full in a failure however much of it
  // the earlier calls used.
  WaitBound bound = deadlines_.ForStep(MillisecondsLeft(messageReplyEnd_));
  if (!bound.bySpan) bound.stepMs = limitMs;
  const bool answerFirst = answerBy < bound.at;
  WaitBound waited = bound;
  if (answerFirst) waited.at = answerBy;
  const UpstreamFailure before = failure_;
  if (ReadMore(&messageReply_, waited)) {
    messageReplyEnd_ = Deadline::max();
    *reply = messageReply_;
    return ReplyWait::kReply;
  }
  if (answerFirst && failure_.kind == UpstreamFailure::kTimedOut) {
    failure_ = before;
    return ReplyWait::kPending;
  }
  messageReplyEnd_ = Deadline::max();
  Close();
  return ReplyWait::kFailed;
}

bool UpstreamClient::Deliver(const std::string& from, const std::vector<std::string>& recipients,
                             const std::string& message, std::vector<RefusedRecipient>* refused, Reply* accepted) {
  const bool ok = Transaction(from, recipients, message, refused, accepted);
  deadlines_.Stop(Span::kMessage);
  return ok;
}

bool UpstreamClient::Transaction(const std::string& from, const std::vector<std::string>& recipients,
                                 const std::string& message, std::vector<RefusedRecipient>* refused,
                                 Reply* accepted) {
  step_ = SmtpStep::kMailFrom;
  refused->clear();
  if (!CheckEnvelope(from, recipients)) return false;
  std::string data = StuffedData(message);
  std::string mail = "MAIL FROM:<" + from + ">";
  if (capabilities_.size) mail += " SIZE=" + std::to_string(data.size());
  const bool eightBit = std::any_of(message.begin(), message.end(), [](char c) { return (c & 0x80) != 0; });
  if (eightBit && capabilities_.eightBitMime) mail += " BODY=8BITMIME";
  // The message's limit is the server's time: it starts with MAIL FROM,
  // once the data is ready.
  deadlines_.Start(Span::kMessage);
  EnvelopeReplies replies;
  if (!SendEnvelope(mail, recipients, refused, &replies)) return false;
  if (replies.mail.code != 250 || replies.acceptedRecipients == 0) {
    return EndRefusedEnvelope(mail, "RCPT TO:<" + recipients.back() + ">", replies, refused);
  }
  if (replies.data.code != 354) return RefusedAndReset(SmtpStep::kData, "DATA", replies.data);
  return SendMessage(&data, accepted);
}

bool UpstreamClient::CheckEnvelope(const std::string& from, const std::vector<std::string>& recipients) {
  if (!IsPlainAddress(from)) return Fail(UpstreamFailure::kSettings, "the sender is no plain address");
  if (recipients.empty()) return Fail(UpstreamFailure::kSettings, "no recipient");
  for (const std::string& to : recipients) {
    if (to.empty() || !IsPlainAddress(to)) {
      return Fail(UpstreamFailure::kSettings, "the recipient \"" + Printable(to) + "\" is no plain address");
    }
  }
  return true;
}

bool UpstreamClient::SendEnvelope(const std::string& mail, const std::vector<std::string>& recipients,
                                  std::vector<RefusedRecipient>* refused, EnvelopeReplies* replies) {
  std::vector<std::string> rcpts;
  for (const std::string& to : recipients) rcpts.push_back("RCPT TO:<" + to + ">");
  // A server that offers PIPELINING (RFC 2920) gets the envelope and DATA in
  // one go, and its replies are read in order: two round trips a message
  // instead of four. Without it, one command waits for the reply before.
  const bool pipelined = capabilities_.pipelining;
  if (pipelined) {
    std::vector<std::string> envelope = {mail};
    envelope.insert(envelope.end(), rcpts.begin(), rcpts.end());
    envelope.push_back("DATA");
    if (!SendLines(envelope)) {
      Close();
      return false;
    }
  }
  auto next = [&](const std::string& command, Reply* answer) {
    return pipelined ? ReplyTo(command, answer) : Command(command, answer);
  };
  if (!next(mail, &replies->mail)) return false;
  if (replies->mail.code != 250 && !pipelined) return RefusedAndReset(SmtpStep::kMailFrom, mail, replies->mail);
  step_ = SmtpStep::kRcptTo;
  for (size_t i = 0; i < rcpts.size(); ++i) {
    Reply reply;
    if (!next(rcpts[i], &reply)) return false;
    if (reply.code == 250 || reply.code == 251) {
      ++replies->acceptedRecipients;
    } else {
      refused->push_back({recipients[i], reply});
    }
  }
  step_ = SmtpStep::kData;
  return (!pipelined && replies->acceptedRecipients == 0) || next("DATA", &replies->data);
}

bool UpstreamClient::EndRefusedEnvelope(const std::string& mail, const std::string& lastRecipient,
                                        const EnvelopeReplies& replies, std::vector<RefusedRecipient>* refused) {
  // A pipelined DATA the server took anyway is ended with an empty
  // message, which it refuses for want of recipients.
  Reply reply;
  if (replies.data.code == 354 && (!SendData(".\r\n", 3) || !ReadReply(&reply))) return false;
  if (replies.mail.code != 250) {
    refused->clear();
    return RefusedAndReset(SmtpStep::kMailFrom, mail, replies.mail);
  }
  return RefusedAndReset(SmtpStep::kRcptTo, lastRecipient, refused->back().reply);
}

bool UpstreamClient::RefusedAndReset(SmtpStep step, const std::string& what, const Reply& reply) {
  // The refusal stays the failure reported, whatever RSET comes to.
  step_ = step;
  Refused("\"" + Printable(what) + "\"", reply);
  const UpstreamFailure refusal = failure_;
  Reply ignored;
  Command("RSET", &ignored);
  failure_ = refusal;
  return false;
}

bool UpstreamClient::SendMessage(std::string* data, Reply* accepted) {
  step_ = SmtpStep::kMessage;
  Show("* message data: " + std::to_string(data->size()) + " bytes");
  Show("> .");
  // The final dot goes with the message's last bytes: sent on its own, it
  // would wait for the acknowledgement of what went before (Nagle), which
  // the server delays while it waits for the dot, some 40 ms a message.
  *data += ".\r\n";
  for (size_t offset = 0; offset < data->size(); offset += kDataChunk) {
    if (!SendData(data->data() + offset, std::min(kDataChunk, data->size() - offset))) return false;
  }
  Reply reply;
  if (!ReadReply(&reply)) return false;
  if (reply.code != 250) return Refused("the message", reply);
  if (accepted != nullptr) *accepted = reply;
  return true;
}

bool UpstreamClient::Reset() {
  Reply reply;
  if (!Command("RSET", &reply)) return false;
  return reply.code == 250 || Refused("\"RSET\"", reply);
}

void UpstreamClient::Quit() {
  if (!stream_) return;
  const UpstreamFailure before = failure_;
  Reply reply;
  if (SendLine("QUIT")) Read(&reply, deadlines_.ForStep(std::min(settings_.replyTimeoutMs, kQuitWaitMs)));
  failure_ = before;
  Close();
}

}  // namespace mailkit
