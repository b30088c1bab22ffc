// The Windows platform: the real WinSock 1.1 library (wsock32), the system's
// zone information, the account name and the system's ANSI code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// WinSock 1.1: winsock.h, not winsock2.h.
#include <winsock.h>
#include <windows.h>
// RtlGenRandom (advapi32's SystemFunction036): the system's generator.
#include <ntsecapi.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/builtin_services.h"
#include "platform/env.h"
#include "platform/windows/testing.h"

namespace alertmail {
namespace {

static_assert(sizeof(SOCKET) == sizeof(socket_t), "a socket handle fits a socket_t");
static_assert(static_cast<socket_t>(INVALID_SOCKET) == kInvalidSocket,
              "INVALID_SOCKET is kInvalidSocket");
static_assert(sizeof(HANDLE) == sizeof(file_t), "a file handle fits a file_t");

SOCKET Handle(socket_t s) { return static_cast<SOCKET>(s); }

int ClampToInt(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// ---- zone ------------------------------------------------------------------

// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;  // FILETIME counts 100 ns
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;

int64_t Ticks(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

bool MomentToSystemTime(std::time_t moment, SYSTEMTIME* out) {
  const int64_t seconds = static_cast<int64_t>(moment);
  if (seconds < -kFileTimeEpochOffset || seconds > INT64_MAX / kTicksPerSecond - kFileTimeEpochOffset) {
    return false;
  }
  const uint64_t ticks = static_cast<uint64_t>((seconds + kFileTimeEpochOffset) * kTicksPerSecond);
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return FileTimeToSystemTime(&file, out) != 0;
}

int DayOfYear(const SYSTEMTIME& t) {
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = t.wYear;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDaysBefore[t.wMonth - 1] + (leap && t.wMonth > 2 ? 1 : 0) + t.wDay - 1;
}

// What a test chose as the current zone instead of the system's.
struct ZoneChoice {
  bool active = false;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
};
std::mutex g_zoneLock;
ZoneChoice g_zoneChoice;

// Copies the rules shared by TIME_ZONE_INFORMATION and its dynamic form.
template <typename From, typename To>
void CopyRules(const From& from, To* to) {
  to->Bias = from.Bias;
  std::memcpy(to->StandardName, from.StandardName, sizeof to->StandardName);
  to->StandardDate = from.StandardDate;
  to->StandardBias = from.StandardBias;
  std::memcpy(to->DaylightName, from.DaylightName, sizeof to->DaylightName);
  to->DaylightDate = from.DaylightDate;
  to->DaylightBias = from.DaylightBias;
}

// The rules of the current zone as they hold in `year`: a zone of the
// system's database has rules per year (daylight saving time has moved over
// the years); without a database key, or with automatic daylight saving time
// switched off, the zone is what the system reports.
bool ZoneRulesForYear(WORD year, TIME_ZONE_INFORMATION* rules) {
  DYNAMIC_TIME_ZONE_INFORMATION current;
  bool chosen = false;
  {
    std::lock_guard<std::mutex> guard(g_zoneLock);
    if (g_zoneChoice.active) {
      current = g_zoneChoice.zone;
      chosen = true;
    }
  }
  if (!chosen && GetDynamicTimeZoneInformation(&current) == TIME_ZONE_ID_INVALID) return false;
  if (current.TimeZoneKeyName[0] != L'\0' && !current.DynamicDaylightTimeDisabled &&
      GetTimeZoneInformationForYear(year, &current, rules)) {
    return true;
  }
  CopyRules(current, rules);
  return true;
}

// ---- code page ---------------------------------------------------------------

// 0: the system's ANSI code page.
std::atomic<unsigned> g_codePage{0};

UINT CodePage() {
  const unsigned chosen = g_codePage.load(std::memory_order_relaxed);
  return chosen != 0 ? chosen : CP_ACP;
}

// The IANA name of an ANSI (or other) code page; empty for one the module
// does not know.
std::string CodePageCharsetName(UINT codePage) {
  struct Name {
    UINT codePage;
    const char* iana;
  };
  static constexpr Name kNames[] = {
      {437, "ibm437"},         {850, "ibm850"},         {852, "ibm852"},
      {866, "ibm866"},         {874, "windows-874"},    {932, "shift_jis"},
      {936, "gbk"},            {949, "euc-kr"},         {950, "big5"},
      {1250, "windows-1250"},  {1251, "windows-1251"},  {1252, "windows-1252"},
      {1253, "windows-1253"},  {1254, "windows-1254"},  {1255, "windows-1255"},
      {1256, "windows-1256"},  {1257, "windows-1257"},  {1258, "windows-1258"},
      {20127, "us-ascii"},     {20866, "koi8-r"},       {21866, "koi8-u"},
      {28591, "iso-8859-1"},   {28592, "iso-8859-2"},   {28595, "iso-8859-5"},
      {28597, "iso-8859-7"},   {28605, "iso-8859-15"},  {51932, "euc-jp"},
      {51949, "euc-kr"},       {54936, "gb18030"},      {65001, "utf-8"},
  };
  for (const Name& name : kNames) {
    if (name.codePage == codePage) return name.iana;
  }
  return std::string();
}

// The lower-case form of a single-byte character of `codePage`, or the byte
// itself when it is no character of the code page that converts back to
// itself (a lone lead byte, an unassigned byte) or has no single-byte lower
// case. ASCII letters are the same in every ANSI code page.
char LowerSingleByte(UINT codePage, char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (byte < 0x80) return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : c;
  WCHAR wide;
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &c, 1, &wide, 1) != 1) return c;
  char back;
  BOOL lossy = FALSE;
  if (WideCharToMultiByte(codePage, 0, &wide, 1, &back, 1, nullptr, &lossy) != 1 || lossy ||
      back != c) {
    return c;
  }
  CharLowerBuffW(&wide, 1);
  char lower;
  lossy = FALSE;
  if (WideCharToMultiByte(codePage, 0, &wide, 1, &lower, 1, nullptr, &lossy) != 1 || lossy) return c;
  return lower;
}

// ---- the platform ------------------------------------------------------------

class WindowsEnv final : public Env {
 public:
  // The module's own starts are counted as well as WinSock's, so that a stop
  // beyond them fails as it does for the module anywhere else, instead of
  // ending a start the host holds in the same process. (The C runtime calls
  // the detach hook also after an attach that failed.)
  int SocketStartup(uint16_t requested, uint16_t* version) override {
    WSADATA data;
    const int rc = WSAStartup(requested, &data);
    if (rc != 0) return rc;
    if (version != nullptr) *version = data.wVersion;
    starts_.fetch_add(1);
    return 0;
  }

