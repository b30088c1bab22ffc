/*
 * Keeps one mutex-guarded error text for the module and hands readers a copy made under the lock.
 */
#include "common/error.h"

#include <cstdio>
#include <mutex>

namespace alertmail {
namespace {

std::mutex g_lastErrorLock;

char g_lastError[kLastErrorCapacity] = "";

}  // namespace

int RecordError(const char* /*context*/, int code) {
  // Sixteen bytes hold the longest 32-bit value, "-2147483648", with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", code);
  std::lock_guard<std::mutex> guard(g_lastErrorLock);
  std::snprintf(g_lastError, sizeof g_lastError, "%s", text);
  return code;
}

std::string GetLastErrorText() {
  std::lock_guard<std::mutex> guard(g_lastErrorLock);
  return std::string(g_lastError);
}

}  // namespace alertmail
