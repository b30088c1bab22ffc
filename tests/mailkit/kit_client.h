// The other side of the kit's listeners in its tests: a plain blocking TCP
// client on loopback, and a client in a child process (a stranger to the
// process under test).
#ifndef ALERTMAIL_TESTS_MAILKIT_KIT_CLIENT_H
#define ALERTMAIL_TESTS_MAILKIT_KIT_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kit_test {

inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A client of this process; every wait ends after `waitMs`.
class Client {
 public:
  explicit Client(uint16_t port, int waitMs = 20000) : fd_(ConnectLoopback(port)), waitMs_(waitMs) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The next line with its line end; empty at the end of the stream or
  // after the wait.
  std::string Line() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p = {fd_, POLLIN, 0};
      char c;
      if (poll(&p, 1, waitMs_) <= 0 || recv(fd_, &c, 1, 0) != 1) return std::string();
      line.push_back(c);
    }
    return line;
  }
  // The code of the next whole reply (0 when none came); its last line in *last.
  int Reply(std::string* last = nullptr) {
    for (;;) {
      const std::string line = Line();
      if (line.size() < 4) return 0;
      if (line[3] != '-') {
        if (last != nullptr) *last = line;
        return std::stoi(line.substr(0, 3));
      }
    }
  }
  int Command(const std::string& line, std::string* last = nullptr) {
    return Send(line + "\r\n") ? Reply(last) : 0;
  }
  // Whether the server ends the stream (or resets it) within the wait;
  // what came before the end is dropped.
  bool Ends() {
    char buffer[4096];
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs_) <= 0) return false;
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  int waitMs_;
};

// What a client in a child process saw of the listener at `port`.
enum class StrangerSaw { kNothing, kBytes, kNoConnection, kNoEnd };

// Forks a child that connects to `port`, sends `forged` and reads: the
// listener must end the connection without a byte. The child is bounded by
// an alarm; the call returns when it has ended.
inline StrangerSaw RunStranger(uint16_t port, const std::string& forged) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    const int fd = ConnectLoopback(port);
    if (fd < 0) _exit(2);
    send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
    char c;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) _exit(3);
    _exit(recv(fd, &c, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return StrangerSaw::kNoEnd;
  switch (WEXITSTATUS(status)) {
    case 0: return StrangerSaw::kNothing;
    case 1: return StrangerSaw::kBytes;
    case 2: return StrangerSaw::kNoConnection;
    default: return StrangerSaw::kNoEnd;
  }
}

}  // namespace kit_test

#endif  // ALERTMAIL_TESTS_MAILKIT_KIT_CLIENT_H
