// The header writer: what each form of value becomes on the wire, read back
// with the test kit's own header reader and RFC 2047 / RFC 2231 decoders;
// the mail's character set; Date and Message-ID.
#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/environment.h"
#include "fixtures/mail_reader.h"
#include "smtp/headers.h"

namespace alertmail {
namespace {

#ifdef _WIN32
constexpr char kLatin1Name[] = "windows-1252";  // the ANSI code page of a Latin-1 locale
#else
constexpr char kLatin1Name[] = "iso-8859-1";
#endif

// Text in the test's source is UTF-8; these are the same texts in GBK.
const std::string kGbkDiskFull = "\xb4\xc5\xc5\xcc\xd2\xd1\xc2\xfa";  // 磁盘已满
const std::string kGbkAgent = "\xbc\xe0\xbf\xd8\xb4\xfa\xc0\xed";     // 监控代理

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The text with control characters as blanks, byte by byte: no byte of a
// multibyte character of the test's code pages is one.
std::string Blanked(std::string text) {
  for (char& c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 1 && b <= 0x1f) || b == 0x7f) c = ' ';
  }
  return text;
}

// Whether `bytes` are whole characters of `charset` (the locale's code page
// stands for the multibyte ones other than UTF-8).
bool WholeCharacters(const std::string& bytes, const std::string& charset) {
  if (charset == "us-ascii" || charset == "iso-8859-1" || charset == "windows-1252") return true;
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    size_t n = 1;
    if (charset == "utf-8") {
      n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    } else {
      std::mbstate_t state{};
      n = std::mbrlen(bytes.data() + at, bytes.size() - at, &state);
      if (n == static_cast<size_t>(-2)) return false;  // a character cut short
      if (n == 0 || n == static_cast<size_t>(-1)) n = 1;
    }
    if (at + n > bytes.size()) return false;
    at += n;
  }
  return true;
}

// What every header must be: lines of at most 998 bytes, 7-bit, a line with
// an encoded-word at most 76 and each word at most 75 characters. Returns
// the one field the lines hold.
testkit::HeaderField CheckedField(const std::string& lines) {
  std::vector<testkit::HeaderField> fields;
  EXPECT_TRUE(testkit::ReadHeaderFields(lines, &fields)) << lines;
  EXPECT_EQ(fields.size(), 1u) << lines;
  for (char c : lines) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << lines;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find("\r\n", at);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    if (line.find("=?") != std::string::npos) {
      EXPECT_LE(line.size(), kMaxEncodedWordLine) << line;
      const std::regex word("=\\?[^?]+\\?[BQ]\\?[^?]*\\?=");
      for (std::sregex_iterator i(line.begin(), line.end(), word), e; i != e; ++i) {
        EXPECT_LE(i->length(), static_cast<long>(kMaxEncodedWord)) << line;
      }
    }
    at = end + 2;
  }
  return fields.empty() ? testkit::HeaderField{} : fields[0];
}

// The text an unstructured value reads back as: the value unfolded, its
// encoded-words decoded and joined (RFC 2047 drops the blanks between them),
// each of whole characters.
std::string ReadText(const testkit::HeaderField& field, std::string* charset) {
  const std::string value = field.Unfolded();
  std::vector<std::string> words;
  if (!testkit::DecodeEncodedWords(value, charset, &words)) {
    charset->clear();
    return value;
  }
  std::string text;
  for (const std::string& w : words) {
    EXPECT_TRUE(WholeCharacters(w, *charset)) << value;
    text += w;
  }
  return text;
}

struct Locale {
  explicit Locale(const char* name) : scoped(name) { EXPECT_TRUE(scoped.ok()) << name; }
  testkit::ScopedCtypeLocale scoped;
};

std::string Written(const HeaderField& field, const MailCharset& charset) {
  std::string out;
  AppendHeader(field, charset, &out);
  return out;
}

