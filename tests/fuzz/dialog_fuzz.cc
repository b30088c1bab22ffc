// A whole CSmtp::Send against a server whose replies come from the fuzzer,
// with envelope, headers, body and attachment (name and bytes) from the
// fuzzer too, in the single-byte and a double-byte code page. The session's
// socket is one end of a socket pair (the Env hands it out instead of a TCP
// socket); the other end holds the replies, then an orderly close.
//
// Properties:
// - an envelope sender or recipient list with a control character, "<" or
//   ">" connects nothing;
// - the commands are exactly those the replies call for, in order, and Send
//   reports success exactly when the server took the message;
// - whenever the message went out, it is one well-formed multipart message:
//   its header lines in their order, none longer than 998 bytes and all but
//   the recipients' 7-bit, reading back (unfolded, encoded-words decoded, each
//   of whole characters) as the texts with control characters written as
//   blanks; the display name before one address at most, the sender's when
//   it is a plain one; one character set for the text part and every
//   encoded-word; the body as SetBody stores it; the attachment's bytes and
//   its name, quoted or as an RFC 2231 parameter.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fixtures/mail_reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "smtp/smtp.h"
#include "transport/tcp.h"

namespace {

using alertmail::socket_t;

// Fixed identity (machine alpha.example.test, account operator), and a
// socket pair in place of every TCP socket.
class PairEnv : public alertmail::EnvWrapper {
 public:
  PairEnv() : EnvWrapper(alertmail::Env::Default()) {}
  fuzz::SocketPair* pair = nullptr;
  std::string replies;
  std::string fed;  // the part of the replies the pair's buffer took
  int sockets = 0;
  int handedOut = -1;
  ino_t handedOutInode = 0;  // its socket's, to tell it from a descriptor that took its number

  // Whether the descriptor handed out is still that socket.
  bool HandedOutStillOpen() const {
    struct stat info;
    return handedOut != -1 && fstat(handedOut, &info) == 0 && info.st_ino == handedOutInode;
  }

  socket_t OpenStreamSocket() override {
    if (pair == nullptr || ++sockets > 1) return alertmail::kInvalidSocket;
    fed = fuzz::FeedAndEnd(*pair, replies);
    // The session owns the near end from now on and closes it.
    handedOut = pair->near;
    pair->near = -1;
    struct stat info;
    handedOutInode = fstat(handedOut, &info) == 0 ? info.st_ino : 0;
    return handedOut;
  }
  int Connect(socket_t, uint32_t, uint16_t) override { return 0; }
  int GetLocalHostName(char* buffer, size_t size) override {
    if (size < 6) return -1;
    std::memcpy(buffer, "alpha", 6);
    return 0;
  }
  bool LookupHost(const char*, alertmail::HostEntry* out) override {
    out->officialName = "alpha.example.test";
    out->addresses = {0x0100007f};
    return true;
  }
  bool GetAccountName(char* buffer, size_t size) override {
    if (size < 9) return false;
    std::memcpy(buffer, "operator", 9);
    return true;
  }
};

// Whether a text holds a single-byte control character, or "<" or ">".
bool BreaksACommand(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = fuzz::CharacterLength(text.data() + at, text.size() - at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (n == 1 && ((c >= 0x01 && c <= 0x1f) || c == 0x7f || c == '<' || c == '>')) return true;
    at += n;
  }
  return false;
}

// A text for a header: control characters as blanks.
std::string Blanked(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t n = fuzz::CharacterLength(text.data() + at, text.size() - at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (n == 1 && ((c >= 0x01 && c <= 0x1f) || c == 0x7f)) {
      out += ' ';
    } else {
      out.append(text, at, n);
    }
    at += n;
  }
  return out;
}

bool EightBit(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool Utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3
             : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (n == 0 || at + n > text.size()) return false;
    uint32_t value = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t i = 1; i < n; ++i) {
      const unsigned char t = static_cast<unsigned char>(text[at + i]);
      if ((t & 0xc0) != 0x80) return false;
      value = (value << 6) | (t & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    at += n;
  }
  return true;
}

// The offsets in `text` where a character of `charset` starts, and its end:
// UTF-8 sequences, the code page's characters for GBK (a byte that starts no
// character is one of its own), bytes otherwise.
std::set<size_t> CharacterStarts(const std::string& text, const std::string& charset) {
  std::set<size_t> starts;
  for (size_t at = 0; at < text.size();) {
    starts.insert(at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = 1;
    if (charset == "utf-8") {
      n = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    } else if (charset == "gbk") {
      n = fuzz::CharacterLength(text.data() + at, text.size() - at);
    }
    at += n;
  }
  starts.insert(text.size());
  return starts;
}

// The mail's character set, as the module must choose it.
std::string ExpectedCharset(bool doubleByte, const std::vector<std::string>& texts) {
  bool eightBit = false, utf8 = true;
  for (const std::string& t : texts) {
    eightBit = eightBit || EightBit(t);
    utf8 = utf8 && Utf8(t);
  }
  if (!eightBit) return "us-ascii";
  if (doubleByte) return "gbk";
  return utf8 ? "utf-8" : "iso-8859-1";
}

// What a value of encoded-words reads back as (the blanks between words
// dropped); false when the value is not encoded-words of `charset`. When it
// reads back as `expected`, no word may end inside one of its characters.
bool ReadEncoded(const std::string& value, const std::string& charset, const std::string& expected,
                 std::string* text) {
  std::string wordCharset;
  std::vector<std::string> words;
  if (!testkit::DecodeEncodedWords(value, &wordCharset, &words) || wordCharset != charset) return false;
  text->clear();
  for (const std::string& w : words) *text += w;
  if (*text == expected) {
    const std::set<size_t> starts = CharacterStarts(expected, charset);
    size_t at = 0;
    for (const std::string& w : words) FUZZ_CHECK(starts.count(at += w.size()) != 0);
  }
  return true;
}

// An address a mailbox header shows: printable ASCII without blanks and
// without <>(),;"\, short enough for a line.
bool PlainAddress(const std::string& address) {
  if (address.empty() || address.size() > 994) return false;
  for (char ch : address) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::strchr("<>(),;\"\\", c) != nullptr) return false;
  }
  return true;
}

