// The host trace decoder (tools/trace/trace_decode.py) on a file of stream
// records: its text lines. The test target defines TRACE_PYTHON and
// TRACE_DECODE_PATH.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string trace_decode_file(const std::string &path) {
  std::string out;
  FILE *p = popen((std::string(TRACE_PYTHON) + " " + TRACE_DECODE_PATH + " " + path).c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

}  // namespace testsupport
