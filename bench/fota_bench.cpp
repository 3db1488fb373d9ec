// The delta engine applying a 4 MiB target over a RAM flash: the delta of a
// new build (code inserted and dropped, so everything behind it moves, and
// three sectors rewritten: 18 of 32 sectors change) and the raw apply of the
// same target through the engine (a delta from an empty source: every byte
// from the copy stream), each against writing the target's bytes block by
// block into the same RAM flash in the same run; the delta also as an
// in-place fail-safe one (its buffers hold one parity, written once). The baseline is a RAM-flash
// write until the update partitions' flash_partition_write_pages is there
// to measure against. Deltas come from tools/fota/fotadelta.py at start.
#include "bench_ratio.h"
#include "kd_ram_flash.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 0x20000; // one NAND block
constexpr size_t kImage = 4u << 20;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

struct Delta {
  Bytes data;
  uint32_t ram = 0, buffers = 0;
};

bool write_file(const std::string &path, const Bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

Delta make_delta(const Bytes &src, const Bytes &tgt, const char *streams) {
  char tmpl[] = "/tmp/fota_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Delta d;
  if (!write_file(dir + "/s", src) || !write_file(dir + "/t", tgt)) return d;
  std::string cmd = std::string("python3 ") + FOTA_TOOLS "/fotadelta.py " + dir + "/s " + dir + "/t -o " + dir +
                    "/d --payload --sector-size " + std::to_string(kSector) + " --streams " + streams + " >/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    FILE *f = std::fopen((dir + "/d").c_str(), "rb");
    Bytes p;
    uint8_t buf[65536];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) p.insert(p.end(), buf, buf + n);
    if (f) std::fclose(f);
    if (p.size() > 12) {
      d.ram = uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
      d.buffers = uint32_t(p[8] | p[9] << 8);
      d.data.assign(p.begin() + 12, p.end());
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return d;
}

struct Images {
  Bytes source = random_bytes(kImage, 1);
  Bytes target;
  Delta delta, raw, fail_safe;
  Images() {
    target = source;
    Bytes ins = random_bytes(4096, 2);
    target.insert(target.begin() + (1 << 20), ins.begin(), ins.end());
    target.erase(target.begin() + (3 << 20), target.begin() + (3 << 20) + 4096);
    for (int k : {5, 17, 29}) {
      Bytes r = random_bytes(3000, 3 + k);
      std::copy(r.begin(), r.end(), target.begin() + k * kSector + 1000);
    }
    delta = make_delta(source, target, "lzma");
    fail_safe = make_delta(source, target, "lzma --fail-safe");
    raw = make_delta(Bytes(), target, "lzma");
  }
};

Images &images() {
  static Images im;
  return im;
}

void apply(benchmark::State &state, const Delta &d, const Bytes &start) {
  Images &im = images();
  if (d.data.empty()) {
    state.SkipWithError("no delta");
    return;
  }
  KdRamFlash f;
  f.block_size = kSector;
  f.delta = d.data;
  f.backup.assign(size_t(d.buffers + 1) * kSector, 0xFF);
  for (auto _ : state) {
    state.PauseTiming();
    f.image.assign(kImage + 8 * kSector, 0xFF);
    std::copy(start.begin(), start.end(), f.image.begin());
    KdRamRun run(f, d.ram, d.buffers);
    state.ResumeTiming();
    if (run.run() != KD_OK || !std::equal(im.target.begin(), im.target.end(), f.image.begin())) {
      state.SkipWithError("the engine did not produce the target");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(im.target.size()));
}

void BM_DeltaApply(benchmark::State &state) { apply(state, images().delta, images().source); }
void BM_RawApply(benchmark::State &state) { apply(state, images().raw, images().source); }
void BM_FailSafeApply(benchmark::State &state) { apply(state, images().fail_safe, images().source); }

// The same bytes written block by block through the flash's write port.
void BM_BaselineBlockWrites(benchmark::State &state) {
  Images &im = images();
  KdRamFlash f;
  f.block_size = kSector;
  Bytes padded = im.target;
  padded.resize((padded.size() + kSector - 1) / kSector * kSector, 0xFF);
  for (auto _ : state) {
    state.PauseTiming();
    f.image.assign(kImage + 8 * kSector, 0xFF);
    state.ResumeTiming();
    for (size_t at = 0; at < padded.size(); at += kSector) KD_WriteBlock(&f, uint32_t(at), padded.data() + at);
    benchmark::DoNotOptimize(f.image.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(im.target.size()));
}

BENCHMARK(BM_DeltaApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailSafeApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineBlockWrites)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("delta apply of 4 MiB / block writes", "BM_DeltaApply", "BM_BaselineBlockWrites");
  reporter.print_ratio("raw apply of 4 MiB / block writes", "BM_RawApply", "BM_BaselineBlockWrites");
  reporter.print_ratio("fail-safe delta apply of 4 MiB / block writes", "BM_FailSafeApply", "BM_BaselineBlockWrites");
  benchmark::Shutdown();
  return 0;
}
