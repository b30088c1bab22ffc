// Recipient lists and senders as users write them, reduced to the bare
// addresses the library takes.
#include "inputs/addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alertmail_send {
namespace {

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
    std::vector<std::string> addresses = {"earlier@x"};
    std::string error;
    ASSERT_TRUE(AddRecipients(c.given, &addresses, &error)) << c.given << ": " << error;
    std::vector<std::string> expected = {"earlier@x"};
    expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(addresses, expected) << c.given;
  }
}

TEST(RecipientsTest, WhatIsStillNoAddressIsRefusedByName) {
  const struct {
    const char* given;
    const char* named;   // the entry the message quotes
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
    EXPECT_NE(error.find(c.named), std::string::npos) << c.given << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.given << ": " << error;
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
      if (*c.given != '\0') {
        EXPECT_NE(error.find("--product"), std::string::npos) << c.given << ": " << error;
      }
    }
  }
}

}  // namespace
}  // namespace alertmail_send
