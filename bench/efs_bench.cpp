// Flash file system over the page fixture on a RAM page store (2048-byte
// pages), against a host std::map of path -> contents measured in the same
// run:
//   - one small-file cycle: create and write, read back, delete (an inline
//     file of 100 bytes and a one-cluster file of 1500 bytes),
//   - reading a small file that exists,
//   - sequential write of a 1 MiB file in 16 KiB writes (then deleted,
//     outside the timing).
// Each firmware benchmark also reports the page-store reads and writes per
// iteration, the figure the page manager will be compared on. The file
// system runs in its own "fs" task of a simulated kernel; the benchmarks run
// on one kernel thread beside it. After the run the ratio of each firmware
// benchmark to its baseline is printed (above 1: slower).
#include <benchmark/benchmark.h>

#include "bench_ratio.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_internal.h"
#include "hw/hw.h"
#include "hw/page_store.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {

constexpr uint32_t kPageBytes = 2048;
constexpr uint32_t kStorePages = 2048;  // 4 MiB
constexpr uint32_t kFsPriority = 50;    // above the benchmark thread
constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 65536;
constexpr uint32_t kInlineBytes = 100;
constexpr uint32_t kClusterFileBytes = 1500;
constexpr uint32_t kLargeBytes = 1u << 20;
constexpr uint32_t kChunkBytes = 16384;

std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Page-store transfers per iteration, as counters of the run.
class StoreCounters {
 public:
  StoreCounters() : reads_(hw_page_store_reads()), writes_(hw_page_store_writes()) {}
  void report(benchmark::State &state) const {
    const double it = static_cast<double>(state.iterations());
    if (it <= 0) return;
    state.counters["page_reads"] = (hw_page_store_reads() - reads_ - skipped_reads_) / it;
    state.counters["page_writes"] = (hw_page_store_writes() - writes_ - skipped_writes_) / it;
  }
  // Transfers between skip_begin and skip_end (untimed work) are not counted.
  void skip_begin() {
    at_reads_ = hw_page_store_reads();
    at_writes_ = hw_page_store_writes();
  }
  void skip_end() {
    skipped_reads_ += hw_page_store_reads() - at_reads_;
    skipped_writes_ += hw_page_store_writes() - at_writes_;
  }

 private:
  uint32_t reads_, writes_;
  uint32_t at_reads_ = 0, at_writes_ = 0, skipped_reads_ = 0, skipped_writes_ = 0;
};

bool write_whole(const char *path, const std::string &data, uint32_t chunk) {
  const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (uint32_t done = 0; ok && done < data.size();) {
    const uint32_t n = std::min<uint32_t>(chunk, data.size() - done);
    const int32_t w = efs_write(fd, data.data() + done, n);
    ok = w > 0;
    done += ok ? static_cast<uint32_t>(w) : 0;
  }
  return efs_close(fd) == 0 && ok;
}

bool read_whole(const char *path, std::string &buf) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  uint32_t done = 0;
  int32_t n;
  while (done < buf.size() && (n = efs_read(fd, buf.data() + done, buf.size() - done)) > 0)
    done += static_cast<uint32_t>(n);
  return efs_close(fd) == 0 && done == buf.size();
}

void BM_EfsSmallFileCycle(benchmark::State &state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string back(data.size(), '\0');
  StoreCounters c;
  for (auto _ : state) {
    if (!write_whole("/bench/small", data, kChunkBytes) || !read_whole("/bench/small", back) ||
        efs_unlink("/bench/small") != 0) {
      state.SkipWithError("file call failed");
      break;
    }
  }
  c.report(state);
}
BENCHMARK(BM_EfsSmallFileCycle)->Arg(kInlineBytes)->Arg(kClusterFileBytes);