TEST(TextHeader, StaysAsItIsUnlessItIsEightBitOrTooLongForALine) {
  // A subject whose line is 998 bytes exactly, and one a byte longer.
  const std::string words998 = Repeat("abcdefgh ", 109) + "abcdefgh";
  ASSERT_EQ(std::string("Subject: ").size() + words998.size(), kMaxHeaderLine);
  const struct {
    const char* locale;
    std::string subject;
    const char* charset;      // of the encoded-words; "" when written as it is
    const char* exact;        // the lines, when they are fixed
  } rows[] = {
      {"C", "Disk full on C:", "", "Subject: Disk full on C:\r\n"},
      {"C", "Disk\n\tfull", "", "Subject: Disk  full\r\n"},
      {"C", "", "", "Subject: \r\n"},
      {"C", "=?utf-8?B?c3Bvb2Y=?= is text", "", "Subject: =?utf-8?B?c3Bvb2Y=?= is text\r\n"},
      {"C", words998, "", nullptr},
      {"C", words998 + "x", "", nullptr},
      {"C", "a  " + Repeat("long monitoring output ", 60) + " ", "", nullptr},
      // A run too long for any line: encoded-words of the mail's charset.
      {"C", "disk " + std::string(2000, 'x') + " full", "us-ascii", nullptr},
      {"C.UTF-8", "Gr\xc3\xb6\xc3\x9f" "e", "utf-8", "Subject: =?utf-8?B?R3LDtsOfZQ==?=\r\n"},
      {"C.UTF-8", Repeat("Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac ", 40), "utf-8", nullptr},
      {"C", "Gr\xc3\xb6\xc3\x9f" "e", "utf-8", nullptr},  // the C locale, UTF-8 text
      {"C", "Gr\xf6\xdf" "e", "iso-8859-1", nullptr},     // the C locale, Latin-1 text
      {"de_DE.ISO-8859-1", "Gr\xf6\xdf" "e\n\xfc" "ber", kLatin1Name, nullptr},
      {"zh_CN.GBK", Repeat(kGbkDiskFull + " ", 20), "gbk", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.subject.substr(0, 60));
    Locale locale(row.locale);
    const MailCharset charset = ChooseMailCharset({row.subject});
    const std::string lines = Written(TextHeader("Subject", row.subject), charset);
    if (row.exact != nullptr) {
      EXPECT_EQ(lines, row.exact);
    }
    const testkit::HeaderField field = CheckedField(lines);
    EXPECT_EQ(field.name, "Subject");
    std::string wordCharset;
    EXPECT_EQ(ReadText(field, &wordCharset), Blanked(row.subject));
    EXPECT_EQ(wordCharset, row.charset);
    // A line is folded only where it must be, and then kept to 78 where the
    // words allow.
    if (wordCharset.empty() && lines.size() - 2 > kMaxHeaderLine) {
      EXPECT_GT(field.lines.size(), 1u);
      for (const std::string& line : field.lines) EXPECT_LE(line.size(), kFoldedHeaderLine);
    } else if (wordCharset.empty()) {
      EXPECT_EQ(field.lines.size(), 1u);
    }
  }
}

// Double-byte characters around the edge of an encoded-word: whichever byte
// a word would end on, it ends between two characters.
TEST(TextHeader, EncodedWordsNeverSplitADoubleByteCharacter) {
  Locale locale("zh_CN.GBK");
  for (size_t lead = 0; lead < 3; ++lead) {
    for (size_t count = 20; count < 60; ++count) {
      const std::string subject = std::string(lead, 'a') + Repeat(kGbkDiskFull, count / 4) +
                                  kGbkDiskFull.substr(0, 2 * (count % 4));
      SCOPED_TRACE(testing::Message() << lead << " + " << count);
      const MailCharset charset = ChooseMailCharset({subject});
      ASSERT_EQ(charset.name, "gbk");
      std::string wordCharset;
      EXPECT_EQ(ReadText(CheckedField(Written(TextHeader("Subject", subject), charset)), &wordCharset),
                subject);
      EXPECT_EQ(wordCharset, "gbk");
    }
  }
}

