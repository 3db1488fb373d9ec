// The modem's traffic on its way to the tool: a fixed mix of header-framed
// modem records (messages, logs, events) in datagrams of the size the
// modem sends, forwarded record by record in streaming mode, and staged,
// compressed and drained as 0x9B packets in threshold mode, each into a
// sink that counts the bytes the tool's wire would carry. Printed: bytes on
// the wire and time per MB of modem records in threshold mode as ratios to
// streaming mode, and the staging-and-compress path against a bare
// LZ4_compress_default over the same batches of chains.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "bench_ratio.h"
#include "diag.h"
#include "diag_buffering.h"
#include "diag_fwd.h"
#include "hw/hw.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDatagramBytes = 1024;  // what the modem puts in one datagram
constexpr uint32_t kTotalBytes = 256 * 1024;
constexpr uint32_t kBatch = DIAG_FWD_STAGE_ITEMS;  // chains per compressed entry
constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 65536;

void put16(Bytes &b, uint32_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}

// One record of the mix: a formatted message, a log, an event, in turn.
Bytes record(uint32_t i) {
  Bytes p;
  switch (i % 3) {
    case 0: {
      p.assign(20, 0);
      p[0] = 0x79;
      p[14] = 20;
      p[16] = 4;
      const std::string t = "modem msg " + std::to_string(i) + " rssi -" + std::to_string(60 + i % 40);
      p.insert(p.end(), t.begin(), t.end());
      p.push_back(0);
      const char f[] = "modem_diag.c";
      p.insert(p.end(), f, f + sizeof f);
      break;
    }
    case 1:
      p = {0x10, 0};
      put16(p, 16);
      put16(p, 16);
      put16(p, 0x1010);
      for (int k = 0; k < 8; k++) p.push_back((uint8_t)(i >> (k % 4)));
      for (int k = 0; k < 4; k++) p.push_back((uint8_t)(i >> (8 * k)));
      break;
    default:
      p = {0x60};
      put16(p, 12);
      put16(p, 1000 | 2u << 13);
      for (int k = 0; k < 8; k++) p.push_back((uint8_t)(i * 7 >> k));
      put16(p, i);
      break;
  }
  return p;
}

std::vector<Bytes> make_chains() {
  std::vector<Bytes> chains(1);
  uint32_t total = 0;
  for (uint32_t i = 0; total < kTotalBytes; i++) {
    const Bytes r = record(i);
    if (chains.back().size() + r.size() + 5 > kDatagramBytes) chains.emplace_back();
    Bytes &c = chains.back();
    c.push_back(0x7E);
    c.push_back(0x01);
    put16(c, (uint32_t)r.size());
    c.insert(c.end(), r.begin(), r.end());
    c.push_back(0x7E);
    total += (uint32_t)r.size() + 5;
  }
  return chains;
}

const std::vector<Bytes> &chains() {
  static const std::vector<Bytes> c = make_chains();
  return c;
}

uint64_t g_wire = 0;
int count_wire(const uint8_t *, uint32_t len) {
  g_wire += len;
  return 1;
}

uint64_t g_wire_stream = 0, g_wire_threshold = 0, g_input = 0;

void BM_FwdStreaming(benchmark::State &state) {
  diag_set_tx_mode(DIAG_TX_MODE_STREAMING);
  for (auto _ : state) {
    g_wire = 0;
    for (const Bytes &c : chains()) {
      uint32_t pos = 0;
      diag_fwd_send_records(c.data(), (uint32_t)c.size(), &pos, count_wire);
    }
  }
  g_wire_stream = g_wire;
  state.SetBytesProcessed((int64_t)state.iterations() * g_input);
}
BENCHMARK(BM_FwdStreaming)->Unit(benchmark::kMicrosecond);

void BM_FwdThreshold(benchmark::State &state) {
  diag_set_tx_mode(DIAG_TX_MODE_THRESHOLD);
  for (auto _ : state) {
    g_wire = 0;
    const auto &cs = chains();
    for (size_t i = 0; i < cs.size(); i++) {
      diagcompressed_buffer_stage(cs[i].data(), (uint32_t)cs[i].size(), (i + 1) % kBatch == 0);
      if ((i + 1) % kBatch == 0)
        while (diagcompressed_buffer_drain(count_wire) == 1) {
        }
    }
    diagcompressed_buffer_stage(nullptr, 0, 1);
    while (diagcompressed_buffer_drain(count_wire) == 1) {
    }
  }
  g_wire_threshold = g_wire;
  diag_set_tx_mode(DIAG_TX_MODE_STREAMING);
  state.SetBytesProcessed((int64_t)state.iterations() * g_input);
}
BENCHMARK(BM_FwdThreshold)->Unit(benchmark::kMicrosecond);

// Staging and compressing alone (no drain), against the bare library call.
void BM_StageCompress(benchmark::State &state) {
  diag_set_tx_mode(DIAG_TX_MODE_CIRCULAR);  // never refuses: the ring overwrites
  for (auto _ : state) {
    const auto &cs = chains();
    for (size_t i = 0; i < cs.size(); i++)
      diagcompressed_buffer_stage(cs[i].data(), (uint32_t)cs[i].size(), (i + 1) % kBatch == 0);
    diagcompressed_buffer_stage(nullptr, 0, 1);
  }
  diag_set_tx_mode(DIAG_TX_MODE_STREAMING);
}
BENCHMARK(BM_StageCompress)->Unit(benchmark::kMicrosecond);

void BM_BareLz4(benchmark::State &state) {
  static char src[DIAG_COMPRESS_STAGE_BYTES];
  static char dst[LZ4_COMPRESSBOUND(DIAG_COMPRESS_STAGE_BYTES)];
  for (auto _ : state) {
    const auto &cs = chains();
    uint32_t n = 0;
    for (size_t i = 0; i < cs.size(); i++) {
      std::memcpy(src + n, cs[i].data(), cs[i].size());
      n += (uint32_t)cs[i].size();
      if ((i + 1) % kBatch == 0 || i + 1 == cs.size()) {
        benchmark::DoNotOptimize(LZ4_compress_default(src, dst, (int)n, (int)sizeof dst));
        n = 0;
      }
    }
  }
}
BENCHMARK(BM_BareLz4)->Unit(benchmark::kMicrosecond);

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  diag_tx_mode_init();
  diagcompressed_buffer_init();
  for (const Bytes &c : chains()) g_input += c.size();
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();
  const int rc = bench::run_on_kernel_thread(
      {.name = "diag_fwd_bench", .priority = kBenchPriority, .stack_bytes = kStackBytes, .body = bench_thread,
       .builtin_tick = false});
  if (g_wire_stream)
    std::printf("ratio wire bytes threshold/streaming: %.2f (%llu bytes, streaming %llu, records %llu)\n",
                (double)g_wire_threshold / (double)g_wire_stream, (unsigned long long)g_wire_threshold,
                (unsigned long long)g_wire_stream, (unsigned long long)g_input);
  g_reporter.print_ratio("time per MB threshold/streaming", "BM_FwdThreshold", "BM_FwdStreaming");
  g_reporter.print_ratio("stage and compress/bare LZ4", "BM_StageCompress", "BM_BareLz4");
  std::fflush(stdout);
  return rc;
}
