// The DLL as a host on Windows sees it: the loader runs DllMain, which
// starts and stops WinSock; the operations are found under their exported
// names and called with their conventions; KALDRA.dll is found next to it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "alertmail/extension.h"
#include "common/error.h"
#include "kaldra.h"
#include "platform/env.h"

namespace alertmail {
namespace {

constexpr char kVersion[] = "Version 4.50 Build 3491 ";

// alertmail.dll lies next to this program.
std::string DllPath() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + "alertmail.dll";
}

// Whether WinSock is started in this process: a socket can be made.
bool SocketsStarted() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    return false;
  }
  closesocket(s);
  return true;
}

template <typename Function>
Function Lookup(HMODULE dll, const char* name) {
  // Through void(*)(): GetProcAddress knows no signatures.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

TEST(Dll, TheLoaderStartsAndStopsWinSockAndTheExportsAnswer) {
  ASSERT_FALSE(SocketsStarted()) << "nothing else in this process holds a start";
  HMODULE dll = LoadLibraryA(DllPath().c_str());
  ASSERT_NE(dll, nullptr) << DllPath() << ": error " << GetLastError();
  EXPECT_TRUE(SocketsStarted()) << "process attach starts WinSock";

  using RegisterFn = uint32_t(__stdcall*)(char*, uint32_t, void*, uint16_t*);
  using GetAlertFn = uint32_t(__stdcall*)(void*);
  using SendFn = uint32_t (*)(const AlertRecord*, ...);
  auto registerExtension = Lookup<RegisterFn>(dll, "_RegisterExtension@16");
  auto getExtensionAlert = Lookup<GetAlertFn>(dll, "_GetExtensionAlert@4");
  auto sendAlert = Lookup<SendFn>(dll, "SendExtentionAlert");
  ASSERT_NE(registerExtension, nullptr);
  ASSERT_NE(getExtensionAlert, nullptr);
  ASSERT_NE(sendAlert, nullptr);
  EXPECT_EQ(GetProcAddress(dll, "DllMain"), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "RegisterExtension"), nullptr);

  char version[40];
  char policy[KALDRA_POLICY_OID_CAPACITY] = {};
  uint16_t flag = 0;
  EXPECT_EQ(registerExtension(version, sizeof version, policy, &flag), EXT_STATUS_OK);
  EXPECT_STREQ(version, kVersion);
  EXPECT_STREQ(policy, "1.3.6.1.4.1.32473.11.1.18.2.5") << "KALDRA.dll was called";
  EXPECT_EQ(flag, 1);
  int request = 0;
  EXPECT_EQ(getExtensionAlert(nullptr), EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(getExtensionAlert(&request), EXT_STATUS_OK);
  AlertRecord alert{};
  EXPECT_EQ(sendAlert(nullptr, -1, "127.0.0.1", "", "", ""), EXT_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(sendAlert(&alert, -1, "", "", "", ""), EXT_STATUS_INVALID_ARGUMENT);

  ASSERT_TRUE(FreeLibrary(dll));
  EXPECT_FALSE(SocketsStarted()) << "process detach stops WinSock";
}

TEST(Dll, ADetachWithoutAnAttachLeavesTheHostsOwnStartAlone) {
  // The C runtime calls the detach hook also after an attach that failed;
  // the host's own WinSock start must survive it.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(DllMain(nullptr, ALERTMAIL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(GetLastErrorText(), "10093");
  EXPECT_TRUE(SocketsStarted());
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_FALSE(SocketsStarted());
}

}  // namespace
}  // namespace alertmail
