// What the transfer benchmarks share: the timed loop of one transfer per
// iteration (its time per byte, and MB/s), and two Linux namespaces joined
// by a veth pair, 10.64.0.1 (near) and 10.64.0.2 (far), for the baseline
// run beside the module's.
#pragma once

#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "net_namespace.h"

namespace bench {

// Each iteration moves n bytes through `once`, which gives its seconds (0
// or less: the transfer failed, and the benchmark stops with an error).
inline void timed_transfers(benchmark::State &state, long n, const std::function<double(long)> &once) {
  for (auto _ : state) {
    const double s = once(n);
    if (s <= 0) {
      state.SkipWithError("the transfer did not complete");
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

}  // namespace bench