  int SocketCleanup() override {
    int current = starts_.load();
    for (;;) {
      if (current <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return -1;
      }
      if (starts_.compare_exchange_weak(current, current - 1)) break;
    }
    if (WSACleanup() != 0) {
      const int error = WSAGetLastError();
      starts_.fetch_add(1);  // the start is still held
      WSASetLastError(error);
      return -1;
    }
    return 0;
  }

  bool SocketIsBlocking() override { return WSAIsBlocking() != FALSE; }
  int SocketCancelBlockingCall() override { return WSACancelBlockingCall() == 0 ? 0 : -1; }

  int SocketLastError() override { return WSAGetLastError(); }
  void SetSocketLastError(int code) override { WSASetLastError(code); }

  bool LookupService(const char* name, const char* protocol, uint16_t* portNet) override {
    if (name == nullptr || protocol == nullptr) {
      WSASetLastError(WSAEFAULT);
      return false;
    }
    // WinSock keeps the entry in storage of the calling thread: it is read
    // before this thread makes its next socket call.
    const servent* entry = getservbyname(name, protocol);
    if (entry != nullptr) {
      *portNet = static_cast<uint16_t>(entry->s_port);
      return true;
    }
    const int error = WSAGetLastError();
    // The library must be started even for the service WinSock always knows.
    if (error == WSANOTINITIALISED) return false;
    if (uint16_t builtin = BuiltinServicePort(name, protocol)) {
      *portNet = htons(builtin);
      return true;
    }
    if (error == 0) WSASetLastError(WSANO_DATA);
    return false;
  }

