// The module API between two application tasks against the same through
// the kernel layer: a semaphore hand-off (one task gives, the other takes
// and gives a second semaphore back) and a queue round trip (a 16-byte
// message there and back), each iteration one round trip.
//
// The module-API side runs on two threads of a loaded application module
// and goes the whole way an application's request goes: the kernel-call
// entry, the request router's caller and record checks and size
// normalisation, the OS layer's handle lookup, and the copies back. Its
// records live in the module's data. The kernel-layer side runs the same
// pattern with kernel-layer signals and pipes (zelt.h) on the benchmark
// thread and a kernel-layer thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_kernel.h"
#include "bench_ratio.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "zelt.h"
#include "zelt_txm.h"

#define YMRA_FIRMWARE_SIDE 1
#include "ymra_os_api.h"

namespace {

// The module's code is one return: its threads run the benchmark's own
// functions, its data holds the request records.
constexpr uint32_t kModuleId = 0x4D415049, kDataBytes = 8192;
constexpr uint32_t kPriority = 100;
constexpr uint32_t kBodyPriority = 120, kBodyStackBytes = 16384;  // the thread that loads the module
constexpr uint32_t kMsgWords = 4;
constexpr uint32_t kQueueBytes = 4 * kMsgWords * 4;
constexpr uint32_t kBenchSide = 0, kPartnerSide = 1;
constexpr uint32_t kPing = 1u << 0, kPong = 1u << 1;

rtos_module_instance *g_module;
std::atomic<bool> g_done{false};
std::atomic<bool> g_failed{false};
bench::RatioReporter g_reporter;


// ---- the application's side: records in module data ----------------------

// One task's records.
struct Side {
  YMRA_RM_REQUEST rec;
  YMRA_OS_REQ_OP op;
  YMRA_OS_REQ_ATTR attr;
  YMRA_OS_RSP rsp;
  uint32_t ids[4];
  uintptr_t values[4];
  uint32_t msg[kMsgWords];
};
struct AppData {
  Side side[2];
  uint32_t ping_sem, pong_sem, ping_q, pong_q;
};
static_assert(sizeof(AppData) < kDataBytes);

AppData *app() { return reinterpret_cast<AppData *>(g_module->data_start); }

// One request of the calling task through request 0x50000; the OS layer's
// result (or the router's code when it was not dispatched).
uint32_t call(Side &s, uint32_t sub, void *req) {
  s.rsp.size = sizeof s.rsp;
  s.rec.caller = reinterpret_cast<uintptr_t>(g_module);
  s.rec.module_id = YMRA_OS_API_MODULE_ID;
  s.rec.sub_id = sub;
  s.rec.request = req;
  s.rec.response = &s.rsp;
  const int32_t rc = rtos_module_kernel_call(YMRA_OS_API_ROUTER_REQUEST, YMRA_RM_OP_ROUTE, 0,
                                             reinterpret_cast<uintptr_t>(&s.rec));
  return rc != 0 ? static_cast<uint32_t>(rc) : s.rsp.result;
}

uint32_t op(Side &s, uint32_t sub, uint32_t handle, uintptr_t w1 = 0, uintptr_t w2 = 0) {
  s.op = YMRA_OS_REQ_OP{};
  s.op.size = sizeof s.op;
  s.op.handle = handle;
  s.op.w1 = w1;
  s.op.w2 = w2;
  return call(s, sub, &s.op);
}

// Attribute record of the items, then the object: its handle, 0 on failure.
uint32_t make(Side &s, uint32_t setattr, uint32_t init, std::initializer_list<std::pair<uint32_t, uintptr_t>> items) {
  s.attr = YMRA_OS_REQ_ATTR{};
  s.attr.size = sizeof s.attr;
  uint8_t n = 0;
  for (const auto &[id, v] : items) {
    s.ids[n] = id;
    s.values[n] = v;
    n++;
  }
  s.attr.count = n;
  s.attr.ids = s.ids;
  s.attr.values = s.values;
  if (call(s, setattr, &s.attr) != 0) return 0;
  const auto attr = static_cast<uint32_t>(s.rsp.value);
  if (op(s, init, attr) != 0) return 0;
  return static_cast<uint32_t>(s.rsp.value);
}

bool make_objects() {
  Side &s = app()->side[kBenchSide];
  const std::initializer_list<std::pair<uint32_t, uintptr_t>> sem = {{YMRA_OS_API_ITEM_CREATE, 0},
                                                                     {YMRA_OS_API_SEM_INITIAL, 0}};
  const std::initializer_list<std::pair<uint32_t, uintptr_t>> q = {
      {YMRA_OS_API_ITEM_CREATE, 0}, {YMRA_OS_API_Q_MSG_WORDS, kMsgWords}, {YMRA_OS_API_Q_AREA_SIZE, kQueueBytes}};
  AppData *a = app();
  a->ping_sem = make(s, YMRA_OS_SUB_SEM_SETATTR, YMRA_OS_SUB_SEM_INIT, sem);
  a->pong_sem = make(s, YMRA_OS_SUB_SEM_SETATTR, YMRA_OS_SUB_SEM_INIT, sem);
  a->ping_q = make(s, YMRA_OS_SUB_Q_SETATTR, YMRA_OS_SUB_Q_INIT, q);
  a->pong_q = make(s, YMRA_OS_SUB_Q_SETATTR, YMRA_OS_SUB_Q_INIT, q);
  return a->ping_sem && a->pong_sem && a->ping_q && a->pong_q;
}

// The second application task, one thread per pattern: which 0 answers
// every give of the ping semaphore with a give of the pong semaphore,
// which 1 every message on the ping queue with the same message on the
// pong queue.
void app_partner(uintptr_t which) {
  AppData *a = app();
  Side &s = a->side[kPartnerSide];
  for (;;) {
    if (which == 0) {
      if (op(s, YMRA_OS_SUB_SEM_GET, a->ping_sem, YMRA_OS_API_WAIT_FOREVER) != 0 ||
          op(s, YMRA_OS_SUB_SEM_PUT, a->pong_sem) != 0)
        break;
    } else {
      if (op(s, YMRA_OS_SUB_Q_RX, a->ping_q, reinterpret_cast<uintptr_t>(s.msg), YMRA_OS_API_WAIT_FOREVER) != 0 ||
          op(s, YMRA_OS_SUB_Q_TX, a->pong_q, reinterpret_cast<uintptr_t>(s.msg), YMRA_OS_API_WAIT_FOREVER) != 0)
        break;
    }
  }
  g_failed = true;
}

// ---- the kernel layer's side ------------------------------------------------

zelt_signal_t g_ping_sig, g_pong_sig;
zelt_pipe_t g_ping_pipe, g_pong_pipe;

void kernel_sem_partner(void *) {
  for (;;) {
    zelt_signal_wait(&g_ping_sig, kPing, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    zelt_signal_set(&g_pong_sig, kPong);
  }
}

void kernel_pipe_partner(void *) {
  uint32_t msg[kMsgWords];
  for (;;) {
    if (zelt_pipe_receive(g_ping_pipe, msg) != 0 || zelt_pipe_send(g_pong_pipe, msg) != 0) break;
  }
  g_failed = true;
}

bool start_kernel_thread(const char *name, void (*fn)(void *)) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, kPriority);
  zelt_thread_attr_set_stack_size(&a, 16384);
  zelt_thread_t t = nullptr;
  return zelt_thread_create(&t, &a, fn, nullptr) == 0;
}

