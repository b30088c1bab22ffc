// The session object: its setters and the helpers the dialog is built from.
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/text.h"
#include "smtp/smtp.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

constexpr int kTimedOut = SOCK_ETIMEDOUT;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

CSmtp::CSmtp()
    : m_timeout(-1),
      m_port(-1),
      m_socket(kInvalidSocket),
      m_deadline(kNoDeadline) {}

CSmtp::~CSmtp() {
  if (m_socket != kInvalidSocket) _release_socket();
}

int CSmtp::SetServer(const char* server) {
  m_server = OrEmpty(server);
  return 1;
}

int CSmtp::SetPort(int32_t port) {
  m_port = port;
  return 1;
}

int CSmtp::SetMailFrom(const char* address) {
  m_mailFrom = OrEmpty(address);
  return 1;
}

int CSmtp::SetFrom(const char* displayName, const char* address) {
  m_fromName = OrEmpty(displayName);
  m_fromAddress = OrEmpty(address);
  return 1;
}

int CSmtp::SetTo(const char* list) {
  m_to = OrEmpty(list);
  return 1;
}

int CSmtp::SetCc(const char* list) {
  m_cc = OrEmpty(list);
  return 1;
}

int CSmtp::SetSubject(const char* text) {
  m_subject = OrEmpty(text);
  return 1;
}

int CSmtp::SetDate(const char* value) {
  m_date = OrEmpty(value);
  return 1;
}

int CSmtp::SetMessageId(const char* value) {
  m_messageId = OrEmpty(value);
  return 1;
}

int CSmtp::SetMachineName(const char* name) {
  m_machineName = OrEmpty(name);
  return 1;
}

int CSmtp::SetBody(const char* text) {
  std::string result;
  if (text != nullptr) {
    const char* p = text;
    const char* const end = text + std::strlen(text);
    result.reserve(static_cast<size_t>(end - p) + static_cast<size_t>(end - p) / 32 + 2);
    while (p < end) {
      // A run of 7-bit bytes other than CR and LF is single-byte characters
      // in every code page the module meets, and goes over as it is.
      const char* run = p;
      while (run < end && static_cast<unsigned char>(*run) < 0x80 && *run != '\r' && *run != '\n') ++run;
      if (run != p) {
        result.append(p, static_cast<size_t>(run - p));
        p = run;
        continue;
      }
      const size_t n = CharLen(p, end);
      if (n == 1 && *p == '\n') {
        result.append("\r\n", 2);
      } else if (n != 1 || *p != '\r') {
        result.append(p, n);
      }
      p += n;
    }
  }
  m_body.swap(result);
  return 1;
}

void CSmtp::SetTimeout(int32_t seconds) { m_timeout = seconds; }

bool CSmtp::HasControlChars(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const size_t n = CharLen(p, end);
    if (n == 1 && IsControlByte(static_cast<unsigned char>(*p))) return true;
    p += n;
  }
  return false;
}

bool CSmtp::FitsInCommand(const std::string& text) {
  const char* const end = text.data() + text.size();
  return !HasControlChars(text) && FindAnySingleByte(text.data(), end, "<>") == end;
}

int CSmtp::_check_timeout() {
  if (m_deadline == kNoDeadline) return 1;
  if (CurrentEnv()->MonotonicMilliseconds() < m_deadline) return 1;
  _release_socket();
  CurrentEnv()->SetSocketLastError(kTimedOut);
  RecordError("CSmtp::_check_timeout", kTimedOut);
  return 0;
}

int CSmtp::_release_socket() {
  if (m_socket == kInvalidSocket) return 1;
  Env* env = CurrentEnv();
  if (env->CloseSocket(m_socket) != 0) {
    RecordError("CSmtp::_release_socket - closesocket", env->SocketLastError());
    return 0;
  }
  m_socket = kInvalidSocket;
  return 1;
}

int CSmtp::_read_reply(socket_t socket) {
  char line[kReplyLineBuffer];
  // A server may not keep the thread with a reply that never ends.
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    if (!TCP_GetLine(socket, line, sizeof line, m_deadline)) return -1;
    // The digits are single-byte characters, and the line starts on a
    // character, so stepping over digit bytes never lands inside a character.
    const char* p = line;
    while (IsDigit(*p)) ++p;
    // A hyphen after the code marks a continuation line; a line whose value
    // is 0 is passed over like one.
    if (*p != '\0' && *p != ' ') continue;
    const int code = ParseDecimal(line);
    if (code != 0) return code;
  }
  return -1;
}

int CSmtp::_send_parsed_address(socket_t socket, const char* pattern, const char* list) {
  if (pattern == nullptr || list == nullptr || socket == kInvalidSocket) return 0;
  const size_t length = std::strlen(list);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    RecordError("_send_parsed_address - malloc", 0);
    return 0;
  }
  std::memcpy(copy, list, length + 1);
  char* const end = copy + length;
  char* address = copy;
  int result = 0;
  while (address < end) {
    char* separator = address + (FindAnySingleByte(address, end, ",;") - address);
    const bool last = separator == end;
    *separator = '\0';
    TCP_SendFormatted(socket, pattern, address, m_deadline);
    const int code = _read_reply(socket);
    if (code != 250 && code != 251) break;
    if (last) {
      result = 1;
      break;
    }
    // Blanks after a separator do not belong to the next address; they are
    // single-byte characters at a character's start.
    address = separator + 1;
    while (*address == ' ') ++address;
  }
  std::free(copy);
  return result;
}

}  // namespace alertmail
