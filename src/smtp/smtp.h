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
// Time-out: with a time-out set, Send fixes one deadline on the steady clock
// (Env::MonotonicMilliseconds) for the whole conversation. It is checked
// between the steps, and every wait inside a step is cut to the time that is
// left (never longer than the transport's 15 seconds), so an attempt ends
// within its time-out plus one 15-second wait (the connect wait), whatever
// the server does, and a step of the calendar clock changes nothing. Without
// a time-out (-1) only the 15-second bound of each wait holds.
//
// The message: its header lines are a list of fields written by one writer
// (smtp/headers.h) in the order X-Sender, To (when not empty), Cc (when not
// empty), From, Subject, Date, Message-ID, X-Mailer, Mime-Version,
// Content-Type; all of them 7-bit and within the line limit, in one
// character set for the mail (ChooseMailCharset over body, subject, display
// name and attachment name), which the text part names as its charset.
//
// Writes: every command goes out on its own and is followed by a read of the
// server's reply. The message after "data" is collected and goes out in as
// few sends as its size allows (one for a mail without a large attachment),
// so that no part of it waits for the acknowledgement of the one before;
// the bytes and their order are those of the message line by line.
#ifndef ALERTMAIL_SMTP_SMTP_H
#define ALERTMAIL_SMTP_SMTP_H

#include <cstdint>
#include <optional>
#include <string>

#include "platform/env.h"
#include "smtp/encoding.h"
#include "smtp/headers.h"

namespace alertmail {

// Room for one reply line, terminator included.
inline constexpr size_t kReplyLineBuffer = 8196;
// The most lines one reply may have; a reply that goes on beyond them is
// treated as one that could not be read.
inline constexpr int kMaxReplyLines = 1000;
// Bytes of an attachment encoded at a time: a whole number of base64 lines
// (57 bytes each), about 320 kB of text. Each window is sent before the next
// is encoded, so the encoded file is never held whole.
inline constexpr size_t kAttachmentWindow = 4096 * kBase64LineInput;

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
  // The X-Sender and From headers: the display name (shown quoted, or as
  // encoded-words) and the address (empty: the name alone; see
  // HeaderForm::kMailbox for an address the headers cannot hold).
  int SetFrom(const char* displayName, const char* address);
  int SetTo(const char* list);           // recipients, separated by "," or ";"
  int SetCc(const char* list);           // copy recipients, likewise
  int SetSubject(const char* text);
  // The Date and Message-ID headers' values, the same for every attempt of
  // one alert (MailDate, NewMessageId). Empty: Send makes them.
  int SetDate(const char* value);
  int SetMessageId(const char* value);
  // The local machine's fully qualified name as found once for the alert
  // (empty: it could not be found, or is too long; "SYSTEM" then stands in).
  // With it the session looks nothing up itself: it greets with it, derives
  // the envelope sender's domain from it and names it in a Message-ID it
  // makes. Without it (never set), Send looks the name up as the transport's
  // TCP_GetMachineName and TCP_GetDomainName do.
  int SetMachineName(const char* name);
  // Stores the body with its line ends made CR LF: a line feed becomes CR LF,
  // other carriage returns and line feeds are dropped. Dots stay as they are:
  // the body travels base64-encoded, so no line of the transmitted text can
  // start with one. Returns 1.
  int SetBody(const char* text);
  // The session's time-out in seconds; -1: none.
  void SetTimeout(int32_t seconds);

  // Runs one conversation with the server and sends the mail, with the file
  // at `attachmentPath` (null or empty: none) as its attachment when it can
  // be read. 1 when the server accepted the message, 0 otherwise. Nothing is
  // connected when the server name holds a control character, or the
  // envelope sender or a recipient list does not fit in a command
  // (FitsInCommand).
  int Send(const char* attachmentPath);

  // true when the text holds a single-byte control character (0x01-0x1F,
  // 0x7F); characters of several bytes never count as one.
  static bool HasControlChars(const std::string& text);
  // true when the text can stand between the angle brackets of a command
  // and be nothing more than that address: no control character (a second
  // command line) and no single-byte "<" or ">" (the end of the address,
  // then ESMTP parameters of the sender's choosing).
  static bool FitsInCommand(const std::string& text);

 private:
  friend class CSmtpTestAccess;

  // 1 while the session's deadline has not passed; otherwise releases the
  // socket, records "CSmtp::_check_timeout" with 10060 and returns 0.
  int _check_timeout();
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
  // What one Send writes besides the session's texts, fixed before it
  // connects: the mail's character set, the multipart boundary, the Date and
  // Message-ID, and the attachment's path and file name.
  struct Message {
    MailCharset charset;
    std::string boundary;
    std::string date;
    std::string messageId;
    std::string attachmentPath;
    std::string attachmentName;
  };

  // Writes the MIME part of the message: the text part and the attachment
  // part, up to the closing delimiter. 1 when what was sent of it went out
  // whole within the time-out; the rest is queued for the end of the message.
  int _send_body(const Message& message);

  // The steps of Send; each returns 1 to go on and 0 to end the conversation.
  int _open_session();                         // connect, greeting, helo
  int _send_envelope();                        // mail from, rcpt to
  int _send_headers(const Message& message);   // data, the header lines
  int _end_message();                          // ".", the server's verdict, quit
  int _send_attachment(const Message& message);
  // Sends a command (formatted with `text` when given), then checks the
  // time-out.
  int _put(const char* pattern, const char* text = nullptr);
  // The machine's name for helo, and the envelope sender derived from the
  // account and the machine's domain: from the name handed to the session,
  // or looked up.
  std::string _helo_name();
  std::string _derived_sender();

  // The message is written through these. _queue adds a line (formatted with
  // `text` when given) to m_outgoing; _queue_block adds encoded text, or,
  // when it is too large to be worth copying, sends what is queued and then
  // the block itself. _flush sends what is queued in one send. Whatever
  // goes out is followed by a time-out check. Each returns 1 to go on; 0
  // ends the attempt with the socket released: memory was short, the time
  // is up, or a send failed, after which the message must not be finished
  // (the server would take a truncated one for whole).
  int _queue(const char* pattern, const char* text = nullptr);
  int _queue_block(const char* data, size_t length);
  int _flush();
  int _send_message_bytes(const char* data, size_t length);

  int32_t m_timeout;
  std::string m_server;
  int32_t m_port;
  std::string m_to;
  std::string m_cc;
  std::string m_fromName;
  std::string m_fromAddress;
  std::string m_mailFrom;
  std::string m_subject;
  std::string m_body;
  std::string m_date;
  std::string m_messageId;
  std::optional<std::string> m_machineName;
  socket_t m_socket;
  // Bytes of the message not yet sent (see _queue).
  ByteBuffer m_outgoing;
  // The moment (Env::MonotonicMilliseconds) the running attempt's time-out
  // ends, which every check and every wait goes by; kNoDeadline without a
  // time-out.
  int64_t m_deadline;
};

}  // namespace alertmail

#endif  // ALERTMAIL_SMTP_SMTP_H
