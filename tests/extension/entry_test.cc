#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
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
    uint32_t size;
    std::string expected;
  } cases[] = {
      {10, std::string(kVersion, 10)},
      {24, std::string(kVersion, 24)},
      {100, std::string(kVersion, 24) + std::string(76, '\0')},
      {0, std::string()},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(GetExtensionAlert(reinterpret_cast<void*>(1)), EXT_STATUS_OK);
}

TEST(StatusCodes, TheTwoTopBitsClassifySuccess) {
  EXPECT_TRUE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_OK));
  EXPECT_FALSE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_SEND_FAILED));
  EXPECT_FALSE(ALERTMAIL_STATUS_SUCCEEDED(EXT_STATUS_INVALID_ARGUMENT));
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
  EXPECT_EQ(GetLastErrorText(), "10093");
}

TEST(DllMain, AttachIsRefusedWhenTheLibraryCannotStartOrHasAnotherVersion) {
  CountingEnv env;
  testkit::ScopedEnv scoped(&env);
  env.startError = SOCK_SYSNOTREADY;
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr), 0);
  EXPECT_EQ(GetLastErrorText(), "10091");

  env.startError = 0;
  env.grantedVersion = MakeSocketVersion(2, 2);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr), 0);
  EXPECT_EQ(GetLastErrorText(), "10092");
  EXPECT_EQ(env.starts, 1);
  EXPECT_EQ(env.stops, 1) << "a start of the wrong version is stopped again";
}

// ---- the shared library as a host sees it ---------------------------------

std::string LibraryPath() { return ALERTMAIL_LIBRARY_PATH; }

std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

TEST(SharedLibrary, ExportsExactlyTheHostInterface) {
  std::istringstream lines(RunCommand("nm -D --defined-only '" + LibraryPath() + "'"));
  std::set<std::string> exported;
  std::string address, type, name;
  while (lines >> address >> type >> name) exported.insert(name);
  EXPECT_EQ(exported, (std::set<std::string>{"DllMain", "GetExtensionAlert", "RegisterExtension",
                                             "SendExtentionAlert"}));
}

TEST(SharedLibrary, FindsItsPolicyLibraryThroughItsOwnFolder) {
  std::string dynamic = RunCommand("readelf -d '" + LibraryPath() + "'");
  EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libkaldra.so]"), std::string::npos)
      << dynamic;
  EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]"), std::string::npos)
      << dynamic;
}

TEST(SharedLibrary, LoadsRegistersAndUnloadsLikeAHostDoes) {
  unsetenv("LD_LIBRARY_PATH");
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using DllMainFn = int (*)(void*, uint32_t, void*);
  using RegisterFn = uint32_t (*)(char*, uint32_t, void*, uint16_t*);
  using GetAlertFn = uint32_t (*)(void*);
  auto dllMain = reinterpret_cast<DllMainFn>(dlsym(handle, "DllMain"));
  auto registerExtension = reinterpret_cast<RegisterFn>(dlsym(handle, "RegisterExtension"));
  auto getAlert = reinterpret_cast<GetAlertFn>(dlsym(handle, "GetExtensionAlert"));
  ASSERT_TRUE(dllMain && registerExtension && getAlert);
  EXPECT_EQ(dlsym(handle, "RecordError"), nullptr);

  ASSERT_EQ(dllMain(handle, ALERTMAIL_PROCESS_ATTACH, nullptr), 1);
  char version[40];
  char policy[KALDRA_POLICY_OID_CAPACITY] = {};
  uint16_t flag = 0;
  EXPECT_EQ(registerExtension(version, sizeof version, policy, &flag), EXT_STATUS_OK);
  EXPECT_STREQ(version, kVersion);
  EXPECT_STREQ(policy, "1.3.6.1.4.1.32473.11.1.18.2.5");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(getAlert(nullptr), EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(dllMain(handle, ALERTMAIL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
}  // namespace alertmail
