// The host diagnostic tool against a booted appsimage: the port the image
// announced on its console, and the tool's JSON lines for one command.
// The test target defines DIAG_PYTHON and DIAG_TOOL_PATH (and, for hashed
// messages, DIAG_MSGDB_PATH).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_process.h"

namespace testsupport {

// Waits for the port's console line in what read_log gives (the host model
// prints it once the device has enumerated) and returns "127.0.0.1:<port>"
// (or the pty path with key "hw: diag port pty "); "" when none came.
inline std::string diag_port_in(const std::function<std::string()> &read_log,
                                const std::string &key = "hw: diag port tcp ") {
  for (int i = 0; i < 200; i++) {
    const std::string log = read_log();
    const size_t at = log.find(key);
    if (at != std::string::npos) {
      const size_t end = log.find('\n', at);
      return log.substr(at + key.size(), end - at - key.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The same on a booted image's console.
inline std::string diag_port(ImageProcess &img, const std::string &key = "hw: diag port tcp ") {
  return diag_port_in([&img] { return img.console_log(); }, key);
}

// Runs the tool with --json and returns its lines (long lines joined).
inline std::vector<std::string> diag_tool(const std::string &port, const std::string &args,
                                          const std::string &extra = "") {
  const std::string cmd = std::string(DIAG_PYTHON) + " " + DIAG_TOOL_PATH + " --json --timeout 5 " + extra +
                          " --port " + port + " " + args;
  std::vector<std::string> lines;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  char buf[8192];
  std::string cur;
  while (std::fgets(buf, sizeof buf, p)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  pclose(p);
  return lines;
}

// The first line holding text, or "".
inline std::string diag_line(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos) return l;
  return "";
}

// A path as the file-system commands carry it: its octets in hex, then
// the terminator.
inline std::string diag_hex_path(const std::string &path) {
  std::string out;
  char h[3];
  for (unsigned char c : path) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out + "00";
}

}  // namespace testsupport
