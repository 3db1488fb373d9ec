// Kernel-call dispatch of module requests and the request stacks.
//
// A module thread enters the firmware through the module manager's
// kernel-call entry; on entering it asks zelt_req_stack_get for a stack
// (platform requests share ten 16 KiB request stacks, kernel services and
// the timer family's sleep keep the thread's own kernel stack) and on
// leaving gives it back. Requests from 0x10000 up arrive at
// zelt_app_request_dispatch.
//
// Ownership: the ten stacks come from the module manager's object pool
// once, at module-manager start-up, and are never freed. The table entry
// of a thread is taken under the request-stack mutex and cleared without
// it by its owner (a release clears only the caller's own entry) or, when
// a module stops, for each of its threads as it goes.
//
// With all ten stacks taken an eleventh platform call is refused: the
// entry answers RTOS_MODULE_NO_STACK (-5, "not available") rather than run
// the handler on no stack or wait on stacks the other callers may never
// give back.
#include <atomic>
#include <cstring>

#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "zelt.h"

namespace {

constexpr uint32_t kBytePoolId = RTOS_BYTE_POOL_ID;
constexpr uint32_t kStackAlign = 8;
constexpr int32_t kRouterBadOperation = -5;
constexpr uint32_t kRouterOpRoute = 0, kRouterOpNothing = 1, kRouterOpStatus = 2;

struct ReqStack {
  bool in_use;
  rtos_thread *owner;
  uint8_t *base;
};

ReqStack g_stacks[ZELT_REQ_STACKS];

// The module API's router, installed by the module API at start-up.
std::atomic<plix_router_t> g_router{nullptr};

// Request 0x50000 while no router is installed.
int32_t no_router(uintptr_t operation) {
  switch (operation) {
    case kRouterOpNothing: return 0;
    case kRouterOpRoute:
    case kRouterOpStatus: return -1;
    default: return kRouterBadOperation;
  }
}
zelt_mutex_t g_stack_mutex;
bool g_stacks_ready;

uintptr_t stack_top(const uint8_t *base) {
  return (reinterpret_cast<uintptr_t>(base) + ZELT_REQ_STACK_BYTES) & ~(uintptr_t)(kStackAlign - 1);
}

}  // namespace

extern "C" {

uintptr_t zelt_req_stack_get(uint32_t request) {
  rtos_thread *self = rtos_thread_identify();
  if ((int32_t)request < (int32_t)PLIX_REQUEST_BASE || request == zelt_req_own_stack_id) {
    uintptr_t start = 0, end = 0;
    if (rtos_module_thread_kernel_stack(self, &start, &end) != 0) return 0;
    rtos_module_thread_set_stack_base(self, start);
    return end;
  }
  if (!g_stacks_ready) return 0;
  zelt_pimutex_lock(&g_stack_mutex);
  for (ReqStack &s : g_stacks) {
    if (s.in_use) continue;
    s.in_use = true;
    s.owner = self;
    rtos_module_thread_set_stack_base(self, reinterpret_cast<uintptr_t>(s.base));
    zelt_pimutex_unlock(&g_stack_mutex);
    return stack_top(s.base);
  }
  zelt_pimutex_unlock(&g_stack_mutex);
  return 0;
}

void zelt_req_stack_release(void) {
  rtos_thread *self = rtos_thread_identify();
  for (ReqStack &s : g_stacks)
    if (s.in_use && s.owner == self) {
      s.owner = nullptr;
      s.in_use = false;
      return;
    }
}

// A module thread that ends inside a call (its module stopped) gives back
// the stack it held.
void zelt_req_stack_release_thread(rtos_thread *t) {
  for (ReqStack &s : g_stacks)
    if (s.in_use && s.owner == t) {
      s.owner = nullptr;
      s.in_use = false;
    }
}

int zelt_req_stack_pool_init(void) {
  rtos_byte_pool *pool = rtos_module_object_pool();
  if (!pool || pool->id != kBytePoolId) return 2;
  if (g_stacks_ready) return 0;  // once per boot: the stacks are never given back
  ReqStack fresh[ZELT_REQ_STACKS] = {};
  for (ReqStack &s : fresh) {
    void *p = nullptr;
    if (rtos_byte_allocate(pool, &p, ZELT_REQ_STACK_BYTES, RTOS_NO_WAIT) != RTOS_SUCCESS) {
      for (ReqStack &f : fresh)
        if (f.base) rtos_byte_release(f.base);
      return 2;
    }
    s.base = static_cast<uint8_t *>(p);
  }
  if (zelt_pimutex_init(&g_stack_mutex) != 0) return 2;
  std::memcpy(g_stacks, fresh, sizeof g_stacks);
  g_stacks_ready = true;
  return 0;
}

// A new boot of the kernel (tests) takes its stacks from the new pool.
void zelt_req_stack_pool_forget(void) {
  std::memset(g_stacks, 0, sizeof g_stacks);
  g_stacks_ready = false;
}

uint32_t zelt_req_stacks_in_use(void) {
  uint32_t n = 0;
  for (const ReqStack &s : g_stacks) n += s.in_use ? 1 : 0;
  return n;
}

void plix_router_set(plix_router_t router) { g_router.store(router); }

int32_t plix_router_call(uintptr_t operation, uintptr_t word, uintptr_t record) {
  plix_router_t router = g_router.load();
  return router ? router(operation, word, record) : no_router(operation);
}

int32_t zelt_app_request_dispatch(uint32_t index, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
  if ((uint64_t)index + PLIX_REQUEST_BASE == PLIX_MODULE_API_ROUTER) return plix_router_call(p0, p1, p2);
  return plix_dispatch(index, p0, p1, p2);
}

int32_t zelt_kernel_call_entry(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
  return rtos_module_kernel_call(request, p0, p1, p2);
}

}  // extern "C"
