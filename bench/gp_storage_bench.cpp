// The cost of the trusted storage's protection: 64 KiB written and read
// through the GP persistent-object API (segments encrypted with AES-256-CTR,
// hashed, meta-data, index and version table under HMAC-SHA256, requests to
// listener 0x7000) against the same bytes written and read as a plain file
// through the file listener 10, in the same run, both over the same
// in-memory normal world (tee/common_lib/gp/tests/gp_host.h). Medians of 5.
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "gp_host.h"

extern "C" {
int fs_open(const char *path, uint32_t flags) __asm__("farrow_open");
int fs_read(int fd, void *buffer, uint32_t count) __asm__("farrow_read");
int fs_write(int fd, const void *buffer, uint32_t count) __asm__("farrow_write");
int fs_lseek(int fd, int32_t offset, uint32_t whence) __asm__("farrow_lseek");
int fs_close(int fd) __asm__("farrow_close");
}

namespace {

using gptest::Bytes;
using gptest::rd32;
using gptest::wr32;

constexpr uint32_t kSize = 64 * 1024;

// Listener 10's open, read, write, lseek and close over one in-memory file.
struct PlainFs {
  Bytes file;
  uint32_t pos = 0;
  int32_t serve(uint32_t id, const uint8_t *req, size_t, uint8_t *rsp, size_t cap) {
    if (id != 10) return TEE_OS_EINVAL;
    std::memset(rsp, 0, cap < 16 ? cap : 16);
    switch (rd32(req)) {
      case 0x202: wr32(rsp + 4, 3); return 0;  // open: descriptor 3
      case 0x209: return 0;                    // close
      case 0x20A: pos = rd32(req + 8); wr32(rsp + 4, pos); return 0;
      case 0x207: {                            // read {cmd, fd, count}: data at 4, count after 8000 bytes
        uint32_t n = std::min<uint32_t>(rd32(req + 8), 8000);
        n = pos < file.size() ? std::min<uint32_t>(n, (uint32_t)file.size() - pos) : 0;
        if (n) std::memcpy(rsp + 4, file.data() + pos, n);
        wr32(rsp + 4 + 8000, n);
        pos += n;
        return 0;
      }
      case 0x208: {  // write {cmd, fd, data, count after 8000 bytes}
        const uint32_t n = rd32(req + 8 + 8000);
        if (file.size() < pos + n) file.resize(pos + n);
        std::memcpy(file.data() + pos, req + 8, n);
        pos += n;
        wr32(rsp + 4, n);
        return 0;
      }
      default: return TEE_OS_EINVAL;
    }
  }
};

struct World {
  gptest::Files files;
  PlainFs plain;
  gptest::TaHost ta{files, Bytes(32, 0x77)};
  uint8_t *buf;
  TEE_ObjectHandle object = TEE_HANDLE_NULL;
  int fd = -1;
  World() {
    ta.other = [this](uint32_t id, const uint8_t *q, size_t n, uint8_t *r, size_t c) { return plain.serve(id, q, n, r, c); };
    buf = static_cast<uint8_t *>(TEE_Malloc(kSize, 0));
    for (uint32_t i = 0; i < kSize; i++) buf[i] = (uint8_t)(i * 13);
    TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "bench", 5, 0x17, TEE_HANDLE_NULL, buf, kSize, &object);
    fd = fs_open("/persist/bench.bin", 0x42);
    fs_write(fd, buf, kSize);
  }
  ~World() {
    TEE_CloseObject(object);
    fs_close(fd);
    TEE_Free(buf);
  }
};

World &world() {
  static World w;
  return w;
}

void BM_GpWrite64K(benchmark::State &s) {
  World &w = world();
  for (auto _ : s) {
    TEE_SeekObjectData(w.object, 0, TEE_DATA_SEEK_SET);
    if (TEE_WriteObjectData(w.object, w.buf, kSize) != TEE_SUCCESS) s.SkipWithError("GP write failed");
  }
  s.SetBytesProcessed(s.iterations() * kSize);
}
void BM_GpRead64K(benchmark::State &s) {
  World &w = world();
  for (auto _ : s) {
    uint32_t n = 0;
    TEE_SeekObjectData(w.object, 0, TEE_DATA_SEEK_SET);
    if (TEE_ReadObjectData(w.object, w.buf, kSize, &n) != TEE_SUCCESS || n != kSize) s.SkipWithError("GP read failed");
  }
  s.SetBytesProcessed(s.iterations() * kSize);
}
void BM_PlainWrite64K(benchmark::State &s) {
  World &w = world();
  for (auto _ : s) {
    fs_lseek(w.fd, 0, 0);
    if (fs_write(w.fd, w.buf, kSize) != (int)kSize) s.SkipWithError("plain write failed");
  }
  s.SetBytesProcessed(s.iterations() * kSize);
}
void BM_PlainRead64K(benchmark::State &s) {
  World &w = world();
  for (auto _ : s) {
    fs_lseek(w.fd, 0, 0);
    if (fs_read(w.fd, w.buf, kSize) != (int)kSize) s.SkipWithError("plain read failed");
  }
  s.SetBytesProcessed(s.iterations() * kSize);
}
BENCHMARK(BM_GpWrite64K);
BENCHMARK(BM_GpRead64K);
BENCHMARK(BM_PlainWrite64K);
BENCHMARK(BM_PlainRead64K);

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("64 KiB write, protected / plain", "BM_GpWrite64K", "BM_PlainWrite64K");
  reporter.print_ratio("64 KiB read, protected / plain", "BM_GpRead64K", "BM_PlainRead64K");
  benchmark::Shutdown();
  return 0;
}
