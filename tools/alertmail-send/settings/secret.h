// The secret for --user: a password, or a bearer token for XOAUTH2. It never
// comes from a plain command-line value (every local user could read it in
// ps); it comes from, in this order:
//   --password-file FILE     the file's first line; refused when group or
//                            others can read the file (checked on the opened
//                            descriptor, so the path cannot be switched)
//   --password-command CMD   the first line CMD prints, run by /bin/sh as
//                            msmtp's passwordeval is (for a password
//                            manager or a token helper)
//   ALERTMAIL_PASSWORD       the environment variable's first line
// Giving both a file and a command is an error: one of them would be ignored.
// A line's CR before its LF is dropped; the line may not be empty and may
// hold no NUL byte.
//
// The command reaches the shell in its environment, never in its arguments
// (which every local user reads in /proc/PID/cmdline; the environment there
// is for the same user and root alone), and is gone from the environment of
// what the shell starts; ALERTMAIL_PASSWORD is not passed on to it.
// The command's standard input is /dev/null and its errors go to ours; it runs
// in a process group of its own, which is killed when it takes longer than
// the time limit or prints more than kMaxCommandOutput bytes. A non-zero exit,
// an end by a signal or no output is an error.
//
// Secrets are wiped from memory (explicit_bzero) when the Secret holding
// them goes, and so is every buffer they passed through here. Before a
// secret is read the process is made to keep it out of core dumps
// (KeepSecretsFromDumps).
#ifndef ALERTMAIL_TOOLS_SEND_SECRET_H
#define ALERTMAIL_TOOLS_SEND_SECRET_H

#include <cstddef>
#include <optional>
#include <string>

namespace alertmail_send {

inline constexpr const char* kPasswordVariable = "ALERTMAIL_PASSWORD";
inline constexpr size_t kMaxSecretLine = 4096;           // bytes of the first line
inline constexpr size_t kMaxCommandOutput = 64 * 1024;   // bytes a password command may print
inline constexpr int kPasswordCommandTimeoutMs = 30000;

// A secret in memory, wiped when it goes or is replaced. Move-only.
class Secret {
 public:
  Secret() = default;
  ~Secret() { Clear(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void Assign(const char* data, size_t length);
  void Clear();
  // For UpstreamSettings::secret; valid while the Secret lives unchanged.
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

struct SecretSource {
  std::optional<std::string> passwordFile;
  std::optional<std::string> passwordCommand;
  int commandTimeoutMs = kPasswordCommandTimeoutMs;
};

// Reads the secret from where `source` says, else from ALERTMAIL_PASSWORD.
// false and *error in the user's words when there is none or it cannot be
// read ("/home/u/.pw: group or others can read it (chmod 600 it)", "the
// password command failed (exit status 1)").
bool ReadSecret(const SecretSource& source, Secret* secret, std::string* error);

// From now on, no core dump of this process is written and no other process
// of the same user may trace it or read its memory: the process is made not
// dumpable (which also gives its /proc files to root) and its core size
// limit 0 (for a core handler on a pipe, and for a kernel that dumps
// processes that are not dumpable for root). For a process that holds a
// secret; once done it stays so. Children started after it inherit the core
// size limit.
void KeepSecretsFromDumps();

}  // namespace alertmail_send

#endif  // ALERTMAIL_TOOLS_SEND_SECRET_H
