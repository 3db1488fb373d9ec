// The AT benchmarks' common frame: command round trips timed on UART1's
// pseudo-terminal of the image booted in this process, and a main that
// boots the image with echo off, runs the benchmarks and prints the ratio
// of two of them.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "at_pty.h"
#include "bench_ratio.h"

namespace bench {

// The booted image's AT pty, set by run_at_benchmarks for the benchmarks.
inline attest::AtPty *g_at_pty;

// Nanoseconds per round trip of cmd; an answer without want (or not
// exactly want, when exact) stops the run with an error.
inline double time_at_command(benchmark::State &st, const char *cmd, const char *want, bool exact) {
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : st) {
    const std::string r = g_at_pty->command(cmd);
    if (exact ? r != want : r.find(want) == std::string::npos) {
      st.SkipWithError("unexpected answer");
      break;
    }
    n++;
  }
  return per_iteration_ns(t0, n);
}

// Boots the image, runs the registered benchmarks and prints
// "<label>: <ratio> (<num> ns / <den> ns)" from the two times they left.
inline int run_at_benchmarks(int argc, char **argv, const char *label, const double &num_ns,
                             const double &den_ns) {
  benchmark::Initialize(&argc, argv);
  attest::AtPty at([] {});
  if (!at.ok()) return 1;
  at.command("ATE0\r");
  g_at_pty = &at;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_at_pty = nullptr;
  if (den_ns > 0) std::printf("%s: %.1f (%.0f ns / %.0f ns)\n", label, num_ns / den_ns, num_ns, den_ns);
  return 0;
}

}  // namespace bench
