#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/smtp_peer.h"
#include "fixtures/system.h"
#include "smtp/smtp.h"
#include "smtp_support.h"

namespace alertmail {
namespace {

using smtptest::TempDir;
using smtptest::TestEnv;
using testkit::MessageOf;
using testkit::SmtpPeer;
using testkit::SmtpScript;

constexpr char kTo[] = "one@example.test, two@example.test; three@example.test";
constexpr char kHelo[] = "helo alpha.example.test\r\n";
constexpr char kHeloFallback[] = "helo SYSTEM\r\n";
constexpr char kMail[] = "mail from:<alerts@example.test>\r\n";
constexpr char kRcpt1[] = "rcpt to:<one@example.test>\r\n";
constexpr char kRcpt2[] = "rcpt to:<two@example.test>\r\n";
constexpr char kRcpt3[] = "rcpt to:<three@example.test>\r\n";
constexpr char kData[] = "data\r\n";
constexpr char kEnd[] = ".\r\n";
constexpr char kQuit[] = "quit\r\n";

// The commands of a transcript: the transcript without the message itself.
std::string Commands(const std::string& transcript) {
  const std::string message = MessageOf(transcript);
  std::string commands = transcript;
  if (!message.empty()) commands.erase(commands.find(message), message.size());
  return commands;
}

class Dialog : public ::testing::Test {
 protected:
  testkit::ScopedSockets sockets_;
  TestEnv env_;
  testkit::ScopedEnv scopedEnv_{&env_};
  int baseline_ = 0;

  void SetUp() override {
    ASSERT_TRUE(sockets_.started());
    baseline_ = testkit::OpenDescriptorCount();
  }

  // A session filled as the delivery driver fills one, aimed at the peer.
  static void Fill(CSmtp& session, const SmtpPeer& peer) {
    smtptest::FillSession(session, peer, kTo, "line one\n.NET failed\r\nlast line");
  }

  // Stops the peer and checks that no socket of the test is left open.
  void ExpectAllClosed(SmtpPeer& peer) {
    peer.Stop();
    EXPECT_EQ(testkit::OpenDescriptorCount(), baseline_);
  }

