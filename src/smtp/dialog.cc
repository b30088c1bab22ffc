// The SMTP conversation of a session and the MIME layout of its message.
//
// Sends are not examined: a send that failed shows in the reply read or the
// time-out check that follows it.
#include <cstring>

#include "common/text.h"
#include "platform/path.h"
#include "smtp/encoding.h"
#include "smtp/smtp.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

constexpr char kService[] = "smtp";
constexpr char kFallbackName[] = "SYSTEM";
constexpr size_t kNameBuffer = 256;

constexpr char kHelo[] = "helo %s\r\n";
constexpr char kMailFrom[] = "mail from:<%s>\r\n";
constexpr char kRcptTo[] = "rcpt to:<%s>\r\n";
constexpr char kData[] = "data\r\n";
constexpr char kXSender[] = "X-Sender: %s\r\n";
constexpr char kToHeader[] = "To: %s\r\n";
constexpr char kCcHeader[] = "Cc: %s\r\n";
constexpr char kFromHeader[] = "From: %s\r\n";
constexpr char kSubjectHeader[] = "Subject: %s\r\n";
constexpr char kMailer[] = "X-Mailer: <zevizo>\r\n";
constexpr char kMimeVersion[] = "Mime-Version: 1.0\r\n";
constexpr char kMultipart[] = "Content-Type: multipart/mixed; boundary=\"%s\"\r\n";
constexpr char kEndOfHeaders[] = "\r\n";
constexpr char kDelimiter[] = "--%s\r\n";
constexpr char kTextPart[] = "Content-Type: text/plain;\r\n";
constexpr char kBase64Part[] = "Content-Transfer-Encoding: base64\r\n\r\n";
constexpr char kAttachmentPart[] = "Content-Type: application/octet-stream; name=\"%s\"\r\n";
constexpr char kEndOfPart[] = "\r\n\r\n";
constexpr char kClosingDelimiter[] = "--%s--\r\n";
constexpr char kEndOfMessage[] = ".\r\n";
constexpr char kQuit[] = "quit\r\n";

// A text for a header line: every control character is written as a blank,
// so that the header occupies exactly one line. With `quote`, `"` and `\` are
// also escaped with a backslash, for the inside of a quoted string.
std::string HeaderText(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const size_t n = CharLen(p, end);
    if (n == 1 && IsControlByte(static_cast<unsigned char>(*p))) {
      out.push_back(' ');
    } else {
      if (n == 1 && quote && (*p == '"' || *p == '\\')) out.push_back('\\');
      out.append(p, n);
    }
    p += n;
  }
  return out;
}

// The file's name and extension: what follows the path's last folder (or
// drive), as the platform writes paths.
std::string FileNameOf(const std::string& path) {
  return path.substr(FileNameOffset(path.data(), path.size()));
}

// The machine's fully qualified name, or "SYSTEM".
std::string HeloName() {
  char name[kNameBuffer];
  uint32_t size = sizeof name;
  if (!TCP_GetMachineName(name, &size) || size == 0) return kFallbackName;
  return name;
}

// The envelope sender made of the account name and the machine's domain,
// "SYSTEM" standing in for either when it cannot be had. Both parts are
// shorter than 256 bytes, so the address fits 512 bytes.
std::string DerivedSender() {
  char domain[kNameBuffer];
  uint32_t size = sizeof domain;
  const bool haveDomain = TCP_GetDomainName(domain, &size) && size != 0;
  char user[kNameBuffer];
  const bool haveUser = CurrentEnv()->GetAccountName(user, sizeof user);
  return std::string(haveUser ? user : kFallbackName) + "@" + (haveDomain ? domain : kFallbackName);
}

bool Accepted(int code) { return code == 250 || code == 251; }

}  // namespace

int CSmtp::_put(std::time_t start, const char* pattern, const char* text) {
  if (text != nullptr) {
    TCP_SendFormatted(m_socket, pattern, text, m_deadline);
  } else {
    TCP_SendString(m_socket, pattern, m_deadline);
  }
  return _check_timeout(start);
}

int CSmtp::Send(const char* attachmentPath) {
  const std::string attachment = attachmentPath != nullptr ? attachmentPath : "";
  // Nothing from outside may turn into a second command line.
  if (HasControlChars(m_mailFrom) || HasControlChars(m_to) || HasControlChars(m_cc) ||
      HasControlChars(m_server)) {
    return 0;
  }
  if (m_socket != kInvalidSocket) _release_socket();

  Env* env = CurrentEnv();
  const std::time_t start = env->Now();
  m_deadline = m_timeout == -1
                   ? kNoDeadline
                   : env->MonotonicMilliseconds() + static_cast<int64_t>(m_timeout) * 1000;

  int result = 0;
  if (_open_session(start) && _send_envelope(start) && _send_headers(start) &&
      _send_body(start, attachment)) {
    result = _end_message(start);
  }
  _release_socket();
  m_deadline = kNoDeadline;
  return result;
}

