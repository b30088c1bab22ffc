// The shared library as a host on POSIX sees it: what it exports and links
// to, and a load, registration and unload through dlopen.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "kaldra.h"

namespace alertmail {
namespace {

constexpr char kVersion[] = "Version 4.50 Build 3491 ";

std::string LibraryPath() { return ALERTMAIL_LIBRARY_PATH; }

// Returns what the command printed. pclose runs as the deleter on every way out, and its exit
// status is dropped, so a missing tool shows only as empty output that fails the caller's check.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

TEST(SharedLibrary, ExportsExactlyTheHostInterface) {
  // Each line of a defined symbol has three fields, address, type and name, which the loop below
  // reads in threes. The set is compared whole, so an extra exported helper fails as much as a
  // missing function.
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
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are looked up through
  // the handle.
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using DllMainFn = int (*)(void*, uint32_t, void*);
  using RegisterFn = uint32_t (*)(char*, uint32_t, void*, uint16_t*);
  using GetAlertFn = uint32_t (*)(void*);
  auto dllMain = reinterpret_cast<DllMainFn>(dlsym(handle, "DllMain"));
  auto registerExtension = reinterpret_cast<RegisterFn>(dlsym(handle, "RegisterExtension"));
  auto getAlert = reinterpret_cast<GetAlertFn>(dlsym(handle, "GetExtensionAlert"));
  ASSERT_TRUE(dllMain && registerExtension && getAlert);
  // An internal function must stay hidden; dlsym on a handle also searches the libraries it
  // depends on.
  EXPECT_EQ(dlsym(handle, "RecordError"), nullptr);

  // dlopen does not call DllMain by itself, so the test plays the loader, attaching before
  // registration and detaching before dlclose.
  ASSERT_EQ(dllMain(handle, ALERTMAIL_PROCESS_ATTACH, nullptr), 1);
  // The text has 24 characters and the rest of the 40 bytes is filled with zeros, which is what
  // ends the string for EXPECT_STREQ.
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