  // Sends a session filled by Fill and changed by `change` to a peer that
  // plays `script`, expecting `result`; returns the transcript of the one
  // connection, after checking that every socket was closed.
  std::string Deliver(const SmtpScript& script, const std::function<void(CSmtp&)>& change,
                      const char* attachmentPath = "", int result = 1) {
    SmtpPeer peer(script);
    CSmtp session;
    Fill(session, peer);
    if (change) change(session);
    EXPECT_EQ(session.Send(attachmentPath), result);
    EXPECT_TRUE(peer.WaitForEnded(1));
    const std::string transcript = peer.Transcript(0);
    ExpectAllClosed(peer);
    return transcript;
  }
};

// One row per way the conversation can end: what the server replies, and
// the commands it must then have seen, exactly.
TEST_F(Dialog, EachRefusalEndsTheConversationWhereItHappens) {
  const std::string all3 = std::string(kRcpt1) + kRcpt2 + kRcpt3;
  const struct {
    const char* name;
    SmtpScript script;
    const char* to;
    const char* cc;
    int result;
    std::string commands;
    const char* error;  // the last error afterwards, when it matters
  } rows[] = {
      {"greeting 421", SmtpScript::Replying({"421 too busy"}), kTo, "", 0, "", nullptr},
      {"helo refused, then accepted with SYSTEM",
       SmtpScript::Replying({"220 ready", "501 bad name", "250 hi", "250 ok", "250 ok", "250 ok", "250 ok",
                             "354 go", "250 queued", "221 bye"}),
       kTo, "", 1, std::string(kHelo) + kHeloFallback + kMail + all3 + kData + kEnd + kQuit, nullptr},
      {"helo refused twice", SmtpScript::Replying({"220 ready", "501 bad name", "501 still bad"}), kTo, "", 0,
       std::string(kHelo) + kHeloFallback, nullptr},
      {"sender refused", SmtpScript::Replying({"220 ready", "250 hi", "553 sender rejected"}), kTo, "", 0,
       std::string(kHelo) + kMail, nullptr},
      {"second recipient refused: the third is never sent",
       SmtpScript::Replying({"220 ready", "250 hi", "250 ok", "250 ok", "550 no such user"}), kTo, "", 0,
       std::string(kHelo) + kMail + kRcpt1 + kRcpt2, nullptr},
      {"data not answered with 354",
       SmtpScript::Replying({"220 ready", "250 hi", "250 ok", "250 ok", "250 ok", "250 ok", "554 no thanks"}), kTo,
       "", 0, std::string(kHelo) + kMail + all3 + kData, nullptr},
      {"message not accepted with 250", SmtpScript::AcceptingUpToData(3).ReadMessage().Reply("552 too big"), kTo,
       "", 0, std::string(kHelo) + kMail + all3 + kData + kEnd, nullptr},
      {"peer closes after its greeting", SmtpScript::Replying({"220 ready"}).Close(), kTo, "", 0, "", nullptr},
      {"time-out between two steps",
       SmtpScript::Replying({"220 ready", "250 hi"}).ReadLine().Call([this] { env_.clockSkew += 100; }).Reply(
           "250 ok"),
       kTo, "", 0, std::string(kHelo) + kMail, "10060"},
      {"no recipients: the reply to data decides", SmtpScript::Accepting(0), "", "", 1,
       std::string(kHelo) + kMail + kData + kEnd + kQuit, nullptr},
      {"copy recipients follow the recipients", SmtpScript::Accepting(2), "one@example.test",
       "boss@example.test", 1,
       std::string(kHelo) + kMail + kRcpt1 + "rcpt to:<boss@example.test>\r\n" + kData + kEnd + kQuit, nullptr},
      // The server has the message: a time-out now must not make it a failure
      // (the driver would send the mail again). The pause lets the client
      // finish its check after sending "." and wait for the reply before the
      // clock moves on.
      {"time runs out after the message was accepted",
       SmtpScript::AcceptingUpToData(3).ReadMessage().Pause(300).Call([this] { env_.clockSkew += 100; }).Reply(
           "250 queued"),
       kTo, "", 1, std::string(kHelo) + kMail + all3 + kData + kEnd, "10060"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.clockSkew = 0;
    const std::string transcript = Deliver(
        row.script,
        [&row](CSmtp& s) {
          s.SetTo(row.to);
          s.SetCc(row.cc);
        },
        "", row.result);
    EXPECT_EQ(Commands(transcript), row.commands);
    if (row.error != nullptr) {
      EXPECT_EQ(GetLastErrorText(), row.error);
    }
  }
}

// A second command line, or an address closed early so that ESMTP
// parameters of the sender's choosing follow it.
TEST_F(Dialog, AddressesThatWouldAddToACommandConnectNothing) {
  SmtpPeer peer(SmtpScript::Accepting(3));
  const std::function<void(CSmtp&)> spoil[] = {
      [](CSmtp& s) { s.SetMailFrom("a@example.test>\r\nrcpt to:<victim@example.test"); },
      [](CSmtp& s) { s.SetTo("one@example.test\nrset"); },
      [](CSmtp& s) { s.SetCc("boss@example.test\t"); },
      [](CSmtp& s) { s.SetServer("127.0.0.1\r\n"); },
      [](CSmtp& s) { s.SetMailFrom("m@example.test> RET=FULL ENVID=x"); },
      [](CSmtp& s) { s.SetTo("one@example.test, o@example.test> NOTIFY=NEVER"); },
      [](CSmtp& s) { s.SetCc("<boss@example.test"); },
  };
  for (const auto& change : spoil) {
    CSmtp session;
    Fill(session, peer);
    change(session);
    EXPECT_EQ(session.Send(""), 0);
  }
  EXPECT_EQ(peer.ConnectionCount(), 0u);
  // The same session, clean, does reach the peer.
  CSmtp session;
  Fill(session, peer);
  EXPECT_EQ(session.Send(""), 1);
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  ExpectAllClosed(peer);
}

// The greeting's name and the derived sender's domain: looked up by the
// session, or the name the driver found for the alert, which spares the
// lookup.
TEST_F(Dialog, DerivesTheSenderAndHeloNameFromTheMachine) {
  const struct {
    const char* resolvesTo;
    const char* account;
    const char* handed;  // null: not handed, the session looks it up
    std::string start;
  } rows[] = {
      {"alpha.example.test", "operator", nullptr,
       "helo alpha.example.test\r\nmail from:<operator@example.test>\r\n"},
      {"", "operator", nullptr, "helo SYSTEM\r\nmail from:<operator@SYSTEM>\r\n"},
      {"alpha", "", nullptr, "helo alpha\r\nmail from:<SYSTEM@SYSTEM>\r\n"},
      {"alpha.example.test", "operator", "beta.example.org",
       "helo beta.example.org\r\nmail from:<operator@example.org>\r\n"},
      {"alpha.example.test", "operator", "", "helo SYSTEM\r\nmail from:<operator@SYSTEM>\r\n"},
      {"alpha.example.test", "operator", "beta", "helo beta\r\nmail from:<operator@SYSTEM>\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.handed != nullptr ? row.handed : row.resolvesTo);
    env_.resolvesTo = row.resolvesTo;
    env_.accountName = row.account;
    const int lookupsBefore = env_.localNameLookups;
    const std::string transcript = Deliver(SmtpScript::Accepting(3), [&row](CSmtp& s) {
      s.SetMailFrom("");
      if (row.handed != nullptr) s.SetMachineName(row.handed);
    });
    EXPECT_EQ(transcript.substr(0, row.start.size()), row.start);
    if (row.handed != nullptr) {
      EXPECT_EQ(env_.localNameLookups, lookupsBefore);
    }
  }
}

// The session goes by the steady clock alone: the calendar clock stepping
// back or forward by a day during the conversation changes nothing.
TEST_F(Dialog, ASteppedCalendarClockChangesNothing) {
  for (const long step : {-86400L, 86400L}) {
    SCOPED_TRACE(step);
    SmtpScript script = SmtpScript().Reply("220 ready").Answer("250 hi");
    script.Call([this, step] { env_.calendarSkew += step; });
    script.Answer("250 ok").Answer("250 ok").Answer("250 ok").Answer("250 ok").Answer("354 go");
    script.ReadMessage().Reply("250 queued").Answer("221 bye");
    const std::string transcript = Deliver(script, nullptr);
    EXPECT_FALSE(MessageOf(transcript).empty());
    env_.calendarSkew = 0;
  }
}

// The whole transcript of a delivery, byte for byte.
std::string ExpectedTranscript(const std::string& boundary, const std::string& attachmentPart) {
  return std::string(kHelo) +
         "mail from:<operator@example.test>\r\n"
         "rcpt to:<one@example.test>\r\n"
         "rcpt to:<two@example.test>\r\n"
         "rcpt to:<boss@example.test>\r\n"
         "data\r\n"
         "X-Sender: \"Agent\" <alerts@example.test>\r\n"
         "To: one@example.test, two@example.test\r\n"
         "Cc: boss@example.test\r\n"
         "From: \"Agent\" <alerts@example.test>\r\n"
         "Subject: Disk  full on C:\r\n"
         "Date: Thu, 24 Dec 2026 04:53:22 +0100\r\n"
         "Message-ID: <6780b3c2.1f4a.1.0123456789abcdef@alpha.example.test>\r\n"
         "X-Mailer: <zevizo>\r\n"
         "Mime-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         boundary +
         "\"\r\n"
         "\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "bGluZSBvbmUNCi5ORVQgZmFpbGVkDQpsYXN0IGxpbmU=\r\n"
         "\r\n"
         "\r\n" +
         attachmentPart + "--" + boundary +
         "--\r\n"
         ".\r\n"
         "quit\r\n";
}

TEST_F(Dialog, TranscriptIsExactWithAndWithoutAttachment) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>((i * 7 + 3) % 256));
  const std::string report = dir.Write("report.txt", content);
  const std::string reportPart =
      "--@\r\n"
      "Content-Type: application/octet-stream; name=\"report.txt\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dzj6vH4/wYNFBsiKTA3PkVMU1phaG92fYSL\r\n"
      "kpmgp661vMPK0djf5u30+wIJEBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuA==\r\n"
      "\r\n"
      "\r\n";
  const struct {
    const char* name;
    std::string path;
    std::string part;  // "@" stands for the boundary
  } rows[] = {
      {"no attachment", "", ""},
      {"attachment", report, reportPart},
      {"missing file: one part only", dir.path() + "/missing.txt", ""},
      {"a folder is no attachment", dir.path(), ""},
      {"a path without a name", dir.path() + "/", ""},
  };
  const std::regex boundaryHeader("boundary=\"(Boundary-=_[A-Za-z]{28})\"\r\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string transcript = Deliver(
        SmtpScript::Accepting(3),
        [](CSmtp& s) {
          s.SetMailFrom("");
          s.SetTo("one@example.test, two@example.test");
          s.SetCc("boss@example.test");
          s.SetSubject("Disk\n\tfull on C:");
        },
        row.path.c_str());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(transcript, match, boundaryHeader)) << transcript;
    const std::string boundary = match[1];
    const std::string part = std::regex_replace(row.part, std::regex("@"), boundary);
    EXPECT_EQ(transcript, ExpectedTranscript(boundary, part));
  }
}

