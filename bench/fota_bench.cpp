// The update agent applying a 4 MiB target to "apps" on the board's NAND
// (the chip model in RAM, the update partitions over the flash partition
// layer), each as a ratio to writing the target's bytes into "apps" with
// flash_partition_write_pages in the same run:
//   - the delta agent: the delta of a new build (code inserted and dropped,
//     so everything behind it moves, and three sectors rewritten: 18 of 32
//     sectors change), read from the package area, with its backup sectors
//     at the end of "scrub";
//   - the same delta as an in-place fail-safe one (its buffers hold one
//     parity, written once);
//   - the raw agent: the whole target copied block by block from the
//     package area.
// Between iterations (outside the timing) "apps" gets the source back and
// the backup sectors are erased; each run's result is compared with the
// target. The baseline's blocks are erased outside its timing: it measures
// the page programs. Deltas come from tools/fota/fotadelta.py at start.
// Everything runs on one thread of a simulated kernel on virtual time, so
// the engine's pauses between backup accesses cost no wall time.
#include "bench_kernel.h"
#include "bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "dsr.h"
#include "flash.h"
#include "flash_partition.h"
#include "fota_api.h"
#include "fota_main.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "modem/modem.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "timer.h"
#include "ymra_os.h"

namespace timer_svc {
void set_startup_handshake(bool on);
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 0x20000;  // one NAND block
constexpr size_t kImage = 4u << 20;
constexpr uint32_t kDeltaAt = 0, kFailSafeAt = 0x100000, kRawAt = 0x200000;  // in the package area
constexpr uint32_t kRunPages = 16;                                           // one transfer buffer

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

bool write_file(const std::string &path, const Bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// A delta agent payload ({RAM, sector size, backup sectors} and the delta)
// from fotadelta.py; empty when the builder fails.
Bytes make_payload(const Bytes &src, const Bytes &tgt, const char *streams) {
  char tmpl[] = "/tmp/fota_bench_XXXXXX";
  const char *made = mkdtemp(tmpl);
  if (!made) return {};
  const std::string dir = made;
  Bytes p;
  if (write_file(dir + "/s", src) && write_file(dir + "/t", tgt)) {
    const std::string cmd = std::string("/usr/bin/python3 ") + FOTA_TOOLS "/fotadelta.py " + dir + "/s " + dir + "/t -o " +
                            dir + "/d --payload --sector-size " + std::to_string(kSector) + " --streams " + streams +
                            " >/dev/null";
    if (std::system(cmd.c_str()) == 0) {
      FILE *f = std::fopen((dir + "/d").c_str(), "rb");
      uint8_t buf[65536];
      size_t n;
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) p.insert(p.end(), buf, buf + n);
      if (f) std::fclose(f);
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return p.size() > 12 ? p : Bytes{};
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct Images {
  Bytes source = random_bytes(kImage, 1);
  Bytes target;
  Bytes delta, fail_safe;
  Images() {
    target = source;
    Bytes ins = random_bytes(4096, 2);
    target.insert(target.begin() + (1 << 20), ins.begin(), ins.end());
    target.erase(target.begin() + (3 << 20), target.begin() + (3 << 20) + 4096);
    for (int k : {5, 17, 29}) {
      Bytes r = random_bytes(3000, 3 + k);
      std::copy(r.begin(), r.end(), target.begin() + k * kSector + 1000);
    }
    delta = make_payload(source, target, "lzma");
    fail_safe = make_payload(source, target, "lzma --fail-safe");
  }
};

Images *g_images;

// ---- the board's NAND and its partitions -------------------------------------------

std::vector<uint8_t> ptable() {
  std::vector<uint8_t> t(HW_NAND_PTABLE_MAX_BYTES);
  t.resize(hw_nand_boot_ptable(t.data(), (uint32_t)t.size(), 0));
  return t;
}

// Programs bytes at a block offset of a partition, as production would.
bool program(const char *name, uint64_t offset, const Bytes &b) {
  const std::vector<uint8_t> t = ptable();
  return hw_nand_partition_program(t.data(), (uint32_t)t.size(), name, offset, b.data(), (uint32_t)b.size()) == 0;
}

// The board as the main task has it at start-up: the NAND with its
// partition table in shared memory, the timer service, the module-API pool.
bool bring_up() {
  modem_config mc;
  modem_config_default(&mc);
  mc.glink = 0;
  if (hw_nand_open(nullptr, nullptr) != 0 || modem_start(&mc) != 0) return false;
  smem_init();
  const std::vector<uint8_t> t = ptable();
  void *item = smem_alloc(FLASH_PTABLE_ITEM, (uint32_t)t.size());
  if (!item) return false;
  std::memcpy(item, t.data(), t.size());
  dsr_init();
  timer_svc::set_startup_handshake(false);
  timer_init();
  timer_slave1();
  timer_task();
  return ymra_os_memInit(0) == 0;
}

// Where the package area begins in "scrub", and the delta engine's backup
// sectors at its end.
struct Layout {
  uint32_t package_base = 0, scrub_size = 0, block = 0;
};

bool layout(Layout &l) {
  return ymra_fota_base_partition_offset_get(YMRA_FOTA_PART_PACKAGE, &l.package_base) == 1 &&
         ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &l.block, &l.scrub_size) == 1 && l.block == kSector;
}

// The package area holds the two delta payloads and the raw target.
bool lay_package(const Layout &l) {
  const Images &im = *g_images;
  Bytes raw = im.target;
  raw.resize((raw.size() + kSector - 1) / kSector * kSector, 0xFF);
  return program("scrub", l.package_base + kDeltaAt, im.delta) &&
         program("scrub", l.package_base + kFailSafeAt, im.fail_safe) && program("scrub", l.package_base + kRawAt, raw);
}

// "apps" back to the source, the backup sectors erased.
bool reset_apps(const Layout &l, uint32_t sectors) {
  return program("apps", 0, g_images->source) &&
         (sectors == 0 || program("scrub", l.scrub_size - sectors * kSector, Bytes(sectors * kSector, 0xFF)));
}

bool apps_holds_target() {
  const Bytes &t = g_images->target;
  Bytes back(t.size());
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, 0, back.data(), (uint32_t)back.size()) == 1 &&
         back == t;
}

Layout g_layout;
bool g_ready = false;

bool ready(benchmark::State &state) {
  if (!g_ready) state.SkipWithError("no NAND, no package or the deltas did not build");
  return g_ready;
}

// A package entry for "apps" with the payload at `at` in the area.
void entry(uint8_t e[256], uint16_t type, uint32_t at, uint32_t size) {
  std::memset(e, 0, 256);
  e[16] = YMRA_FOTA_PART_APPS;
  for (int i = 0; i < 4; i++) e[218 + i] = uint8_t(size >> (8 * i)), e[222 + i] = uint8_t(at >> (8 * i));
  e[226] = uint8_t(type);
}

void apply(benchmark::State &state, uint16_t type, uint32_t at, const Bytes &payload) {
  if (!ready(state)) return;
  const uint32_t sectors = type == 2 ? le32(payload.data() + 8) : 0;
  uint8_t e[256];
  for (auto _ : state) {
    state.PauseTiming();
    const bool set = reset_apps(g_layout, sectors);
    entry(e, type, at, type == 2 ? (uint32_t)payload.size() : (uint32_t)g_images->target.size());
    state.ResumeTiming();
    const int rc = set ? (type == 2 ? fota_agent_delta(e) : fota_agent_raw(e)) : -100;
    state.PauseTiming();
    const bool ok = rc == 0 && apps_holds_target();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError(("the agent did not produce the target: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(g_images->target.size()));
}

void BM_DeltaApply(benchmark::State &state) { apply(state, 2, kDeltaAt, g_images->delta); }
void BM_FailSafeApply(benchmark::State &state) { apply(state, 2, kFailSafeAt, g_images->fail_safe); }
void BM_RawApply(benchmark::State &state) { apply(state, 0, kRawAt, g_images->target); }

// The target's bytes written into "apps" with flash_partition_write_pages
// through one transfer buffer, its blocks erased beforehand.
void BM_BaselineWritePages(benchmark::State &state) {
  if (!ready(state)) return;
  const Bytes &t = g_images->target;
  flash_partition_handle h = nullptr;
  flash_partition_info info{};
  void *dma = nullptr;
  if (flash_partition_open(&h, "apps") != 0 || flash_partition_get_info(h, &info) != 0) {
    state.SkipWithError("apps does not open");
    if (h) flash_partition_close(&h);
    return;
  }
  const uint32_t page = info.page_kib * 1024, pages = (uint32_t)((t.size() + page - 1) / page);
  Bytes padded = t;
  padded.resize((size_t)pages * page, 0xFF);
  const uint32_t blocks = (pages + info.pages_per_block - 1) / info.pages_per_block;
  bool ok = fota_dma_buffer_alloc(kRunPages * page, &dma) == 0;
  for (auto _ : state) {
    if (!ok) break;
    state.PauseTiming();
    ok = flash_partition_erase_blocks(h, 0, blocks) == 0;
    state.ResumeTiming();
    for (uint32_t p = 0; ok && p < pages; p += kRunPages) {
      const uint32_t n = pages - p < kRunPages ? pages - p : kRunPages;
      std::memcpy(dma, padded.data() + (size_t)p * page, (size_t)n * page);
      ok = flash_partition_write_pages(h, p, n, dma) == 0;
    }
  }
  if (!ok) state.SkipWithError("a page program or an erase failed");
  if (dma) fota_dma_buffer_free(dma);
  flash_partition_close(&h);
  state.SetBytesProcessed(state.iterations() * int64_t(t.size()));
}

BENCHMARK(BM_DeltaApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailSafeApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineWritePages)->Unit(benchmark::kMillisecond);

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  g_ready = bring_up() && layout(g_layout) && !g_images->delta.empty() && !g_images->fail_safe.empty() &&
            lay_package(g_layout);
  if (!g_ready) std::fprintf(stderr, "fota_bench: the board, the package or the deltas are not there\n");
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(g_ready ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  Images images;
  g_images = &images;
  hw_board_init();  // the firmware heap and the FOTA pool live in simulated RAM
  const int rc = bench::run_on_kernel_thread(
      {.name = "fota_bench", .priority = 100, .stack_bytes = 256 * 1024, .body = bench_thread});
  g_reporter.print_ratio("delta apply of 4 MiB / write_pages", "BM_DeltaApply", "BM_BaselineWritePages");
  g_reporter.print_ratio("fail-safe delta apply of 4 MiB / write_pages", "BM_FailSafeApply", "BM_BaselineWritePages");
  g_reporter.print_ratio("raw apply of 4 MiB / write_pages", "BM_RawApply", "BM_BaselineWritePages");
  std::fflush(stdout);
  if (hw_nand_is_open()) hw_nand_close();
  benchmark::Shutdown();
  return rc;
}