void BM_BaselineSmallFileCycle(benchmark::State &state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::map<std::string, std::string> files;
  std::string back;
  for (auto _ : state) {
    files["/bench/small"] = data;
    back = files["/bench/small"];
    files.erase("/bench/small");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_BaselineSmallFileCycle)->Arg(kInlineBytes)->Arg(kClusterFileBytes);

void BM_EfsSmallFileRead(benchmark::State &state) {
  const std::string data = payload(kClusterFileBytes);
  std::string back(data.size(), '\0');
  if (!write_whole("/bench/read", data, kChunkBytes)) state.SkipWithError("setup failed");
  StoreCounters c;
  for (auto _ : state) {
    if (!read_whole("/bench/read", back)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  c.report(state);
  efs_unlink("/bench/read");
}
BENCHMARK(BM_EfsSmallFileRead);

void BM_BaselineSmallFileRead(benchmark::State &state) {
  std::map<std::string, std::string> files{{"/bench/read", payload(kClusterFileBytes)}};
  std::string back;
  for (auto _ : state) {
    back = files.at("/bench/read");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_BaselineSmallFileRead);

void BM_EfsSequentialWrite(benchmark::State &state) {
  const std::string data = payload(kLargeBytes);
  StoreCounters c;
  for (auto _ : state) {
    if (!write_whole("/bench/large", data, kChunkBytes)) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    c.skip_begin();
    efs_unlink("/bench/large");
    // Let the deferred frees of the deleted file drain before the next lap.
    for (int i = 0; i < 64; i++) efs_put("/bench/tick", &i, sizeof i, EFS_O_CREAT, 0644);
    c.skip_end();
    state.ResumeTiming();
  }
  c.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeBytes);
}
BENCHMARK(BM_EfsSequentialWrite)->Unit(benchmark::kMillisecond);

void BM_BaselineSequentialWrite(benchmark::State &state) {
  const std::string data = payload(kLargeBytes);
  std::map<std::string, std::string> files;
  for (auto _ : state) {
    std::string &f = files["/bench/large"];
    for (uint32_t done = 0; done < data.size(); done += kChunkBytes) f.append(data, done, kChunkBytes);
    benchmark::DoNotOptimize(f.data());
    state.PauseTiming();
    files.erase("/bench/large");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeBytes);
}
BENCHMARK(BM_BaselineSequentialWrite)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the time per iteration of every run.
using bench::RatioReporter;

RatioReporter g_reporter;
int g_exit_code = 0;

void fs_entry(void *) { fs_task(0); }

void bench_thread(void *) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "fs");
  zelt_thread_attr_set_priority(&a, kFsPriority);
  zelt_thread_attr_set_stack_size(&a, 8192);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, fs_entry, nullptr) != ZELT_EOK) rtos_kernel_stop(1);
  while (!efs_is_running()) zelt_sleep(1);
  if (efs_mkdir("/bench", 0755) != 0) rtos_kernel_stop(1);
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(g_exit_code);
}

void define(void *) {
  zelt_thread_layer_init();
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "efs_bench");
  zelt_thread_attr_set_priority(&a, kBenchPriority);
  zelt_thread_attr_set_stack_size(&a, kStackBytes);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, bench_thread, nullptr) != ZELT_EOK) rtos_kernel_stop(1);
}

void print_ratio(const char *what, const char *fw, const char *base) {
  g_reporter.print_ratio(what, fw, base);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();  // the firmware heap lives in simulated RAM
  if (hw_page_store_open(nullptr, kPageBytes, kStorePages) != 0) return 1;
  rtos_config cfg{};
  cfg.virtual_time = 1;
  cfg.builtin_tick = 1;
  const int rc = rtos_kernel_run(&cfg, define, nullptr);
  print_ratio("small file cycle, inline", "BM_EfsSmallFileCycle/100", "BM_BaselineSmallFileCycle/100");
  print_ratio("small file cycle, one cluster", "BM_EfsSmallFileCycle/1500",
              "BM_BaselineSmallFileCycle/1500");
  print_ratio("small file read", "BM_EfsSmallFileRead", "BM_BaselineSmallFileRead");
  print_ratio("sequential write 1 MiB", "BM_EfsSequentialWrite", "BM_BaselineSequentialWrite");
  std::fflush(stdout);
  hw_page_store_close(0);
  return rc;
}