// The header line a file's name gets, for names that need care: quoted when
// 7-bit, an RFC 2231 parameter in the mail's character set when 8-bit.
TEST_F(Dialog, AttachmentNameIsOneHeaderValue) {
  TempDir dir;
  const struct {
    const char* locale;
    std::string fileName;
    std::string parameter;
  } rows[] = {
      {"C", "a\"b\\c\r\nX-Injected: 1.txt", "name=\"a\\\"b\\\\c  X-Injected: 1.txt\""},
      // What MIME parameters are made of, in a name every file system holds.
      {"C", "report; v=2 (final).txt", "name=\"report; v=2 (final).txt\""},
      // In a double-byte code page "\" is also the trail byte of characters.
      {"zh_CN.GBK", "\x81\\.txt", "name*=gbk''%81%5C.txt"},
      // Under the C locale: UTF-8 when the bytes are UTF-8, Latin-1 otherwise.
      {"C", "Gr\xc3\xb6\xc3\x9f" "e.txt", "name*=utf-8''Gr%C3%B6%C3%9Fe.txt"},
      {"C", "\x81\\.txt", "name*=iso-8859-1''%81%5C.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fileName);
    testkit::ScopedCtypeLocale locale(row.locale);
    ASSERT_TRUE(locale.ok());
    const std::string path = dir.Write(row.fileName, "content");
    // Windows file names hold no "\", quote or line break.
    if (!std::filesystem::is_regular_file(path)) continue;
    const std::string message = MessageOf(Deliver(SmtpScript::Accepting(3), nullptr, path.c_str()));
    const std::string header = "Content-Type: application/octet-stream; " + row.parameter + "\r\n";
    EXPECT_NE(message.find("\r\n" + header + "Content-Transfer-Encoding: base64\r\n"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("\r\nX-Injected"), std::string::npos);
    std::remove(path.c_str());
  }
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A real MIME reader gets back the body, dots and all, and the attachment.
TEST_F(Dialog, PythonsEmailPackageReadsBothPartsBack) {
  TempDir dir;
  std::string content;
  std::mt19937 random(99);
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(random()));
  content[10] = '\0';
  const std::string path = dir.Write("report.bin", content);
  const std::string script = dir.Write("parse.py",
                                       "import sys, email, email.policy\n"
                                       "raw = open(sys.argv[1], 'rb').read()\n"
                                       "msg = email.message_from_bytes(raw, policy=email.policy.compat32)\n"
                                       "print(msg.get_content_type(), len(msg.get_payload()))\n"
                                       "for part in msg.get_payload():\n"
                                       "    print(part.get_content_type(), part.get_filename() or '-',\n"
                                       "          part.get_payload(decode=True).hex())\n"
                                       "print('defects', len(msg.defects) + sum(len(p.defects) for p in msg.get_payload()))\n");

  const std::string message =
      MessageOf(Deliver(SmtpScript::Accepting(3),
                        [](CSmtp& s) { s.SetBody(".NET failed\n..\n.\nend."); }, path.c_str()));
  ASSERT_FALSE(message.empty());
  // Nothing in the message needs dot-stuffing: no line starts with a dot.
  EXPECT_EQ(message.find("\r\n."), std::string::npos);
  const std::string messageFile = dir.Write("message.eml", message);

  std::string output;
  int status = -1;
  if (!testkit::RunHostProgram("python3", {script, messageFile}, &output, &status)) {
    GTEST_SKIP() << "no python3 to run here (on Windows: the end-to-end test under Wine reads "
                    "the mail with Python's email package)";
  }
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, "multipart/mixed 2\n"
                    "text/plain - " + Hex(".NET failed\r\n..\r\n.\r\nend.") + "\n"
                    "application/octet-stream report.bin " + Hex(content) + "\n"
                    "defects 0\n");
}

// Servers that would keep the thread: with a session time-out of 2 seconds
// every attempt ends within the time-out and one 15-second wait.
TEST_F(Dialog, HostileServersCannotHoldTheAttempt) {
  TempDir dir;
  std::string big(16u << 20, '\0');
  std::mt19937 random(5);
  for (char& c : big) c = static_cast<char>(random());
  const std::string bigFile = dir.Write("big.bin", big);
  big.clear();
  big.shrink_to_fit();

  const struct {
    const char* name;
    int timeout;
    SmtpScript script;
    bool attachment;
  } rows[] = {
      // No time-out at all: only the bound on a reply's lines ends this one.
      {"endless continuation lines", -1, SmtpScript().Repeat("220-still greeting\r\n", 0), false},
      {"continuation lines every 50 ms", 2, SmtpScript().Repeat("220-slowly\r\n", 50), false},
      {"greeting dripped a byte every 100 ms", 2,
       SmtpScript().Drip("220 " + std::string(300, 'x') + "\r\n", 100), false},
      {"greeting after 20 seconds", 2, SmtpScript().Pause(20000).Reply("220 late"), false},
      {"stops reading during the attachment", 2, SmtpScript::AcceptingUpToData(3).Pause(60000),
       true},
      {"reads slowly during the attachment", 2, SmtpScript::AcceptingUpToData(3).Sip(65536, 200),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SmtpPeer peer(row.script);
    CSmtp session;
    Fill(session, peer);
    session.SetTimeout(row.timeout);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Send(row.attachment ? bigFile.c_str() : ""), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const int allowed = (row.timeout > 0 ? row.timeout : 0) + 15 + 3;
    EXPECT_LT(seconds, allowed);
    if (row.timeout > 0) {
      EXPECT_EQ(GetLastErrorText(), "10060");
    }
    ExpectAllClosed(peer);
  }
}

}  // namespace
}  // namespace alertmail
