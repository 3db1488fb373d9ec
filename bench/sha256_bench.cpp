// The kernel's SHA-256 (the network test service's stream digests, the
// LWM2M client's) over 1 MiB updates, against the host crypto library's
// SHA-256 over the same buffer in the same run. Both run on the host's SHA
// extensions where it has them. After the run: "ratio SHA-256 kernel / host
// library" as time per byte (above 1: slower).
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_ratio.h"
#include "zelt.h"

namespace {

constexpr size_t kBytes = 1 << 20;

const std::vector<uint8_t> &buffer() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kBytes);
    uint32_t x = 0x12345678u;
    for (uint8_t &o : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      o = static_cast<uint8_t>(x);
    }
    return v;
  }();
  return b;
}

void BM_KernelSha256(benchmark::State &state) {
  const std::vector<uint8_t> &b = buffer();
  uint8_t d[32];
  for (auto _ : state) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, b.data(), b.size());
    sha256_final(d, &c);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_KernelSha256);

void BM_BaselineHostSha256(benchmark::State &state) {
  const std::vector<uint8_t> &b = buffer();
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  const EVP_MD *md = EVP_sha256();
  uint8_t d[32];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, b.data(), b.size());
    EVP_DigestFinal_ex(c, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_BaselineHostSha256);

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("SHA-256 kernel / host library", "BM_KernelSha256", "BM_BaselineHostSha256");
  std::fflush(stdout);
  benchmark::Shutdown();
  return reporter.report_unmeasured() ? 1 : 0;
}
