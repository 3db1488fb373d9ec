// The host-thread baseline of the round-trip benchmarks: a request of
// req_bytes handed to a peer thread and a response of resp_bytes handed
// back, through a mutex and a condition variable, once per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

inline void thread_ping_pong(benchmark::State &st, size_t req_bytes, size_t resp_bytes) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> req(req_bytes, 1), resp(resp_bytes, 2), box;
  bool have_req = false, have_resp = false, stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return have_req || stop; });
      if (stop) return;
      have_req = false;
      box = resp;
      have_resp = true;
      cv.notify_all();
    }
  });
  for (auto _ : st) {
    std::unique_lock<std::mutex> l(m);
    box = req;
    have_req = true;
    cv.notify_all();
    cv.wait(l, [&] { return have_resp; });
    have_resp = false;
    benchmark::DoNotOptimize(box.data());
  }
  {
    std::lock_guard<std::mutex> l(m);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * (int64_t)(req_bytes + resp_bytes));
}

}  // namespace bench
