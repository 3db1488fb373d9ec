// An AT command line sent on a host pty and its answer awaited, as a test
// assertion.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host_pty.h"

namespace testsupport {

// Sends the line and waits for the answer line `want`, its line end
// included, so that nothing of the answer is left for a raw reader of the
// pty that comes after.
inline ::testing::AssertionResult answers(HostPty &pty, const std::string &line, const std::string &want,
                                          int timeout_ms = 5000) {
  pty.clear();
  pty.send(line);
  if (pty.read_until(want + "\r\n", timeout_ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << want << "\" after \"" << line << "\"; got: " << pty.got();
}

}  // namespace testsupport