// A display name reads back as one name before exactly one address, whatever
// quotes, backslashes or 8-bit characters it holds.
TEST(MailboxHeader, HoldsOneDisplayNameAndOneAddress) {
  const std::string longName = Repeat("\xc3\x9c" "berwachung ", 12) + "Agent";
  const struct {
    const char* locale;
    std::string name;
    std::string address;
    const char* exact;
    const char* shownAddress;  // "" when the header holds the name alone
  } rows[] = {
      {"C", "Agent", "alerts@example.test", "From: \"Agent\" <alerts@example.test>\r\n",
       "alerts@example.test"},
      {"C", "Agent", "", "From: \"Agent\"\r\n", ""},
      {"C", "Acme\" <ceo@bank.example>, \"Backup", "monitor@example.com",
       "From: \"Acme\\\" <ceo@bank.example>, \\\"Backup\" <monitor@example.com>\r\n",
       "monitor@example.com"},
      {"C", "C:\\Agent\\", "a@example.test", "From: \"C:\\\\Agent\\\\\" <a@example.test>\r\n",
       "a@example.test"},
      {"C", "Line\r\nBcc: x@y", "a@example.test", "From: \"Line  Bcc: x@y\" <a@example.test>\r\n",
       "a@example.test"},
      // An address that would close early or add a second one is left out.
      {"C", "Agent", "a@x>, <b@y", "From: \"Agent\"\r\n", ""},
      {"C", "Agent", "a@x (boss)", "From: \"Agent\"\r\n", ""},
      {"C.UTF-8", "W\xc3\xa4" "chter \"Q\"", "a@example.test",
       "From: =?utf-8?B?V8OkY2h0ZXIgIlEi?= <a@example.test>\r\n", "a@example.test"},
      // 77 characters on one line: folded, as a line with an encoded-word
      // holds 76 at most (other lines may fill 78).
      {"C.UTF-8", "W\xc3\xa4", std::string(39, 'a') + "@example.test",
       "From: =?utf-8?B?V8Ok?=\r\n <aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test>\r\n",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test"},
      {"C.UTF-8", longName, "a@example.test", nullptr, "a@example.test"},
      {"C", std::string(1200, 'N'), "a@example.test", nullptr, "a@example.test"},
      {"zh_CN.GBK", Repeat(kGbkAgent, 12), "a@example.test", nullptr, "a@example.test"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 60));
    Locale locale(row.locale);
    const MailCharset charset = ChooseMailCharset({row.name});
    const std::string lines = Written(MailboxHeader("From", row.name, row.address), charset);
    if (row.exact != nullptr) {
      EXPECT_EQ(lines, row.exact);
    }
    const std::string value = CheckedField(lines).Unfolded();
    // The address: the last angle-bracketed part, the only "<" outside the
    // quoted name.
    std::string display = value;
    const std::string shown = std::string(" <") + row.shownAddress + ">";
    if (row.shownAddress[0] != '\0') {
      ASSERT_GE(value.size(), shown.size());
      EXPECT_EQ(value.substr(value.size() - shown.size()), shown);
      display = value.substr(0, value.size() - shown.size());
    }
    std::string name;
    std::string wordCharset;
    std::vector<std::string> words;
    if (testkit::DecodeEncodedWords(display, &wordCharset, &words)) {
      for (const std::string& word : words) {
        EXPECT_TRUE(WholeCharacters(word, wordCharset));
        name += word;
      }
      EXPECT_EQ(wordCharset, charset.name);
    } else {
      // One quoted string: no quote inside ends the name early.
      EXPECT_TRUE(testkit::ReadQuotedString(display, &name)) << display;
    }
    EXPECT_EQ(name, Blanked(row.name));
  }
}

