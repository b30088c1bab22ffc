// The POSIX platform's copy of the service table: what it reads from the
// file, and that it follows the file as it changes, also with lookups on
// several threads while it changes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/environment.h"
#include "fixtures/loopback.h"
#include "fixtures/temp_dir.h"
#include "platform/env.h"
#include "platform/posix/testing.h"

namespace alertmail {
namespace {

// The platform's lookup, reading its table from a file of the test.
class ServiceTable : public ::testing::Test {
 protected:
  testkit::ScopedSockets sockets_;
  testkit::TempDir dir_;
  std::string path_ = dir_.path() + "/services";

  void SetUp() override {
    ASSERT_TRUE(sockets_.started());
    ASSERT_FALSE(dir_.path().empty());
    posix_testing::UseServiceTable(path_.c_str());
  }
  void TearDown() override { posix_testing::UseServiceTable(nullptr); }

  // The port (host byte order) of a lookup, or -1 when it fails.
  static int Lookup(const char* name, const char* protocol = "tcp") {
    uint16_t port = 0;
    if (!Env::Default()->LookupService(name, protocol, &port)) return -1;
    // From network to host byte order: the same swap as the other way.
    return static_cast<uint16_t>(testkit::PortArg(port));
  }

  // Puts a new file at the path at once, as package managers do.
  void Replace(const std::string& content) {
    dir_.Write("services.new", content);
    ASSERT_EQ(std::rename((dir_.path() + "/services.new").c_str(), path_.c_str()), 0);
  }
};

TEST_F(ServiceTable, ReadsEntriesAndAliasesAsTheSystemDoes) {
  Replace(
      "# comment line\n"
      "alpha\t\t2001/tcp\tfirst-alias  second-alias  # a comment\n"
      "alpha  2002/tcp\n"           // a later entry for a name never wins
      "alpha  2003/udp\n"           // another protocol
      "beta 3000/tcp\r\n"           // a line ended by CR LF
      "   gamma   4000/tcp   \n"    // blanks around
      "too-big 70000/tcp\n"         // no port
      "not-a-number 12a/tcp\n"
      "no-protocol 5000/\n"
      "no-slash 5001\n"
      "#commented 6000/tcp\n"
      "delta 0/tcp\n"
      "last 7000/tcp");  // no line feed at the end
  const struct {
    const char* name;
    const char* protocol;
    int port;
  } cases[] = {
      {"alpha", "tcp", 2001},      {"first-alias", "tcp", 2001}, {"second-alias", "tcp", 2001},
      {"alpha", "udp", 2003},      {"first-alias", "udp", -1},   {"beta", "tcp", 3000},
      {"gamma", "tcp", 4000},      {"too-big", "tcp", -1},       {"not-a-number", "tcp", -1},
      {"no-protocol", "tcp", -1},  {"no-slash", "tcp", -1},      {"commented", "tcp", -1},
      {"#commented", "tcp", -1},   {"delta", "tcp", 0},          {"last", "tcp", 7000},
      {"ALPHA", "tcp", -1},        {"comment", "tcp", -1},
      // Not in this table, but always known.
      {"smtp", "tcp", 25},         {"smtp", "udp", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(c.name, c.protocol), c.port) << c.name << "/" << c.protocol;
  }
  EXPECT_EQ(Lookup("missing"), -1);
  EXPECT_EQ(Env::Default()->SocketLastError(), SOCK_NO_DATA);
}

TEST_F(ServiceTable, AChangedTableIsReadAgain) {
  Replace("alpha 2001/tcp\nsmtp 2525/tcp\n");
  EXPECT_EQ(Lookup("alpha"), 2001);
  EXPECT_EQ(Lookup("smtp"), 2525);  // the table's own entry comes first
  // A copy of a file that has just changed is not trusted to stay current;
  // one that has been as it is for a while is, until the file changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Lookup("alpha"), 2001);

  // Written over in place: the same file, another size.
  dir_.Write("services", "alpha 2002/tcp\nbeta 3000/tcp\n");
  EXPECT_EQ(Lookup("alpha"), 2002);
  EXPECT_EQ(Lookup("beta"), 3000);
  EXPECT_EQ(Lookup("smtp"), 25);  // back to the built-in entry

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Lookup("alpha"), 2002);
  // Replaced by another file of the very same size.
  Replace("alpha 2003/tcp\nbeta 3001/tcp\n");
  EXPECT_EQ(Lookup("alpha"), 2003);
  EXPECT_EQ(Lookup("beta"), 3001);

  // Gone, then back.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  EXPECT_EQ(Lookup("alpha"), -1);
  EXPECT_EQ(Lookup("smtp"), 25);
  Replace("alpha 2004/tcp\n");
  EXPECT_EQ(Lookup("alpha"), 2004);
}

TEST_F(ServiceTable, LookupsOnManyThreadsWhileTheTableChanges) {
  const std::string tables[] = {"alpha 2001/tcp\nbeta 3000/tcp\n",
                                "beta 3000/tcp\nalpha 2002/tcp\nextra 1/tcp\n"};
  Replace(tables[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> seen[2] = {{0}, {0}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const int alpha = Lookup("alpha");
        if (alpha == 2001 || alpha == 2002) {
          ++seen[alpha - 2001];
        } else {
          ++wrong;
        }
        if (Lookup("beta") != 3000 || Lookup("smtp") != 25) ++wrong;
      }
    });
  }
  for (int round = 1; round <= 400; ++round) {
    Replace(tables[round % 2]);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Both tables were seen: the copy followed the file.
  EXPECT_GT(seen[0].load(), 0);
  EXPECT_GT(seen[1].load(), 0);
  EXPECT_EQ(Lookup("alpha"), 2001);  // the last table put there
}

}  // namespace
}  // namespace alertmail