  bool ParseDottedAddress(const char* text, uint32_t* addressNet) override {
    if (text == nullptr || text[0] == '\0') return false;
    const unsigned long address = inet_addr(text);
    // INADDR_NONE is also the value of the valid broadcast address.
    if (address == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0) return false;
    *addressNet = static_cast<uint32_t>(address);
    return true;
  }

  bool LookupHost(const char* name, HostEntry* out) override {
    if (name == nullptr) {
      WSASetLastError(WSAEFAULT);
      return false;
    }
    // gethostbyname is thread-safe here: WinSock keeps one result per thread,
    // so a lookup on another thread never overwrites this one, and it is
    // copied out before this thread makes its next socket call.
    const hostent* entry = gethostbyname(name);
    if (entry == nullptr) return false;
    out->officialName = entry->h_name != nullptr ? entry->h_name : name;
    out->addresses.clear();
    if (entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list != nullptr) {
      for (char** address = entry->h_addr_list; *address != nullptr; ++address) {
        uint32_t value;
        std::memcpy(&value, *address, sizeof value);
        out->addresses.push_back(value);
      }
    }
    return true;
  }

  int GetLocalHostName(char* buffer, size_t size) override {
    if (buffer == nullptr || size == 0) {
      WSASetLastError(WSAEFAULT);
      return -1;
    }
    // Fails with WSAEFAULT when the name does not fit; like gethostbyname it
    // keeps no state shared between threads.
    return gethostname(buffer, ClampToInt(size)) == 0 ? 0 : -1;
  }

  std::string FormatDottedAddress(uint32_t addressNet) override {
    in_addr address;
    address.s_addr = addressNet;
    // inet_ntoa writes into storage of the calling thread; copied at once.
    const char* text = inet_ntoa(address);
    return text != nullptr ? std::string(text) : std::string();
  }

  socket_t OpenStreamSocket() override {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // Not handed down to processes the host starts, so that a child never
    // keeps the mail server's connection open. Best effort: a socket that
    // cannot be marked still works.
    const int error = WSAGetLastError();
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Small writes go out at once (see env.h). Only speed depends on it, so
    // a socket that refuses the option is still used.
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    WSASetLastError(error);
    return static_cast<socket_t>(s);
  }

  int SetNonBlocking(socket_t s) override {
    u_long on = 1;
    return ioctlsocket(Handle(s), FIONBIO, &on) == 0 ? 0 : -1;
  }

