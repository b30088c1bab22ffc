// The kit's sink against hostile clients and past its caps: every
// conversation ends within its bound, nothing of a refused or cut message is
// left, files and folders are private.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "mailkit/io/io.h"
#include "mailkit/kit_client.h"
#include "mailkit/smtpd/smtp_sink.h"

namespace {

using kit_test::Client;
using kit_test::SecondsSince;
using namespace std::chrono_literals;

// The names in a folder, hidden ones too (not . and ..).
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Up to the 354 of a transaction; false when a step was refused.
bool StartMessage(Client& c) {
  return c.Reply() == 220 && c.Command("EHLO tester") == 250 && c.Command("MAIL FROM:<a@x>") == 250 &&
         c.Command("RCPT TO:<b@x>") == 250 && c.Command("DATA") == 354;
}

class SinkTest : public ::testing::Test {
 protected:
  void StartSink() {
    options.directory = temp.path() + "/mail";
    std::string error;
    ASSERT_TRUE(sink.Start(options, &error)) << error;
  }
  testkit::TempDir temp;
  mailkit::SinkOptions options;
  mailkit::SmtpSink sink;
};

TEST_F(SinkTest, AClientThatNeverReadsItsRepliesIsCutOffAtTheIdleLimit) {
  options.idleTimeoutMs = 1000;
  StartSink();
  Client deaf(sink.port());
  // Commands without end, replies never read: the replies fill the socket
  // buffers, the sink's send waits, and its deadline ends the conversation.
  // A small receive buffer, so that they fill as soon on a slow machine
  // (or under a sanitizer) as on a fast one.
  const int small = 4096;
  setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  fcntl(deaf.fd(), F_SETFL, O_NONBLOCK);
  std::string noops;
  for (int i = 0; i < 1000; ++i) noops += "NOOP\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && SecondsSince(start) < 30) {
    const ssize_t n = send(deaf.fd(), noops.data(), noops.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) cut = true;  // reset: the sink has gone
    if (n < 0 && errno == EAGAIN) {
      // The sink no longer reads; it closes within its idle limit.
      pollfd p = {deaf.fd(), POLLOUT, 0};
      poll(&p, 1, 100);
      if (p.revents & (POLLERR | POLLHUP)) cut = true;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(SecondsSince(start), 15.0);
  // Another client is served meanwhile and afterwards.
  Client next(sink.port());
  EXPECT_EQ(next.Reply(), 220);
  EXPECT_EQ(next.Command("NOOP"), 250);
}

TEST_F(SinkTest, ALineMustArriveWholeWithinTheIdleLimitAndASessionWithinItsLimit) {
  options.idleTimeoutMs = 600;
  options.sessionTimeoutMs = 2000;
  StartSink();
  {
    // One byte every 200 ms keeps the line alive but never whole in time.
    Client drip(sink.port());
    ASSERT_EQ(drip.Reply(), 220);
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    std::thread dripping([&drip] {
      for (char c : std::string("NOOP NOOP NOOP\r\n")) {
        if (!drip.Send(std::string(1, c))) return;
        std::this_thread::sleep_for(200ms);
      }
    });
    EXPECT_EQ(drip.Reply(&last), 421);
    EXPECT_NE(last.find("Idle for too long"), std::string::npos) << last;
    EXPECT_LT(SecondsSince(start), 0.6 + 3);
    EXPECT_TRUE(drip.Ends());
    dripping.join();
  }
  {
    // Whole commands in time, but the conversation may not last for ever.
    Client busy(sink.port());
    ASSERT_EQ(busy.Reply(), 220);
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    int code = 250;
    while (code == 250 && SecondsSince(start) < 20) {
      code = busy.Command("NOOP", &last);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(code, 421);
    EXPECT_NE(last.find("Session time limit"), std::string::npos) << last;
    EXPECT_LT(SecondsSince(start), 2 + 3);
  }
}

TEST_F(SinkTest, AMessageGoesToAHiddenFileAsItComesAndIsRenamedWhenWhole) {
  StartSink();
  Client c(sink.port());
  ASSERT_TRUE(StartMessage(c));
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(98, 'a') + "\r\n";
  ASSERT_TRUE(c.Send("Subject: streamed\r\n\r\n" + body));
  // Most of the message is on disk under the temporary name before its end.
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names = Names(options.directory);
    struct stat info;
    if (names.size() == 1 && stat((options.directory + "/" + names[0]).c_str(), &info) == 0 &&
        info.st_size >= 65536) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0][0], '.');
  EXPECT_EQ(names[0].substr(names[0].size() - 5), ".part");
  ASSERT_TRUE(c.Send(".\r\n"));
  std::string last;
  EXPECT_EQ(c.Reply(&last), 250);
  names = Names(options.directory);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(last.find(names[0]), std::string::npos) << last;
  const std::vector<mailkit::SinkMessage> messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size, 21u + 100000u);
  std::string data;
  bool cut = true;
  ASSERT_TRUE(mailkit::ReadStoredMessage(messages[0].path, 1 << 20, &data, &cut));
  EXPECT_FALSE(cut);
  EXPECT_EQ(data, "Subject: streamed\r\n\r\n" + body);
  ASSERT_TRUE(mailkit::ReadStoredMessage(messages[0].path, 10, &data, &cut));
  EXPECT_TRUE(cut);
  EXPECT_EQ(data, "Subject: s");
}

