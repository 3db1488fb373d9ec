// The figures of a series of n operations timed by a peer program that
// printed "<done> <microseconds>": each iteration's time is one operation
// and the counter qps its inverse.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace bench {

// False, with the run skipped and the peer's output shown, when the peer
// did fewer than n operations or printed no figures.
inline bool series_result(benchmark::State &state, const std::string &out, int n, const char *who) {
  long done = 0, us = 0;
  if (std::sscanf(out.c_str(), "%ld %ld", &done, &us) != 2 || done != n || us <= 0) {
    state.SkipWithError((std::string(who) + "'s series failed: " + out).c_str());
    return false;
  }
  state.SetIterationTime(us / 1e6 / n);
  state.counters["qps"] = n * 1e6 / us;
  return true;
}

}  // namespace bench
