// Debug messages through the outbound ring while the diagnostic task drains
// it into a port, and the cost of a masked-off message at the sender.
// Baseline: the same three words through a std::mutex + std::deque queue.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "diag.h"
#include "image_bench.h"
#include "in_process_image.h"
#include "msg.h"
#include "zelt.h"

namespace {

// The port: a sink that counts the bytes the diagnostic task sends.
std::atomic<uint64_t> g_port_bytes{0};
diagcomm_rx_cb g_rx = nullptr;
int sink_open(diagcomm_rx_cb rx) {
  g_rx = rx;
  return 0;
}
uint32_t sink_tx(const uint8_t *, uint32_t n) {
  g_port_bytes += n;
  return n;
}
uint32_t sink_room() { return 1u << 20; }
int sink_connected() { return 1; }
void sink_close() {}
const diagcomm_port_ops kSink = {sink_open, sink_tx, sink_room, sink_connected, sink_close};

// Hashed messages with three arguments from a thread below the diagnostic
// task's priority: the task preempts it at every commit threshold and drains
// the ring into the port, so the rate is producer plus consumer.
void BM_HashedMessageThroughRingToPort(benchmark::State &st) {
  msg_set_all_masks(0x1F, 1, 1);
  uint32_t c0[4];
  diagbuf_counters(c0);
  const uint64_t bytes0 = g_port_bytes;
  for (auto _ : st) {
    MSG_HASH(7, MSG_LEGACY_HIGH, "bench %d %d %d", 1, 300, 70000);
  }
  uint32_t c1[4];
  diagbuf_counters(c1);
  st.counters["msgs_per_s"] =
      benchmark::Counter((double)(c1[3] - c0[3]), benchmark::Counter::kIsRate);
  st.counters["dropped"] = (double)(c1[1] - c0[1]);
  st.counters["port_bytes"] = (double)(g_port_bytes - bytes0);
}

void BM_MaskedOffHashedMessage(benchmark::State &st) {
  msg_set_all_masks(0, 1, 1);
  for (auto _ : st) {
    MSG_HASH(7, MSG_LEGACY_HIGH, "masked off %d %d %d", 1, 2, 3);
  }
}

void BM_MaskedOffFormattedMessage(benchmark::State &st) {
  diag_msg_console_set(0);
  msg_set_all_masks(0, 1, 1);
  for (auto _ : st) {
    MSG_SPRINTF(7, MSG_LEGACY_HIGH, "masked off %d", 1);
  }
  diag_msg_console_set(1);
}

void BM_BaselineMutexDeque(benchmark::State &st) {
  std::mutex m;
  std::deque<std::array<uint32_t, 3>> q;
  uint64_t sent = 0;
  for (auto _ : st) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back({1, 2, 3});
    }
    {
      std::lock_guard<std::mutex> g(m);
      q.pop_front();
    }
    sent++;
  }
  st.counters["msgs_per_s"] = benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_HashedMessageThroughRingToPort);
BENCHMARK(BM_MaskedOffHashedMessage);
BENCHMARK(BM_MaskedOffFormattedMessage);
BENCHMARK(BM_BaselineMutexDeque);

// The benchmarks run inside the booted image, on a kernel thread below the
// diagnostic task, after one request has opened the outbound path.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  diagcomm_port_set(&kSink);
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  return testsupport::run_in_process_image(
      [] {
        const uint8_t version_req[] = {0x00, 0x78, 0xF0, 0x7E};  // framed version request
        if (g_rx) g_rx(version_req, sizeof version_req);
        zelt_sleep(5);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
      },
      opt);
}