// ---- benchmarks ------------------------------------------------------------------

void BM_KernelLayerSemaphoreHandOff(benchmark::State &state) {
  for (auto _ : state) {
    zelt_signal_set(&g_ping_sig, kPing);
    zelt_signal_wait(&g_pong_sig, kPong, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  }
}

void BM_ModuleApiSemaphoreHandOff(benchmark::State &state) {
  AppData *a = app();
  Side &s = a->side[kBenchSide];
  for (auto _ : state) {
    if (op(s, YMRA_OS_SUB_SEM_PUT, a->ping_sem) != 0 ||
        op(s, YMRA_OS_SUB_SEM_GET, a->pong_sem, YMRA_OS_API_WAIT_FOREVER) != 0) {
      state.SkipWithError("semaphore request failed");
      break;
    }
  }
}

void BM_KernelLayerQueueRoundTrip(benchmark::State &state) {
  uint32_t msg[kMsgWords] = {1, 2, 3, 4};
  for (auto _ : state) {
    if (zelt_pipe_send(g_ping_pipe, msg) != 0 || zelt_pipe_receive(g_pong_pipe, msg) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
  }
}

void BM_ModuleApiQueueRoundTrip(benchmark::State &state) {
  AppData *a = app();
  Side &s = a->side[kBenchSide];
  const auto msg = reinterpret_cast<uintptr_t>(s.msg);
  s.msg[0] = 1;
  for (auto _ : state) {
    if (op(s, YMRA_OS_SUB_Q_TX, a->ping_q, msg, YMRA_OS_API_WAIT_FOREVER) != 0 ||
        op(s, YMRA_OS_SUB_Q_RX, a->pong_q, msg, YMRA_OS_API_WAIT_FOREVER) != 0) {
      state.SkipWithError("queue request failed");
      break;
    }
  }
  if (s.msg[0] != 1) state.SkipWithError("message changed on the way");
}

BENCHMARK(BM_KernelLayerSemaphoreHandOff);
BENCHMARK(BM_ModuleApiSemaphoreHandOff);
BENCHMARK(BM_KernelLayerQueueRoundTrip);
BENCHMARK(BM_ModuleApiQueueRoundTrip);

// The benchmark thread: a thread of the application module.
void bench_thread(uintptr_t) {
  rtos_thread *t = nullptr;
  if (!make_objects() ||
      rtos_module_thread_create(g_module, "partnerSem", app_partner, 0, kPriority, &t) != RTOS_MODULE_SUCCESS ||
      rtos_module_thread_create(g_module, "partnerQ", app_partner, 1, kPriority, &t) != RTOS_MODULE_SUCCESS) {
    g_failed = true;
  } else {
    benchmark::RunSpecifiedBenchmarks(&g_reporter);
  }
  g_done = true;
}

bool make_kernel_objects() {
  zelt_pipe_attr_t pa;
  zelt_pipe_attr_init(&pa);
  zelt_pipe_attr_set_elements(&pa, 4);
  zelt_pipe_attr_set_element_size(&pa, kMsgWords * 4);
  return zelt_signal_init(&g_ping_sig) == 0 && zelt_signal_init(&g_pong_sig) == 0 &&
         zelt_pipe_create(&g_ping_pipe, &pa) == 0 && zelt_pipe_create(&g_pong_pipe, &pa) == 0 &&
         start_kernel_thread("kSemPartner", kernel_sem_partner) && start_kernel_thread("kPipePartner", kernel_pipe_partner);
}

void body(void *) {
  if (!testsupport::module_host_up()) rtos_kernel_stop(1);
  // The module API as the main task brings it up: its pool, the router's
  // support objects, the OS layer's dispatcher.
  if (ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES) != 0) rtos_kernel_stop(1);
  ymra_rm_support_init();
  if (ymra_os_api_register() != 0 || !make_kernel_objects()) rtos_kernel_stop(1);
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  g_module = reinterpret_cast<rtos_module_instance *>(record);
  if (testsupport::tiny_module_start(g_module, testsupport::tiny_module_image(kModuleId, kDataBytes), "apibench",
                                     "/datatx/apibench.bin") != 0 ||
      rtos_module_thread_create(g_module, "bench", bench_thread, 0, kPriority, nullptr) != 0)
    rtos_kernel_stop(1);
  while (!g_done) zelt_sleep(1);
  rtos_kernel_stop(g_failed ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();
  const int rc = bench::run_on_kernel_thread(
      {.name = "bench_body", .priority = kBodyPriority, .stack_bytes = kBodyStackBytes, .body = body});
  g_reporter.print_ratio("semaphore hand-off", "BM_ModuleApiSemaphoreHandOff", "BM_KernelLayerSemaphoreHandOff");
  g_reporter.print_ratio("queue round trip", "BM_ModuleApiQueueRoundTrip", "BM_KernelLayerQueueRoundTrip");
  std::fflush(stdout);
  benchmark::Shutdown();
  return rc;
}
