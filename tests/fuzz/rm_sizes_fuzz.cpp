// The module request router's size normalisation: an application module
// (the tests' tiny module) sends request 0x50000 through the kernel call
// from one of its threads, with request and response records of the sizes
// the input gives, placed in its own memory where the input says (up to its
// very end, so a record may straddle it). Two API modules stand behind the
// router: one with a size table (13 function ids, records of 16 and 12
// octets), one without. Each checks that what it is handed is one buffer of
// the size the router promised: it reads and writes every octet of it, so
// ASan sees a buffer shorter than the promise.
//
// Input: {u8 module (bit 0: with table, bit 1: a pointer outside the
// module), u8 placement, u16 sub id, u8 request bytes, request bytes,
// u8 response bytes, response bytes}; records begin with their u16 size.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"
#include "memheap.h"
#include "plix.h"
#include "tiny_module.h"
#include "ymra_rm.h"

namespace {

constexpr uint32_t kTabled = 30, kUntabled = 31;
constexpr uint32_t kDataSize = 8192;
constexpr uint16_t kReq = 16, kResp = 12;
ymra_rm_size_pair g_sizes[13];
rtos_module_instance *g_app;
uint16_t g_want_req, g_want_resp;

int32_t dispatch(uint32_t, void *request, void *response, uint32_t) {
  auto *q = static_cast<uint8_t *>(request);
  auto *r = static_cast<uint8_t *>(response);
  uint16_t qs, rs;
  std::memcpy(&qs, q, 2);
  std::memcpy(&rs, r, 2);
  // The records carry the size the router normalised them to.
  if (g_want_req && qs != g_want_req) std::abort();
  if (g_want_resp && rs != g_want_resp) std::abort();
  uint32_t sum = 0;
  for (uint16_t i = 0; i < qs; ++i) sum += q[i];
  for (uint16_t i = 2; i < rs; ++i) r[i] = static_cast<uint8_t>(sum + i);
  return YMRA_RM_OK;
}

struct Input {
  const uint8_t *data;
  size_t size;
};

// One thread of the application sends every input: the fuzz thread hands it
// over and waits until it is sent.
std::atomic<const Input *> g_work{nullptr};
std::atomic<bool> g_sent{false};

void send(rtos_module_instance *m, const Input &in) {
  const uint8_t *p = in.data;
  const uint8_t *end = in.data + in.size;
  if (end - p < 5) return;
  const uint8_t sel = p[0], place = p[1];
  uint16_t sub;
  std::memcpy(&sub, p + 2, 2);
  p += 4;
  const size_t qn = *p++ % 64;
  if (static_cast<size_t>(end - p) < qn + 1) return;
  const uint8_t *qb = p;
  p += qn;
  const size_t rn = *p++ % 64;
  if (static_cast<size_t>(end - p) < rn) return;
  const uint8_t *rb = p;
  // Request record at the start of the module's data; the two records
  // after it, the response at the end of the data when placement says so.
  auto *d = reinterpret_cast<uint8_t *>(m->data_start);
  auto *last = reinterpret_cast<uint8_t *>(m->data_end);
  auto *rq = reinterpret_cast<YMRA_RM_REQUEST *>(d);
  uint8_t *req = d + 64 + (place & 15);
  uint8_t *resp = (place & 0x80) ? last + 1 - (rn ? rn : 1) : d + 1024 + ((place >> 4) & 7);
  std::memcpy(req, qb, qn);
  std::memcpy(resp, rb, rn);
  const uint32_t module = (sel & 1) ? kTabled : kUntabled;
  g_want_req = (sel & 1) ? ymra_rm_size_lookup(kTabled, sub, 0) : 0;
  g_want_resp = (sel & 1) ? ymra_rm_size_lookup(kTabled, sub, 1) : 0;
  *rq = {reinterpret_cast<uintptr_t>(m), module, sub, req, resp};
  if (sel & 2) rq->request = last + 1 - 1;  // the size field straddles the end of the data
  rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(rq));
}

}  // namespace

void fuzz_setup() {
  if (!testsupport::module_host_up()) std::abort();
  ymra_rm_kernel_hooks_install();
  for (auto &s : g_sizes) s = {kReq, kResp};
  if (ymra_rm_register_dispatcher(kTabled, dispatch) != 0 || ymra_rm_register_sizes(kTabled, g_sizes, 13) != 0 ||
      ymra_rm_register_dispatcher(kUntabled, dispatch) != 0)
    std::abort();
  g_app = static_cast<rtos_module_instance *>(zelt_calloc(1, ZELT_MODULE_INSTANCE_BYTES));
  if (testsupport::tiny_module_start(g_app, testsupport::tiny_module_image(0x41, kDataSize), "/datatx/a.bin",
                                     "/datatx/a.bin") != 0)
    std::abort();
  static std::function<void(rtos_module_instance *)> sender = [](rtos_module_instance *m) {
    for (;;) {
      const Input *in = g_work.exchange(nullptr);
      if (!in) {
        zelt_sleep(1);
        continue;
      }
      send(m, *in);
      g_sent = true;
    }
  };
  if (rtos_module_thread_create(
          g_app, "fuzz_sender",
          [](uintptr_t) { sender(g_app); }, 0, testsupport::kModuleThreadPriority, nullptr) != 0)
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Input in{data, size};
  g_sent = false;
  g_work = &in;
  while (!g_sent) zelt_sleep(1);
  return 0;
}
