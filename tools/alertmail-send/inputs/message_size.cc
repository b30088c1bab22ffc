#include "inputs/message_size.h"

#include <algorithm>
#include <vector>

#include "inputs/trap_input.h"

namespace alertmail_send {

namespace {

// The header names, Date, Message-ID, X-Mailer and the MIME lines, the
// parts' delimiters and headers, the body's fixed lines: well under this.
constexpr uint64_t kFixedBytes = 8192;
// The longest text the library adds of its own: a date or a time (its
// buffer), the machine's name and address.
constexpr uint64_t kLongestOwnText = 1000;
// The library expands a subject's tokens again while it is shorter than
// this, and knows ten tokens.
constexpr uint64_t kSubjectPassBytes = 64 * 1024;
constexpr uint64_t kSubjectTokens = 10;
// An encoded-word, folded, takes under three times the text it carries.
constexpr uint64_t kHeaderGrowth = 3;

uint64_t Length(const std::optional<std::string>& text) { return text ? text->size() : 0; }

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The body before its base64 coding: its lines, each text with room for a
// CR before every line feed.
uint64_t BodyBound(const Options& o) {
  uint64_t bytes = 3 * kLongestOwnText + Length(o.computer) + Length(o.account) + Length(o.product) +
                   Length(o.productOid) + 2 * Length(o.description);
  for (const std::string& parameter : o.parameters) bytes += 2 * parameter.size() + 16;
  return bytes;
}

// The subject as the library expands it: each token of the template
// replaced by its value, and again while the values bring tokens of their
// own, up to the library's bound.
uint64_t SubjectBound(const Options& o) {
  if (!o.subject) return kLongestOwnText + Length(o.product) + Length(o.computer);
  const std::vector<const std::optional<std::string>*> values = {&o.description, &o.account, &o.product,
                                                                 &o.productOid};
  uint64_t longest = kLongestOwnText;
  bool tokensInValues = false;
  for (const std::optional<std::string>* value : values) {
    longest = std::max(longest, Length(*value));
    tokensInValues = tokensInValues || (*value && (*value)->find('%') != std::string::npos);
  }
  const uint64_t tokens = static_cast<uint64_t>(std::count(o.subject->begin(), o.subject->end(), '%')) / 2;
  if (tokensInValues) return o.subject->size() + kSubjectPassBytes + kSubjectTokens * longest;
  return o.subject->size() + tokens * longest;
}

}  // namespace

uint64_t Base64LineBytes(uint64_t length) {
  const uint64_t characters = (length + 2) / 3 * 4;
  return characters + 2 * ((characters + 75) / 76);
}

uint64_t MessageSizeBound(const Options& o, uint64_t attachmentBytes) {
  uint64_t recipients = 0;
  for (const std::string& to : o.to) recipients += to.size() + 1;
  const uint64_t name = o.attachment ? FileName(*o.attachment).size() : 0;
  // The product names the sender in X-Sender and From, the sender's address
  // stands in both, the attachment's name in its part's two headers.
  const uint64_t headerTexts = SubjectBound(o) + 2 * Length(o.product) + 2 * Length(o.from) + recipients + 2 * name;
  uint64_t bytes = kFixedBytes + kHeaderGrowth * headerTexts + Base64LineBytes(BodyBound(o));
  if (attachmentBytes > 0) bytes += Base64LineBytes(attachmentBytes);
  return bytes;
}

std::string LeaveOutAttachmentOverLimit(Options* o, uint64_t attachmentBytes, uint64_t limit) {
  if (!o->attachment || limit == 0 || MessageSizeBound(*o, attachmentBytes) <= limit) return "";
  const std::string note = "attachment left out: " + FileName(*o->attachment) + ", " +
                           std::to_string(attachmentBytes) + " bytes, the server takes at most " +
                           std::to_string(limit) + " bytes";
  o->attachment.reset();
  if (o->description) {
    *o->description += "\n\n" + note;
  } else if (o->parameters.size() < kMaxTrapBindings) {
    o->parameters.push_back(note);
  }
  return note;
}

}  // namespace alertmail_send