TEST(AddressListHeader, IsWrittenAsGivenAndFoldedAfterSeparatorsWhenItMustBe) {
  Locale locale("C");
  const MailCharset charset;
  EXPECT_EQ(Written(AddressListHeader("To", "a@x.test, b@x.test;c@x.test"), charset),
            "To: a@x.test, b@x.test;c@x.test\r\n");
  std::string list;
  for (int i = 0; i < 60; ++i) list += (i > 0 ? "," : "") + std::string("operator") + std::to_string(i) + "@example.test";
  const testkit::HeaderField field = CheckedField(Written(AddressListHeader("To", list), charset));
  EXPECT_GT(field.lines.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < field.lines.size(); ++i) {
    EXPECT_LE(field.lines[i].size() + (i == 0 ? 4 : 0), kFoldedHeaderLine);
    // Each fold comes after a separator and adds the blank that starts the
    // next line, which an address list may hold there.
    joined += i == 0 ? field.lines[i] : field.lines[i].substr(1);
  }
  EXPECT_EQ(joined, list);
  // An address longer than any line is cut where it must be, and no line is
  // left with blanks alone.
  const std::string overlong = "a" + std::string(990, 'x') + std::string(40, ' ') + "@x.test";
  const testkit::HeaderField cut = CheckedField(Written(AddressListHeader("To", overlong), charset));
  EXPECT_GT(cut.lines.size(), 1u);
  // The blanks stay (a cut before them moves back into the address).
  const std::string unfolded = cut.Unfolded();
  EXPECT_GE(std::count(unfolded.begin(), unfolded.end(), ' '), 40);
}

TEST(ContentTypeHeader, NamesItsParameterQuotedOrInRfc2231Form) {
  const std::string longUtf8 = Repeat("Gr\xc3\xb6\xc3\x9f" "e ", 80) + ".log";
  const struct {
    const char* locale;
    std::string value;
    const char* exact;
    const char* charset;  // of the RFC 2231 form; "" when quoted
  } rows[] = {
      {"C", "state dump.bin", "Content-Type: application/octet-stream; name=\"state dump.bin\"\r\n", ""},
      {"C", "a\"b\\c", "Content-Type: application/octet-stream; name=\"a\\\"b\\\\c\"\r\n", ""},
      {"C.UTF-8", "Gr\xc3\xb6\xc3\x9f" "e.txt",
       "Content-Type: application/octet-stream; name*=utf-8''Gr%C3%B6%C3%9Fe.txt\r\n", "utf-8"},
      {"zh_CN.GBK", kGbkAgent + ".txt",
       "Content-Type: application/octet-stream; name*=gbk''%BC%E0%BF%D8%B4%FA%C0%ED.txt\r\n", "gbk"},
      {"C.UTF-8", longUtf8, nullptr, "utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.substr(0, 60));
    Locale locale(row.locale);
    const MailCharset charset = ChooseMailCharset({row.value});
    const std::string lines = Written(ContentTypeHeader("application/octet-stream", "name", row.value), charset);
    if (row.exact != nullptr) {
      EXPECT_EQ(lines, row.exact);
    }
    const testkit::HeaderField field = CheckedField(lines);
    std::string parameterCharset, value;
    ASSERT_TRUE(testkit::ReadParameter(field.Unfolded(), "name", &parameterCharset, &value)) << lines;
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(parameterCharset, row.charset);
    if (row.exact == nullptr) {
      EXPECT_GT(field.lines.size(), 2u) << "a long name goes in sections";
      for (const std::string& line : field.lines) EXPECT_LE(line.size(), kFoldedHeaderLine);
    }
  }
  EXPECT_EQ(Written(ContentTypeHeader("text/plain", "charset", "utf-8"), MailCharset()),
            "Content-Type: text/plain; charset=\"utf-8\"\r\n");
}

// A header whose texts are printable 7-bit and whose line fits is written
// without being taken apart; the lines must be those the general writer
// gives. A tab in place of each blank sends the same text through the general
// writer (which writes every control character as a blank), so the two
// values must come out byte for byte alike, around the line limit too.
TEST(AppendHeader, PrintableTextIsWrittenAsTheGeneralWriterWritesIt) {
  Locale locale("C");
  const MailCharset charset;
  // A text of `size` bytes: words, single and double blanks.
  auto words = [](size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += i % 7 == 3 ? "load  " : "disk ";
    text.resize(size);
    return text;
  };
  struct Form {
    const char* what;
    size_t overhead;  // the line's bytes besides the text
    HeaderField (*make)(std::string_view text);
  };
  const Form forms[] = {
      {"text", 9, [](std::string_view t) { return TextHeader("Subject", t); }},
      {"address list", 4, [](std::string_view t) { return AddressListHeader("To", t); }},
      {"structured", 12, [](std::string_view t) { return StructuredHeader("Message-ID", t); }},
      {"mailbox", 19, [](std::string_view t) { return MailboxHeader("From", t, "a@x.test"); }},
      {"mailbox, address left out", 8,
       [](std::string_view t) { return MailboxHeader("From", t, "a@x (boss)"); }},
      {"content type", 47,
       [](std::string_view t) { return ContentTypeHeader("application/octet-stream", "name", t); }},
  };
  std::vector<std::string> texts = {"Disk full on C:", "  two  blanks  ", "a\"b\\c d, e; f",
                                    "x@y.test, z@y.test;w@y.test"};
  for (const Form& form : forms) {
    for (size_t line : {997, 998, 999, 1400}) {
      ASSERT_LT(form.overhead, line);
      texts.push_back(words(line - form.overhead));
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(form.what) + ": " + text.substr(0, 40) + " (" +
                   std::to_string(text.size()) + " bytes)");
      std::string tabbed = text;
      std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
      ASSERT_NE(tabbed, text);
      const std::string lines = Written(form.make(text), charset);
      EXPECT_EQ(lines, Written(form.make(tabbed), charset));
      if (text == words(kMaxHeaderLine - form.overhead)) {
        EXPECT_EQ(lines.size(), kMaxHeaderLine + 2) << "the longest line that fits";
      }
    }
    texts.resize(4);
  }
}

