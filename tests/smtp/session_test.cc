/*
 * Tests CSmtp piece by piece instead of through a whole delivery. The body and control-character
 * tests need no connection. The others reach private helpers through CSmtpTestAccess, on a session
 * whose socket is connected straight to a scripted SmtpPeer, so a script holds just the replies
 * the helper under test will read. Where a test compares descriptor counts, it takes the baseline
 * before it creates a peer or session and counts again once both have let go of theirs.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/smtp_peer.h"
#include "smtp/smtp.h"
#include "smtp_support.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

using testkit::SmtpPeer;
using testkit::SmtpScript;
using A = CSmtpTestAccess;

TEST(SetBody, MakesLineEndsCrLfAndLeavesDotsAlone) {
  // A carriage return is dropped wherever it stands and each line feed becomes CR LF. So
  // "end\r\r\n" loses both returns and gains one back, while the lone one in "x\ry" simply
  // vanishes.
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {
      {"one\ntwo", "one\r\ntwo"},
      {"a\r\nb", "a\r\nb"},
      {"x\ry", "xy"},
      {"\n\n", "\r\n\r\n"},
      {"end\r\r\n", "end\r\n"},
      // The body travels base64-encoded: a doubled dot would reach the reader.
      {".hidden\n.x", ".hidden\r\n.x"},
      {".NET failed\n..\n.", ".NET failed\r\n..\r\n."},
      {"", ""},
  };
  for (const auto& c : cases) {
    CSmtp session;
    EXPECT_EQ(session.SetBody(c.text), 1);
    EXPECT_EQ(A::Body(session), c.stored) << c.text;
  }
  // A null body must clear the earlier text, or a reused session would mail the old one.
  CSmtp session;
  session.SetBody("old");
  session.SetBody(nullptr);
  EXPECT_EQ(A::Body(session), "");
}

TEST(HasControlChars, FindsSingleByteControlCharacters) {
  // The bytes 0x80 and 0xff are negative where char is signed, so a plain "less than 0x20"
  // comparison would wrongly report them.
  const struct {
    std::string text;
    bool result;
  } cases[] = {
      {"tab\there", true},  {"line\nfeed", true}, {"\r", true},       {"del\x7f", true},
      {"\x01", true},       {"\x1f", true},       {"plain text <a@b>; x", false},
      {"", false},          {"\x80\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CSmtp::HasControlChars(c.text), c.result) << c.text;
}

// A session whose socket is connected to a scripted peer, for the helpers.
class SessionHelpers : public ::testing::Test {
 protected:
  testkit::ScopedSockets sockets_;
  void SetUp() override { ASSERT_TRUE(sockets_.started()); }

  // Overwrites the session's socket without closing it, so the session must hold none when this is
  // called. A failed ASSERT here leaves only this helper; the calling test runs on.
  void Connect(CSmtp& session, const SmtpPeer& peer) {
    A::Socket(session) = TCP_InitConnection("127.0.0.1", "smtp", peer.PortArg());
    ASSERT_NE(A::Socket(session), kInvalidSocket);
  }
};

TEST_F(SessionHelpers, ReadReplyTakesTheCodeOfTheLastLine) {
  // The two sides of the line limit: 999 continuations and the final line make 1000 and are read,
  // one more makes 1001 and gives -1.
  std::string continued999, continued1000;
  for (int i = 0; i < 999; ++i) continued999 += "250-more\r\n";
  continued1000 = continued999 + "250-more\r\n";
  const struct {
    const char* name;
    std::string bytes;
    // Set where the reply never becomes whole, so that the end of the connection is what yields
    // -1. The over-limit rows leave it false: their -1 must come from the limit itself.
    bool closeAfter;
    int code;
  } cases[] = {
      {"continuations", "250-first\r\n250-second\r\n250 third\r\n", false, 250},
      {"code alone", "220\r\n", false, 220},
      {"bare line feeds", "354 go\n", false, 354},
      {"other text is passed over", "hello\r\n251 ok\r\n", false, 251},
      {"zero and empty lines are passed over", "000 zero\r\n\r\n421 bye\r\n", false, 421},
      {"a blank before the digits", " 250 odd\r\n", false, 250},
      {"closed before a whole reply", "250-partial\r\n250 no line feed", true, -1},
      {"closed at once", "", true, -1},
      {"a thousand lines", continued999 + "250 done\r\n", false, 250},
      {"more than a thousand lines", continued1000 + "250 done\r\n", false, -1},
      {"a line longer than the buffer", std::string(9000, '2') + "\r\n", false, -1},
  };
  for (const auto& c : cases) {
    SmtpScript script;
    script.Send(c.bytes);
    if (c.closeAfter) script.Close();
    SmtpPeer peer(script);
    CSmtp session;
    Connect(session, peer);
    EXPECT_EQ(A::ReadReply(session, A::Socket(session)), c.code) << c.name;
  }
}

TEST_F(SessionHelpers, SendParsedAddressSendsEachAddressUntilOneIsRefused) {
  const struct {
    const char* list;
    // One reply for each address that should go out: "X, Y, Z" has two, because the 550 for Y must
    // keep Z from being sent.
    std::vector<const char*> replies;
    const char* sent;
    // Replies 250 and 251 accept an address, 252 does not. A separator with nothing after it gives
    // 0, although the address before it was sent and accepted.
    int result;
  } cases[] = {
      {"X, Y;Z", {"250 ok", "251 forwarded", "250 ok"},
       "rcpt to:<X>\r\nrcpt to:<Y>\r\nrcpt to:<Z>\r\n", 1},
      {"solo", {"250 ok"}, "rcpt to:<solo>\r\n", 1},
      // Blanks before a separator belong to the address; those after it do not.
      {"X ,   Y", {"250 ok", "250 ok"}, "rcpt to:<X >\r\nrcpt to:<Y>\r\n", 1},
      {"X,", {"250 ok"}, "rcpt to:<X>\r\n", 0},
      {"X;   ", {"250 ok"}, "rcpt to:<X>\r\n", 0},
      {"", {}, "", 0},
      {"X, Y, Z", {"250 ok", "550 no such user"}, "rcpt to:<X>\r\nrcpt to:<Y>\r\n", 0},
      {"X, Y", {"250-fine\r\n250 ok", "252 cannot verify"}, "rcpt to:<X>\r\nrcpt to:<Y>\r\n", 0},
  };
  for (const auto& c : cases) {
    SmtpScript script;
    for (const char* reply : c.replies) script.Answer(reply);
    SmtpPeer peer(script);
    CSmtp session;
    Connect(session, peer);
    EXPECT_EQ(A::SendParsedAddress(session, A::Socket(session), "rcpt to:<%s>\r\n", c.list),
              c.result)
        << c.list;
    // Closing this end lets the peer's connection finish, so the transcript is complete when it is
    // compared.
    A::ReleaseSocket(session);
    ASSERT_TRUE(peer.WaitForEnded(1));
    EXPECT_EQ(peer.Transcript(0), c.sent) << c.list;
  }
  CSmtp session;
  EXPECT_EQ(A::SendParsedAddress(session, kInvalidSocket, "rcpt to:<%s>\r\n", "X"), 0);
}

TEST_F(SessionHelpers, CheckTimeoutReleasesTheSocketOnceTheDeadlineHasPassed) {
  const int baseline = testkit::OpenDescriptorCount();
  const int64_t now = CurrentEnv()->MonotonicMilliseconds();
  {
    SmtpPeer peer(SmtpScript{});
    CSmtp session;
    Connect(session, peer);
    // No time-out, no deadline: never up.
    ASSERT_EQ(A::Deadline(session), kNoDeadline);
    EXPECT_EQ(A::CheckTimeout(session), 1);
    A::Deadline(session) = now + 5000;
    EXPECT_EQ(A::CheckTimeout(session), 1);
    EXPECT_NE(A::Socket(session), kInvalidSocket);
    // Puts a different error in place first, so the "10060" below can only come from CheckTimeout.
    RecordError("earlier", 1);
    // The check may run within the same millisecond, so a deadline equal to the clock must already
    // count as passed.
    A::Deadline(session) = now;
    EXPECT_EQ(A::CheckTimeout(session), 0);
    EXPECT_EQ(A::Socket(session), kInvalidSocket);
    EXPECT_EQ(GetLastErrorText(), "10060");
    EXPECT_EQ(CurrentEnv()->SocketLastError(), SOCK_ETIMEDOUT);
  }
  EXPECT_EQ(testkit::OpenDescriptorCount(), baseline);
}

// An Env whose sockets cannot be closed until the test allows it.
class StubbornCloseEnv : public EnvWrapper {
 public:
  StubbornCloseEnv() : EnvWrapper(Env::Default()) {}
  bool refuse = true;
  int CloseSocket(socket_t s) override {
    if (!refuse) return target()->CloseSocket(s);
    // ReleaseSocket records this code as "10038". The descriptor really stays open meanwhile, so
    // the kept handle can still be closed later.
    SetSocketLastError(SOCK_ENOTSOCK);
    return -1;
  }
};

TEST_F(SessionHelpers, ReleaseSocketClosesOnceAndKeepsAHandleItCouldNotClose) {
  const int baseline = testkit::OpenDescriptorCount();
  SmtpPeer peer(SmtpScript{});
  {
    CSmtp session;
    EXPECT_EQ(A::ReleaseSocket(session), 1);  // nothing to close
    Connect(session, peer);
    const socket_t s = A::Socket(session);
    {
      // Declared before the ScopedEnv that points to it, so it outlives that use. The block ends
      // before the second Connect, which leaves the destructor's close to the usual Env.
      StubbornCloseEnv stubborn;
      testkit::ScopedEnv scoped(&stubborn);
      EXPECT_EQ(A::ReleaseSocket(session), 0);
      EXPECT_EQ(A::Socket(session), s);
      EXPECT_EQ(GetLastErrorText(), "10038");
      stubborn.refuse = false;
      EXPECT_EQ(A::ReleaseSocket(session), 1);
      EXPECT_EQ(A::Socket(session), kInvalidSocket);
    }
    // The destructor closes what is still open.
    Connect(session, peer);
  }
  // The peer lives outside the block above, so it has to give up its own descriptors before the
  // count.
  peer.Stop();
  EXPECT_EQ(testkit::OpenDescriptorCount(), baseline);
}

}  // namespace
}  // namespace alertmail