// Whether a fold may go at `at` in an address list without a blank of its
// own: after a "," or ";", or inside a stretch too long for any line, where
// the text gives no place to fold (a blank or separator before a non-blank).
bool MayInsertFold(const std::string& text, size_t at) {
  if (at == 0) return false;
  if (text[at - 1] == ',' || text[at - 1] == ';') return true;
  auto foldsAfter = [&text](size_t i) {
    return i + 1 < text.size() && text[i + 1] != ' ' &&
           (text[i] == ' ' || text[i] == ',' || text[i] == ';');
  };
  size_t start = at, end = at;
  while (start > 0 && !foldsAfter(start - 1)) --start;
  while (end < text.size() && !foldsAfter(end)) ++end;
  return end - start > 990;
}

// Whether folded address-list lines ("To: " taken off the first) read back
// as `text`: the blank that starts each continuation line either one of the
// text's own or one the fold inserted where MayInsertFold allows.
bool Refolds(const std::vector<std::string>& lines, const std::string& text) {
  if (text.compare(0, lines[0].size(), lines[0]) != 0) return false;
  std::set<size_t> reached = {lines[0].size()};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::set<size_t> next;
    for (size_t at : reached) {
      if (text.compare(at, line.size(), line) == 0) next.insert(at + line.size());
      if (MayInsertFold(text, at) &&
          text.compare(at, line.size() - 1, line, 1, std::string::npos) == 0) {
        next.insert(at + line.size() - 1);
      }
    }
    reached.swap(next);
  }
  return reached.count(text.size()) != 0;
}

bool HexRun(const std::string& text, size_t* at, size_t exactly = 0) {
  const size_t start = *at;
  while (*at < text.size() && std::strchr("0123456789abcdef", text[*at]) != nullptr && text[*at] != 0) ++*at;
  return *at > start && (exactly == 0 || *at - start == exactly);
}

// A file name the file system takes, made from the fuzzer's name.
std::string FileName(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (name.size() > 200) name.resize(200);
  if (name.empty() || name == "." || name == "..") name = "x" + name;
  return name;
}

// What the client must send, and the result it must report, for the replies
// of the server. The message itself is left out: `message` says where it goes.
struct Expected {
  std::string before;  // up to and including "data"
  bool message = false;
  std::string after;  // "." and "quit", as far as they go
  int result = 0;
};

Expected Converse(const std::string& replies, const std::string& mailFrom, const std::string& to) {
  Expected e;
  size_t at = 0;
  auto reply = [&] { return fuzz::ReferenceReply(replies, &at, alertmail::kMaxReplyLines); };
  if (reply() != 220) return e;
  e.before += "helo alpha.example.test\r\n";
  if (reply() != 250) {
    e.before += "helo SYSTEM\r\n";
    if (reply() != 250) return e;
  }
  e.before += "mail from:<" + (mailFrom.empty() ? std::string("operator@example.test") : mailFrom) + ">\r\n";
  const int sender = reply();
  if (sender != 250 && sender != 251) return e;
  if (!to.empty() && !fuzz::ReferenceRecipients(to, replies, &at, &e.before)) return e;
  e.before += "data\r\n";
  if (reply() != 354) return e;
  e.message = true;
  e.after = ".\r\n";
  if (reply() != 250) return e;
  e.after += "quit\r\n";
  e.result = 1;
  return e;
}