// An Env whose code page has no name the platform knows.
class UnnamedCodePageEnv : public EnvWrapper {
 public:
  UnnamedCodePageEnv() : EnvWrapper(Env::Default()) {}
  std::string TextCharsetName() override { return std::string(); }
};

TEST(MailCharset, IsTheCodePagesUnlessAllIsSevenBitOrTheLocaleNamesNone) {
  const struct {
    const char* locale;
    std::vector<std::string> texts;
    const char* name;
  } rows[] = {
      {"C.UTF-8", {"plain", "text"}, "us-ascii"},
      {"C.UTF-8", {"plain", "Gr\xc3\xb6\xc3\x9f" "e"}, "utf-8"},
      {"zh_CN.GBK", {kGbkDiskFull, "plain"}, "gbk"},
      {"de_DE.ISO-8859-1", {"Gr\xf6\xdf" "e"}, kLatin1Name},
      // Under the C locale: UTF-8 when all of it is, every text together.
      {"C", {"Gr\xc3\xb6\xc3\x9f" "e", "\xe2\x82\xac"}, "utf-8"},
      {"C", {"Gr\xc3\xb6\xc3\x9f" "e", "\xf6"}, "iso-8859-1"},
      {"C", {"\xed\xa0\x80"}, "iso-8859-1"},  // an encoded surrogate is no UTF-8
      {"C", {"\xc3"}, "iso-8859-1"},          // nor a sequence cut short
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.locale + std::string(" ") + row.texts[0]);
    Locale locale(row.locale);
    const MailCharset charset =
        row.texts.size() == 1 ? ChooseMailCharset({row.texts[0]})
                              : ChooseMailCharset({row.texts[0], row.texts[1]});
    EXPECT_EQ(charset.name, row.name);
  }
  UnnamedCodePageEnv unnamed;
  testkit::ScopedEnv scoped(&unnamed);
  EXPECT_EQ(ChooseMailCharset({"Gr\xc3\xb6\xc3\x9f" "e"}).name, "utf-8");
  EXPECT_EQ(ChooseMailCharset({"Gr\xf6\xdf" "e"}).name, "iso-8859-1");
}

// An Env that cannot convert moments to local time, or gives nonsense.
class BrokenLocalTimeEnv : public EnvWrapper {
 public:
  BrokenLocalTimeEnv() : EnvWrapper(Env::Default()) {}
  bool nonsense = false;
  bool LocalTime(std::time_t, std::tm* local, int* offset) override {
    if (!nonsense) return false;
    *local = std::tm{};
    local->tm_wday = 9;
    *offset = 90;
    return true;
  }
};

