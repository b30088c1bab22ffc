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

// Encoded text larger than this is sent from where it is instead of being
// copied behind the queued lines.
constexpr size_t kDirectSendBlock = 64 * 1024;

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
  m_outgoing.SetSize(0);
  if (_open_session(start) && _send_envelope(start) && _send_headers(start) &&
      _send_body(start, attachment)) {
    result = _end_message(start);
  }
  _release_socket();
  m_outgoing.Clear();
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

  // From here to the "." that ends it, the message is queued (see _queue):
  // nothing is read until then, and the server needs it only whole.
  const std::string from = HeaderText(m_from, false);
  return _queue(kXSender, from.c_str()) && (m_to.empty() || _queue(kToHeader, m_to.c_str())) &&
         (m_cc.empty() || _queue(kCcHeader, m_cc.c_str())) && _queue(kFromHeader, from.c_str()) &&
         _queue(kSubjectHeader, HeaderText(m_subject, false).c_str()) && _queue(kMailer);
}

int CSmtp::_send_body(std::time_t start, const std::string& attachmentPath) {
  if (!_check_timeout(start)) return 0;
  const std::string boundary = MakeBoundary();
  if (!_queue(kMimeVersion) || !_queue(kMultipart, boundary.c_str()) || !_queue(kEndOfHeaders) ||
      !_queue(kDelimiter, boundary.c_str()) || !_queue(kTextPart) || !_queue(kBase64Part)) {
    return 0;
  }
  {
    ByteBuffer encoded;
    // A mail without its text would be a corrupted one: give the attempt up.
    if (Base64EncodeString(m_body, &encoded) != 0) {
      _release_socket();
      return 0;
    }
    if (!_queue_block(start, encoded.data(), encoded.size())) return 0;
  }
  if (!_queue(kEndOfPart)) return 0;
  if (!_send_attachment(start, boundary, attachmentPath)) return 0;
  return _queue(kClosingDelimiter, boundary.c_str());
}

int CSmtp::_send_attachment(std::time_t start, const std::string& boundary,
                            const std::string& attachmentPath) {
  // An attachment that cannot be read or encoded is left out; the mail goes
  // out with its text part.
  if (attachmentPath.empty()) return 1;
  const std::string name = FileNameOf(attachmentPath);
  if (name.empty()) return 1;
  ByteBuffer content;
  // A file the encoder cannot take is not read at all: reading gigabytes
  // only to leave them out could exhaust the host's memory.
  if (ReadFileToString(attachmentPath.c_str(), &content, kBase64MaxInput) != 0) return 1;
  // The file is encoded a window at a time into one buffer, each window sent
  // before the next is encoded: the text is the one Base64EncodeString would
  // give for the whole file, without holding all of it (about 4/3 of the
  // file) in fresh memory. The window's room is the only memory encoding
  // needs, so without it the attachment is left out as if encoding failed.
  const size_t size = content.size();
  const size_t last = size > kAttachmentWindow ? kAttachmentWindow : size;
  ByteBuffer window;
  if (!window.Reserve(Base64EncodedCapacity(last) - 1)) return 1;

  if (!_queue(kDelimiter, boundary.c_str()) ||
      !_queue(kAttachmentPart, HeaderText(name, true).c_str()) || !_queue(kBase64Part)) {
    return 0;
  }
  const char* next = content.data();
  size_t left = size;
  for (; left > kAttachmentWindow; left -= kAttachmentWindow, next += kAttachmentWindow) {
    const size_t n = Base64EncodeLines(next, kAttachmentWindow, window.data());
    if (!_queue_block(start, window.data(), n)) return 0;
  }
  size_t n = 0;
  if (Base64Encode(next, static_cast<uint32_t>(left), window.data(), window.capacity() + 1, &n) !=
      0) {
    _release_socket();  // cannot happen with the room reserved above
    return 0;
  }
  return _queue_block(start, window.data(), n) && _queue(kEndOfPart);
}

int CSmtp::_end_message(std::time_t start) {
  if (!_queue(kEndOfMessage) || !_flush(start)) return 0;
  if (_read_reply(m_socket) != 250) return 0;
  // The server has taken the message: it counts as delivered whatever becomes
  // of the goodbye, so that a time-out now cannot make the driver send it
  // again.
  if (_check_timeout(start) && _put(start, kQuit)) _read_reply(m_socket);
  return 1;
}

int CSmtp::_queue(const char* pattern, const char* text) {
  const std::string_view line(pattern);
  const std::string_view value(text != nullptr ? text : "");
  if (!m_outgoing.Grow(line.size() + value.size())) {
    _release_socket();
    return 0;
  }
  const size_t n = FillPattern(line, value, m_outgoing.data() + m_outgoing.size());
  m_outgoing.SetSize(m_outgoing.size() + n);
  return 1;
}

int CSmtp::_queue_block(std::time_t start, const char* data, size_t length) {
  if (length > kDirectSendBlock) {
    return _flush(start) && _send_message_bytes(start, data, length);
  }
  if (!m_outgoing.Append(data, length)) {
    _release_socket();
    return 0;
  }
  return 1;
}

int CSmtp::_flush(std::time_t start) {
  if (m_outgoing.empty()) return _check_timeout(start);
  const int result = _send_message_bytes(start, m_outgoing.data(), m_outgoing.size());
  m_outgoing.SetSize(0);
  return result;
}

int CSmtp::_send_message_bytes(std::time_t start, const char* data, size_t length) {
  if (TCP_SendBuffer(m_socket, data, length, m_deadline) < 0) {
    _release_socket();
    return 0;
  }
  return _check_timeout(start);
}

}  // namespace alertmail
