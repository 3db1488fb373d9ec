// Flash file system over the page fixture on a RAM page store (2048-byte
// pages), and then over the page manager on the NAND chip model (a RAM
// image, the file system on its last 96 blocks), against a host std::map of
// path -> contents measured in the same run:
//   - one small-file cycle: create and write, read back, delete (an inline
//     file of 100 bytes and a one-cluster file of 1500 bytes),
//   - reading a small file that exists,
//   - sequential write of a 1 MiB file in 16 KiB writes (then deleted,
//     outside the timing).
// Each firmware benchmark also reports the page-store reads and writes per
// iteration; on the NAND the chip's page reads, programs and erases per
// iteration and the write amplification (pages programmed per page of user
// data written). Two more NAND benchmarks time a mount: of a file system
// shut down cleanly (synced), and of one whose power was cut in the middle
// of a write (a torn page, the log to replay and repair). The file system
// runs in its own "fs" task of a simulated kernel; the benchmarks run on one
// kernel thread beside it; the fixture benchmarks run first, then the file
// system is mounted again on the NAND. After the run the ratio of each
// firmware benchmark to its baseline is printed (above 1: slower).
#include <benchmark/benchmark.h>

#include "bench_kernel.h"
#include "bench_ratio.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_internal.h"
#include "flash.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw/page_store.h"
#include "fs_pm_fixture.h"
#include "modem/modem.h"
#include "rtos/rtos.h"
#include "smem.h"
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
constexpr uint32_t kNandChipBlocks = 256;  // the file system takes the blocks after the boot partitions
constexpr uint32_t kMountFiles = 20;       // the file system a mount benchmark mounts
constexpr uint32_t kMountLargeBytes = 256u * 1024;
constexpr uint32_t kCutAfterOps = 40;      // programs and erases into the rewrite before the cut
constexpr uint32_t kTornBytes = 1100;

std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Page-store transfers per iteration, as counters of the run.
class StoreCounters {
 public:
  StoreCounters() : reads_(hw_page_store_reads()), writes_(hw_page_store_writes()) {}
  // The store has no write amplification to report: user bytes are not used.
  void report(benchmark::State &state, uint64_t /*user_bytes_per_iteration*/) const {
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

// ---- the medium under the file system ----
//
// The fixture benchmarks run on the page store the file system starts on;
// the NAND ones mount it again on the chip (once: the switch is one way).
bool g_on_nand = false;

bool on_store(benchmark::State &state) {
  if (g_on_nand) state.SkipWithError("the file system moved to the NAND: run the fixture benchmarks first");
  return !g_on_nand;
}

// The NAND chip in RAM, its partition table in shared memory as the boot
// chain leaves it, and the file system mounted on it (a fresh format).
bool on_nand(benchmark::State &state) {
  if (g_on_nand) return true;
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, kNandChipBlocks);
  modem_config mc;
  modem_config_default(&mc);
  mc.glink = 0;
  bool ok = hw_nand_open(nullptr, &chip) == 0 && modem_start(&mc) == 0;
  if (ok) {
    smem_init();
    uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
    const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
    void *item = n ? smem_alloc(FLASH_PTABLE_ITEM, n) : nullptr;
    ok = item != nullptr;
    if (ok) std::memcpy(item, t, n);
  }
  if (ok) {
    efs_set_device_source(nullptr);  // the flash partition from here on
    efs_remount();
    g_on_nand = true;
    ok = efs_mkdir("/bench", 0755) == 0;
  }
  if (!ok) state.SkipWithError("no NAND file system");
  return ok;
}

// ---- the workloads, on either medium ----
//
// ready() brings up the medium (false: the run is skipped); Counters report
// its transfers per iteration.

template <typename Counters>
void small_file_cycle(benchmark::State &state, bool (*ready)(benchmark::State &)) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  std::string back(data.size(), '\0');
  if (!ready(state)) return;
  Counters c;
  for (auto _ : state) {
    if (!write_whole("/bench/small", data, kChunkBytes) || !read_whole("/bench/small", back) ||
        efs_unlink("/bench/small") != 0) {
      state.SkipWithError("file call failed");
      break;
    }
  }
  c.report(state, data.size());
}