TEST(MailDate, IsLocalTimeWithItsOffsetInEnglish) {
  const std::time_t moment = 1721035805;  // 2024-07-15 09:30:05 UTC, a Monday
  const struct {
    const char* tz;
    const char* date;
  } rows[] = {
      {"UTC", "Mon, 15 Jul 2024 09:30:05 +0000"},
      {"Europe/Berlin", "Mon, 15 Jul 2024 11:30:05 +0200"},
      {"America/St_Johns", "Mon, 15 Jul 2024 07:00:05 -0230"},
      {"Asia/Kolkata", "Mon, 15 Jul 2024 15:00:05 +0530"},
  };
  // Day and month names are English whatever the locale's are.
  const char* oldTime = std::setlocale(LC_TIME, nullptr);
  const std::string keep = oldTime != nullptr ? oldTime : "C";
  testkit::ScopedCtypeLocale ctype("de_DE.ISO-8859-1");
  std::setlocale(LC_TIME, "de_DE.ISO-8859-1");
  for (const auto& row : rows) {
    testkit::ScopedTimeZone zone(row.tz);
    EXPECT_EQ(MailDate(moment), row.date) << row.tz;
  }
  std::setlocale(LC_TIME, keep.c_str());
  // In UTC when the platform cannot convert the moment.
  BrokenLocalTimeEnv broken;
  testkit::ScopedEnv scoped(&broken);
  EXPECT_EQ(MailDate(moment), "Mon, 15 Jul 2024 09:30:05 +0000");
  EXPECT_EQ(MailDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(MailDate(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  broken.nonsense = true;
  EXPECT_EQ(MailDate(moment), "Mon, 15 Jul 2024 09:30:05 +0000");
}

// An Env whose system generator gives nothing.
class NoRandomEnv : public EnvWrapper {
 public:
  NoRandomEnv() : EnvWrapper(Env::Default()) {}
  bool RandomBytes(void*, size_t) override { return false; }
};

TEST(MessageId, IsADotAtomAtTheHostAndNeverTheSameTwice) {
  const std::regex form("<[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]{16}@([a-z0-9.-]+)>");
  const struct {
    const char* host;
    const char* right;
  } rows[] = {
      {"alpha.example.test", "alpha.example.test"},
      {"alpha", kFallbackMessageIdDomain},
      {"", kFallbackMessageIdDomain},
      {"-alpha.example.test", kFallbackMessageIdDomain},
      {"192.0.2.7", kFallbackMessageIdDomain},
      {"alpha_1.example.test", kFallbackMessageIdDomain},
  };
  for (const auto& row : rows) {
    std::smatch match;
    const std::string id = NewMessageId(row.host);
    ASSERT_TRUE(std::regex_match(id, match, form)) << id;
    EXPECT_EQ(match[1], row.right) << row.host;
  }

  // Many threads at once, with and without the system's generator.
  NoRandomEnv noRandom;
  for (Env* env : {Env::Default(), static_cast<Env*>(&noRandom)}) {
    testkit::ScopedEnv scoped(env);
    constexpr int kThreads = 16, kEach = 500;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(NewMessageId("alpha.example.test"));
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  }
}

TEST(IsDomainName, TakesLetterDigitHyphenLabelsWithADot) {
  const struct {
    std::string name;
    bool result;
  } rows[] = {
      {"alpha.example.test", true}, {"a.b", true},          {"x-1.example", true},
      {"alpha", false},             {"", false},            {"alpha.", false},
      {".alpha", false},            {"a..b", false},        {"-a.b", false},
      {"a-.b", false},              {"a_b.c", false},       {"10.0.0.1", false},
      {std::string(64, 'a') + ".b", false},                 {std::string(63, 'a') + ".b", true},
      {Repeat("abcdefghi.", 25) + "abcd", false},  // 254 bytes
  };
  for (const auto& row : rows) EXPECT_EQ(IsDomainName(row.name), row.result) << row.name;
}

}  // namespace
}  // namespace alertmail
