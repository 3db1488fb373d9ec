// Memory items and watermark queues against a plain std::mutex +
// std::deque baseline measured in the same run:
//   - allocate/free of one item vs. popping/pushing a free list,
//   - enqueue/dequeue of one packet vs. push_back/pop_front.
// The firmware side needs the simulated kernel (its locks are kernel
// mutexes), so every benchmark runs on one kernel thread; the baseline runs
// on the same thread so both see the same host. After the run the ratio of
// each firmware benchmark to its baseline is printed (above 1: slower).
#include <benchmark/benchmark.h>

#include "bench_kernel.h"
#include "bench_ratio.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {

constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 16384;
constexpr uint32_t kWmLimitBytes = 1u << 20;

void BM_DsmAllocFree(benchmark::State &state) {
  for (auto _ : state) {
    dsm_item_type *item = DSM_NEW_BUFFER(DSM_SMALL_ITEM_POOL);
    benchmark::DoNotOptimize(item);
    DSM_FREE_BUFFER(item);
  }
}
BENCHMARK(BM_DsmAllocFree);

void BM_BaselineAllocFree(benchmark::State &state) {
  std::mutex m;
  std::deque<void *> free_list;
  std::vector<char> storage(DSM_SMALL_ITEM_CNT * DSM_SMALL_ITEM_SIZ);
  for (uint32_t i = 0; i < DSM_SMALL_ITEM_CNT; ++i) free_list.push_back(&storage[i * DSM_SMALL_ITEM_SIZ]);
  for (auto _ : state) {
    void *item;
    {
      std::lock_guard<std::mutex> g(m);
      item = free_list.back();
      free_list.pop_back();
    }
    benchmark::DoNotOptimize(item);
    {
      std::lock_guard<std::mutex> g(m);
      free_list.push_back(item);
    }
  }
}
BENCHMARK(BM_BaselineAllocFree);

void BM_DsmWmEnqueueDequeue(benchmark::State &state) {
  static q_type backing;
  static dsm_watermark_type wm;
  dsm_queue_init(&wm, kWmLimitBytes, &backing);
  dsm_item_type *pkt = DSM_NEW_BUFFER(DSM_SMALL_ITEM_POOL);
  pkt->length = 64;
  for (auto _ : state) {
    DSM_ENQUEUE(&wm, &pkt);
    pkt = DSM_DEQUEUE(&wm);
    benchmark::DoNotOptimize(pkt);
  }
  DSM_FREE_PACKET(&pkt);
  DSM_QUEUE_DESTROY(&wm);
}
BENCHMARK(BM_DsmWmEnqueueDequeue);

void BM_BaselineEnqueueDequeue(benchmark::State &state) {
  std::mutex m;
  std::deque<void *> q;
  size_t bytes = 0;
  char packet[64];
  void *pkt = packet;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back(pkt);
      bytes += sizeof packet;
    }
    {
      std::lock_guard<std::mutex> g(m);
      pkt = q.front();
      q.pop_front();
      bytes -= sizeof packet;
    }
    benchmark::DoNotOptimize(pkt);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_BaselineEnqueueDequeue);

using bench::RatioReporter;

RatioReporter g_reporter;

void bench_thread(void *) {
  dsm_init();
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(0);
}

void print_ratio(const char *what, const char *fw, const char *base) {
  g_reporter.print_ratio(what, fw, base);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();  // the firmware heap lives in simulated RAM
  const int rc = bench::run_on_kernel_thread(
      {.name = "dsm_bench", .priority = kBenchPriority, .stack_bytes = kStackBytes, .body = bench_thread,
       .builtin_tick = false});
  print_ratio("alloc/free", "BM_DsmAllocFree", "BM_BaselineAllocFree");
  print_ratio("enqueue/dequeue", "BM_DsmWmEnqueueDequeue", "BM_BaselineEnqueueDequeue");
  std::fflush(stdout);
  return rc;
}
