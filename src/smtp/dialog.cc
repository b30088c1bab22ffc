// The SMTP conversation of a session and the MIME layout of its message.
//
// Sends are not examined: a send that failed shows in the reply read or the
// time-out check that follows it.
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/path.h"
#include "smtp/encoding.h"
#include "smtp/headers.h"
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
constexpr char kEndOfHeaders[] = "\r\n";
constexpr char kDelimiter[] = "--%s\r\n";
constexpr char kEndOfPart[] = "\r\n\r\n";
constexpr char kClosingDelimiter[] = "--%s--\r\n";
constexpr char kEndOfMessage[] = ".\r\n";
constexpr char kQuit[] = "quit\r\n";
constexpr char kMailer[] = "<zevizo>";

// Encoded text larger than this is sent from where it is instead of being
// copied behind the queued lines.
constexpr size_t kDirectSendBlock = 64 * 1024;

// The file's name and extension: what follows the path's last folder (or
// drive), as the platform writes paths.
std::string FileNameOf(const std::string& path) {
  return path.substr(FileNameOffset(path.data(), path.size()));
}

// The part of a machine name after its first dot, as TCP_GetDomainName
// gives it, or "SYSTEM" when it has none.
std::string DomainOf(const std::string& machineName) {
  const char* const end = machineName.data() + machineName.size();
  const char* dot = FindSingleByte(machineName.data(), end, '.');
  return dot == end ? std::string(kFallbackName) : std::string(dot + 1, end);
}

bool Accepted(int code) { return code == 250 || code == 251; }

// The header lines of a base64 part, after its delimiter.
std::string PartHeaders(const HeaderField& type, const MailCharset& charset) {
  std::string lines;
  AppendHeader(type, charset, &lines);
  AppendHeader(StructuredHeader("Content-Transfer-Encoding", "base64"), charset, &lines);
  lines += "\r\n";
  return lines;
}

}  // namespace

std::string CSmtp::_helo_name() {
  if (m_machineName.has_value()) return m_machineName->empty() ? kFallbackName : *m_machineName;
  char name[kNameBuffer];
  uint32_t size = sizeof name;
  if (!TCP_GetMachineName(name, &size) || size == 0) return kFallbackName;
  return name;
}

// Both parts are shorter than 256 bytes, so the address fits 512 bytes.
std::string CSmtp::_derived_sender() {
  std::string domain = kFallbackName;
  if (m_machineName.has_value()) {
    if (!m_machineName->empty()) domain = DomainOf(*m_machineName);
  } else {
    char name[kNameBuffer];
    uint32_t size = sizeof name;
    if (TCP_GetDomainName(name, &size) && size != 0) domain = name;
  }
  char user[kNameBuffer];
  const bool haveUser = CurrentEnv()->GetAccountName(user, sizeof user);
  return std::string(haveUser ? user : kFallbackName) + "@" + domain;
}

int CSmtp::_put(const char* pattern, const char* text) {
  if (text != nullptr) {
    TCP_SendFormatted(m_socket, pattern, text, m_deadline);
  } else {
    TCP_SendString(m_socket, pattern, m_deadline);
  }
  return _check_timeout();
}

int CSmtp::Send(const char* attachmentPath) {
  // Nothing from outside may turn into a second command line, or close the
  // address early and add parameters to the command.
  if (!FitsInCommand(m_mailFrom) || !FitsInCommand(m_to) || !FitsInCommand(m_cc) ||
      HasControlChars(m_server)) {
    return 0;
  }
  if (m_socket != kInvalidSocket) _release_socket();

  Message message;
  message.attachmentPath = OrEmpty(attachmentPath);
  if (!message.attachmentPath.empty()) message.attachmentName = FileNameOf(message.attachmentPath);
  message.charset = ChooseMailCharset({m_body, m_subject, m_fromName, message.attachmentName});
  message.boundary = MakeBoundary();
  Env* env = CurrentEnv();
  message.date = m_date.empty() ? MailDate(env->Now()) : m_date;
  message.messageId = m_messageId.empty() ? NewMessageId(m_machineName.value_or(std::string()))
                                          : m_messageId;

  m_deadline = m_timeout == -1
                   ? kNoDeadline
                   : env->MonotonicMilliseconds() + static_cast<int64_t>(m_timeout) * 1000;
  int result = 0;
  m_outgoing.SetSize(0);
  if (_open_session() && _send_envelope() && _send_headers(message) && _send_body(message)) {
    result = _end_message();
  }
  _release_socket();
  m_outgoing.Clear();
  m_deadline = kNoDeadline;
  return result;
}

int CSmtp::_open_session() {
  m_socket = TCP_InitConnection(m_server.c_str(), kService, m_port);
  if (!_check_timeout() || m_socket == kInvalidSocket) return 0;
  if (_read_reply(m_socket) != 220 || !_check_timeout()) return 0;

  if (!_put(kHelo, _helo_name().c_str())) return 0;
  if (_read_reply(m_socket) != 250) {
    // A server that does not like the machine's name may take the fallback.
    if (!_put(kHelo, kFallbackName)) return 0;
    if (_read_reply(m_socket) != 250) return 0;
  }
  return _check_timeout();
}

int CSmtp::_send_envelope() {
  if (m_mailFrom.empty()) m_mailFrom = _derived_sender();
  if (!_put(kMailFrom, m_mailFrom.c_str())) return 0;
  const int code = _read_reply(m_socket);
  if (!_check_timeout() || !Accepted(code)) return 0;

  const std::string* lists[] = {&m_to, &m_cc};
  for (const std::string* list : lists) {
    if (list->empty()) continue;
    if (!_send_parsed_address(m_socket, kRcptTo, list->c_str()) || !_check_timeout()) return 0;
  }
  return 1;
}