int CSmtp::_open_session(std::time_t start) {
  m_socket = TCP_InitConnection(m_server.c_str(), kService, m_port);
  if (!_check_timeout(start) || m_socket == kInvalidSocket) return 0;
  if (_read_reply(m_socket) != 220 || !_check_timeout(start)) return 0;

  if (!_put(start, kHelo, HeloName().c_str())) return 0;
  if (_read_reply(m_socket) != 250) {
    // A server that does not like the machine's name may take the fallback.
    if (!_put(start, kHelo, kFallbackName)) return 0;
    if (_read_reply(m_socket) != 250) return 0;
  }
  return _check_timeout(start);
}

int CSmtp::_send_envelope(std::time_t start) {
  if (m_mailFrom.empty()) m_mailFrom = DerivedSender();
  if (!_put(start, kMailFrom, m_mailFrom.c_str())) return 0;
  const int code = _read_reply(m_socket);
  if (!_check_timeout(start) || !Accepted(code)) return 0;

  const std::string* lists[] = {&m_to, &m_cc};
  for (const std::string* list : lists) {
    if (list->empty()) continue;
    if (!_send_parsed_address(m_socket, kRcptTo, list->c_str()) || !_check_timeout(start)) {
      return 0;
    }
  }
  return 1;
}

int CSmtp::_send_headers(std::time_t start) {
  TCP_SendString(m_socket, kData, m_deadline);
  if (_read_reply(m_socket) != 354 || !_check_timeout(start)) return 0;

  const std::string from = HeaderText(m_from, false);
  if (!_put(start, kXSender, from.c_str())) return 0;
  if (!m_to.empty()) TCP_SendFormatted(m_socket, kToHeader, m_to.c_str(), m_deadline);
  if (!m_cc.empty()) TCP_SendFormatted(m_socket, kCcHeader, m_cc.c_str(), m_deadline);
  if (!_check_timeout(start)) return 0;
  if (!_put(start, kFromHeader, from.c_str())) return 0;
  if (!_put(start, kSubjectHeader, HeaderText(m_subject, false).c_str())) return 0;
  TCP_SendString(m_socket, kMailer, m_deadline);
  return 1;
}

int CSmtp::_send_body(std::time_t start, const std::string& attachmentPath) {
  if (!_check_timeout(start) || !_put(start, kMimeVersion)) return 0;
  const std::string boundary = MakeBoundary();
  if (!_put(start, kMultipart, boundary.c_str()) || !_put(start, kEndOfHeaders) ||
      !_put(start, kDelimiter, boundary.c_str()) || !_put(start, kTextPart) ||
      !_put(start, kBase64Part)) {
    return 0;
  }
  {
    ByteBuffer encoded;
    // A mail without its text would be a corrupted one: give the attempt up.
    if (Base64EncodeString(m_body, &encoded) != 0) {
      _release_socket();
      return 0;
    }
    TCP_SendBuffer(m_socket, encoded.data(), encoded.size(), m_deadline);
  }
  if (!_check_timeout(start) || !_put(start, kEndOfPart)) return 0;
  if (!_send_attachment(start, boundary, attachmentPath)) return 0;
  return _put(start, kClosingDelimiter, boundary.c_str());
}

int CSmtp::_send_attachment(std::time_t start, const std::string& boundary,
                            const std::string& attachmentPath) {
  // An attachment that cannot be read or encoded is left out; the mail goes
  // out with its text part.
  if (attachmentPath.empty()) return 1;
  const std::string name = FileNameOf(attachmentPath);
  if (name.empty()) return 1;
  ByteBuffer encoded;
  {
    ByteBuffer content;
    // A file the encoder cannot take is not read at all: reading gigabytes
    // only to leave them out could exhaust the host's memory.
    if (ReadFileToString(attachmentPath.c_str(), &content, kBase64MaxInput) != 0) return 1;
    if (Base64EncodeString(content.view(), &encoded) != 0) return 1;
  }  // the file's bytes are released before the slow part, the sending
  if (!_put(start, kDelimiter, boundary.c_str()) ||
      !_put(start, kAttachmentPart, HeaderText(name, true).c_str()) || !_put(start, kBase64Part)) {
    return 0;
  }
  TCP_SendBuffer(m_socket, encoded.data(), encoded.size(), m_deadline);
  return _check_timeout(start) && _put(start, kEndOfPart);
}

int CSmtp::_end_message(std::time_t start) {
  if (!_put(start, kEndOfMessage)) return 0;
  if (_read_reply(m_socket) != 250) return 0;
  // The server has taken the message: it counts as delivered whatever becomes
  // of the goodbye, so that a time-out now cannot make the driver send it
  // again.
  if (_check_timeout(start) && _put(start, kQuit)) _read_reply(m_socket);
  return 1;
}

}  // namespace alertmail
