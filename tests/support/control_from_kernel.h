// A control-socket command from a test body that runs on a kernel thread:
// commands that wait in host time for the image's answer (a modem request
// to this processor) run on a host thread while the kernel thread sleeps,
// so the image keeps running meanwhile.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "run/control.h"
#include "zelt.h"

namespace testsupport {

inline std::string control_from_kernel(const std::string &line) {
  std::atomic<bool> done{false};
  std::string reply;
  std::thread t([&] {
    reply = control::execute(line);
    done = true;
  });
  while (!done) zelt_sleep(1);
  t.join();
  return reply;
}

}  // namespace testsupport
