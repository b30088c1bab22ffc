// Another local user for a test, as an attacker on the same machine is one:
// made with useradd (a system user of its own group, no home, no login
// shell) and removed with userdel when the object goes. Making one needs
// root; made() is false otherwise, and why() says so for GTEST_SKIP.
#ifndef ALERTMAIL_TESTS_MAILKIT_LOCAL_USER_H
#define ALERTMAIL_TESTS_MAILKIT_LOCAL_USER_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/system.h"

namespace testkit {

class LocalUser {
 public:
  LocalUser() {
    static std::atomic<int> made{0};
    name_ = "amtest" + std::to_string(getpid()) + "x" + std::to_string(made++);
    if (geteuid() != 0) {
      why_ = "needs root to make another user (useradd)";
      return;
    }
    const int status = Run("/usr/sbin/useradd",
                           {"--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    if (status != 0) {
      why_ = "useradd " + name_ + " failed (exit status " + std::to_string(status) + ")";
      return;
    }
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr) {
      why_ = "useradd made no " + name_;
      Remove();
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    made_ = true;
  }
  ~LocalUser() {
    if (made_) Remove();
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool made() const { return made_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `step` in a child process that has become this user (its group
  // alone, then its user id): whether it could and `step` returned true.
  bool RunAs(const std::function<bool()>& step) const {
    const pid_t child = fork();
    if (child == 0) {
      const bool became = setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
      _exit(became && step() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // The program's exit status, tried again for a while when it fails: the
  // user database is locked while another test adds or removes a user.
  static int Run(const std::string& program, const std::vector<std::string>& arguments) {
    int status = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string output;
      if (!RunHostProgram(program, arguments, &output, &status)) return -1;
      if (status == 0) break;
      usleep(100 * 1000);
    }
    return status;
  }

  void Remove() { Run("/usr/sbin/userdel", {name_}); }

  std::string name_;
  std::string why_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testkit

#endif  // ALERTMAIL_TESTS_MAILKIT_LOCAL_USER_H
