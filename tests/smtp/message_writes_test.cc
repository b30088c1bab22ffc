// How the message goes out: each step in one send on a socket that sends
// small writes at once, the attachment window by window as the one encoded
// text of the whole file, and never finished after a part of it failed.
#include <chrono>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/net.h"
#include "fixtures/smtp_peer.h"
#include "smtp/encoding.h"
#include "smtp/smtp.h"
#include "smtp_support.h"

namespace alertmail {
namespace {

using smtptest::TempDir;
using testkit::MessageOf;
using testkit::SmtpPeer;
using testkit::SmtpScript;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Encoded(const std::string& bytes) {
  ByteBuffer out;
  EXPECT_EQ(Base64EncodeString(bytes, &out), 0);
  return std::string(out.view());
}

// Records what every send hands the socket, and whether each socket the
// module opens sends small writes at once.
class RecordingEnv : public smtptest::TestEnv {
 public:
  std::vector<std::string> sends;
  std::vector<bool> noDelay;

  socket_t OpenStreamSocket() override {
    const socket_t s = smtptest::TestEnv::OpenStreamSocket();
    if (s != kInvalidSocket) noDelay.push_back(testkit::net::NoDelay(static_cast<int>(s)));
    return s;
  }
  long Send(socket_t s, const char* data, size_t length) override {
    const long sent = smtptest::TestEnv::Send(s, data, length);
    if (sent > 0) sends.emplace_back(data, static_cast<size_t>(sent));
    return sent;
  }
};

class MessageWrites : public ::testing::Test {
 protected:
  testkit::ScopedSockets sockets_;
  int baseline_ = 0;

  void SetUp() override {
    ASSERT_TRUE(sockets_.started());
    baseline_ = testkit::OpenDescriptorCount();
  }

  static void Fill(CSmtp& session, const SmtpPeer& peer) {
    smtptest::FillSession(session, peer, "one@example.test", "line one\nline two");
  }

  // Delivers to a peer that accepts everything; returns the transcript.
  std::string Deliver(const char* attachmentPath) {
    SmtpPeer peer(SmtpScript::Accepting(1));
    CSmtp session;
    Fill(session, peer);
    EXPECT_EQ(session.Send(attachmentPath), 1);
    EXPECT_TRUE(peer.WaitForEnded(1));
    const std::string transcript = peer.Transcript(0);
    peer.Stop();
    EXPECT_EQ(testkit::OpenDescriptorCount(), baseline_);
    return transcript;
  }
};

// A step that wrote several small pieces before reading the reply would have
// its last piece wait for the server's delayed acknowledgement: about 40 ms a
// mail. Each command is one send, and so is the whole message with a small
// attachment, from its first header to the "." that ends it.
TEST_F(MessageWrites, EachStepIsOneSendOnASocketThatSendsSmallWritesAtOnce) {
  TempDir dir;
  const std::string report = dir.Write("report.txt", RandomBytes(3000, 1));
  for (const std::string& path : {std::string(), report}) {
    SCOPED_TRACE(path.empty() ? "no attachment" : "small attachment");
    RecordingEnv env;
    testkit::ScopedEnv scoped(&env);
    const std::string transcript = Deliver(path.c_str());
    const std::string message = MessageOf(transcript);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(env.noDelay, std::vector<bool>{true});
    const std::vector<std::string> expected = {
        "helo alpha.example.test\r\n", "mail from:<alerts@example.test>\r\n",
        "rcpt to:<one@example.test>\r\n", "data\r\n", message + ".\r\n", "quit\r\n"};
    EXPECT_EQ(env.sends, expected);
  }
}

// Window by window, the encoded attachment is the text Base64EncodeString
// gives for the whole file: around the window's size, at a whole number of
// windows, and at a whole number of lines (which ends with an empty line).
TEST_F(MessageWrites, AnAttachmentGoesOutWindowByWindowAsOneEncodedText) {
  TempDir dir;
  const size_t w = kAttachmentWindow;
  const size_t sizes[] = {0, 1, w - 1, w, w + 1, 2 * w, 2 * w + kBase64LineInput, 3 * w + 100};
  const std::regex boundaryHeader("boundary=\"(Boundary-=_[A-Za-z]{28})\"\r\n");
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = dir.Write("f.bin", content);
    const std::string message = MessageOf(Deliver(path.c_str()));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(message, match, boundaryHeader));
    const std::string boundary = match[1];
    const std::string tail = "--" + boundary + "\r\n" +
                             "Content-Type: application/octet-stream; name=\"f.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n" +
                             Encoded(content) + "\r\n\r\n--" + boundary + "--\r\n";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_TRUE(message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << "the attachment part differs from the whole file's encoding";
  }
}

// The encoder's two halves: whole lines window by window, then the rest with
// its closing line end, give the text of the whole input, for every cut at a
// whole number of lines.
TEST(Base64Windows, LinesThenTheRestGiveTheWholeText) {
  const std::string input = RandomBytes(4 * kBase64LineInput + 20, 3);
  for (size_t length = 0; length <= input.size(); ++length) {
    const std::string whole = Encoded(input.substr(0, length));
    for (size_t cut = 0; cut <= length; cut += kBase64LineInput) {
      std::string lines(cut / kBase64LineInput * (kBase64LineLength + 2), '\0');
      ASSERT_EQ(Base64EncodeLines(input.data(), cut, lines.data()), lines.size());
      const std::string rest(input.data() + cut, length - cut);
      ASSERT_EQ(lines + Encoded(rest), whole) << "length " << length << ", cut " << cut;
    }
  }
}

TEST(ByteBufferAppend, KeepsWhatItHoldsAsItGrows) {
  ByteBuffer buffer;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffer.Append(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_EQ(buffer.data()[buffer.size()], '\0');
  ASSERT_TRUE(buffer.Grow(100));
  EXPECT_GE(buffer.capacity() - buffer.size(), 100u);
  EXPECT_EQ(buffer.view(), expected);
}

// A part of the message that could not be sent whole must not be followed by
// the rest and the "." that ends the message: the server would take what it
// got for the whole mail. The server here stops reading for longer than one
// 15-second wait, then reads again, well within the session's 30 seconds.
TEST_F(MessageWrites, AMessageWhosePartFailedToGoOutIsNeverEnded) {
  TempDir dir;
  const std::string big = dir.Write("big.bin", RandomBytes(16u << 20, 5));
  SmtpPeer peer(SmtpScript::AcceptingUpToData(1).Pause(17000).ReadMessage().Reply("250 queued"));
  CSmtp session;
  Fill(session, peer);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Send(big.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15 + 10));
  EXPECT_EQ(GetLastErrorText(), "10060");
  ASSERT_TRUE(peer.WaitForEnded(1, 60000));
  const std::string transcript = peer.Transcript(0);
  // (Sizes only: the transcript is some 20 MB.)
  EXPECT_TRUE(MessageOf(transcript).empty()) << "a message of " << MessageOf(transcript).size()
                                             << " bytes was ended";
  EXPECT_EQ(transcript.find("\r\n.\r\n"), std::string::npos);
  peer.Stop();
  EXPECT_EQ(testkit::OpenDescriptorCount(), baseline_);
}

}  // namespace
}  // namespace alertmail
