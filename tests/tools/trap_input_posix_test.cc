// The trap daemon's notification: real snmptrapd output recorded with
// tests/tools/traps/record.sh (multi-line strings, hex wrapped every 16
// bytes, SNMPv1 and v2c, numeric and named OIDs), and the edge cases around
// it.
#include "inputs/trap_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace alertmail_send {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// Opens in binary mode so that line ends and odd bytes reach the parser exactly as recorded. A
// file that does not open is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value; the empty text returned then fails in Parsed as well.
std::string Recorded(const std::string& name) {
  std::ifstream file(std::string(ALERTMAIL_SOURCE_DIR) + "/tests/tools/traps/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// For input that must parse. A refusal marks the test as failed with the parser's own message, but
// the notification is still returned, so callers that index into bindings need their own size
// check.
TrapNotification Parsed(const std::string& text) {
  TrapNotification notification;
  std::string error;
  EXPECT_TRUE(ParseTrapNotification(text, &notification, &error)) << error;
  return notification;
}

// The bindings after sysUpTime (whose value changes with every recording).
Bindings AfterUptime(const TrapNotification& n) {
  EXPECT_FALSE(n.bindings.empty());
  // The empty case is handled apart because begin() + 1 on an empty vector is undefined.
  return n.bindings.empty() ? Bindings() : Bindings(n.bindings.begin() + 1, n.bindings.end());
}

// "Größe € été ✓ 日本", quoted.
const char kUtf8Text[] =
    "\"Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\"";

// Covers values that span lines: a line break inside quotes becomes the two characters \n, while
// escapes already in the value stay as they were. The same notification is then mapped to an
// alert.
TEST(RecordedTrapTest, MultiLineStringsAreOneBindingEach) {
  TrapNotification n = Parsed(Recorded("multiline-v2c.txt"));
  EXPECT_EQ(n.hostName, "localhost");
  // Compares just the 17 characters up to the colon, because the sender's port follows it and
  // differs between recordings.
  EXPECT_EQ(n.transport.compare(0, 17, "UDP: [127.0.0.1]:"), 0) << n.transport;
  Bindings expected = {
      {".1.3.6.1.6.3.1.1.4.1.0", ".1.3.6.1.4.1.8072.2.3.0.1"},
      {".1.3.6.1.4.1.8072.2.3.2.1", "\"first line\\nsecond line\\n  indented third\""},
      // The line inside the value that looks like a binding stays inside it.
      {".1.3.6.1.4.1.8072.2.3.2.2", "\"looks like\\n.1.3.6.1.2.1.1.5.0 \\\"a forged binding\\\"\\nend\""},
      {".1.3.6.1.4.1.8072.2.3.2.3", "\"quote \\\" and backslash \\\\ inside\""},
      {".1.3.6.1.4.1.8072.2.3.2.4", "\"\""},
      {".1.3.6.1.4.1.8072.2.3.2.5", "\"trailing newline\\n\""},
      {".1.3.6.1.4.1.8072.2.3.2.6", "42"},
      {".1.3.6.1.4.1.8072.2.3.2.7", "192.0.2.5"},
      {".1.3.6.1.4.1.8072.2.3.2.8", ".1.3.6.1.4.1.8072"},
      {".1.3.6.1.4.1.8072.2.3.2.9", "12345"},
  };
  EXPECT_EQ(AfterUptime(n), expected);
  EXPECT_TRUE(n.warnings.empty());
  TrapAlert alert = MapTrapNotification(n);
  // The trap OID .1.3.6.1.4.1.8072.2.3.0.1 splits in two: the last number, 1, is the trap number,
  // and what precedes the .0 is the product OID, without its leading dot.
  EXPECT_EQ(*alert.productOid, "1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(*alert.trapNumber, 1);
  // Ten expected bindings plus sysUpTime, which AfterUptime left out. So index 0 is the uptime, 1
  // the trap OID and 2 the first value.
  EXPECT_EQ(alert.parameters.size(), 11u);
  EXPECT_EQ(alert.parameters[2], ".1.3.6.1.4.1.8072.2.3.2.1 = \"first line\\nsecond line\\n  indented third\"");
}

// Hex output is turned into text where its bytes form readable UTF-8, and otherwise kept as pairs
// joined on one line. A NUL does not prevent the conversion, a bell does.
TEST(RecordedTrapTest, WrappedHexIsOneBindingAndUtf8HexBecomesText) {
  TrapNotification n = Parsed(Recorded("hex-wrapped-v2c.txt"));
  std::string binary;
  // Rebuilds the 60 recorded bytes by formula: 0, 37, 74 and so on, modulo 256, which gives "00 25
  // 4A ...". At 16 bytes a line they fill three lines and part of a fourth.
  for (int i = 0; i < 60; ++i) {
    static const char kDigits[] = "0123456789ABCDEF";
    int byte = (i * 37) % 256;
    binary += std::string(i == 0 ? "" : " ") + kDigits[byte >> 4] + kDigits[byte & 15];
  }
  Bindings expected = {
      {".1.3.6.1.6.3.1.1.4.1.0", ".1.3.6.1.4.1.8072.2.3.0.2"},
      {".1.3.6.1.4.1.8072.2.3.2.1", "\"" + binary + "\""},  // four lines of hex, on one
      {".1.3.6.1.4.1.8072.2.3.2.2", kUtf8Text},               // sent as a string, shown as hex
      {".1.3.6.1.4.1.8072.2.3.2.3", kUtf8Text},               // sent as hex
      {".1.3.6.1.4.1.8072.2.3.2.4", "\"AB\\x00CD\""},          // a NUL inside text, escaped
      {".1.3.6.1.4.1.8072.2.3.2.5", "\"74 61 62 09 61 6E 64 20 62 65 6C 6C 20 07\""},  // a bell: no text
      {".1.3.6.1.4.1.8072.2.3.2.6", "\"41 42 \""},             // a string that looks like hex
  };
  EXPECT_EQ(AfterUptime(n), expected);
}

// A v1 trap must come out in the same shape as a v2c one, with a trap OID binding to map from.
// Named output begins with iso in place of .1; the bindings keep that spelling and the mapping
// turns it into the number.
TEST(RecordedTrapTest, SnmpV1TrapAndNamedOids) {
  TrapNotification v1 = Parsed(Recorded("multiline-v1.txt"));
  Bindings expected = {
      {".1.3.6.1.6.3.1.1.4.1.0", ".1.3.6.1.4.1.8072.2.3.0.17"},
      {".1.3.6.1.4.1.8072.2.3.2.1", "\"line one\\nline two\""},
      {".1.3.6.1.4.1.8072.2.3.2.2", kUtf8Text},
      {".1.3.6.1.6.3.18.1.3.0", "192.0.2.7"},
      {".1.3.6.1.6.3.18.1.4.0", "\"public\""},
      {".1.3.6.1.6.3.1.1.4.3.0", ".1.3.6.1.4.1.8072.2.3"},
  };
  EXPECT_EQ(AfterUptime(v1), expected);
  TrapAlert alert = MapTrapNotification(v1);
  EXPECT_EQ(*alert.productOid, "1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(*alert.trapNumber, 17);
  // The community is a credential: its parameter stays, its value does not.
  EXPECT_EQ(alert.parameters[5], ".1.3.6.1.6.3.18.1.4.0 = (withheld)");
  // Looks through the whole list, so that the community cannot slip out by way of another
  // parameter.
  for (const std::string& parameter : alert.parameters) EXPECT_EQ(parameter.find("public"), std::string::npos);

  TrapNotification named = Parsed(Recorded("names-v2c.txt"));
  EXPECT_EQ(AfterUptime(named), (Bindings{{"iso.3.6.1.6.3.1.1.4.1.0", "iso.3.6.1.4.1.8072.2.3.0.4"},
                                          {"iso.3.6.1.4.1.8072.2.3.2.1", "\"named\\nlines\""}}));
  alert = MapTrapNotification(named);
  EXPECT_EQ(*alert.productOid, "1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(*alert.trapNumber, 4);
}

// Guards against a length limit or a leftover line break in long values.
TEST(RecordedTrapTest, LongValuesStayWhole) {
  TrapNotification n = Parsed(Recorded("long-value-v2c.txt"));
  // Fatal, because the lines below index up to bindings[3]: uptime, trap OID and the two long
  // values.
  ASSERT_EQ(n.bindings.size(), 4u);
  // 300 words of nine characters, counting the blank after each, plus two quotes: 2702.
  EXPECT_EQ(n.bindings[2].second.size(), 300 * 9 + 2);  // "disk0001 ... disk0300 ", quoted
  // 1200 pairs take three characters each, less the blank missing after the last, plus two quotes:
  // 3601.
  EXPECT_EQ(n.bindings[3].second.size(), 1200 * 3 - 1 + 2);  // 75 lines of hex pairs
  EXPECT_EQ(n.bindings[3].second.find('\n'), std::string::npos);
}

TEST(TrapInputTest, EdgesOfTheForm) {
  const struct {
    const char* name;
    // A std::string, not a char pointer, so that one case can hold a raw NUL; its explicit length
    // of 17 keeps the text from ending there.
    std::string text;
    Bindings bindings;
    // True for the unclosed quote alone: that input is still accepted, but with a warning, since
    // the value has swallowed the bindings after it.
    bool warned;
  } cases[] = {
      {"CR LF line ends", "h\r\nt\r\n.1.2 \"a\r\nb\"\r\n.1.3 4\r\n", {{".1.2", "\"a\\nb\""}, {".1.3", "4"}}, false},
      {"blank lines and blanks", "h\nt\n\n   \n  .1.2   5  \n\n", {{".1.2", "5"}}, false},
      {"an OID without a value", "h\nt\n.1.2\n.1.3 x\n", {{".1.2", ""}, {".1.3", "x"}}, false},
      {"a raw NUL and escape", std::string("h\nt\n.1.2 a\0b\x1b[2J\n", 17), {{".1.2", "a\\x00b\\x1b[2J"}}, false},
      {"a lone CR inside quotes", "h\nt\n.1.2 \"a\rb\"\n", {{".1.2", "\"a\\rb\""}}, false},
      {"text after the closing quote", "h\nt\n.1.2 \"a\" tail\n.1.3 x\n", {{".1.2", "\"a\" tail"}, {".1.3", "x"}},
       false},
      {"a type shown before the quote", "h\nt\n.1.2 STRING: \"a\nb\"\n", {{".1.2", "STRING: \"a\\nb\""}}, false},
      {"words before the quote", "h\nt\n.1.2 Wrong Type (should be OCTET STRING): \"a\n.1.3 b\"\n",
       {{".1.2", "Wrong Type (should be OCTET STRING): \"a\\n.1.3 b\""}}, false},
      {"hex shown with its type runs over lines",
       "h\nt\n.1.2 Hex-STRING: 00 11 22 \n33 44 \n.1.3 x\n", {{".1.2", "Hex-STRING: 00 11 22 33 44"}, {".1.3", "x"}},
       false},
      {"no closing quote: the value runs to the end", "h\nt\n.1.2 \"open\n.1.3 x\n",
       {{".1.2", "\"open\\n.1.3 x\\n\""}}, true},
      {"an escaped quote at a line end", "h\nt\n.1.2 \"a\\\"\nb\"\n.1.3 x\n",
       {{".1.2", "\"a\\\"\\nb\""}, {".1.3", "x"}}, false},
      {"only the host name", "h", {}, false},
  };
  for (const auto& c : cases) {
    TrapNotification n = Parsed(c.text);
    EXPECT_EQ(n.bindings, c.bindings) << c.name;
    EXPECT_EQ(!n.warnings.empty(), c.warned) << c.name;
  }
}

TEST(TrapInputTest, TheCommunityIsWithheldByNumberOrName) {
  // The inner quote matters: hiding the value up to the first quote found inside it would leave x"
  // in the parameter, and the exact comparison below would fail.
  const std::string community = "\"s3cret\\\"x\"";  // a quoted value with an escaped quote
  for (const char* oid : {".1.3.6.1.6.3.18.1.4.0", "iso.3.6.1.6.3.18.1.4.0", "1.3.6.1.6.3.18.1.4.0",
                          "SNMP-COMMUNITY-MIB::snmpTrapCommunity.0", "snmpTrapCommunity.0"}) {
    const TrapAlert alert = MapTrapNotification(Parsed(std::string("h\nt\n") + oid + " " + community + "\n"));
    EXPECT_EQ(alert.parameters, (std::vector<std::string>{std::string(oid) + " = (withheld)"})) << oid;
  }
  // Objects beside it, or below it, keep their values.
  for (const char* oid : {".1.3.6.1.6.3.18.1.4.0.1", ".1.3.6.1.6.3.18.1.3.0", "XsnmpTrapCommunity.0"}) {
    const TrapAlert alert = MapTrapNotification(Parsed(std::string("h\nt\n") + oid + " \"kept\"\n"));
    EXPECT_EQ(alert.parameters, (std::vector<std::string>{std::string(oid) + " = \"kept\""})) << oid;
  }
}

// Control bytes in the host line become visible escapes, so a name sent by a device cannot drive
// the terminal or log that shows it.
TEST(TrapInputTest, TheHostLinesAreSafeAndAnUnknownHostGivesTheAddress) {
  TrapNotification n = Parsed(std::string("router\x1b]0;x\a\0\nUDP: [192.0.2.9]:1->[192.0.2.1]:162\n", 48));
  EXPECT_EQ(n.hostName, "router\\x1b]0;x\\x07\\x00");
  n = Parsed("<UNKNOWN>\nUDP: [192.0.2.9]:1->[192.0.2.1]:162\n");
  // With <UNKNOWN> as the name, the computer is taken from the first bracketed address of the
  // transport line, the sender's.
  EXPECT_EQ(*MapTrapNotification(n).computer, "192.0.2.9");
}

TEST(TrapInputTest, EmptyInputAndTooManyBindingsAreRefused) {
  TrapNotification n;
  std::string error;
  EXPECT_FALSE(ParseTrapNotification("", &n, &error));
  // A blank first line counts as a missing host name, even though a binding follows.
  EXPECT_FALSE(ParseTrapNotification("\n\n.1.2 3\n", &n, &error));
  std::string many = "h\nt\n";
  // The <= makes one binding more than the limit, the smallest count that must be refused.
  for (size_t i = 0; i <= kMaxTrapBindings; ++i) many += ".1 2\n";
  EXPECT_FALSE(ParseTrapNotification(many, &n, &error));
  EXPECT_NE(error.find("more than 65535"), std::string::npos) << error;
}

}  // namespace
}  // namespace alertmail_send
