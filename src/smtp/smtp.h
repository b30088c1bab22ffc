// CSmtp: the module's SMTP client. One object carries everything one mail
// needs (server, port, addresses, header texts, body, time-out) and the socket
// of its one connection; Send runs one whole conversation and delivers the
// mail as a MIME multipart message (a base64 text part and an optional base64
// attachment).
//
// Texts are byte strings in the process's multibyte code page. The object
// owns its texts and its socket and is not copied; it belongs to the one
// thread that uses it. Every socket is closed on every path: by Send when it
// ends, by a failed time-out check, or by the destructor.
//
// Time-out: with a time-out set, the conversation is checked against it
// between its steps, and every wait inside a step is also cut to the time
// that is left (never longer than the transport's 15 seconds). An attempt
// therefore ends within its time-out plus one 15-second wait (the connect
// wait), whatever the server does. Without a time-out (-1) only the 15-second
// bound of each wait holds.
#ifndef ALERTMAIL_SMTP_SMTP_H
#define ALERTMAIL_SMTP_SMTP_H

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/env.h"

namespace alertmail {

// Room for one reply line, terminator included.
inline constexpr size_t kReplyLineBuffer = 8196;
// The most lines one reply may have; a reply that goes on beyond them is
// treated as one that could not be read.
inline constexpr int kMaxReplyLines = 1000;

class CSmtp {
 public:
  CSmtp();
  ~CSmtp();
  CSmtp(const CSmtp&) = delete;
  CSmtp& operator=(const CSmtp&) = delete;

  // Store the value unchanged (a null text as the empty one); return 1.
  int SetServer(const char* server);  // name or dotted address
  int SetPort(int32_t port);          // network byte order; -1: the "smtp" service's port
  int SetMailFrom(const char* address);  // envelope sender; empty: derived at Send
  int SetFrom(const char* text);         // X-Sender and From headers
  int SetTo(const char* list);           // recipients, separated by "," or ";"
  int SetCc(const char* list);           // copy recipients, likewise
  int SetSubject(const char* text);
  // Stores the body with its line ends made CR LF: a line feed (the session's
  // line-break character) becomes CR LF, other carriage returns and line feeds
  // are dropped. Dots stay as they are: the body travels base64-encoded, so no
  // line of the transmitted text can start with one. Returns 1.
  int SetBody(const char* text);
  // The session's time-out in seconds; -1: none.
  void SetTimeout(int32_t seconds);

  // Runs one conversation with the server and sends the mail, with the file
  // at `attachmentPath` (null or empty: none) as its attachment when it can
  // be read. 1 when the server accepted the message, 0 otherwise. Nothing is
  // connected when the envelope sender, a recipient list or the server name
  // holds a control character.
  int Send(const char* attachmentPath);

  // true when the text holds a single-byte control character (0x01-0x1F,
  // 0x7F); characters of several bytes never count as one.
  static bool HasControlChars(const std::string& text);

 private:
  friend class CSmtpTestAccess;

  // 1 while the session is within its time-out; otherwise releases the
  // socket, records "CSmtp::_check_timeout" with 10060 and returns 0.
  // `start`: the session's start in calendar seconds.
  int _check_timeout(std::time_t start);
  // Closes m_socket. 1 when no socket is left open, 0 when closing failed
  // (recorded; the handle stays).
  int _release_socket();
  // Reads one reply, which may span several lines, and returns its code: the
  // value at the start of the first line whose leading digits are followed by
  // its end or a blank and give a value other than 0. -1 when a line cannot
  // be read or the reply has more than kMaxReplyLines lines.
  int _read_reply(socket_t socket);
  // Sends `pattern` (one "%s") with each address of `list` (separated by ","
  // or ";", blanks after a separator skipped) and reads each reply. 1 when
  // every address was answered with 250 or 251; stops at the first other one.
  int _send_parsed_address(socket_t socket, const char* pattern, const char* list);
  // Writes the MIME part of the message: the text part and the attachment
  // part, up to the closing delimiter. 1 when written within the time-out.
  int _send_body(std::time_t start, const std::string& attachmentPath);

  // The steps of Send; each returns 1 to go on and 0 to end the conversation.
  int _open_session(std::time_t start);   // connect, greeting, helo
  int _send_envelope(std::time_t start);  // mail from, rcpt to
  int _send_headers(std::time_t start);   // data, the header lines
  int _end_message(std::time_t start);    // ".", the server's verdict, quit
  int _send_attachment(std::time_t start, const std::string& boundary,
                       const std::string& attachmentPath);
  // Sends a text (formatted with `text` when given), then checks the time-out.
  int _put(std::time_t start, const char* pattern, const char* text = nullptr);

  char m_lineBreak;
  int32_t m_timeout;
  std::string m_server;
  int32_t m_port;
  std::string m_to;
  std::string m_cc;
  std::string m_from;
  std::string m_mailFrom;
  std::string m_subject;
  std::string m_body;
  socket_t m_socket;
  // The moment (Env::MonotonicMilliseconds) the running attempt's time-out
  // ends, which cuts every wait; kNoDeadline without a time-out.
  int64_t m_deadline;
};

}  // namespace alertmail

#endif  // ALERTMAIL_SMTP_SMTP_H
