// The answer of one lwm2mtest command from the diagnostic tool's output
// (one JSON object a line), for the fixtures that reach the image's
// diagnostic port. A load is answered busy (-16) until the image's LWM2M
// start has readied the agents' task table; it is asked again, for at most
// 60 s on the host's clock.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace testsupport {

// The line of kind "lwm2mtest" in the tool's output (not a late answer to
// an earlier command, which the tool marks stale); with keep_error, the
// tool's error line when no answer came; "" otherwise.
inline std::string lwm2mtest_line_of(const std::string &out, bool keep_error) {
  for (size_t at = out.find("\"kind\": \"lwm2mtest\""); at != std::string::npos;
       at = out.find("\"kind\": \"lwm2mtest\"", at + 1)) {
    const size_t start = out.rfind('\n', at), end = out.find('\n', at);
    std::string line = out.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
    if (line.find("\"stale\": true") == std::string::npos) return line;
  }
  return keep_error && out.find("\"kind\": \"error\"") != std::string::npos ? out : "";
}

// run(args) gives the tool's output for "lwm2mtest " + args.
template <typename Run>
std::string lwm2mtest_answer(Run run, const std::string &args, bool keep_error) {
  constexpr long kBusy = -16;
  auto result = [](const std::string &line) {
    const std::string k = "\"result\": ";
    const size_t p = line.find(k);
    return p == std::string::npos ? -999 : std::strtol(line.c_str() + p + k.size(), nullptr, 10);
  };
  std::string line = lwm2mtest_line_of(run(args), keep_error);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       args.rfind("load", 0) == 0 && result(line) == kBusy && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line = lwm2mtest_line_of(run(args), keep_error);
  }
  return line;
}

}  // namespace testsupport
