// Benchmarks that run inside the booted image on the host clock: the
// registered benchmarks run on the scenario thread once the module API's
// support tasks are up, between setup and teardown when given.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

#include "bench_ratio.h"
#include "in_process_image.h"
#include "ymra_rm.h"
#include "zelt.h"

namespace bench {

// An image for measuring: the host clock, and the scenario thread below
// every firmware thread (the watchdog's and the main task's among them).
inline testsupport::InProcessImageOptions host_clock_options() {
  testsupport::InProcessImageOptions opt;
  opt.virtual_time = false;
  opt.scenario_priority = 240;
  return opt;
}

// The image's exit code, or 1 when a benchmark gave no figure.
inline int run_benchmarks_in_image(RatioReporter &reporter, const std::function<void()> &setup = {},
                                   const std::function<void()> &teardown = {}) {
  constexpr uint32_t kSupportReady = 1u << 1;  // component 2 of the readiness word
  const testsupport::InProcessImageOptions opt = host_clock_options();
  const int rc = testsupport::run_in_process_image(
      [&] {
        while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
        if (setup) setup();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (teardown) teardown();
      },
      opt);
  // A benchmark that gave no figure fails the run.
  return rc ? rc : reporter.report_unmeasured() ? 1 : 0;
}

}  // namespace bench
