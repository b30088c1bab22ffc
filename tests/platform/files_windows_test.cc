// Files as the Windows platform opens them for the attachment: beside a
// program that is writing the file (a log), and one that renames it while it
// is read.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "platform/env.h"

namespace alertmail {
namespace {

// A handle of the test's own on `path`, opened as a program writing a log
// opens it: for writing, sharing reading, writing and deletion.
struct Writer {
  explicit Writer(const std::string& path)
      : handle(CreateFileA(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Writer() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle;
};

std::string ReadAll(Env* env, file_t file) {
  std::string content;
  char buffer[64];
  for (long n; (n = env->ReadFromFile(file, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

TEST(WindowsFiles, AFileAnotherProgramWritesAndRenamesIsStillRead) {
  testkit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Write("agent.log", "first lines\r\n");
  Writer writer(path);
  ASSERT_NE(writer.handle, INVALID_HANDLE_VALUE);

  Env* env = Env::Default();
  uint64_t size = 0;
  const file_t file = env->OpenRegularFile(path.c_str(), &size);
  ASSERT_NE(file, kInvalidFile) << "a file open for writing elsewhere could not be opened";
  EXPECT_EQ(size, 13u);
  // The writer goes on, and the log is rotated while it is read.
  DWORD written = 0;
  EXPECT_TRUE(SetFilePointer(writer.handle, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(WriteFile(writer.handle, "more\r\n", 6, &written, nullptr));
  EXPECT_TRUE(MoveFileExA(path.c_str(), (dir.path() + "\\agent.log.1").c_str(), 0))
      << "the open file kept its name: " << GetLastError();
  EXPECT_EQ(ReadAll(env, file), "first lines\r\nmore\r\n");
  env->CloseFile(file);
}

}  // namespace
}  // namespace alertmail
