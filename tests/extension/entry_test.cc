/*
 * Calls the extension's entry points directly in the test program and checks their results, the
 * exact bytes they write and the socket-library starts and stops they cause. The registration
 * tests fill their buffers with a marker first, so any stray write shows. The DllMain tests
 * install a counting environment before the attach and read the recorded error text after a call
 * that failed.
 */
#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "common/error.h"
#include "fixtures/environment.h"
#include "kaldra.h"
#include "transport/tcp.h"

namespace alertmail {
namespace {

constexpr char kVersion[] = "Version 4.50 Build 3491 ";

TEST(RegisterExtension, WritesExactlyTheBufferSize) {
  const struct {
    // Size 10 gives "Version 4." with no closing zero, 24 fits the text exactly, again without
    // one, and 100 gives the text and 76 zeros.
    uint32_t size;
    std::string expected;
  } cases[] = {
      {10, std::string(kVersion, 10)},
      {24, std::string(kVersion, 24)},
      {100, std::string(kVersion, 24) + std::string(76, '\0')},
      {0, std::string()},
  };
  for (const auto& c : cases) {
    // Larger than the biggest size tried, so the marker at buffer[c.size] is always inside the
    // array.
    std::array<char, 128> buffer;
    buffer.fill('#');
    char policy[KALDRA_POLICY_OID_CAPACITY] = {};
    uint16_t flag = 0;
    EXPECT_EQ(RegisterExtension(buffer.data(), c.size, policy, &flag), EXT_STATUS_OK);
    EXPECT_EQ(std::string(buffer.data(), c.size), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "nothing written past " << c.size;
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(policy, "1.3.6.1.4.1.32473.11.1.18.2.5");
  }
}

TEST(RegisterExtension, AnyNullPointerWritesNothing) {
  char buffer[32];
  char policy[KALDRA_POLICY_OID_CAPACITY];
  uint16_t flag = 7;
  const struct {
    char* buffer;
    void* policy;
    uint16_t* flag;
  } cases[] = {{nullptr, policy, &flag}, {buffer, nullptr, &flag}, {buffer, policy, nullptr}};
  for (const auto& c : cases) {
    // Markers are put back for each case, so a write in one case cannot hide in the next.
    std::memset(buffer, '#', sizeof buffer);
    std::memset(policy, '#', sizeof policy);
    flag = 7;
    EXPECT_EQ(RegisterExtension(c.buffer, sizeof buffer, c.policy, c.flag), EXT_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(policy[0], '#');
    EXPECT_EQ(flag, 7);
  }
}

TEST(GetExtensionAlert, AnswersWithoutDoingAnything) {
  int request = 0;
  EXPECT_EQ(GetExtensionAlert(nullptr), EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(GetExtensionAlert(&request), EXT_STATUS_OK);
  // Address 1 cannot be read, so an OK here shows that the request is only compared with null.
  EXPECT_EQ(GetExtensionAlert(reinterpret_cast<void*>(1)), EXT_STATUS_OK);
}

TEST(StatusCodes, TheTwoTopBitsClassifySuccess) {
  EXPECT_TRUE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_OK));
  EXPECT_FALSE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_SEND_FAILED));
  EXPECT_FALSE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_INVALID_ARGUMENT));
  // 0x40000000 has only the lower of the two top bits set and already counts as failure;
  // 0x3fffffff has every bit below them set and still counts as success.
  EXPECT_FALSE(ALERTMAIL_STATUS_SUCCEEDED(0x40000000u));
  EXPECT_TRUE(ALERTMAIL_STATUS_SUCCEEDED(0x3fffffffu));
}

// Counts starts and stops of the socket library and can refuse a start or
// grant another version.
struct CountingEnv : EnvWrapper {
  CountingEnv() : EnvWrapper(Env::Default()) {}
  int starts = 0;
  int stops = 0;
  int startError = 0;
  uint16_t grantedVersion = MakeSocketVersion(1, 1);
  int SocketStartup(uint16_t requested, uint16_t* version) override {
    // Runs inside the call under test, so each start is also checked for asking for version 1.1.
    EXPECT_EQ(requested, MakeSocketVersion(1, 1));
    if (startError != 0) return startError;
    int rc = EnvWrapper::SocketStartup(requested, version);
    if (rc == 0) {
      ++starts;
      *version = grantedVersion;
    }
    return rc;
  }
  int SocketCleanup() override {
    int rc = EnvWrapper::SocketCleanup();
    // Only a stop that succeeded is counted.
    if (rc == 0) ++stops;
    return rc;
  }
};

TEST(DllMain, AttachStartsTheSocketLibraryAndDetachStopsIt) {
  CountingEnv env;
  testkit::ScopedEnv scoped(&env);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_EQ(env.starts, 1);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_THREAD_ATTACH, nullptr), 1);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_THREAD_DETACH, nullptr), 1);
  EXPECT_EQ(env.starts, 1);
  EXPECT_EQ(env.stops, 0);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(env.stops, 1);
  // A detach whose stop fails is still a detach.
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_DETACH, nullptr), 1);
  // The second detach finds no start left to undo, and the stop reports WinSock's code for a
  // library not initialised.
  EXPECT_EQ(GetLastErrorText(), "10093");
}

TEST(DllMain, AttachIsRefusedWhenTheLibraryCannotStartOrHasAnotherVersion) {
  CountingEnv env;
  testkit::ScopedEnv scoped(&env);
  env.startError = SOCK_SYSNOTREADY;
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr), 0);
  EXPECT_EQ(GetLastErrorText(), "10091");

  // The start itself now succeeds, so the refusal below comes from the granted version alone.
  env.startError = 0;
  env.grantedVersion = MakeSocketVersion(2, 2);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr), 0);
  EXPECT_EQ(GetLastErrorText(), "10092");
  EXPECT_EQ(env.starts, 1);
  EXPECT_EQ(env.stops, 1) << "a start of the wrong version is stopped again";
}

}  // namespace
}  // namespace alertmail
