// What the transfer benchmarks share: the timed loop of one transfer per
// iteration (its time per byte, and MB/s), two Linux namespaces joined by
// a veth pair, 10.64.0.1 (near) and 10.64.0.2 (far), for the baseline run
// beside the module's, and the run of the pair with its ratio line.
#pragma once

#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "net_namespace.h"

namespace bench {

// Each iteration moves n bytes through `once`, which gives its seconds (0
// or less: the transfer failed, and the benchmark stops with an error, as
// do its later repetitions: bench::fail).
inline void timed_transfers(benchmark::State &state, long n, const std::function<double(long)> &once) {
  if (stopped(state)) return;
  for (auto _ : state) {
    const double s = once(n);
    if (s <= 0) {
      fail(state, "the transfer did not complete");
      return;
    }
    state.SetIterationTime(s / static_cast<double>(n));  // per byte
    state.counters["MBps"] = static_cast<double>(n) / s / 1e6;
  }
}

class VethPair {
 public:
  VethPair() {
    far_ = near_.child(0);
    if (!far_) return;
    ok_ = near_.run("ip link add v0 type veth peer name v1 && ip link set v1 netns " + std::to_string(far_->pid()) +
                    " && ip addr add 10.64.0.1/30 dev v0 && ip link set v0 up") == 0 &&
          far_->run("ip addr add 10.64.0.2/30 dev v1 && ip link set v1 up && ping -c 1 -W 5 10.64.0.1") == 0;
  }
  bool ok() const { return ok_; }
  testsupport::NetNamespace &near() { return near_; }
  testsupport::NetNamespace &far() { return *far_; }

 private:
  testsupport::NetNamespace near_;
  testsupport::NetNamespace *far_ = nullptr;
  bool ok_ = false;
};

// The firmware's transfer beside Linux's on the same path, each n bytes a
// run of one manual-time iteration, and the ratio line "firmware / Linux"
// per byte. `linux_ok` says whether the baseline's set-up came up. The
// process's exit code: 1 when a transfer did not complete.
struct PairedTransfers {
  const char *firmware_name, *linux_name, *ratio_text;
  long bytes;
  std::function<double(long)> firmware, linux_path;
  std::function<bool()> linux_ok;
};

inline int run_paired(int argc, char **argv, const PairedTransfers &p) {
  initialize_with_repetitions(argc, argv, 3);
  static bool failed;
  static const PairedTransfers *pair;
  failed = false;
  pair = &p;
  auto run = [](benchmark::State &state, bool firmware) {
    if (!firmware && !pair->linux_ok()) {
      state.SkipWithError("the namespaces did not come up");
      failed = true;
      return;
    }
    timed_transfers(state, pair->bytes, firmware ? pair->firmware : pair->linux_path);
    if (state.error_occurred()) failed = true;
  };
  benchmark::RegisterBenchmark(p.firmware_name, run, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(p.linux_name, run, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio(p.ratio_text, std::string(p.firmware_name) + "/iterations:1/manual_time",
                  std::string(p.linux_name) + "/iterations:1/manual_time");
  benchmark::Shutdown();
  return failed ? 1 : 0;
}

}  // namespace bench
