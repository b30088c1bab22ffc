// The deadlines of one connection, set once for its whole life: a limit for
// each command (each write of a command or of a piece of the message data,
// each reply waited for, the TLS handshake) and limits over spans of the
// conversation (the connection as a whole, its opening, one message). Every
// wait ends at the earliest of its own limit and the ends of the spans under
// way, so that a server that answers each command in time but drags the
// whole out is still cut off at the span's limit; when a wait timed out, the
// policy names the limit that ended it.
//
// A span's clock starts when the conversation reaches it (Start) and stops
// when the span is over (Stop); a span without a limit (0) bounds nothing.
//
// Threading: a policy belongs to one connection, and to one thread at a time.
#ifndef ALERTMAIL_TOOLS_MAILKIT_DEADLINE_POLICY_H
#define ALERTMAIL_TOOLS_MAILKIT_DEADLINE_POLICY_H

#include <string>

#include "mailkit/io/io.h"

namespace mailkit {

// The spans of a conversation a limit can be set over.
enum class Span {
  kConnection,  // from connecting to the end of QUIT
  kOpening,     // connecting, the greeting, EHLO, TLS, AUTH
  kMessage,     // one transaction: MAIL FROM to the reply after the data
};

// When one wait ends, and which limit sets that moment.
struct WaitBound {
  Deadline at = Deadline::max();
  int stepMs = 0;         // the wait's own limit
  bool bySpan = false;    // a span ends first (or together with the step)
  Span span = Span::kConnection;
  int spanMs = 0;         // that span's limit
};

class DeadlinePolicy {
 public:
  // `commandMs`: the limit of each command; no span has a limit.
  explicit DeadlinePolicy(int commandMs = 60000);

  // The limit of `span` in milliseconds; 0 (or less): none. Counts from the
  // span's next Start.
  void SetLimit(Span span, int milliseconds);
  void Start(Span span);
  void Stop(Span span);

  // The bound of a wait of the command limit.
  WaitBound ForCommand() const { return ForStep(commandMs_); }
  // The bound of a wait with a limit of its own (connecting, QUIT's reply).
  WaitBound ForStep(int stepMs) const;
  // The earliest end of the spans under way; Deadline::max() when none
  // bounds the conversation.
  Deadline SpansEnd() const;

  // The limit that ended a wait of `bound`, in words for a failure text:
  // "1.5 s" (the step's), "30 s, the time the connection may take to be
  // ready" (a span's).
  static std::string Describe(const WaitBound& bound);
  // Whether a span ended a wait of `bound`: it set the bound and has passed.
  static bool EndedBySpan(const WaitBound& bound);

 private:
  struct Limit {
    int milliseconds = 0;
    Deadline end = Deadline::max();  // while the span is under way
  };
  static constexpr int kSpans = 3;
  int commandMs_;
  Limit spans_[kSpans];
};

// A length of time for people: "1 s", "1.5 s", "12 s" (to the tenth).
std::string SecondsText(int milliseconds);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_DEADLINE_POLICY_H
