/*
 * Sends whole alerts through SendExtentionAlert to a scripted SMTP peer on the loopback address
 * and compares the transcripts it kept, and also calls directly the functions that derive the
 * alert's facts, severity texts and local identity. A fixed environment answers the host, address
 * and account queries, so envelope and header lines can be compared in full. The fixture holds one
 * start of the socket library throughout a test, so counts of starts are read against a value
 * taken before the call. A test waits for the peer's connections to end before it reads their
 * transcripts.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "extension/delivery.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/smtp_peer.h"
#include "fixtures/system.h"
#include "fixtures/temp_dir.h"

namespace alertmail {
namespace {

using testkit::SmtpPeer;
using testkit::SmtpScript;

// The lines of a transcript that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& transcript, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < transcript.size()) {
    size_t end = transcript.find("\r\n", at);
    // A last line without CR LF runs to the end of the transcript; `at` then becomes size + 2,
    // which ends the loop.
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(at, end - at);
    // The comparison is case-sensitive, so "From: " does not pick up the "mail from:" command, and
    // a line shorter than the prefix never matches.
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// The replies answer the connect, helo and mail from in turn, so the session fails before any rcpt
// or data.
SmtpScript RefusingSender() { return SmtpScript::Replying({"220 ready", "250 hello", "550 sender refused"}); }

// Fixed identity: the machine "alpha" is alpha.example.net at 192.0.2.7, the
// account is "operator"; every call to the socket library is counted.
class Driver : public ::testing::Test {
 protected:
  // `starts` counts only starts that succeeded, while `stops`, `lookups` and `sockets` count every
  // call whatever its result.
  struct CountingIdentity : testkit::FakeIdentityEnv {
    int starts = 0, stops = 0, lookups = 0, sockets = 0;
    int startError = 0;
    uint16_t version = MakeSocketVersion(1, 1);
    int SocketStartup(uint16_t requested, uint16_t* granted) override {
      // Returns before the base class is called, so a refused start leaves nothing that needs a
      // stop.
      if (startError != 0) return startError;
      int rc = FakeIdentityEnv::SocketStartup(requested, granted);
      if (rc == 0) {
        // The base start has really happened by now; only the reported version is replaced, so the
        // caller still owes a stop even if it rejects that version.
        ++starts;
        *granted = version;
      }
      return rc;
    }
    int SocketCleanup() override {
      ++stops;
      return FakeIdentityEnv::SocketCleanup();
    }
    bool LookupHost(const char* name, HostEntry* out) override {
      ++lookups;
      return FakeIdentityEnv::LookupHost(name, out);
    }
    socket_t OpenStreamSocket() override {
      ++sockets;
      return FakeIdentityEnv::OpenStreamSocket();
    }
  };

  void SetUp() override {
    env_.hostName = "alpha";
    env_.resolvesTo = "alpha.example.net";
    // On a little-endian machine the bytes lie in memory as c0 00 02 07, which reads 192, 0, 2, 7.
    env_.addresses = {0x070200c0};  // 192.0.2.7 in network byte order
    env_.accountName = "operator";
    ASSERT_TRUE(sockets_.started());
  }

  // SendExtentionAlert takes everything after the record as variadic arguments, so no conversion
  // happens there. The typed parameters here turn a nullptr sender or recipient list into a const
  // char* before it is passed on.
  uint32_t Send(const AlertRecord* alert, const SmtpPeer& peer, const char* sender,
                const char* subjectTemplate = "", const char* recipients = "ops@example.test") {
    return SendExtentionAlert(alert, peer.PortArg(), "127.0.0.1", sender, subjectTemplate, recipients);
  }

  // The order of these members matters: `scoped_` needs the address of `env_`, and `sockets_`
  // starts the library while `env_` is installed, which is why that start shows in env_.starts.
  // Destruction runs the other way round, so the stop still reaches `env_`.
  CountingIdentity env_;
  testkit::ScopedEnv scoped_{&env_};
  testkit::ScopedSockets sockets_;
  // With no trap record the product name and severity fall back to their defaults. The number 17
  // and the host "web01" are what the default subject shows.
  AlertRecord alert_{nullptr, 17, 1721035805, "web01", "svc", "disk full", 1};
};

TEST_F(Driver, InvalidCallsTouchNothing) {
  // The fixture's own start is already counted, so the check is for no change rather than for
  // zero.
  const int startsBefore = env_.starts;
  EXPECT_EQ(SendExtentionAlert(nullptr, -1, "127.0.0.1", "", "", "a@b"), EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(SendExtentionAlert(&alert_, -1, "", "s@x", "", "a@b"), EXT_STATUS_INVALID_ARGUMENT);
  // The cast gives the variadic call a char pointer, since no parameter type is there to convert
  // the argument.
  EXPECT_EQ(SendExtentionAlert(&alert_, -1, static_cast<const char*>(nullptr), "s@x", "", "a@b"),
            EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(env_.starts, startsBefore);
  EXPECT_EQ(env_.lookups, 0);
  EXPECT_EQ(env_.sockets, 0);
}

TEST_F(Driver, DeliversWithTheGivenSenderAtTheFirstAttempt) {
  SmtpPeer peer(SmtpScript::Accepting(1));
  EXPECT_EQ(Send(&alert_, peer, "alerts@example.org"), EXT_STATUS_OK);
  ASSERT_TRUE(peer.WaitForEnded(1));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  const std::string t = peer.Transcript(0);
  // The name after helo is the machine's resolved name, not the bare host name "alpha" and not the
  // alert's host "web01".
  EXPECT_EQ(LinesStartingWith(t, "helo "), std::vector<std::string>{"helo alpha.example.net"});
  EXPECT_EQ(LinesStartingWith(t, "mail from:"), std::vector<std::string>{"mail from:<alerts@example.org>"});
  EXPECT_EQ(LinesStartingWith(t, "From: "),
            std::vector<std::string>{"From: \"Norvane Management Agent\" <alerts@example.org>"});
  EXPECT_EQ(LinesStartingWith(t, "X-Sender: "),
            std::vector<std::string>{"X-Sender: \"Norvane Management Agent\" <alerts@example.org>"});
  EXPECT_EQ(LinesStartingWith(t, "Subject: "),
            std::vector<std::string>{"Subject: 17: Norvane Management Agent reports an informational alert on web01"});
  EXPECT_TRUE(LinesStartingWith(t, "Cc: ").empty());
  // The identity socket-library pair is balanced.
  EXPECT_EQ(env_.stops, env_.starts - 1);  // the fixture's own start is still held
}

TEST_F(Driver, RotatesTheEnvelopeSender) {
  const struct {
    const char* sender;
    const char* fromHeader;
    std::vector<std::string> senders;
  } cases[] = {
      {"alerts@example.org", "From: \"Norvane Management Agent\" <alerts@example.org>",
       {"mail from:<alerts@example.org>", "mail from:<operator@example.net>", "mail from:<SYSTEM@SYSTEM>"}},
      // Without a sender the first two attempts both derive one; only the third differs.
      {"", "From: \"Norvane Management Agent\"",
       {"mail from:<operator@example.net>", "mail from:<operator@example.net>", "mail from:<SYSTEM@SYSTEM>"}},
      {nullptr, "From: \"Norvane Management Agent\"",
       {"mail from:<operator@example.net>", "mail from:<operator@example.net>", "mail from:<SYSTEM@SYSTEM>"}},
  };
  for (const auto& c : cases) {
    // One script for each connection, in order: two refusals at mail from, then a peer that takes
    // the mail.
    SmtpPeer peer({RefusingSender(), RefusingSender(), SmtpScript::Accepting(1)});
    EXPECT_EQ(Send(&alert_, peer, c.sender), EXT_STATUS_OK);
    ASSERT_TRUE(peer.WaitForEnded(3));
    ASSERT_EQ(peer.ConnectionCount(), 3u);
    std::vector<std::string> seen;
    for (size_t i = 0; i < 3; ++i) {
      // The lines of all three transcripts go into one list, so a connection with no mail from, or
      // with two, would also break the comparison below.
      for (const std::string& line : LinesStartingWith(peer.Transcript(i), "mail from:")) seen.push_back(line);
    }
    EXPECT_EQ(seen, c.senders);
    EXPECT_EQ(LinesStartingWith(peer.Transcript(2), "From: "), std::vector<std::string>{c.fromHeader});
    // The refused attempts never got as far as the message.
    EXPECT_TRUE(testkit::MessageOf(peer.Transcript(0)).empty());
  }
}

// One message however many attempts it takes: the same Date and Message-ID,
// and the local host looked up once for all of it.
TEST_F(Driver, TheAttemptsOfOneAlertShareDateMessageIdAndTheHostLookup) {
  // This peer reads the whole message before it answers 451, so the headers of the failed attempts
  // are in their transcripts and can be compared.
  const SmtpScript refusingTheMessage =
      SmtpScript::AcceptingUpToData(1).ReadMessage().Reply("451 try again later");
  SmtpPeer peer({refusingTheMessage, refusingTheMessage, SmtpScript::Accepting(1)});
  const int lookupsBefore = env_.lookups;
  EXPECT_EQ(Send(&alert_, peer, "alerts@example.org"), EXT_STATUS_OK);
  ASSERT_TRUE(peer.WaitForEnded(3));
  ASSERT_EQ(peer.ConnectionCount(), 3u);
  // The count covers the whole call, so the dotted server address must not go through LookupHost
  // either.
  EXPECT_EQ(env_.lookups - lookupsBefore, 1);
  const std::vector<std::string> date = LinesStartingWith(peer.Transcript(0), "Date: ");
  const std::vector<std::string> id = LinesStartingWith(peer.Transcript(0), "Message-ID: ");
  ASSERT_EQ(date.size(), 1u);
  ASSERT_EQ(id.size(), 1u);
  // regex_match has to cover the whole line, so nothing may follow the zone offset. Only the form
  // is checked, not the time itself.
  EXPECT_TRUE(std::regex_match(date[0], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                                   "[A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                   "[+-][0-9]{4}")))
      << date[0];
  // The right side is the machine's resolved name.
  EXPECT_TRUE(std::regex_match(id[0], std::regex("Message-ID: <[0-9a-f.]+@alpha\\.example\\.net>")))
      << id[0];
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(LinesStartingWith(peer.Transcript(i), "Date: "), date);
    EXPECT_EQ(LinesStartingWith(peer.Transcript(i), "Message-ID: "), id);
  }
  // The next alert is another message.
  SmtpPeer next(SmtpScript::Accepting(1));
  // The same record is sent again, so the Message-ID cannot be made from the record's contents
  // alone.
  EXPECT_EQ(Send(&alert_, next, "alerts@example.org"), EXT_STATUS_OK);
  ASSERT_TRUE(next.WaitForEnded(1));
  EXPECT_NE(LinesStartingWith(next.Transcript(0), "Message-ID: "), id);
}

// A sender or recipient that would close the address early and add ESMTP
// parameters is refused before anything is connected; the driver goes on
// with its next sender, and the From header shows no address it cannot hold.
TEST_F(Driver, AnglesInAddressesAddNoParameters) {
  SmtpPeer peer(SmtpScript::Accepting(1));
  EXPECT_EQ(Send(&alert_, peer, "m@example.org> RET=FULL ENVID=x"), EXT_STATUS_OK);
  ASSERT_TRUE(peer.WaitForEnded(1));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  const std::string t = peer.Transcript(0);
  EXPECT_EQ(LinesStartingWith(t, "mail from:"), std::vector<std::string>{"mail from:<operator@example.net>"});
  EXPECT_EQ(LinesStartingWith(t, "From: "), std::vector<std::string>{"From: \"Norvane Management Agent\""});

  // The recipient stays the same whichever sender is used, so moving on to another sender cannot
  // help and the peer is never connected.
  SmtpPeer refused(SmtpScript::Accepting(1));
  EXPECT_EQ(Send(&alert_, refused, "s@example.org", "", "ops@example.test> NOTIFY=NEVER"),
            EXT_STATUS_SEND_FAILED);
  EXPECT_EQ(refused.ConnectionCount(), 0u);
}

// A product name cannot add a second address to From or X-Sender.
TEST_F(Driver, TheProductNameIsOneDisplayName) {
  TrapRecord trap{0, nullptr, "Acme\" <ceo@bank.example>, \"Backup", 1, 2, 0, nullptr, 0, nullptr};
  AlertRecord alert{&trap, 5, 0, "h", "u", nullptr, 0};
  SmtpPeer peer(SmtpScript::Accepting(1));
  EXPECT_EQ(Send(&alert, peer, "monitor@example.com"), EXT_STATUS_OK);
  ASSERT_TRUE(peer.WaitForEnded(1));
  const std::string expected = "\"Acme\\\" <ceo@bank.example>, \\\"Backup\" <monitor@example.com>";
  EXPECT_EQ(LinesStartingWith(peer.Transcript(0), "From: "), std::vector<std::string>{"From: " + expected});
  EXPECT_EQ(LinesStartingWith(peer.Transcript(0), "X-Sender: "),
            std::vector<std::string>{"X-Sender: " + expected});
}

TEST_F(Driver, ThreeFailedAttemptsAreReportedAsSuch) {
  // A single script answers each of the three connections in the same way, so every sender of the
  // rotation is refused.
  SmtpPeer peer(RefusingSender());
  EXPECT_EQ(Send(&alert_, peer, "alerts@example.org"), EXT_STATUS_SEND_FAILED);
  ASSERT_TRUE(peer.WaitForEnded(3));
  EXPECT_EQ(peer.ConnectionCount(), 3u);

  // Nothing listening at all: three refused connects, still a clear failure.
  EXPECT_EQ(SendExtentionAlert(&alert_, testkit::PortArg(testkit::UnusedPort()), "127.0.0.1", "",
                               "", "a@b"),
            EXT_STATUS_SEND_FAILED);
}

TEST_F(Driver, AnEmptyRecipientListDependsOnTheServersAnswerToData) {
  // No rcpt command at all; a server that takes "data" anyway gets the mail.
  SmtpScript lenient = SmtpScript::Replying({"220 ready", "250 hello", "250 ok", "354 go on", "250 queued", "221 bye"});
  SmtpPeer accepting(lenient);
  // The null list becomes no rcpt command, so the fourth reply, 354, answers data and the message
  // follows.
  EXPECT_EQ(Send(&alert_, accepting, "s@x", "", nullptr), EXT_STATUS_OK);
  ASSERT_TRUE(accepting.WaitForEnded(1));
  EXPECT_TRUE(LinesStartingWith(accepting.Transcript(0), "rcpt ").empty());
  EXPECT_TRUE(LinesStartingWith(accepting.Transcript(0), "To: ").empty());

  // The replies go to the connect, helo, mail from and data; the 503 therefore meets data. That
  // refusal costs an attempt like any other, which gives three connections.
  SmtpScript strict = SmtpScript::Replying({"220 ready", "250 hello", "250 ok", "503 need recipients"});
  SmtpPeer refusing(strict);
  EXPECT_EQ(Send(&alert_, refusing, "s@x", "", ""), EXT_STATUS_SEND_FAILED);
  ASSERT_TRUE(refusing.WaitForEnded(3));
  EXPECT_EQ(refusing.ConnectionCount(), 3u);
}

TEST_F(Driver, TheTemplateSubjectReachesTheMail) {
  SmtpPeer peer(SmtpScript::Accepting(1));
  // Placeholder names match in any letter case, and the text around them is kept. The host name
  // and address are those of the sending machine, not the alert's host "web01".
  EXPECT_EQ(Send(&alert_, peer, "s@x", "[%SEVERITY%] %host_dns% (%Host_IP%) #%alert_number%"), EXT_STATUS_OK);
  ASSERT_TRUE(peer.WaitForEnded(1));
  EXPECT_EQ(LinesStartingWith(peer.Transcript(0), "Subject: "),
            std::vector<std::string>{"Subject: [informational] alpha.example.net (192.0.2.7) #17"});
}

TEST_F(Driver, FactsTakeTheTrapRecordWhereItNamesSomething) {
  const char* params[] = {"a", nullptr, "c"};
  // Both product fields are null, so the defaults must step in, while severity 4 and the
  // attachment path come from the trap. The null among the parameters must not disturb the
  // derivation.
  TrapRecord trap{0, nullptr, nullptr, 12, 4, 0, "/tmp/x.log", 3, params};
  AlertRecord alert{&trap, 1, 0, nullptr, nullptr, nullptr, 0};
  AlertFacts facts = DeriveAlertFacts(alert);
  EXPECT_EQ(facts.productName, "Norvane Management Agent");
  EXPECT_EQ(facts.productOid, "1.3.6.1.4.1.32473.11");
  EXPECT_EQ(facts.severityCode, 4);
  EXPECT_EQ(facts.severityText, "fatal error");
  EXPECT_EQ(facts.attachmentPath.value_or("<none>"), "/tmp/x.log");

  trap.productName = "Disk Watch";
  trap.productOid = "1.3.6.1.4.1.99";
  trap.attachmentPath = nullptr;
  // Zero counts as a severity that was given: the code stays 0, whereas an alert without a trap
  // gets 1 below. Both read as "informational".
  trap.severity = 0;
  facts = DeriveAlertFacts(alert);
  EXPECT_EQ(facts.productName, "Disk Watch");
  EXPECT_EQ(facts.productOid, "1.3.6.1.4.1.99");
  EXPECT_EQ(facts.severityCode, 0);
  EXPECT_EQ(facts.severityText, "informational");
  EXPECT_FALSE(facts.attachmentPath.has_value());

  alert.trap = nullptr;
  facts = DeriveAlertFacts(alert);
  EXPECT_EQ(facts.severityCode, 1);
  EXPECT_EQ(facts.severityText, "informational");
}

TEST_F(Driver, SeverityTexts) {
  const struct {
    uint16_t code;
    const char* text;
  } cases[] = {{0, "informational"}, {1, "informational"}, {2, "warning"},       {3, "error"},
               {4, "fatal error"},   {5, "security alert"}, {6, "informational"}, {65535, "informational"}};
  // Codes 2 to 5 have texts of their own; the others tried here, up to the largest 16-bit value,
  // read "informational".
  for (const auto& c : cases) EXPECT_STREQ(SeverityText(c.code), c.text) << c.code;
}

// The lookup also gives the sessions the machine's name (absent when it
// could not run at all, empty when there is no name a 256-byte buffer holds).
TEST_F(Driver, TheIdentityLookupKeepsWhatItGotAndNeverFails) {
  struct Case {
    const char* what;
    bool nameFails;
    std::string resolvesTo;
    std::vector<uint32_t> addresses;
    int startError;
    uint16_t version;
    std::string dns;
    const char* ip;
    // This can be empty while `dns` is filled: an unresolvable machine still gives "alpha" as
    // `dns`, and an overlong name is kept there in full.
    std::optional<std::string> machine;
  };
  // 251 letters and the 5 characters of ".test" make 256, which with the closing zero needs 257
  // bytes, one more than the sessions' buffer holds.
  const std::string longName = std::string(251, 'a') + ".test";  // 256 bytes
  const Case cases[] = {
      {"resolved", false, "alpha.example.net", {0x070200c0, 0x080200c0}, 0, MakeSocketVersion(1, 1),
       "alpha.example.net", "192.0.2.7", "alpha.example.net"},
      {"no address", false, "alpha.example.net", {}, 0, MakeSocketVersion(1, 1), "alpha.example.net", "",
       "alpha.example.net"},
      {"unresolvable", false, "", {}, 0, MakeSocketVersion(1, 1), "alpha", "", ""},
      {"no host name", true, "alpha.example.net", {0x070200c0}, 0, MakeSocketVersion(1, 1), "", "", ""},
      {"a name too long for the sessions", false, longName, {0x070200c0}, 0, MakeSocketVersion(1, 1),
       longName, "192.0.2.7", ""},
      {"library refused", false, "alpha.example.net", {0x070200c0}, SOCK_SYSNOTREADY,
       MakeSocketVersion(1, 1), "", "", std::nullopt},
      {"other version", false, "alpha.example.net", {0x070200c0}, 0, MakeSocketVersion(2, 2), "", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    env_.hostNameFails = c.nameFails;
    env_.resolvesTo = c.resolvesTo;
    env_.addresses = c.addresses;
    env_.startError = c.startError;
    env_.version = c.version;
    const int startsBefore = env_.starts, stopsBefore = env_.stops;
    AlertFacts facts;
    // The old values show that the lookup overwrites both fields even when the library cannot be
    // started.
    facts.hostDns = "stale";
    facts.hostIp = "stale";
    EXPECT_EQ(LookUpLocalIdentity(&facts), c.machine) << c.what;
    EXPECT_EQ(facts.hostDns, c.dns) << c.what;
    EXPECT_EQ(facts.hostIp, c.ip) << c.what;
    // Every start that succeeded is stopped again, also with the wrong version.
    EXPECT_EQ(env_.starts - startsBefore, env_.stops - stopsBefore) << c.what;
  }
}

TEST_F(Driver, AttachmentsThatCannotBeReadLeaveTheMailWithItsTextAlone) {
  // A sparse file too large for the encoder stands for an enormous one.
  const testkit::SparseFile hugeFile((uint64_t{1} << 32) + 1);
  ASSERT_FALSE(hugeFile.path().empty());
  // The array below keeps a pointer into this string, so it has to live until the loop is done.
  const std::string huge = hugeFile.path();
  // A FIFO that nothing writes into and a device: opening either for reading
  // must not wait, and neither is read.
  testkit::TempDir dir;
  const testkit::IdlePipe pipe(dir.path());
  ASSERT_FALSE(pipe.path().empty());
  const char* paths[] = {"/nonexistent/report.txt", "/tmp", "", huge.c_str(), pipe.path().c_str(),
                         testkit::DevicePath()};
  for (const char* path : paths) {
    TrapRecord trap{0, nullptr, nullptr, 1, 2, 0, path, 0, nullptr};
    AlertRecord alert{&trap, 5, 0, "h", "u", nullptr, 0};
    SmtpPeer peer(SmtpScript::Accepting(1));
    EXPECT_EQ(Send(&alert, peer, "s@x"), EXT_STATUS_OK) << path;
    ASSERT_TRUE(peer.WaitForEnded(1));
    // The send succeeds and no application/ part appears, which is how a dropped attachment shows
    // in the mail.
    EXPECT_TRUE(LinesStartingWith(peer.Transcript(0), "Content-Type: application/").empty()) << path;
  }
}

// A server name whose first address never answers (a listener whose queue
// is full) is reached at its second address within the first attempt.
TEST_F(Driver, AServerNameWhoseFirstAddressHangsIsReachedAtTheNext) {
  SmtpPeer peer(SmtpScript::Accepting(1));
  testkit::Listener hanging(0, 0x7f000002, peer.port());
  // These connections fill the listener's queue, so that a further connect gets no answer instead
  // of a refusal; the pause below gives them time to settle.
  testkit::Backlog fillers(hanging, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testkit::ServerNameEnv env(&env_, {testkit::LoopbackAddressNet(2), testkit::LoopbackAddressNet(1)});
  // Replaces the fixture's environment for the rest of this test; `env` is declared first, so it
  // outlives its installation.
  testkit::ScopedEnv scoped(&env);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(SendExtentionAlert(&alert_, peer.PortArg(), env.kServerName, "s@x", "",
                               "ops@example.test"),
            EXT_STATUS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(14));
  ASSERT_TRUE(peer.WaitForEnded(1));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  // One socket for each address. A second attempt would have opened more.
  EXPECT_EQ(env.sockets, 2);
  // The closing dot followed directly by quit shows that the message went out whole and the
  // session ended in order.
  EXPECT_NE(peer.Transcript(0).find("\r\n.\r\nquit\r\n"), std::string::npos);
}

}  // namespace
}  // namespace alertmail
