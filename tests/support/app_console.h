// A sample application as the one module of appsimage's "/mod/appcfg.ini",
// and its console lines: for the system tests that drive a module's
// services from outside and read what it logs.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "fsput_tool.h"
#include "image_process.h"

namespace testsupport {

// Puts image as "/mod/<name>" with an "/mod/appcfg.ini" that starts it at
// once into the state folder; the tool's files go to dir.
inline FsputResult install_app(const std::string &fsput, const std::string &dir, const std::string &state,
                               const std::string &image, const std::string &name) {
  const std::string cfg = dir + "/appcfg.ini";
  write_host(cfg, "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=" + name + "\r\nrun=1\r\ndelay=0\r\n");
  return run_fsput(fsput, dir,
                   {"--state", state, "mkdir", "/mod", "put", image, "/mod/" + name, "put", cfg, "/mod/appcfg.ini"});
}

// The console of a state folder and the lines an application logs there
// ("MODULE <name>: <tag>: <step>"). A "FAILED" line ends the wait.
class AppConsole {
 public:
  AppConsole(std::string state, std::string prefix) : state_(std::move(state)), prefix_(std::move(prefix)) {}

  std::string text() const { return read_console_log(state_); }

  size_t count(const std::string &text) const { return count_in(this->text(), text); }
  // The application's lines that start with step, as wait_line counts them.
  size_t count_lines(const std::string &step) const { return count_in(text(), prefix_ + step); }

  // Both questions are asked of one reading of the console, so a "FAILED"
  // line that is itself the step waited for, read half-written before and
  // whole after, is not taken for a failure.
  bool wait_line(const std::string &step, int ms, size_t n = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const bool step_is_failure = step.rfind("FAILED", 0) == 0;
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = text();
      if (count_in(log, prefix_ + step) >= n) return true;
      if (!step_is_failure && count_in(log, prefix_ + "FAILED") > 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The rest of the first line that starts with step, once the line has
  // ended; "" when none came within ms (or a "FAILED" line did).
  std::string rest(const std::string &step, int ms) const {
    if (!wait_line(step, ms)) return "";
    for (int i = 0; i < 50; i++) {
      const std::string log = text();
      const size_t p = log.find(prefix_ + step);
      const size_t end = log.find('\n', p);
      if (end != std::string::npos) {
        const size_t from = p + prefix_.size() + step.size();
        return log.substr(from, end - from);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

 private:
  static size_t count_in(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
    return n;
  }

  std::string state_, prefix_;
};

}  // namespace testsupport