// What the sender set and what the headers must hold.
struct Sent {
  bool doubleByte;
  std::string mailFrom, fromName, to, subject, body, name, content;
  bool attached, machineHanded;
};

void CheckMailbox(const testkit::HeaderField& field, const Sent& sent, const std::string& charset) {
  std::string value = field.Unfolded();
  if (PlainAddress(sent.mailFrom)) {
    const std::string shown = " <" + sent.mailFrom + ">";
    FUZZ_CHECK(value.size() > shown.size() &&
               value.compare(value.size() - shown.size(), shown.size(), shown) == 0);
    value.resize(value.size() - shown.size());
  }
  const std::string name = Blanked(sent.fromName);
  std::string read;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    FUZZ_CHECK(!EightBit(name));
    FUZZ_CHECK(testkit::ReadQuotedString(value, &read));  // one quoted name, nothing after it
  } else {
    FUZZ_CHECK(ReadEncoded(value, charset, name, &read));
  }
  FUZZ_CHECK(read == name);
}

void CheckHeaders(const std::string& headers, const Sent& sent, const std::string& charset) {
  std::vector<testkit::HeaderField> fields;
  FUZZ_CHECK(testkit::ReadHeaderFields(headers, &fields));
  std::vector<std::string> names = {"X-Sender"};
  if (!sent.to.empty()) names.push_back("To");
  for (const char* n : {"From", "Subject", "Date", "Message-ID", "X-Mailer", "Mime-Version", "Content-Type"}) {
    names.push_back(n);
  }
  FUZZ_CHECK(fields.size() == names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(fields[i].name == names[i]);
    // Only the recipients go as the host gave them: no header can carry an
    // 8-bit address otherwise.
    if (names[i] != "To") FUZZ_CHECK(!EightBit(fields[i].Unfolded()));
  }
  // X-Sender and From hold the same mailbox; their lines may differ, as
  // the names' lengths move the folds and the first encoded-word's room.
  const size_t from = sent.to.empty() ? 1 : 2;
  CheckMailbox(fields[0], sent, charset);
  CheckMailbox(fields[from], sent, charset);
  // (A run of blanks longer than a line cannot be folded; it is dropped.)
  const std::string to = Blanked(sent.to);
  if (!to.empty() && to.find(std::string(990, ' ')) == std::string::npos) {
    FUZZ_CHECK(Refolds(fields[1].lines, to));
  }
  const testkit::HeaderField& subject = fields[from + 1];
  const std::string text = Blanked(sent.subject);
  std::string read;
  if (EightBit(text)) {
    FUZZ_CHECK(ReadEncoded(subject.Unfolded(), charset, text, &read));
  } else if (text.size() + 9 <= 998) {
    FUZZ_CHECK(subject.lines.size() == 1);
    read = subject.Unfolded();
  } else if (!ReadEncoded(subject.Unfolded(), charset, text, &read)) {
    read = subject.Unfolded();
  }
  FUZZ_CHECK(read == text);

  // "Mon, 15 Jul 2024 09:30:05 +0000"
  const std::string date = fields[from + 2].Unfolded();
  FUZZ_CHECK(date.size() == 31 && date[3] == ',' && date[4] == ' ' && date[7] == ' ' &&
             date[11] == ' ' && date[16] == ' ' && date[19] == ':' && date[22] == ':' &&
             date[25] == ' ' && (date[26] == '+' || date[26] == '-'));
  const std::string id = fields[from + 3].Unfolded();
  size_t at = 1;
  FUZZ_CHECK(id.size() > 2 && id[0] == '<' && id.back() == '>');
  for (int run = 0; run < 3; ++run) FUZZ_CHECK(HexRun(id, &at) && id[at++] == '.');
  FUZZ_CHECK(HexRun(id, &at, 16) && id[at++] == '@');
  const std::string right = sent.machineHanded ? "alpha.example.test" : "alertmail.invalid";
  FUZZ_CHECK(id.substr(at) == right + ">");
  FUZZ_CHECK(fields[from + 4].Unfolded() == "<zevizo>");
  FUZZ_CHECK(fields[from + 5].Unfolded() == "1.0");
}