  int Connect(socket_t s, uint32_t addressNet, uint16_t portNet) override {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = portNet;
    address.sin_addr.s_addr = addressNet;
    return connect(Handle(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
  }

  // WinSock reports a non-blocking connect that failed in the except set,
  // not as writability, so a write wait watches that set too and a refused
  // connect ends the wait at once. On a connected socket the except set
  // means urgent data instead, which says nothing about room to send: the
  // wait then goes on for writability alone.
  int Wait(socket_t s, bool forWrite, long milliseconds) override {
    if (milliseconds < 0) milliseconds = 0;
    const int64_t deadline = MonotonicMilliseconds() + milliseconds;
    bool watchFailure = forWrite;
    for (;;) {
      int64_t left = deadline - MonotonicMilliseconds();
      if (left < 0) left = 0;
      fd_set ready;
      fd_set failed;
      FD_ZERO(&ready);
      FD_ZERO(&failed);
      FD_SET(Handle(s), &ready);
      FD_SET(Handle(s), &failed);
      timeval timeout;
      timeout.tv_sec = static_cast<long>(left / 1000);
      timeout.tv_usec = static_cast<long>((left % 1000) * 1000);
      const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                            watchFailure ? &failed : nullptr, &timeout);
      if (rc == SOCKET_ERROR) return -1;
      if (rc == 0) return 0;
      if (FD_ISSET(Handle(s), &ready)) return 1;
      if (!IsConnected(s)) return 1;  // the connect failed: PendingError tells why
      watchFailure = false;
    }
  }

  int PendingError(socket_t s) override {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(Handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return WSAGetLastError();
    }
    return error;
  }

  long Send(socket_t s, const char* data, size_t length) override {
    const int sent = send(Handle(s), data, ClampToInt(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
  }

  long Receive(socket_t s, char* buffer, size_t length, bool peek) override {
    const int got = recv(Handle(s), buffer, ClampToInt(length), peek ? MSG_PEEK : 0);
    return got == SOCKET_ERROR ? -1 : got;
  }

  int CloseSocket(socket_t s) override { return closesocket(Handle(s)) == 0 ? 0 : -1; }

  bool GetAccountName(char* buffer, size_t size) override {
    if (buffer == nullptr || size == 0) return false;
    DWORD length = size > 0xffffffffu ? 0xffffffffu : static_cast<DWORD>(size);
    return GetUserNameA(buffer, &length) != 0 && buffer[0] != '\0';
  }

  std::time_t Now() override { return std::time(nullptr); }

  int64_t MonotonicMilliseconds() override { return static_cast<int64_t>(GetTickCount64()); }

  // The wall-clock time and the offset in force at `moment` under the zone's
  // rules for that moment's year: daylight saving time counts only when it is
  // in force, and an offset keeps its sign.
  bool LocalTime(std::time_t moment, std::tm* local, int* utcOffsetMinutes) override {
    SYSTEMTIME utc;
    if (!MomentToSystemTime(moment, &utc)) return false;
    TIME_ZONE_INFORMATION rules;
    if (!ZoneRulesForYear(utc.wYear, &rules)) return false;
    SYSTEMTIME wall;
    FILETIME utcFile;
    FILETIME wallFile;
    if (!SystemTimeToTzSpecificLocalTime(&rules, &utc, &wall) ||
        !SystemTimeToFileTime(&utc, &utcFile) || !SystemTimeToFileTime(&wall, &wallFile)) {
      return false;
    }
    const int offset = static_cast<int>((Ticks(wallFile) - Ticks(utcFile)) / kTicksPerMinute);
    std::memset(local, 0, sizeof *local);
    local->tm_sec = wall.wSecond;
    local->tm_min = wall.wMinute;
    local->tm_hour = wall.wHour;
    local->tm_mday = wall.wDay;
    local->tm_mon = wall.wMonth - 1;
    local->tm_year = wall.wYear - 1900;
    local->tm_wday = wall.wDayOfWeek;
    local->tm_yday = DayOfYear(wall);
    local->tm_isdst = offset != -(rules.Bias + rules.StandardBias) ? 1 : 0;
    if (utcOffsetMinutes != nullptr) *utcOffsetMinutes = offset;
    return true;
  }

  uint64_t ProcessId() override { return GetCurrentProcessId(); }

  bool RandomBytes(void* buffer, size_t size) override {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      const ULONG n = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
      if (!RtlGenRandom(out, n)) return false;
      out += n;
      size -= n;
    }
    return true;
  }

  std::string TextCharsetName() override {
    const unsigned chosen = g_codePage.load(std::memory_order_relaxed);
    return CodePageCharsetName(chosen != 0 ? chosen : GetACP());
  }

  // A lead byte of the code page and the byte after it are one character;
  // a lead byte with nothing (or the terminator) after it is one byte.
  size_t CharLength(const char* text, size_t available) override {
    if (available < 2 || text[1] == '\0') return 1;
    return IsDBCSLeadByteEx(CodePage(), static_cast<BYTE>(text[0])) ? 2 : 1;
  }

  // Per single-byte character: CharLowerBuffA over the whole text would turn
  // a double-byte character, or a lone lead byte, into something else.
  void LowerCaseInPlace(char* text, size_t length) override {
    const UINT codePage = CodePage();
    size_t i = 0;
    while (i < length) {
      const size_t n = CharLength(text + i, length - i);
      if (n == 1) text[i] = LowerSingleByte(codePage, text[i]);
      i += n;
    }
  }

  // ---- connects to several addresses, files ---------------------------------

  // As Wait does for one socket: a connect that failed shows in the except
  // set, one that succeeded in the write set. Before a connect has finished
  // there is no urgent data that could also fill the except set.
  int WaitForConnects(const socket_t* sockets, size_t count, long milliseconds,
                      size_t* index) override {
    static_assert(kMaxConnectWaitSockets <= FD_SETSIZE, "an fd_set holds every socket");
    if (sockets == nullptr || index == nullptr || count == 0 || count > kMaxConnectWaitSockets) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    if (milliseconds < 0) milliseconds = 0;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    for (size_t i = 0; i < count; ++i) {
      FD_SET(Handle(sockets[i]), &ready);
      FD_SET(Handle(sockets[i]), &failed);
    }
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    const int rc = select(0, nullptr, &ready, &failed, &timeout);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;
    for (size_t i = 0; i < count; ++i) {
      if (FD_ISSET(Handle(sockets[i]), &ready) || FD_ISSET(Handle(sockets[i]), &failed)) {
        *index = i;
        return 1;
      }
    }
    return 0;
  }

  // CreateFile opens a named pipe or a device without waiting for the other
  // end, and the type is checked on the handle. Sharing every way lets the
  // writer of a log go on writing (and rotating) while it is read. A pipe
  // server at the path may only identify the caller, never act as it.
  file_t OpenRegularFile(const char* path, uint64_t* size) override {
    if (path == nullptr || size == nullptr) return kInvalidFile;
    const HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                        SECURITY_IDENTIFICATION,
                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER length;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        !GetFileSizeEx(file, &length) || length.QuadPart < 0) {
      CloseHandle(file);
      return kInvalidFile;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return reinterpret_cast<file_t>(file);
  }

  long ReadFromFile(file_t file, char* buffer, size_t length) override {
    if (file == kInvalidFile || buffer == nullptr) return -1;
    // At most 1 GiB a read: the count must fit a long.
    const DWORD want = length > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(length);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
  }

  void CloseFile(file_t file) override {
    if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
  }

 private:
  static bool IsConnected(socket_t s) {
    const int keep = WSAGetLastError();
    sockaddr_in peer;
    int length = sizeof peer;
    const bool connected = getpeername(Handle(s), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    WSASetLastError(keep);
    return connected;
  }

  std::atomic<int> starts_{0};
};

}  // namespace

Env* Env::Default() {
  // A static object rather than a heap one, so that a host that unloads the
  // DLL gets everything back.
  static WindowsEnv env;
  return &env;
}

namespace windows_testing {

bool UseTimeZone(const wchar_t* zoneKey) {
  ZoneChoice choice;
  choice.active = true;
  if (zoneKey == nullptr || std::wcslen(zoneKey) >= sizeof choice.zone.TimeZoneKeyName / sizeof(WCHAR)) {
    return false;
  }
  std::wcscpy(choice.zone.TimeZoneKeyName, zoneKey);
  TIME_ZONE_INFORMATION probe;
  SYSTEMTIME today;
  GetSystemTime(&today);
  if (!GetTimeZoneInformationForYear(today.wYear, &choice.zone, &probe)) return false;
  CopyRules(probe, &choice.zone);  // what holds should a year have no rules of its own
  std::lock_guard<std::mutex> guard(g_zoneLock);
  g_zoneChoice = choice;
  return true;
}

void UseFixedTimeZone(long biasMinutes) {
  ZoneChoice choice;
  choice.active = true;
  choice.zone.Bias = biasMinutes;
  choice.zone.DynamicDaylightTimeDisabled = TRUE;
  std::lock_guard<std::mutex> guard(g_zoneLock);
  g_zoneChoice = choice;
}

void UseSystemTimeZone() {
  std::lock_guard<std::mutex> guard(g_zoneLock);
  g_zoneChoice = ZoneChoice();
}

bool UseCodePage(unsigned codePage) {
  if (codePage != 0 && !IsValidCodePage(codePage)) return false;
  g_codePage.store(codePage, std::memory_order_relaxed);
  return true;
}

}  // namespace windows_testing
}  // namespace alertmail
