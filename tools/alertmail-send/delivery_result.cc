#include "delivery_result.h"

#include "alertmail/extension.h"
#include "exit_status.h"
#include "mailkit/base/text.h"
#include "output.h"

namespace alertmail_send {

namespace {

constexpr int kAttempts = 3;

using mailkit::RelayedConversation;

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// The exit status of a failed delivery from the attempt that decided it: a
// 5xx it got is permanent (1); no connection, a time-out, a 4xx is
// temporary (75), so that the caller may try again. An opening of the
// relay's that failed for good (a certificate that is not trusted, no
// STARTTLS where it is required), or a message refused for its size, is
// answered with that failure on the later attempts: trying again cannot
// mend it (1).
int ExitStatusOfAttempt(const RelayedConversation& attempt) {
  if (attempt.repeatedFailure) return kExitFailed;
  mailkit::DeliveryOutcome outcome;
  outcome.replyCode = attempt.failedCode;
  return ExitStatusWithoutQueue(outcome);
}

// The conversation whose message the server accepted, whenever its reply
// came; null when none.
const RelayedConversation* AcceptedMessage(const std::vector<RelayedConversation>& conversations) {
  for (const RelayedConversation& c : conversations) {
    if (c.messageSent && c.messageReplyCode >= 200 && c.messageReplyCode < 300) return &c;
  }
  return nullptr;
}

// The attempt that decided: the last one that reached the server (the
// relay answers the ones after a message that went out itself).
size_t DecidingAttempt(const std::vector<RelayedConversation>& conversations) {
  for (size_t i = conversations.size(); i > 0; --i) {
    if (!conversations[i - 1].heldBack) return i - 1;
  }
  return conversations.size() - 1;
}

bool Refused(const std::vector<mailkit::RecipientRefusal>& refused, const std::string& recipient) {
  for (const mailkit::RecipientRefusal& r : refused) {
    if (mailkit::Lower(r.address) == mailkit::Lower(recipient)) return true;
  }
  return false;
}

// The server took the message, for every recipient or for all but
// `refused`.
DeliveryResult Delivered(const std::vector<mailkit::RecipientRefusal>& refused, const DeliveryFacts& facts) {
  DeliveryResult result;
  if (refused.empty()) {
    result.line = "delivered";
    result.logged.push_back({"delivered", facts.recipients, ""});
    return result;
  }
  std::vector<std::string> reached;
  for (const std::string& r : facts.recipients) {
    if (!Refused(refused, r)) reached.push_back(r);
  }
  result.line = "delivered to " + Joined(reached, ", ");
  result.logged.push_back({"delivered", reached, ""});
  bool permanent = false;
  for (const mailkit::RecipientRefusal& r : refused) {
    const std::string why = "the server answered \"" + r.reply + "\" to \"" + r.command + "\"";
    result.reason += (result.reason.empty() ? "" : "; ") + ("not delivered to " + r.address + ": " + why);
    result.logged.push_back({"not delivered", {r.address}, why});
    permanent = permanent || r.code >= 500;
  }
  result.line += "; " + result.reason;
  result.exitStatus = permanent ? kExitFailed : kExitTempFail;
  return result;
}

// Why the delivery failed, and its exit status, from what the program saw.
std::string WhyNotDelivered(const DeliveryFacts& facts, int* exitStatus) {
  const std::vector<RelayedConversation>& conversations = facts.conversations;
  *exitStatus = kExitFailed;
  if (facts.path == Path::kDirect) {
    // Nothing tells a refusal from a server that was down: try again.
    if (facts.status == EXT_STATUS_SEND_FAILED) *exitStatus = kExitTempFail;
    return "not known (the library reports only its status; run without --direct to see why)";
  }
  if (conversations.empty()) return "the library made no connection";
  const size_t decided = DecidingAttempt(conversations);
  const RelayedConversation& attempt = conversations[decided];
  *exitStatus = ExitStatusOfAttempt(attempt);
  // The connection to the server failed for good on an earlier attempt
  // (or the message was refused for its size); the relay answered the
  // later ones with that failure.
  if (attempt.repeatedFailure) return attempt.upstreamFailure;
  return "(attempt " + std::to_string(decided + 1) + ") " + mailkit::DescribeFailure(attempt, facts.server);
}

DeliveryResult NotDelivered(const DeliveryFacts& facts) {
  DeliveryResult result;
  const std::string statusText = StatusText(facts.status);
  if (facts.status == EXT_STATUS_INVALID_ARGUMENT) {
    result.exitStatus = kExitUsage;
    result.reason = "the library refused the arguments (status " + statusText + ")";
    result.line = "not delivered: " + result.reason;
    result.logged.push_back({"not delivered", facts.recipients, result.reason});
    return result;
  }
  const std::string why = WhyNotDelivered(facts, &result.exitStatus);
  result.reason = why;
  if (ALERTMAIL_STATUS_SUCCEEDED(facts.status)) {
    // The library was told the server had the message; its reply, which
    // came later, refused it (or never came).
    result.line = "not delivered: " + why;
  } else if (facts.status == EXT_STATUS_SEND_FAILED) {
    result.line = "not delivered after " + std::to_string(kAttempts) + " attempts: status " + statusText +
                  "; last error: " + why;
  } else {
    result.line = "not delivered: status " + statusText + "; last error: " + why;
  }
  result.logged.push_back({"not delivered", facts.recipients, why});
  return result;
}

}  // namespace

DeliveryResult JudgeDelivery(const DeliveryFacts& facts) {
  const std::vector<RelayedConversation>& conversations = facts.conversations;
  if (facts.path == Path::kRelay) {
    if (const RelayedConversation* accepted = AcceptedMessage(conversations)) {
      return Delivered(accepted->refusedRecipients, facts);
    }
    // The library was told the server had the message, and the server's
    // reply, which came later, did not accept it.
    if (!conversations.empty() && conversations[DecidingAttempt(conversations)].answeredBeforeReply) {
      return NotDelivered(facts);
    }
  }
  if (ALERTMAIL_STATUS_SUCCEEDED(facts.status)) return Delivered({}, facts);
  return NotDelivered(facts);
}

void LogDelivery(const DeliveryResult& result, const DeliveryFacts& facts, mailkit::Log* log) {
  std::string messageId;
  for (const RelayedConversation& c : facts.conversations) {
    if (!c.messageId.empty()) messageId = c.messageId;
  }
  for (size_t i = 0; i < result.logged.size(); ++i) {
    const LoggedOutcome& logged = result.logged[i];
    mailkit::LogEvent event;
    event.event = logged.event;
    event.messageId = messageId;
    event.recipients = logged.recipients;
    event.server = facts.server;
    event.reason = logged.reason;
    if (result.exitStatus != 0 && i + 1 == result.logged.size()) event.exitStatus = result.exitStatus;
    log->Record(event);
  }
}

}  // namespace alertmail_send
