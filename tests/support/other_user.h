// A throwaway local user for tests of what another user of the same machine can do: made with
// useradd when the test starts and removed with userdel when it ends. Needs root; `usable()` says
// whether one could be made and `why_not()` why not (a test skips with that).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qel::test {

class OtherUser {
 public:
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool usable() const { return uid_ != uid_t(-1); }
  const std::string& why_not() const { return why_not_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

  // Runs `body` in a forked child that has become this user (no supplementary groups); the
  // child's exit status is what `body` answers. Answers -1 when the child could not become the
  // user or did not exit normally. Only system calls belong in `body`: the child of a threaded
  // test process may not take locks that another thread held at the fork.
  int run_as(const std::function<int()>& body) const;
  // The same, without waiting: the child's pid (or -1).
  pid_t spawn_as(const std::function<int()>& body) const;

 private:
  std::string name_;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
  std::string why_not_;
  bool made_ = false;
};

// Waits for a child started by spawn_as; its exit status, or -1.
int wait_child(pid_t pid);

}  // namespace qel::test
