// 256 KB written and read back by an application module through the
// platform file API's module requests (0x1012C family: each call a kernel
// call, its path put under the module's folder and made canonical, its
// descriptor checked against its owner) against the same through the file
// API on a firmware thread, in the booted image, measured in one run.
//
// The benchmarks run on a kernel thread; the module side hands each
// iteration to a thread of a loaded module and waits for it, which adds
// two thread switches to 128 writes and 128 reads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "bench_ratio.h"
#include "efs.h"
#include "in_process_image.h"
#include "plix.h"
#include "plix_fs.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModuleId = 0x2B, kDataBytes = 16384;
constexpr uint32_t kFileBytes = 256 * 1024, kPieceBytes = 2048;
constexpr size_t kArgsOff = 0, kOutOff = 128, kPathOff = 256, kBufOff = 4096;

bench::RatioReporter g_reporter;
rtos_module_instance *g_module;
rtos_semaphore g_go, g_done;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_ok{true};

uint8_t *data() { return reinterpret_cast<uint8_t *>(g_module->data_start); }
uintptr_t at(size_t off) { return reinterpret_cast<uintptr_t>(data() + off); }

int32_t call(uint32_t req, std::initializer_list<uintptr_t> w) {
  uintptr_t v[4] = {};
  size_t i = 0;
  for (uintptr_t x : w) v[i++] = x;
  auto *args = reinterpret_cast<uintptr_t *>(data() + kArgsOff);
  args[0] = v[2];
  args[1] = v[3];
  return rtos_module_kernel_call(req, v[0], v[1], at(kArgsOff));
}

// One iteration on the module's thread: the file written in pieces, then
// read back.
void module_round() {
  std::strcpy(reinterpret_cast<char *>(data() + kPathOff), "bench.bin");
  auto *out = reinterpret_cast<int32_t *>(data() + kOutOff);
  if (call(PLIX_FS_REQ_OPEN, {at(kPathOff), PLIX_FS_O_RDWR | PLIX_FS_O_CREAT | PLIX_FS_O_TRUNC, at(kOutOff)}) != 0) {
    g_ok = false;
    return;
  }
  const uintptr_t fd = (uintptr_t)*out;
  for (uint32_t done = 0; done < kFileBytes; done += kPieceBytes)
    if (call(PLIX_FS_REQ_WRITE, {fd, at(kBufOff), kPieceBytes, at(kOutOff + 8)}) != 0) g_ok = false;
  if (call(PLIX_FS_REQ_SEEK, {fd, 0, PLIX_FS_SEEK_SET, at(kOutOff + 16)}) != 0) g_ok = false;
  for (uint32_t done = 0; done < kFileBytes; done += kPieceBytes)
    if (call(PLIX_FS_REQ_READ, {fd, at(kBufOff), kPieceBytes, at(kOutOff + 8)}) != 0) g_ok = false;
  if (call(PLIX_FS_REQ_CLOSE, {fd}) != 0) g_ok = false;
}

void firmware_round() {
  static uint8_t buf[kPieceBytes];
  const int fd = efs_open("/bench.bin", EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) {
    g_ok = false;
    return;
  }
  for (uint32_t done = 0; done < kFileBytes; done += kPieceBytes)
    if (efs_write(fd, buf, kPieceBytes) != (int32_t)kPieceBytes) g_ok = false;
  (void)efs_lseek(fd, 0, 0);
  for (uint32_t done = 0; done < kFileBytes; done += kPieceBytes)
    if (efs_read(fd, buf, kPieceBytes) != (int32_t)kPieceBytes) g_ok = false;
  (void)efs_close(fd);
}

void BM_FirmwareEfs256K(benchmark::State &state) {
  for (auto _ : state) firmware_round();
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}

void BM_ModulePlixFs256K(benchmark::State &state) {
  for (auto _ : state) {
    rtos_semaphore_put(&g_go);
    rtos_semaphore_get(&g_done, RTOS_WAIT_FOREVER);
  }
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}

BENCHMARK(BM_FirmwareEfs256K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModulePlixFs256K)->Unit(benchmark::kMillisecond)->UseRealTime();

void scenario() {
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  g_module = reinterpret_cast<rtos_module_instance *>(record);
  if (rtos_semaphore_create(&g_go, "plixfs_go", 0) != 0 || rtos_semaphore_create(&g_done, "plixfs_done", 0) != 0 ||
      testsupport::tiny_module_start(g_module, testsupport::tiny_module_image(kModuleId, kDataBytes), "fsbench",
                                     "/datatx/fsbench.bin") != 0 ||
      rtos_module_thread_create(
          g_module, "fsbench",
          [](uintptr_t) {
            for (;;) {
              rtos_semaphore_get(&g_go, RTOS_WAIT_FOREVER);
              if (g_stop) break;
              module_round();
              rtos_semaphore_put(&g_done);
            }
            rtos_semaphore_put(&g_done);
          },
          0, testsupport::kModuleThreadPriority, nullptr) != 0) {
    g_ok = false;
    return;
  }
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  g_stop = true;
  rtos_semaphore_put(&g_go);
  rtos_semaphore_get(&g_done, RTOS_WAIT_FOREVER);
  rtos_module_stop(g_module);
  g_reporter.print_ratio("256 KB write and read, module requests vs firmware file API", "BM_ModulePlixFs256K/real_time",
                         "BM_FirmwareEfs256K/real_time");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  testsupport::InProcessImageOptions opt;
  opt.virtual_time = false;
  const int rc = testsupport::run_in_process_image(scenario, opt);
  benchmark::Shutdown();
  return rc == 0 && g_ok ? 0 : 1;
}
