// A host command line's standard output, for tests that drive host tools
// (gpsdecode, sha256sum, the diagnostic tool) beside the image.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// status, when given, gets pclose's wait status (-1 when the command did
// not start).
inline std::string run_host(const std::string &cmd, int *status = nullptr) {
  std::string out;
  if (status) *status = -1;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

}  // namespace testsupport