TEST_F(SinkTest, FloodsPastEachCapAreRefusedAndLeaveNothingBehind) {
  options.maxMessages = 2;
  options.maxMessageBytes = 5000;
  options.maxTotalBytes = 7000;
  StartSink();
  Client c(sink.port());
  ASSERT_EQ(c.Reply(), 220);
  ASSERT_EQ(c.Command("HELO tester"), 250);
  auto deliver = [&c](size_t lines) {
    if (c.Command("MAIL FROM:<a@x>") != 250 || c.Command("RCPT TO:<b@x>") != 250) return 0;
    const int code = c.Command("DATA");
    if (code != 354) return code;
    std::string body;
    for (size_t i = 0; i < lines; ++i) body += std::string(98, 'z') + "\r\n";  // 100 bytes a line
    return c.Send(body + ".\r\n") ? c.Reply() : 0;
  };
  EXPECT_EQ(deliver(60), 552);  // 6000 bytes: over the message cap
  EXPECT_EQ(deliver(40), 250);  // 4000
  EXPECT_EQ(deliver(40), 452);  // 8000 in all: over the run's bytes
  EXPECT_EQ(deliver(20), 250);  // what a refused message took was given back
  EXPECT_EQ(deliver(1), 452);   // a third message in the run
  EXPECT_EQ(Names(options.directory).size(), 2u);
  EXPECT_EQ(sink.Messages().size(), 2u);
}

// In memory: each message whole and unstuffed in SinkMessage::data, the
// same caps, a refused one gone, and nothing made on disk.
TEST_F(SinkTest, InMemoryAMessageIsKeptWholeUnderTheSameCapsAndNothingIsWritten) {
  options.inMemory = true;
  options.maxMessageBytes = 5000;
  StartSink();
  Client c(sink.port());
  ASSERT_TRUE(StartMessage(c));
  const std::string first = "Subject: one\r\n\r\n..a stuffed line\r\n";
  ASSERT_TRUE(c.Send(first + ".\r\n"));
  EXPECT_EQ(c.Reply(), 250);
  ASSERT_EQ(c.Command("MAIL FROM:<c@x>"), 250);
  ASSERT_EQ(c.Command("RCPT TO:<d@x>"), 250);
  ASSERT_EQ(c.Command("DATA"), 354);
  std::string large;
  for (int i = 0; i < 60; ++i) large += std::string(98, 'z') + "\r\n";  // 6000 bytes
  ASSERT_TRUE(c.Send(large + ".\r\n"));
  EXPECT_EQ(c.Reply(), 552);  // over the message cap
  ASSERT_EQ(c.Command("MAIL FROM:<e@x>"), 250);
  ASSERT_EQ(c.Command("RCPT TO:<f@x>"), 250);
  ASSERT_EQ(c.Command("DATA"), 354);
  ASSERT_TRUE(c.Send("Subject: two\r\n\r\nbody\r\n.\r\n"));
  EXPECT_EQ(c.Reply(), 250);
  const std::vector<mailkit::SinkMessage> messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].data, "Subject: one\r\n\r\n.a stuffed line\r\n");
  EXPECT_EQ(messages[0].size, messages[0].data.size());
  EXPECT_EQ(messages[0].mailFrom, "a@x");
  EXPECT_EQ(messages[1].data, "Subject: two\r\n\r\nbody\r\n");
  EXPECT_EQ(messages[1].rcptTo, std::vector<std::string>{"f@x"});
  for (const mailkit::SinkMessage& m : messages) EXPECT_TRUE(m.path.empty());
  EXPECT_EQ(Names(temp.path()), std::vector<std::string>{});
}

TEST_F(SinkTest, StopWhileAClientIsInTheMiddleOfAMessageEndsAtOnceAndLeavesNoFile) {
  StartSink();
  Client c(sink.port());
  ASSERT_TRUE(StartMessage(c));
  ASSERT_TRUE(c.Send("Subject: cut\r\n\r\nhalf a messa"));
  for (int i = 0; i < 200 && Names(options.directory).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Names(options.directory).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  sink.Stop();
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_TRUE(c.Ends());
  EXPECT_EQ(Names(options.directory), std::vector<std::string>());
  EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(SinkTest, FilesAndTheFoldersMadeForThemAreForTheUserAloneUnderAnOpenUmask) {
  const mode_t previous = umask(022);
  options.directory = temp.path() + "/new/mail";
  std::string error;
  const bool started = sink.Start(options, &error);
  umask(previous);
  ASSERT_TRUE(started) << error;
  Client c(sink.port());
  ASSERT_TRUE(StartMessage(c));
  ASSERT_TRUE(c.Send("Subject: private\r\n\r\nsecret\r\n.\r\n"));
  const mode_t during = umask(022);
  const int code = c.Reply();
  umask(during);
  ASSERT_EQ(code, 250);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(ModeOf(sink.Messages()[0].path), 0600u);
  EXPECT_EQ(ModeOf(temp.path() + "/new/mail"), 0700u);
  EXPECT_EQ(ModeOf(temp.path() + "/new"), 0700u);
}

TEST_F(SinkTest, AFolderOthersMayWriteIsRefusedBeforeListening) {
  const std::string open = temp.path() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  options.directory = open;
  std::string error;
  EXPECT_FALSE(sink.Start(options, &error));
  EXPECT_NE(error.find("others may write"), std::string::npos) << error;
  EXPECT_EQ(sink.port(), 0);
}

}  // namespace
