// appsimage booted on a state folder, AT lines typed on UART1 and an
// orderly shutdown: for system tests of settings kept across restarts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_pty.h"
#include "image_process.h"

namespace testsupport {

inline size_t count_ok(const std::string &s) {
  size_t n = 0;
  for (size_t at = s.find("OK"); at != std::string::npos; at = s.find("OK", at + 2)) n++;
  return n;
}

// The AT port answers once the main task has bound it after start-up. Every
// "AT" sent is answered in the end, so a probe that was repeated because the
// first answer came late leaves later OKs on the way: they are read here,
// or the next command would take one of them for its own final result.
inline bool at_ready(HostPty &pty) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t sent = 0, answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    sent++;
    answered += count_ok(pty.command("AT\r", "OK", 500));
    if (answered == 0) continue;
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered < sent && std::chrono::steady_clock::now() < settle) {
      pty.clear();
      pty.drain(100);
      answered += count_ok(pty.got());
    }
    pty.clear();
    return true;
  }
  return false;
}

// Boots appsimage on the state folder, types the lines and returns what
// the last one answered; an orderly shutdown follows.
inline std::string boot_and_type(const std::string &state, const std::vector<std::string> &lines) {
  constexpr int kBootMs = 30000;
  ImageProcess img({"--state", state});
  EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  HostPty pty(json_string(img.command("uart 1 info"), "host"));
  EXPECT_TRUE(pty.ok());
  EXPECT_TRUE(at_ready(pty));
  std::string last;
  for (const std::string &l : lines) last = pty.command_final(l);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  return last;
}

}  // namespace testsupport
