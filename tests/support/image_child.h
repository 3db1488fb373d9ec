// The whole image booted in-process, but in a child process of the test:
// each run starts from a fresh process (as a restart of the module does)
// while the test keeps its own state. The child opens its flash medium
// first, runs the scenario in the image, then `after` once the image has
// stopped, and reports through its exit status.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "in_process_image.h"
#include "zelt.h"

namespace testsupport {

constexpr int kImageChildFailed = 1;   // the run did not end cleanly or a check failed
constexpr int kImageChildNoMedium = 2;  // open_medium refused

// -> the child's exit status: 0 for a clean run with no failed check,
// 128 + signal when it was killed, -1 when it could not be run. A process
// that booted the image itself before cannot fork a fresh one: the last
// boot's platform threads (the stand-ins' workers) do not follow the fork,
// while their records say they run. Such a run fails here, and a case that
// needs child runs goes into a binary without in-process boots.
inline int run_image_in_child(const std::function<bool()> &open_medium, const std::function<void()> &scenario,
                              const std::function<void()> &after = [] {}) {
  if (zelt_cold_start_count() != 0) {
    ADD_FAILURE() << "the image booted in this process before: a child of it would not start fresh";
    return -1;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!open_medium()) _exit(kImageChildNoMedium);
    const int code = run_in_process_image(scenario);
    after();
    std::fflush(nullptr);
    _exit(code == 0 && !::testing::Test::HasFailure() ? 0 : kImageChildFailed);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