int CSmtp::_send_headers(const Message& message) {
  TCP_SendString(m_socket, kData, m_deadline);
  if (_read_reply(m_socket) != 354 || !_check_timeout()) return 0;

  // From here to the "." that ends it, the message is queued (see _queue):
  // nothing is read until then, and the server needs it only whole.
  std::vector<HeaderField> fields;
  fields.push_back(MailboxHeader("X-Sender", m_fromName, m_fromAddress));
  if (!m_to.empty()) fields.push_back(AddressListHeader("To", m_to));
  if (!m_cc.empty()) fields.push_back(AddressListHeader("Cc", m_cc));
  fields.push_back(MailboxHeader("From", m_fromName, m_fromAddress));
  fields.push_back(TextHeader("Subject", m_subject));
  fields.push_back(StructuredHeader("Date", message.date));
  fields.push_back(StructuredHeader("Message-ID", message.messageId));
  fields.push_back(StructuredHeader("X-Mailer", kMailer));
  fields.push_back(StructuredHeader("Mime-Version", "1.0"));
  fields.push_back(ContentTypeHeader("multipart/mixed", "boundary", message.boundary));
  std::string block;
  for (const HeaderField& field : fields) AppendHeader(field, message.charset, &block);
  block += kEndOfHeaders;
  return _queue_block(block.data(), block.size());
}

int CSmtp::_send_body(const Message& message) {
  if (!_check_timeout()) return 0;
  // The text part names the mail's character set, or US-ASCII for a body
  // that is 7-bit.
  const char* bodyCharset = HasEightBit(m_body) ? message.charset.name.c_str() : "us-ascii";
  const std::string partHeaders =
      PartHeaders(ContentTypeHeader("text/plain", "charset", bodyCharset), message.charset);
  if (!_queue(kDelimiter, message.boundary.c_str()) ||
      !_queue_block(partHeaders.data(), partHeaders.size())) {
    return 0;
  }
  {
    ByteBuffer encoded;
    // A mail without its text would be a corrupted one: give the attempt up.
    if (Base64EncodeString(m_body, &encoded) != 0) {
      _release_socket();
      return 0;
    }
    if (!_queue_block(encoded.data(), encoded.size())) return 0;
  }
  if (!_queue(kEndOfPart)) return 0;
  if (!_send_attachment(message)) return 0;
  return _queue(kClosingDelimiter, message.boundary.c_str());
}

int CSmtp::_send_attachment(const Message& message) {
  // An attachment that cannot be read or encoded is left out; the mail goes
  // out with its text part.
  if (message.attachmentName.empty()) return 1;
  ByteBuffer content;
  // A file the encoder cannot take is not read at all: reading gigabytes
  // only to leave them out could exhaust the host's memory.
  if (ReadFileToString(message.attachmentPath.c_str(), &content, kBase64MaxInput) != 0) return 1;
  // The file is encoded a window at a time into one buffer, each window sent
  // before the next is encoded: the text is the one Base64EncodeString would
  // give for the whole file, without holding all of it (about 4/3 of the
  // file) in fresh memory. The window's room is the only memory encoding
  // needs, so without it the attachment is left out as if encoding failed.
  const size_t size = content.size();
  const size_t last = size > kAttachmentWindow ? kAttachmentWindow : size;
  ByteBuffer window;
  if (!window.Reserve(Base64EncodedCapacity(last) - 1)) return 1;

  const std::string partHeaders = PartHeaders(
      ContentTypeHeader("application/octet-stream", "name", message.attachmentName),
      message.charset);
  if (!_queue(kDelimiter, message.boundary.c_str()) ||
      !_queue_block(partHeaders.data(), partHeaders.size())) {
    return 0;
  }
  const char* next = content.data();
  size_t left = size;
  for (; left > kAttachmentWindow; left -= kAttachmentWindow, next += kAttachmentWindow) {
    const size_t n = Base64EncodeLines(next, kAttachmentWindow, window.data());
    if (!_queue_block(window.data(), n)) return 0;
  }
  size_t n = 0;
  if (Base64Encode(next, static_cast<uint32_t>(left), window.data(), window.capacity() + 1, &n) !=
      0) {
    _release_socket();  // cannot happen with the room reserved above
    return 0;
  }
  return _queue_block(window.data(), n) && _queue(kEndOfPart);
}

int CSmtp::_end_message() {
  if (!_queue(kEndOfMessage) || !_flush()) return 0;
  if (_read_reply(m_socket) != 250) return 0;
  // The server has taken the message: it counts as delivered whatever becomes
  // of the goodbye, so that a time-out now cannot make the driver send it
  // again.
  if (_check_timeout() && _put(kQuit)) _read_reply(m_socket);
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

int CSmtp::_queue_block(const char* data, size_t length) {
  if (length > kDirectSendBlock) {
    return _flush() && _send_message_bytes(data, length);
  }
  if (!m_outgoing.Append(data, length)) {
    _release_socket();
    return 0;
  }
  return 1;
}

int CSmtp::_flush() {
  if (m_outgoing.empty()) return _check_timeout();
  const int result = _send_message_bytes(m_outgoing.data(), m_outgoing.size());
  m_outgoing.SetSize(0);
  return result;
}

int CSmtp::_send_message_bytes(const char* data, size_t length) {
  if (TCP_SendBuffer(m_socket, data, length, m_deadline) < 0) {
    _release_socket();
    return 0;
  }
  return _check_timeout();
}

}  // namespace alertmail
