// The baseline of the download benchmarks: `curl -o` of a URL over Linux's
// own stack, timed on the host's clock.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "own_netns.h"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// curl -o of the URL into dir; its seconds when the file has `bytes`, else -1.
inline double curl_to_file(const std::string &url, const std::string &dir, long bytes) {
  const std::string out = dir + "/curl.out";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(("curl -s -o " + out + " " + url).c_str());
  const double s = seconds_since(t0);
  const long got = (long)testsupport::read_file(out).size();
  std::remove(out.c_str());
  return rc == 0 && got == bytes ? s : -1;
}

}  // namespace bench
