// The argument vector of a program a test starts, made before the fork: a
// child of a threaded test process allocates nothing between its fork and
// its exec, since another thread may have held the allocator's lock at the
// fork (the sanitizers' allocator does not take it around a fork), and
// the child would then wait on it for ever and never become the program.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ExecArgv {
 public:
  explicit ExecArgv(std::vector<std::string> args) : args_(std::move(args)) {
    for (std::string &a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  ExecArgv(const ExecArgv &) = delete;
  ExecArgv &operator=(const ExecArgv &) = delete;

  // In the child: becomes the program, or ends with 127.
  [[noreturn]] void exec() const {
    if (ptrs_.size() > 1) execvp(ptrs_[0], ptrs_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<char *> ptrs_;
};

}  // namespace testsupport
