// Real mail servers for the TLS and upstream tests: tests/tools/tls_support.py
// run by Debian's python3 (aiosmtpd, the private Postfix, scripted stalls) on
// loopback, each stopped by its process id when the test ends. The
// certificates are made once per test program with the openssl command.
#ifndef ALERTMAIL_TESTS_MAILKIT_TLS_SERVERS_H
#define ALERTMAIL_TESTS_MAILKIT_TLS_SERVERS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"

extern char** environ;

namespace tls_servers {

inline const std::string& Script() {
  static const std::string path = std::string(ALERTMAIL_SOURCE_DIR) + "/tests/tools/tls_support.py";
  return path;
}

// Starts /usr/bin/python3 with the fixture script and `arguments`; its
// standard input and output are pipes to us, its errors go to ours. -1 when
// it could not be started.
inline pid_t Spawn(const std::vector<std::string>& arguments, int* input, int* output) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> all = {"/usr/bin/python3", Script()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    in[1] = out[0] = -1;
  }
  *input = in[1];
  *output = out[0];
  return pid;
}

// Waits for the child to end, up to `seconds`; true when it did.
inline bool Reap(pid_t pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The folder with the CAs and certificates (ca.pem, untrusted-ca.pem,
// localhost.pem, other.pem, wildcard.pem, untrusted.pem, cn-only.pem and
// their keys).
inline const std::string& Pki() {
  static testkit::TempDir folder;
  static const std::string path = [] {
    int input = -1, output = -1;
    const pid_t pid = Spawn({"pki", folder.path()}, &input, &output);
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    if (pid < 0 || !Reap(pid, 60)) return std::string();
    std::ifstream probe(folder.path() + "/ca.pem");
    return probe ? folder.path() : std::string();
  }();
  return path;
}

inline std::string CaFile() { return Pki() + "/ca.pem"; }
inline std::string UntrustedCaFile() { return Pki() + "/untrusted-ca.pem"; }

// One running server. mode: starttls, implicit, plain-auth, plain (aiosmtpd);
// silent, stall-starttls, inject-starttls (scripted); postfix.
class Server {
 public:
  explicit Server(const std::string& mode, const std::vector<std::string>& extra = {},
                  const std::string& cert = "localhost") {
    record_ = records_.path() + "/record.jsonl";
    std::vector<std::string> arguments = {"serve", "--pki", Pki(), "--mode", mode, "--cert", cert, "--record", record_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    pid_ = Spawn(arguments, &input_, &output_);
    if (pid_ < 0) return;
    // "port N" (and "maildir PATH" for Postfix) once it listens.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(mode == "postfix" ? 60 : 30);
    const size_t lines = mode == "postfix" ? 2 : 1;
    while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(lines) &&
           std::chrono::steady_clock::now() < end) {
      pollfd p = {output_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    const size_t at = text.find("port ");
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 5)));
    const size_t maildir = text.find("maildir ");
    if (maildir != std::string::npos) maildir_ = text.substr(maildir + 8, text.find('\n', maildir) - maildir - 8);
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the server (SIGTERM to its id, then SIGKILL if it lingers).
  void Stop() {
    if (pid_ < 0) return;
    close(input_);
    kill(pid_, SIGTERM);
    if (!Reap(pid_, 30)) {
      kill(pid_, SIGKILL);
      Reap(pid_, 10);
    }
    close(output_);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  const std::string& maildir() const { return maildir_; }
  // The events the server recorded, one JSON object a line.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) events.push_back(line);
    return events;
  }
  // How many events hold `text` ("\"event\": \"auth\"").
  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (const std::string& e : Events()) count += e.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  testkit::TempDir records_;
  std::string record_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  uint16_t port_ = 0;
  std::string maildir_;
};

// The fixture of the suites that share running servers: a test names the
// servers it needs in its SetUp with Share; each is started the first time
// a test of the suite asks for it (by mode, arguments and certificate) and
// serves the suite's later tests; all are stopped when the suite ends. A
// server a test stops or whose records it counts from zero is the test's
// own Server, not a shared one.
class SharedServers : public ::testing::Test {
 protected:
  // Sets *server to the running server of `mode`; fails the test when the
  // certificates could not be made or the server did not start.
  static void Share(Server** server, const std::string& mode, const std::vector<std::string>& extra = {},
                    const std::string& cert = "localhost") {
    ASSERT_FALSE(Pki().empty()) << "the certificates could not be made";
    std::string key = mode + "\n" + cert;
    for (const std::string& argument : extra) key += "\n" + argument;
    std::unique_ptr<Server>& running = Running()[key];
    if (!running) running.reset(new Server(mode, extra, cert));
    ASSERT_NE(running->port(), 0) << "the " << mode << " server (" << cert << ") did not start";
    *server = running.get();
  }
  static void TearDownTestSuite() { Running().clear(); }

 private:
  static std::map<std::string, std::unique_ptr<Server>>& Running() {
    static std::map<std::string, std::unique_ptr<Server>> running;
    return running;
  }
};

}  // namespace tls_servers

#endif  // ALERTMAIL_TESTS_MAILKIT_TLS_SERVERS_H
