// Recipient lists and senders as users write them, reduced to the bare
// addresses the library takes.
#include "inputs/addresses.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "inputs/domain_names.h"
#include "mailkit/base/text.h"

namespace alertmail_send {
namespace {

// Each row runs against a list that already has an entry, so it shows both how the text is split
// and that results are appended. A "," or ";" splits only outside quotes: in "\"Doe, Jane\"
// <jane@x>" the comma belongs to the name, and the entry yields jane@x. Empty entries are dropped
// without an error, so "a@x;;b@x" gives two addresses and " , ; " gives none.
TEST(RecipientsTest, ListsAsUsersWriteThemBecomeBareAddresses) {
  const struct {
    const char* given;
    std::vector<std::string> addresses;
  } cases[] = {
      {"ops@example.com", {"ops@example.com"}},
      {"ops@example.com,", {"ops@example.com"}},              // a trailing separator
      {"a@x;;b@x", {"a@x", "b@x"}},                           // an empty entry
      {" d@x , e@x", {"d@x", "e@x"}},                         // blanks around entries
      {"\ta@x;\tb@x\t", {"a@x", "b@x"}},
      {"a@x\n", {"a@x"}},                                     // a shell variable's line break
      {"Ops <ops@x>", {"ops@x"}},
      {"<ops@x>", {"ops@x"}},
      {"Ops < ops@x >", {"ops@x"}},
      {"\"Doe, Jane\" <jane@x>; \"Roe; Rick\" <rick@x>", {"jane@x", "rick@x"}},
      {"\"a \\\" quote, and <b@y>\" <c@x>", {"c@x"}},         // escapes and "<" inside the name
      {"Ops <ops@x>, Oncall <oncall@x>;noc@x", {"ops@x", "oncall@x", "noc@x"}},
      {"first.last+tag@sub.example.com", {"first.last+tag@sub.example.com"}},
      {"\"quoted@local\"@x", {"\"quoted@local\"@x"}},
      {"", {}},
      {" , ; ", {}},
  };
  for (const auto& c : cases) {
    // An address from an earlier call has to survive. For the rows "" and " , ; " the call still
    // succeeds and the list stays at just this entry.
    std::vector<std::string> addresses = {"earlier@x"};
    std::string error;
    ASSERT_TRUE(AddRecipients(c.given, &addresses, &error)) << c.given << ": " << error;
    std::vector<std::string> expected = {"earlier@x"};
    expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(addresses, expected) << c.given;
  }
}

// The first bad entry refuses the whole text, and the message quotes that entry and not the list:
// "a@x, ops" is refused for "ops". A quote that is never closed hides the comma after it, so
// "\"unclosed, <a@x>" is one entry and is refused for its blank, not for a missing "@".
TEST(RecipientsTest, WhatIsStillNoAddressIsRefusedByName) {
  const struct {
    const char* given;
    const char* named;   // the entry the message quotes
    // Only a fragment of the message, so its wording may change around the fragment without
    // breaking the row.
    const char* reason;
  } cases[] = {
      {"ops", "\"ops\"", "no \"@\""},
      {"a@x, ops", "\"ops\"", "no \"@\""},
      {"Ops ops@x", "\"Ops ops@x\"", "blank"},
      {"ops@x (Ops team)", "\"ops@x (Ops team)\"", "blank"},
      {"Ops <>", "\"Ops <>\"", "no address"},
      {"<>", "\"<>\"", "no address"},
      {"Ops <ops@x", "\"Ops <ops@x\"", "blank"},
      {"ops@x>", "\"ops@x>\"", "\"<\" or \">\""},
      {"<a@x> NOTIFY=NEVER", "\"<a@x> NOTIFY=NEVER\"", "blank"},
      {"Ops <<a@x>>", "\"Ops <<a@x>>\"", "\"<\" or \">\""},
      {"@x", "\"@x\"", "before the \"@\""},
      {"ops@", "\"ops@\"", "no domain"},
      {"a@x\r\nrcpt to:<b@x>", "rcpt to", "control character"},  // the name part holds a line break
      {"Ops\x1b <a@x>", "Ops", "control character"},
      {"a\x7f@x", "a", "control character"},
      {"nel\xc2\x85@x", "nel", "control character"},  // C1, in UTF-8
      {"csi\x9b@x", "csi", "control character"},       // C1, a raw byte
      {"\"unclosed, <a@x>", "\"unclosed", "blank"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    std::string error;
    EXPECT_FALSE(AddRecipients(c.given, &addresses, &error)) << c.given;
    // In the rows with a control character, c.named stops before that character, so how the
    // message shows the byte is left open here.
    EXPECT_NE(error.find(c.named), std::string::npos) << c.given << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.given << ": " << error;
    // "a@x, ops" begins with a good address, yet the list must stay empty. AddRecipients therefore
    // may not hand over entries one by one as it reads them: a caller that sees false can rely on
    // its list being as before.
    EXPECT_TRUE(addresses.empty()) << c.given << ": nothing is added from a refused list";
  }
}

TEST(SenderTest, OnlyABareAddressWithAHintForTheName) {
  const struct {
    const char* given;
    bool accepted;
    const char* hint;  // in the message of a refused one
  } cases[] = {
      {"monitor@example.com", true, ""},
      {"m+alerts@sub.example.com", true, ""},
      {"Monitor <m@example.com>", false, "--from m@example.com; the name shown in From is --product: "
                                         "--product \"Monitor\""},
      {"\"Disk Monitor\" <m@example.com>", false, "--product \"Disk Monitor\""},
      {"<m@example.com>", false, "takes a bare address: --from m@example.com"},
      {"monitor", false, "no \"@\""},
      {"Monitor <monitor>", false, "--product"},
      {"m@example.com, n@example.com", false, "blank"},
      {"m@example.com,n@example.com", false, "\",\" or \";\""},
      {"m@x\r\nRCPT TO:<victim@y>", false, "control character"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(CheckSender(c.given, &error), c.accepted) << c.given << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find(c.hint), std::string::npos) << c.given << ": " << error;
      // Any refused text has to lead the user to --product, even one without a name such as
      // "monitor". Only the empty sender is exempt, for which the message just has to say "empty".
      if (*c.given != '\0') {
        EXPECT_NE(error.find("--product"), std::string::npos) << c.given << ": " << error;
      }
    }
  }
}

// International domains become A-labels, by IDNA2008 with the UTS #46
// non-transitional processing; the local part and ASCII domains stay as
// they are.
class InternationalDomainTest : public ::testing::Test {
 protected:
  // Domains are read in the locale's character set, and the strings below are UTF-8 bytes, so the
  // locale has to be set first. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(mailkit::SetTerminalLocale("C.UTF-8")); }
  // Runs after failed and skipped tests too, so the locale that a test body sets for itself does
  // not stay in force either.
  void TearDown() override { mailkit::SetTerminalLocale(""); }
};

TEST_F(InternationalDomainTest, DomainsBecomeALabelsAndTheRestStays) {
  const struct {
    // Some literals are split in two because a hex escape takes in all hex digits that follow: in
    // "\xbc" "cher" the "c" would otherwise become part of the escape.
    const char* given;
    const char* address;
  } cases[] = {
      {"ops@b\xc3\xbc" "cher.example", "ops@xn--bcher-kva.example"},
      {"Ops <OPS@B\xc3\xbc" "cher.Example>", "OPS@xn--bcher-kva.example"},  // the domain mapped, the local part kept
      // Non-transitional: "\xc3\x9f" stays itself; transitional processing would
      // make it "fass.de", another domain.
      {"a@fa\xc3\x9f.de", "a@xn--fa-hia.de"},
      // Full-width letters and the ideographic full stop are mapped.
      {"a@\xef\xbd\x82\xc3\xbc\xef\xbd\x83her\xef\xbc\x8e" "example", "a@xn--bcher-kva.example"},
      {"j\xc3\xb6rg@example.com", "j\xc3\xb6rg@example.com"},                 // only the domain is converted
      {"A@Example.COM", "A@Example.COM"},                                  // ASCII is left as written
      {"a@xn--bcher-kva.example", "a@xn--bcher-kva.example"},
      {"a@[192.0.2.1]", "a@[192.0.2.1]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    std::string error;
    ASSERT_TRUE(AddRecipients(c.given, &addresses, &error)) << c.given << ": " << error;
    EXPECT_EQ(addresses, std::vector<std::string>{c.address}) << c.given;
    std::string sender;
    // The output of AddRecipients goes in again, for ASCII domains and the address literal too.
    // "xn--bcher-kva.example" must come out as it went in, so code may convert an address without
    // knowing whether that was done before.
    ASSERT_TRUE(WithDomainAsALabels(addresses[0], &sender, &error)) << error;
    EXPECT_EQ(sender, c.address) << "converting twice changes nothing";
  }
  // Conversion leaves the local part alone, so an address can still hold non-ASCII bytes after it.
  // This check tells such addresses apart; a domain in A-labels does not count, being plain ASCII.
  EXPECT_TRUE(HasNonAsciiLocalPart("j\xc3\xb6rg@example.com"));
  EXPECT_FALSE(HasNonAsciiLocalPart("ops@xn--bcher-kva.example"));
}

// The result of the mapping is checked again as a domain name, not just the input. The full-width
// "<" is harmless as typed but becomes a real "<" on conversion, and the empty label in
// "cher..example" is refused in the same way.
TEST_F(InternationalDomainTest, ADomainThatCannotBeConvertedIsRefusedByName) {
  const struct {
    const char* given;
    const char* reason;
  } cases[] = {
      {"a@\xe2\x98\x83.example", "cannot be written in A-labels (IDNA2008): string contains a disallowed character"},
      // A full-width "<" maps to "<": no domain, and no way into the command.
      {"a@b\xef\xbc\x9cx.example", "becomes \"b<x.example\" in A-labels, which is no domain name"},
      {"a@b\xc3\xbc" "cher..example", "which is no domain name"},
      {"a@b\xfc" "cher.example", "is not in the locale's character set (UTF-8)"},  // Latin-1 bytes
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    std::string error;
    EXPECT_FALSE(AddRecipients(c.given, &addresses, &error)) << c.given;
    // The needle ends at the quote that opens the domain, after the whole address as given. What
    // follows is left to c.reason.
    EXPECT_NE(error.find(std::string("\"") + c.given + "\": the domain \""), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.given << ": " << error;
    EXPECT_TRUE(addresses.empty());
  }
}

TEST_F(InternationalDomainTest, TheDomainIsReadInTheLocalesCharacterSet) {
  // The last argument 0 keeps a LOCPATH that the environment already has. The call must come
  // before the locale is set, since the C library looks at LOCPATH when it loads a locale.
  setenv("LOCPATH", ALERTMAIL_TEST_LOCPATH, 0);  // the test locales of the build tree
  if (!mailkit::SetTerminalLocale("de_DE.ISO-8859-1")) GTEST_SKIP() << "no de_DE.ISO-8859-1 locale in LOCPATH";
  std::vector<std::string> addresses;
  std::string error;
  // The byte FC is a u with diaeresis in ISO-8859-1. The same byte is refused as malformed under
  // UTF-8 in the test before this one, so the result depends on the locale and not on a guess from
  // the bytes.
  ASSERT_TRUE(AddRecipients("ops@B\xfc" "cher.example", &addresses, &error)) << error;
  EXPECT_EQ(addresses, std::vector<std::string>{"ops@xn--bcher-kva.example"});
}

}  // namespace
}  // namespace alertmail_send
