// The mail's subject line: the default sentence or an expanded template
// (contract in alert_text.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_text/alert_text.h"
#include "alert_text/alert_time.h"
#include "common/text.h"

namespace alertmail {
namespace {

std::string DecimalText(unsigned value) {
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%u", value);
  return n > 0 ? std::string(digits, static_cast<size_t>(n)) : std::string();
}

std::string DefaultSentence(const AlertRecord& alert, const AlertFacts& facts) {
  const char* computerName = OrEmpty(alert.computerName);
  const uint16_t code = facts.severityCode;
  std::string subject = DecimalText(alert.alertNumber);
  subject += ": ";
  subject += facts.productName;
  subject += " reports ";
  // The article goes by the code, not by the text: only "informational" (1)
  // and "error" (3) are meant to take "an".
  subject += (code == 1 || code == 3) ? "an" : "a";
  subject += ' ';
  subject += facts.severityText;
  subject += ' ';
  // "security alert" already names the alert.
  if (code != 5) subject += "alert";
  if (computerName[0] != '\0') {
    subject += " on ";
    subject += computerName;
  }
  return subject;
}

// The template's tokens, in the order each pass tries them.
enum Token {
  kSeverity,
  kHostDns,
  kHostIp,
  kUser,
  kProductName,
  kProductOid,
  kDescription,
  kDate,
  kTime,
  kAlertNumber,
  kTokenCount
};

struct TokenName {
  const char* text;
  size_t length;
};

constexpr TokenName kTokens[kTokenCount] = {
    {"%severity%", 10},     {"%host_dns%", 10},    {"%host_ip%", 9},
    {"%user%", 6},          {"%product_name%", 14}, {"%product_oid%", 13},
    {"%description%", 13},  {"%date%", 6},          {"%time%", 6},
    {"%alert_number%", 14},
};

std::string TokenValue(Token token, const AlertRecord& alert, const AlertFacts& facts) {
  switch (token) {
    case kSeverity: return facts.severityText;
    case kHostDns: return facts.hostDns;
    case kHostIp: return facts.hostIp;
    case kUser: return OrEmpty(alert.userAccount);
    case kProductName: return facts.productName;
    case kProductOid: return facts.productOid;
    case kDescription: return OrEmpty(alert.message);
    case kDate: return AlertTimeText(alert.time, AlertTimeForm::kDate);
    case kTime: return AlertTimeText(alert.time, AlertTimeForm::kTime);
    case kAlertNumber: return DecimalText(alert.alertNumber);
    case kTokenCount: break;
  }
  return std::string();
}

// The first occurrence of `token` in [text, text + length) that starts on a
// character, or `length` when there is none. Tokens are plain ASCII, so a
// match that starts on a character is made of whole characters.
size_t FindToken(const char* text, size_t length, const TokenName& token) {
  const char* end = text + length;
  for (const char* p = FindSingleByte(text, end, '%'); p < end;
       p = FindSingleByte(p + 1, end, '%')) {
    if (static_cast<size_t>(end - p) >= token.length &&
        std::memcmp(p, token.text, token.length) == 0) {
      return static_cast<size_t>(p - text);
    }
  }
  return length;
}

// The search copy of the text being expanded: the template lower-cased, with
// every value inserted as it is. Scratch memory taken without throwing, so
// that a shortage only ends the expansion.
class SearchText {
 public:
  SearchText() = default;
  SearchText(const SearchText&) = delete;
  SearchText& operator=(const SearchText&) = delete;
  ~SearchText() { std::free(data_); }

  // 1 when the lower-cased copy of `text` could be made, 0 otherwise.
  int Init(const std::string& text) {
    if (!Reserve(text.size())) return 0;
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
    CurrentEnv()->LowerCaseInPlace(data_, size_);
    return 1;
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }

  // Replaces `count` bytes at `at` by `value`. 0 when there was no memory
  // for it (the text is then unchanged).
  int Replace(size_t at, size_t count, const std::string& value) {
    size_t newSize = size_ - count + value.size();
    if (!Reserve(newSize)) return 0;
    std::memmove(data_ + at + value.size(), data_ + at + count, size_ - at - count);
    std::memcpy(data_ + at, value.data(), value.size());
    size_ = newSize;
    return 1;
  }

 private:
  int Reserve(size_t needed) {
    if (needed <= capacity_ && data_ != nullptr) return 1;
    // Grow geometrically: a pass may insert into a long text many times.
    size_t capacity = capacity_ * 2 > needed ? capacity_ * 2 : needed;
    if (capacity == 0) capacity = 1;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return 0;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return 1;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

std::string ExpandTemplate(const AlertRecord& alert, const AlertFacts& facts,
                           const char* subjectTemplate) {
  std::string text = subjectTemplate;
  SearchText search;
  // Without memory for the lower-cased copy, the tokens are looked for in the
  // text itself, in the case they are written in.
  const bool separate = search.Init(text) != 0;

  // The first pass is always made, so that even a template longer than the
  // size bound has each of its tokens expanded once.
  for (int pass = 0; pass < kSubjectMaxPasses && (pass == 0 || text.size() < kSubjectMaxBytes);
       ++pass) {
    bool replaced = false;
    for (int t = 0; t < kTokenCount; ++t) {
      const TokenName& token = kTokens[t];
      const char* where = separate ? search.data() : text.data();
      size_t at = FindToken(where, text.size(), token);
      if (at == text.size()) continue;
      std::string value = TokenValue(static_cast<Token>(t), alert, facts);
      // The search copy changes first: when it cannot, the text stays as it
      // was and the two still agree byte for byte in their positions.
      if (separate && search.Replace(at, token.length, value) == 0) return text;
      text.replace(at, token.length, value);
      replaced = true;
    }
    if (!replaced) break;
  }
  return text;
}

}  // namespace

std::string BuildAlertSubject(const AlertRecord& alert, const AlertFacts& facts,
                              const char* subjectTemplate) {
  if (subjectTemplate == nullptr || subjectTemplate[0] == '\0') {
    return DefaultSentence(alert, facts);
  }
  return ExpandTemplate(alert, facts, subjectTemplate);
}

}  // namespace alertmail
