// A host command line's standard output, for tests that drive host tools
// (gpsdecode, sha256sum, the diagnostic tool) beside the image.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string run_host(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace testsupport
