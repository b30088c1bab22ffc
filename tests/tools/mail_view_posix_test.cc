// The mail view: encoded-words, RFC 2231 parameters and text charsets
// decoded into the terminal's code set, then escaped; and bounded for a
// hostile mail.
#include "mailkit/view/mail_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mailkit/base/text.h"
#include "mailkit/view/base64.h"

namespace mailkit {
namespace {

class MailViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetTerminalLocale("C.UTF-8")); }
  void TearDown() override { SetTerminalLocale(""); }
};

// The first line of the view that starts with `start`.
std::string LineStarting(const std::string& view, const std::string& start) {
  for (size_t at = 0; at < view.size();) {
    size_t end = view.find('\n', at);
    std::string line = view.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, start.size(), start) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(no line starting with " + start + ")";
}

TEST_F(MailViewTest, EncodedWordsInHeadersAreDecoded) {
  const struct {
    const char* header;
    const char* shown;
  } cases[] = {
      {"Subject: =?utf-8?B?R3LDtsOfZSDigqw=?=", "Subject: Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac"},
      {"Subject: =?ISO-8859-1?Q?Gr=F6=DFe_97_%?=", "Subject: Gr\xc3\xb6\xc3\x9f" "e 97 %"},
      {"Subject: =?iso-8859-1?q?a?= =?iso-8859-1?q?b?=  plain =?utf-8?b?w6k=?=", "Subject: ab  plain \xc3\xa9"},
      // A character split over two words of one charset survives.
      {"Subject: =?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "Subject: \xe2\x82\xac"},
      // Folded onto a continuation line.
      {"Subject: =?utf-8?Q?first?=\r\n =?utf-8?Q?_second?=", "Subject: first second"},
      {"Subject: =?utf-8*en?Q?with_language?=", "Subject: with language"},
      {"Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsJUYlLSU5JUgbKEI=?=",
       "Subject: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"},
      {"From: =?utf-8?Q?Disk_M=C3=B6nitor?= <m@example.com>", "From: Disk M\xc3\xb6nitor <m@example.com>"},
      // What decodes to control characters is escaped: no forged header line.
      {"Subject: =?utf-8?Q?a=0D=0AX-Forged:_yes_=1B[2J?=", "Subject: a\\x0d\\x0aX-Forged: yes \\x1b[2J"},
      // Bytes that are no character of the charset: escaped on a terminal of
      // that charset, the replacement character after a conversion.
      {"Subject: =?utf-8?Q?bad_=FF_byte?=", "Subject: bad \\xff byte"},
      {"Subject: =?gbk?Q?bad_=FF_byte?=", "Subject: bad \xef\xbf\xbd byte"},
      // Left as they are: unknown charsets, names that are no charset name, broken words.
      {"Subject: =?x-no-such-charset?Q?abc?=", "Subject: =?x-no-such-charset?Q?abc?="},
      {"Subject: =?../../etc/x?Q?abc?=", "Subject: =?../../etc/x?Q?abc?="},
      {"Subject: =?utf-8?X?abc?=", "Subject: =?utf-8?X?abc?="},
      {"Subject: =?utf-8?Q?no end", "Subject: =?utf-8?Q?no end"},
      {"Subject: =?utf-8?Q?a b?=", "Subject: =?utf-8?Q?a b?="},
  };
  for (const auto& c : cases) {
    std::string view = RenderMail(std::string(c.header) + "\r\nTo: a@x\r\n\r\nbody\r\n");
    std::string name(c.shown, std::string(c.shown).find(':') + 1);
    EXPECT_EQ(LineStarting(view, name), c.shown) << c.header;
  }
}

TEST_F(MailViewTest, TextPartsAreConvertedFromTheirCharset) {
  const struct {
    const char* headers;
    std::string body;
    const char* shown;
    const char* note;
  } cases[] = {
      {"Content-Type: text/plain; charset=\"iso-8859-1\"\r\n", "Gr\xf6\xdf" "e\r\n", "Gr\xc3\xb6\xc3\x9f" "e",
       "[text part, 7 bytes, iso-8859-1]"},
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n", "R3LDtsOfZSDigqw=\r\n",
       "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac", "[text part, 11 bytes, utf-8]"},
      {"Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "Price =80 5,=\r\n00 and =1B[2J\r\n", "Price \xe2\x82\xac 5,00 and \\x1b[2J",
       "[text part, 23 bytes, windows-1252]"},
      {"Content-Type: text/plain; charset=x-unknown\r\n", "caf\xe9\r\n", "caf\\xe9",
       "[text part, 6 bytes, x-unknown (unknown charset, shown as it is)]"},
      // No charset: the bytes as they are, valid UTF-8 passes, the rest escaped.
      {"", "caf\xc3\xa9 caf\xe9\r\n", "caf\xc3\xa9 caf\\xe9", "[text part, 12 bytes]"},
  };
  for (const auto& c : cases) {
    std::string view = RenderMail(std::string("Subject: s\r\n") + c.headers + "\r\n" + c.body);
    EXPECT_EQ(LineStarting(view, "[text part"), c.note) << c.headers;
    std::string after = view.substr(view.find(c.note) + std::string(c.note).size() + 1);
    EXPECT_EQ(after.substr(0, after.find('\n')), c.shown) << c.headers;
  }
}

TEST_F(MailViewTest, AttachmentNamesInEveryEncoding) {
  const struct {
    const char* disposition;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"plain name.txt\"", "plain name.txt"},
      {"attachment; filename*=utf-8''r%C3%A9port%20%E2%82%AC.txt", "r\xc3\xa9port \xe2\x82\xac.txt"},
      {"attachment; filename*=iso-8859-1'de'Gr%F6%DFe.txt", "Gr\xc3\xb6\xc3\x9f" "e.txt"},
      {"attachment; filename*0*=utf-8''%E2%82%AC; filename*1=\"-2026 report\"; filename*2*=%2Etxt",
       "\xe2\x82\xac-2026 report.txt"},
      {"attachment; filename=\"=?utf-8?B?R3LDtsOfZQ==?=.txt\"", "Gr\xc3\xb6\xc3\x9f" "e.txt"},
      {"attachment; filename=\"a \\\"quoted\\\"; name\"", "a \"quoted\"; name"},
      {"attachment; filename=\"evil\x1b]0;x\x07.txt\"", "evil\\x1b]0;x\\x07.txt"},
  };
  for (const auto& c : cases) {
    std::string mail = std::string("Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n") +
                       "Content-Type: application/octet-stream\r\nContent-Disposition: " + c.disposition +
                       "\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--b--\r\n";
    EXPECT_EQ(LineStarting(RenderMail(mail), "[attachment"),
              std::string("[attachment \"") + c.name + "\", application/octet-stream, 3 bytes]")
        << c.disposition;
  }
}

TEST_F(MailViewTest, OnAGbkTerminalTheTextComesInGbk) {
  setenv("LOCPATH", ALERTMAIL_TEST_LOCPATH, 0);  // the test locales of the build tree
  if (!SetTerminalLocale("zh_CN.GBK")) GTEST_SKIP() << "no zh_CN.GBK locale in LOCPATH";
  std::string view = RenderMail("Subject: =?utf-8?B?5pel5pys?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                "\xe6\x97\xa5\xe6\x9c\xac ok\r\n");
  EXPECT_EQ(LineStarting(view, "Subject:"), "Subject: \xc8\xd5\xb1\xbe");
  EXPECT_NE(view.find("\n\xc8\xd5\xb1\xbe ok\n"), std::string::npos) << view;
}

TEST_F(MailViewTest, EncodedWordsDecodeIntoTheCodeSetAskedForWhateverTheTerminal) {
  setenv("LOCPATH", ALERTMAIL_TEST_LOCPATH, 0);
  if (!SetTerminalLocale("zh_CN.GBK")) GTEST_SKIP() << "no zh_CN.GBK locale in LOCPATH";
  const struct {
    const char* value;
    const char* codeSet;
    const char* decoded;
  } cases[] = {
      {"=?utf-8?B?5pel5pys?= report", "UTF-8", "\xe6\x97\xa5\xe6\x9c\xac report"},
      {"=?utf-8?B?5pel5pys?= report", "GBK", "\xc8\xd5\xb1\xbe report"},
      {"=?iso-8859-1?Q?caf=E9?= =?iso-8859-1?Q?_ouvert?=", "UTF-8", "caf\xc3\xa9 ouvert"},
      {"Disk full", "UTF-8", "Disk full"},
      {"=?x-unknown?Q?abc?=", "UTF-8", "=?x-unknown?Q?abc?="},
      {"=?utf-8?Q?a=0Db?=", "UTF-8", "a\rb"},  // decoded, not escaped: the caller escapes
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEncodedWords(c.value, c.codeSet), c.decoded) << c.value;
}

TEST_F(MailViewTest, AHostileMailCostsNoMoreThanASmallMultipleOfItself) {
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "=?utf-8?B?" + std::string(i % 7, 'A') + "=?x?Q?";
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  std::string parts = "Content-Type: multipart/mixed; boundary=x\r\n\r\n";
  for (int i = 0; i < 20000; ++i) parts += "--x\r\n\r\n\x9b\r\n";
  std::string latin1 = "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n" + std::string(100000, '\x9b');
  for (const std::string& mail : {"Subject: " + words + "\r\n\r\n", nested, parts, latin1}) {
    std::string view = RenderMail(mail);
    EXPECT_LE(view.size(), 16 * mail.size() + 4096);
    EXPECT_EQ(view.find('\x1b'), std::string::npos);
    EXPECT_EQ(view.find("\xc2\x9b"), std::string::npos);
  }
}

TEST(MailHeaderValue, TheFirstFieldOfTheHeaderBlockUnfoldedAndAsWritten) {
  const std::string mail =
      "Date: Wed, 1 Jan 2025 00:00:00 +0000\r\nmessage-id:  <1.2@host.example.com> \r\n"
      "Subject: Disk\r\n\tfull =?utf-8?Q?x?=\r\nSubject: second\r\n\r\n"
      "Message-ID: <body@example.com>\r\nX-Late: in the body\r\n";
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"Message-ID", "<1.2@host.example.com>"},
      {"MESSAGE-ID", "<1.2@host.example.com>"},
      {"Subject", "Disk full =?utf-8?Q?x?="},  // the first one; encoded-words left as written
      {"X-Late", ""},                          // after the empty line: body, not header
      {"Date", "Wed, 1 Jan 2025 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(MailHeaderValue(mail, c.name), c.value) << c.name;
  EXPECT_EQ(MailHeaderValue("Subject: only LF\nMessage-ID: <a@b>\n", "message-id"), "<a@b>");
  EXPECT_EQ(MailHeaderValue("", "Subject"), "");
}

// The decoder of the view and of the tests' mail reader, against fixed texts
// (RFC 4648's vectors among them), never against an encoder of the tree.
TEST(Base64Decoder, TakesCanonicalTextAloneAndKeepsWhatItCouldDecode) {
  const struct {
    const char* text;
    std::string decoded;  // the whole output when canonical, else how it begins
    bool canonical;
  } cases[] = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYg==", "foob", true},
      {"Zm9vYmE=", "fooba", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zm9v\r\nYmFy\r\n", "foobar", true},
      {" Zm9v\tYm Fy \n", "foobar", true},
      {"+/+/AAEC", std::string("\xfb\xff\xbf\x00\x01\x02", 6), true},
      {"Zg=", "f", false},         // cut short of its group
      {"Zg", "f", false},          // no padding
      {"Zm9vY", "foo", false},
      {"Zg===", "f", false},       // three padding signs
      {"Z===", "", false},
      {"====", "", false},
      {"Zg==Zm9v", "f", false},    // data after the padding
      {"Zh==", "f", false},        // bits under the padding not zero: "Zg==" in disguise
      {"Zm9=", "fo", false},
      {"Zm9v!YmFy", "foobar", false},
      {"Zm9v-_Zm", "foo", false},  // the URL alphabet is another
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(DecodeBase64(c.text, &out), c.canonical) << c.text;
    EXPECT_EQ(c.canonical ? out : out.substr(0, c.decoded.size()), c.decoded) << c.text;
  }
}

}  // namespace
}  // namespace mailkit