template <typename Counters>
void small_file_read(benchmark::State &state, bool (*ready)(benchmark::State &)) {
  const std::string data = payload(kClusterFileBytes);
  std::string back(data.size(), '\0');
  if (!ready(state)) return;
  if (!write_whole("/bench/read", data, kChunkBytes)) state.SkipWithError("setup failed");
  Counters c;
  for (auto _ : state) {
    if (!read_whole("/bench/read", back)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  c.report(state, 0);
  efs_unlink("/bench/read");
}

template <typename Counters>
void sequential_write(benchmark::State &state, bool (*ready)(benchmark::State &)) {
  const std::string data = payload(kLargeBytes);
  if (!ready(state)) return;
  Counters c;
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
  // On the NAND the collector's copies and erases of a lap come due in
  // later laps, so they are counted where they happen.
  c.report(state, kLargeBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeBytes);
}

void BM_EfsSmallFileCycle(benchmark::State &state) { small_file_cycle<StoreCounters>(state, on_store); }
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

void BM_EfsSmallFileRead(benchmark::State &state) { small_file_read<StoreCounters>(state, on_store); }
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

void BM_EfsSequentialWrite(benchmark::State &state) { sequential_write<StoreCounters>(state, on_store); }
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

// ---- the same workloads on the NAND ----

// Chip transfers per iteration, and the write amplification: pages
// programmed per page of user data the iterations wrote.
class NandCounters {
 public:
  NandCounters() { hw_nand_get_stats(&at_start_); }
  void report(benchmark::State &state, uint64_t user_bytes_per_iteration) const {
    const double it = static_cast<double>(state.iterations());
    if (it <= 0) return;
    hw_nand_stats now{};
    hw_nand_get_stats(&now);
    const double programs = now.programs - at_start_.programs - skipped_programs_;
    state.counters["page_reads"] = (now.page_reads - at_start_.page_reads - skipped_reads_) / it;
    state.counters["programs"] = programs / it;
    state.counters["erases"] = (now.erases - at_start_.erases - skipped_erases_) / it;
    if (user_bytes_per_iteration > 0)
      state.counters["write_amp"] = programs / (it * static_cast<double>(user_bytes_per_iteration) / kPageBytes);
  }
  // Transfers between skip_begin and skip_end (untimed work) are not counted.
  void skip_begin() { hw_nand_get_stats(&at_skip_); }
  void skip_end() {
    hw_nand_stats now{};
    hw_nand_get_stats(&now);
    skipped_reads_ += now.page_reads - at_skip_.page_reads;
    skipped_programs_ += now.programs - at_skip_.programs;
    skipped_erases_ += now.erases - at_skip_.erases;
  }

 private:
  hw_nand_stats at_start_{}, at_skip_{};
  uint32_t skipped_reads_ = 0, skipped_programs_ = 0, skipped_erases_ = 0;
};

void BM_NandSmallFileCycle(benchmark::State &state) { small_file_cycle<NandCounters>(state, on_nand); }
BENCHMARK(BM_NandSmallFileCycle)->Arg(kInlineBytes)->Arg(kClusterFileBytes);

void BM_NandSmallFileRead(benchmark::State &state) { small_file_read<NandCounters>(state, on_nand); }
BENCHMARK(BM_NandSmallFileRead);

void BM_NandSequentialWrite(benchmark::State &state) { sequential_write<NandCounters>(state, on_nand); }
BENCHMARK(BM_NandSequentialWrite)->Unit(benchmark::kMillisecond);

// ---- mount time ----

// The chip's cells over the file system's partition, page and spare, as
// they stand; a restore erases the partition and programs them back.
struct NandSnapshot {
  uint32_t first_page = 0, pages = 0, ppb = 0, raw = 0;
  std::vector<uint8_t> cells;

  void take() {
    const hw_nand_chip *chip = hw_nand_chip_info();
    ppb = chip->pages_per_block;
    raw = hw_nand_raw_page_size();
    uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
    const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
    uint32_t first = HW_NAND_EFS2APPS_START, count = chip->blocks - HW_NAND_EFS2APPS_START;
    hw_nand_partition_find(t, n, "efs2apps", &first, &count);
    first_page = first * ppb;
    pages = count * ppb;
    cells.resize(static_cast<size_t>(pages) * raw);
    for (uint32_t p = 0; p < pages; p++) hw_nand_raw_read(first_page + p, cells.data() + static_cast<size_t>(p) * raw);
  }
  bool restore() const {
    for (uint32_t p = 0; p < pages; p += ppb)
      if (hw_nand_raw_erase((first_page + p) / ppb) != 0) return false;
    for (uint32_t p = 0; p < pages; p++) {
      const uint8_t *c = cells.data() + static_cast<size_t>(p) * raw;
      bool erased = true;
      for (uint32_t i = 0; i < raw && erased; i++) erased = c[i] == HW_NAND_ERASED;
      if (!erased && hw_nand_raw_program(first_page + p, c) != 0) return false;
    }
    return true;
  }
};

NandSnapshot g_clean, g_dirty;
bool g_snapshots_made = false;

void snapshot_at_cut() {
  g_dirty.take();
  hw_nand_power_restore();  // the run goes on; only the snapshot saw the cut
}

// The file system a mount finds: small files, items and a large file,
// synced (the clean snapshot); then a rewrite of the large file with the
// power cut inside it (the dirty snapshot, taken at the cut).
bool make_snapshots() {
  if (g_snapshots_made) return true;
  efs_mkdir("/mount", 0755);
  const std::string small = payload(kClusterFileBytes), large = payload(kMountLargeBytes);
  for (uint32_t i = 0; i < kMountFiles; i++) {
    const std::string f = "/mount/f" + std::to_string(i), it = "/mount/i" + std::to_string(i);
    if (!write_whole(f.c_str(), small, kChunkBytes) || efs_put(it.c_str(), &i, sizeof i, EFS_O_CREAT, 0644) != 0)
      return false;
  }
  if (!write_whole("/mount/large", large, kChunkBytes) || efs_sync("/") != 0) return false;
  g_clean.take();
  hw_nand_set_power_cut_handler(snapshot_at_cut);
  hw_nand_cut_power_after(kCutAfterOps, kTornBytes);
  const bool ok = write_whole("/mount/large", payload(kMountLargeBytes - 1), kChunkBytes) && efs_sync("/") == 0;
  hw_nand_cancel_power_cut();
  hw_nand_set_power_cut_handler(nullptr);
  g_snapshots_made = ok && !g_dirty.cells.empty();
  return g_snapshots_made;
}

void mount_bench(benchmark::State &state, const NandSnapshot &snap) {
  if (!on_nand(state)) return;
  if (!make_snapshots()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool restored = snap.restore();
    state.ResumeTiming();
    if (!restored) {
      state.SkipWithError("restore failed");
      break;
    }
    efs_remount();
  }
  struct efs_stat st {};
  if (efs_stat("/mount/f0", &st) != 0) state.SkipWithError("the mounted file system lost a file");
}

void BM_NandMountAfterCleanShutdown(benchmark::State &state) { mount_bench(state, g_clean); }
BENCHMARK(BM_NandMountAfterCleanShutdown)->Unit(benchmark::kMillisecond);

void BM_NandMountAfterPowerCut(benchmark::State &state) { mount_bench(state, g_dirty); }
BENCHMARK(BM_NandMountAfterPowerCut)->Unit(benchmark::kMillisecond);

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

void print_ratio(const char *what, const char *fw, const char *base) {
  g_reporter.print_ratio(what, fw, base);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();  // the firmware heap lives in simulated RAM
  if (hw_page_store_open(nullptr, kPageBytes, kStorePages) != 0) return 1;
  efs_use_page_fixture();
  const int rc = bench::run_on_kernel_thread(
      {.name = "efs_bench", .priority = kBenchPriority, .stack_bytes = kStackBytes, .body = bench_thread});
  print_ratio("small file cycle, inline", "BM_EfsSmallFileCycle/100", "BM_BaselineSmallFileCycle/100");
  print_ratio("small file cycle, one cluster", "BM_EfsSmallFileCycle/1500",
              "BM_BaselineSmallFileCycle/1500");
  print_ratio("small file read", "BM_EfsSmallFileRead", "BM_BaselineSmallFileRead");
  print_ratio("sequential write 1 MiB", "BM_EfsSequentialWrite", "BM_BaselineSequentialWrite");
  print_ratio("NAND small file cycle, inline", "BM_NandSmallFileCycle/100", "BM_BaselineSmallFileCycle/100");
  print_ratio("NAND small file cycle, one cluster", "BM_NandSmallFileCycle/1500",
              "BM_BaselineSmallFileCycle/1500");
  print_ratio("NAND small file read", "BM_NandSmallFileRead", "BM_BaselineSmallFileRead");
  print_ratio("NAND sequential write 1 MiB", "BM_NandSequentialWrite", "BM_BaselineSequentialWrite");
  print_ratio("NAND mount after a power cut", "BM_NandMountAfterPowerCut", "BM_NandMountAfterCleanShutdown");
  std::fflush(stdout);
  if (hw_nand_is_open()) hw_nand_close();
  hw_page_store_close(0);
  return rc;
}
