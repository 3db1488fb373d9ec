// The trusted environment in the booted image (the test images on the
// trusted OS stand-in), measured in one run, medians of 5 repetitions:
//  - a null invocation of a trusted application's object (message buffers,
//    the invoke monitor call, the application's thread and back) against
//    the cheapest monitor call, the version query;
//  - an 8000-byte write through the file listener (the application's
//    listener request, the driver waking "fs_thread", the flash write, the
//    response) against the same write by the firmware's efs calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "efs.h"
#include "in_process_image.h"
#include "lorn_invoke.h"
#include "scm.h"
#include "secure/secure_tee.h"
#include "tee_listeners.h"
#include "tee_os.h"

namespace {

constexpr uint32_t kClass = 0x7e5, kNullOp = 9, kListenerOp = 2;
constexpr uint32_t kWriteBytes = 8000;

bench::RatioReporter g_reporter;
bool g_ok = true;
BroltObject g_svc{};
int32_t g_listener_fd = -1;
std::vector<uint8_t> g_req(TEE_FS_BUFFER_BYTES), g_resp(TEE_FS_SHARED_BYTES);

void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
int32_t rd32(const uint8_t *p) { return (int32_t)((uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// One request to the file listener through the test application: the
// response's result word.
int32_t fs_request() {
  uint32_t id = TEE_LISTENER_FS;
  BroltArg a[3] = {};
  a[0].b = BroltBuf{&id, 4};
  a[1].b = BroltBuf{g_req.data(), g_req.size()};
  a[2].b = BroltBuf{g_resp.data(), g_resp.size()};
  if (g_svc.invoke(g_svc.context, kListenerOp, a, BROLT_COUNTS(2, 1, 0, 0)) != 0) return INT32_MIN;
  return rd32(g_resp.data() + 4);
}

void BM_VersionQueryMonitorCall(benchmark::State &state) {
  for (auto _ : state) {
    scm_desc d{};
    d.arginfo = 1;
    d.args[0] = SECURE_TEE_VERSION_FEATURE;
    if (scm_call2(SECURE_FN_TEE_VERSION, &d) != 0) g_ok = false;
  }
}

void BM_NullInvoke(benchmark::State &state) {
  for (auto _ : state)
    if (g_svc.invoke(g_svc.context, kNullOp, nullptr, 0) != 0) g_ok = false;
}

void BM_EfsWrite8000(benchmark::State &state) {
  static uint8_t buf[kWriteBytes];
  const int fd = efs_open("/bench_tee_efs.bin", EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) g_ok = false;
  for (auto _ : state) {
    (void)efs_lseek(fd, 0, 0);
    if (efs_write(fd, buf, kWriteBytes) != (int32_t)kWriteBytes) g_ok = false;
  }
  efs_close(fd);
  state.SetBytesProcessed(state.iterations() * kWriteBytes);
}

void BM_ListenerWrite8000(benchmark::State &state) {
  std::fill(g_req.begin(), g_req.end(), 0);
  wr32(g_req.data(), 0x208);
  wr32(g_req.data() + 4, (uint32_t)g_listener_fd);
  wr32(g_req.data() + 8 + kWriteBytes, kWriteBytes);
  for (auto _ : state) {
    (void)efs_lseek(g_listener_fd, 0, 0);
    if (fs_request() != (int32_t)kWriteBytes) g_ok = false;
  }
  state.SetBytesProcessed(state.iterations() * kWriteBytes);
}

BENCHMARK(BM_VersionQueryMonitorCall)->UseRealTime();
BENCHMARK(BM_NullInvoke)->UseRealTime();
BENCHMARK(BM_EfsWrite8000)->UseRealTime();
BENCHMARK(BM_ListenerWrite8000)->UseRealTime();

void scenario() {
  BroltObject opener{};
  const BroltObject controller = ta_util_load_ta("/firmware/image/teetest.mbn");
  if (!controller.invoke || lorn_get_client_opener(&opener) != 0) {
    g_ok = false;
    return;
  }
  g_svc = IOpener_open(opener, kClass);
  // The listener's file, opened through the listener itself (0x202:
  // create and read-write).
  wr32(g_req.data(), 0x202);
  std::strcpy(reinterpret_cast<char *>(g_req.data() + 4), "/bench_tee_listener.bin");
  wr32(g_req.data() + 260, 0x40 | 0x2);
  g_listener_fd = g_svc.invoke ? fs_request() : -1;
  if (g_listener_fd < 0) {
    g_ok = false;
    return;
  }
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  g_reporter.print_ratio("null invoke vs version-query monitor call", "BM_NullInvoke/real_time",
                         "BM_VersionQueryMonitorCall/real_time");
  g_reporter.print_ratio("8000-byte write, file listener vs efs", "BM_ListenerWrite8000/real_time",
                         "BM_EfsWrite8000/real_time");
  for (BroltObject o : {g_svc, opener, controller})
    if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  opt.tee_images = TEST_TEE_IMAGES_DIR;
  const int rc = testsupport::run_in_process_image(scenario, opt);
  benchmark::Shutdown();
  return rc == 0 && g_ok ? 0 : 1;
}
