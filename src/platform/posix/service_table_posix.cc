#include "platform/posix/service_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/posix/files_posix.h"
#include "platform/posix/testing.h"

namespace alertmail {
namespace posix_services {
namespace {

constexpr char kSystemTable[] = "/etc/services";
// A services file is some kilobytes; a larger one is read up to here.
constexpr size_t kMaxTableBytes = size_t{16} << 20;

// "name", a zero byte and "protocol": one key for both parts, which no name
// given as a C text can imitate.
using Ports = std::unordered_map<std::string, uint16_t>;

std::string Key(std::string_view name, std::string_view protocol) {
  std::string key;
  key.reserve(name.size() + 1 + protocol.size());
  key.append(name).push_back('\0');
  key.append(protocol);
  return key;
}

// What tells one state of the file from another.
struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity Of(const struct stat& status) {
    FileIdentity identity;
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
  }

  bool operator==(const FileIdentity& other) const {
    if (present != other.present) return false;
    return !present ||
           (device == other.device && inode == other.inode && size == other.size &&
            modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
            changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec);
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next field of `line` from `*at` on, blanks skipped; empty at the end.
std::string_view NextField(std::string_view line, size_t* at) {
  while (*at < line.size() && IsBlank(line[*at])) ++*at;
  const size_t begin = *at;
  while (*at < line.size() && !IsBlank(line[*at])) ++*at;
  return line.substr(begin, *at - begin);
}

// A port of 1 to 5 decimal digits, at most 65535.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xffff) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// One line of the file: "name port/protocol [alias ...]", "#" to the end of
// the line a comment. A line that does not have this form is skipped, as the
// system's lookup skips it.
void AddLine(std::string_view line, Ports* ports) {
  const size_t comment = line.find('#');
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  size_t at = 0;
  const std::string_view name = NextField(line, &at);
  const std::string_view portAndProtocol = NextField(line, &at);
  const size_t slash = portAndProtocol.find('/');
  uint16_t port = 0;
  if (name.empty() || slash == std::string_view::npos || slash + 1 == portAndProtocol.size() ||
      !ParsePort(portAndProtocol.substr(0, slash), &port)) {
    return;
  }
  const std::string_view protocol = portAndProtocol.substr(slash + 1);
  // emplace keeps an entry already there: the first line that names a
  // service wins.
  ports->emplace(Key(name, protocol), port);
  for (std::string_view alias = NextField(line, &at); !alias.empty(); alias = NextField(line, &at)) {
    ports->emplace(Key(alias, protocol), port);
  }
}

void Parse(std::string_view text, Ports* ports) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    AddLine(text.substr(at, end - at), ports);
    at = end + 1;
  }
}

// Reads the table at `path` into *ports (empty when there is no readable
// regular file) and gives the identity of what was read. false when the file
// changed while it was read.
bool ReadTable(const char* path, Ports* ports, FileIdentity* identity) {
  ports->clear();
  *identity = FileIdentity();
  struct stat before;
  const int fd = posix_files::OpenRegular(path, &before);
  if (fd < 0) {
    // Missing, unreadable or no regular file: an empty table, until the
    // path's status changes.
    struct stat status;
    if (stat(path, &status) == 0) *identity = FileIdentity::Of(status);
    return true;
  }
  std::string text;
  const size_t expected = before.st_size > 0 ? static_cast<size_t>(before.st_size) : 0;
  text.resize(expected < kMaxTableBytes ? expected + 1 : kMaxTableBytes);
  size_t used = 0;
  bool failed = false;
  while (used < text.size()) {
    const long got = posix_files::ReadSome(fd, &text[used], text.size() - used);
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    used += static_cast<size_t>(got);
    if (used == text.size() && text.size() < kMaxTableBytes) {
      text.resize(text.size() * 2 < kMaxTableBytes ? text.size() * 2 : kMaxTableBytes);
    }
  }
  struct stat after;
  const bool stable = !failed && fstat(fd, &after) == 0 &&
                      FileIdentity::Of(before) == FileIdentity::Of(after);
  close(fd);
  text.resize(used);
  Parse(text, ports);
  *identity = FileIdentity::Of(before);
  return stable;
}

// Whether a change may have come so recently that another write in the same
// tick of the file system's clock could go unseen.
bool RecentlyChanged(const FileIdentity& identity) {
  if (!identity.present) return false;
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const time_t newest = identity.modified.tv_sec > identity.changed.tv_sec ? identity.modified.tv_sec
                                                                         : identity.changed.tv_sec;
  return newest >= now.tv_sec - 1;
}

struct Cache {
  std::mutex lock;
  std::string path = kSystemTable;
  // Whether `ports` is the table of the file as `identity` describes it;
  // false before the first read and after one that cannot be trusted.
  bool current = false;
  FileIdentity identity;
  Ports ports;
};

Cache& TheCache() {
  // A static object, so that a host that unloads the library gets its
  // memory back.
  static Cache cache;
  return cache;
}

}  // namespace

bool FindService(const char* name, const char* protocol, uint16_t* port) {
  Cache& cache = TheCache();
  // One lock around the look at the file and the lookup: a lookup is some
  // hundred nanoseconds beside the connect it serves, and a read of the
  // table happens only after a change.
  std::lock_guard<std::mutex> guard(cache.lock);
  struct stat status;
  const FileIdentity seen =
      stat(cache.path.c_str(), &status) == 0 ? FileIdentity::Of(status) : FileIdentity();
  if (!cache.current || seen != cache.identity) {
    // Built aside and swapped in, so that a failed allocation leaves the
    // copy as it was.
    Ports ports;
    FileIdentity identity;
    const bool stable = ReadTable(cache.path.c_str(), &ports, &identity);
    cache.ports.swap(ports);
    cache.identity = identity;
    cache.current = stable && !RecentlyChanged(identity);
  }
  const auto found = cache.ports.find(Key(name, protocol));
  if (found == cache.ports.end()) return false;
  *port = found->second;
  return true;
}

}  // namespace posix_services

namespace posix_testing {

void UseServiceTable(const char* path) {
  posix_services::Cache& cache = posix_services::TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.path = path != nullptr ? path : posix_services::kSystemTable;
  cache.current = false;
}

}  // namespace posix_testing
}  // namespace alertmail