void CheckMessage(const std::string& message, const Sent& sent) {
  testkit::Mail mail;
  FUZZ_CHECK(testkit::ReadMail(message, &mail));
  const std::string body = fuzz::ReferenceBody(sent.body);
  std::vector<std::string> texts = {body, sent.subject, sent.fromName};
  if (sent.attached) texts.push_back(sent.name);
  const std::string charset = ExpectedCharset(sent.doubleByte, texts);
  CheckHeaders(mail.headers, sent, charset);

  FUZZ_CHECK(mail.parts.size() == (sent.attached ? 2u : 1u));
  FUZZ_CHECK(mail.parts[0].headers == "Content-Type: text/plain; charset=\"" +
                                          (EightBit(body) ? charset : std::string("us-ascii")) +
                                          "\"\r\nContent-Transfer-Encoding: base64\r\n");
  FUZZ_CHECK(mail.parts[0].content == body);
  if (sent.attached) {
    std::vector<testkit::HeaderField> fields;
    FUZZ_CHECK(testkit::ReadHeaderFields(mail.parts[1].headers, &fields) && fields.size() == 2);
    FUZZ_CHECK(fields[0].name == "Content-Type" && fields[1].name == "Content-Transfer-Encoding" &&
               fields[1].Unfolded() == "base64");
    const std::string type = fields[0].Unfolded();
    FUZZ_CHECK(type.compare(0, 25, "application/octet-stream;") == 0 && !EightBit(type));
    std::string parameterCharset, name;
    FUZZ_CHECK(testkit::ReadParameter(type, "name", &parameterCharset, &name));
    FUZZ_CHECK(name == Blanked(sent.name));
    FUZZ_CHECK(parameterCharset == (EightBit(name) ? charset : std::string()));
    FUZZ_CHECK(mail.parts[1].content == sent.content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = alertmail::TCP_StartWinSockets() != 0;
  FUZZ_CHECK(started);
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const bool doubleByte = fuzz::UseCodePage(flags & 1) && (flags & 1) != 0;
  const std::string mailFrom = input.Text();
  const std::string from = input.Text();
  const std::string to = input.Text();
  const std::string subject = input.Text();
  const std::string body = input.Text();
  const bool attached = (flags & 2) != 0;
  const std::string name = FileName(input.Text());
  const uint16_t contentSize = input.U16();
  std::string content;
  for (uint16_t i = 0; i < contentSize && !input.empty(); ++i) content.push_back(static_cast<char>(input.Byte()));

  const std::string path = fuzz::ScratchFolder("alertmail-fuzz") + "/" + name;
  if (attached) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

  fuzz::SocketPair pair;
  fuzz::Collector sentToServer(pair.far);
  PairEnv env;
  env.pair = &pair;
  env.replies = input.Rest();
  alertmail::Env* previous = alertmail::SetEnvForTesting(&env);
  int result;
  {
    alertmail::CSmtp session;
    session.SetServer("127.0.0.1");
    session.SetPort(25);
    session.SetMailFrom(mailFrom.c_str());
    session.SetFrom(from.c_str(), mailFrom.c_str());
    if (flags & 4) session.SetMachineName("alpha.example.test");
    session.SetTo(to.c_str());
    session.SetSubject(subject.c_str());
    session.SetBody(body.c_str());
    session.SetTimeout(30);
    result = session.Send(attached ? path.c_str() : "");
    // Send has closed its socket on its way out, whatever the server did.
    FUZZ_CHECK(!env.HandedOutStillOpen());
  }
  alertmail::SetEnvForTesting(previous);
  if (attached) std::remove(path.c_str());

  if (BreaksACommand(mailFrom) || BreaksACommand(to)) {
    FUZZ_CHECK(result == 0 && env.sockets == 0);
    shutdown(pair.near, SHUT_WR);  // ends the collector's stream
    FUZZ_CHECK(sentToServer.Finish().empty());
    return 0;
  }
  FUZZ_CHECK(env.sockets == 1);
  const std::string sent = sentToServer.Finish();
  const Expected expected = Converse(env.fed, mailFrom, to);
  FUZZ_CHECK(result == expected.result);
  FUZZ_CHECK(sent.compare(0, expected.before.size(), expected.before) == 0);
  std::string rest = sent.substr(expected.before.size());
  if (expected.message) {
    const size_t end = rest.find("\r\n.\r\n");
    FUZZ_CHECK(end != std::string::npos);
    const Sent given{doubleByte, mailFrom, from,     to, subject, body, name,
                     content,    attached, (flags & 4) != 0};
    CheckMessage(rest.substr(0, end + 2), given);
    rest.erase(0, end + 2);
  }
  FUZZ_CHECK(rest == expected.after);
  return 0;
}
