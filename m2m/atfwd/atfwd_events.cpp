// The AT forwarding daemon's event queue and loop (atfwd_events.h).
//
// Locking: the queue is a short singly linked list under interrupts masked
// (posters may be module-request handlers on any thread); the loop unlinks
// one event at a time and runs it with nothing held.
#include "atfwd_events.h"

#include <atomic>

#include "msg.h"
#include "plix.h"
#include "rtos/rtos.h"

namespace {

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

constexpr uint32_t kKindExt = 7, kKindExtWord = 8, kFirstDataKind = 6;
constexpr uint32_t kExtLogKind = 5;  // kinds from here log as "ATFWD_Ext"

atfwd_event *g_head = nullptr, *g_tail = nullptr;
uint32_t g_count = 0;
std::atomic<atfwd_forward_handler> g_fwd[ATFWD_FORWARD_KINDS] = {};
std::atomic<atfwd_event_observer> g_observer{nullptr};

atfwd_event *pop() {
  IrqMask m;
  atfwd_event *e = g_head;
  if (!e) return nullptr;
  g_head = e->next;
  if (!g_head) g_tail = nullptr;
  g_count--;
  e->next = nullptr;
  return e;
}

int32_t dispatch(atfwd_event *e) {
  if (e->kind >= kFirstDataKind && e->kind <= kKindExtWord && !e->data) return ATFWD_EVENT_NO_DATA;
  if (e->kind < ATFWD_FORWARD_KINDS) {
    const atfwd_forward_handler fn = g_fwd[e->kind].load();
    return fn ? fn(e) : -1;
  }
  if (e->kind == kKindExt)
    return e->sub_kind >= ATFWD_EXT_SUB_A_FIRST && e->sub_kind <= ATFWD_EXT_SUB_A_LAST ? atfwd_ext_hook_a(e)
                                                                                        : atfwd_ext_hook_b(e);
  if (e->kind == kKindExtWord) {
    uintptr_t word = 0;
    if (e->len >= sizeof(uint32_t)) word = *static_cast<const uint32_t *>(e->data);
    return atfwd_ext_hook_c(word);
  }
  return -1;
}

}  // namespace

extern "C" {

int atfwd_set_forward_handler(uint32_t kind, atfwd_forward_handler fn) {
  if (kind >= ATFWD_FORWARD_KINDS) return -1;
  g_fwd[kind].store(fn);
  return 0;
}

atfwd_event *atfwd_event_new(uint32_t kind, uint16_t cmd_id) {
  auto *e = static_cast<atfwd_event *>(atfwd_zalloc(sizeof(atfwd_event), __LINE__));
  if (!e) return nullptr;
  e->kind = kind;
  e->cmd_id = cmd_id;
  return e;
}

int atfwd_event_post(atfwd_event *ev) {
  if (!ev) return -1;
  {
    IrqMask m;
    if (g_count >= ATFWD_EVENT_QUEUE_MAX) return -1;
    ev->next = nullptr;
    if (g_tail) g_tail->next = ev;
    else g_head = ev;
    g_tail = ev;
    g_count++;
  }
  atfwd_daemon_wake();
  return 0;
}

uint32_t atfwd_event_loop(void) {
  uint32_t n = 0;
  while (atfwd_event *e = pop()) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "%s evt, CmdId: %d, Ptr: 0x%x",
                e->kind < kExtLogKind ? "ATFWD" : "ATFWD_Ext", (int)e->cmd_id,
                (unsigned)reinterpret_cast<uintptr_t>(e->data));
    e->result = dispatch(e);
    if (const atfwd_event_observer obs = g_observer.load()) obs(e);
    if (e->data) atfwd_free_ptr(&e->data, __LINE__);
    if (e->extra) atfwd_free_ptr(&e->extra, __LINE__);
    void *p = e;
    atfwd_free_ptr(&p, __LINE__);
    n++;
  }
  return n;
}

void atfwd_set_event_observer(atfwd_event_observer fn) { g_observer.store(fn); }

void atfwd_events_start(void) {
  plix_register_handlers(ATFWD_MODULE_REQUEST_FIRST, ATFWD_MODULE_REQUEST_COUNT, atfwd_module_request);
}

int32_t atfwd_module_request(uint32_t request, uintptr_t, uintptr_t, uintptr_t a0, uintptr_t a1,
                             uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                             uintptr_t a7, uintptr_t a8, uintptr_t a9) {
  if (request < ATFWD_MODULE_REQUEST_FIRST || request >= ATFWD_MODULE_REQUEST_FIRST + ATFWD_MODULE_REQUEST_COUNT)
    return -1;
  atfwd_event *e = atfwd_event_new(request - ATFWD_MODULE_REQUEST_FIRST, static_cast<uint16_t>(request & 0xFFFF));
  if (!e) return -1;
  const uintptr_t words[PLIX_ARG_WORDS] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
  e->data = atfwd_zalloc(sizeof words, __LINE__);
  if (e->data) {
    for (uint32_t i = 0; i < PLIX_ARG_WORDS; i++) static_cast<uintptr_t *>(e->data)[i] = words[i];
    e->len = sizeof words;
  }
  if (atfwd_event_post(e) != 0) {
    if (e->data) atfwd_free_ptr(&e->data, __LINE__);
    void *p = e;
    atfwd_free_ptr(&p, __LINE__);
    return -1;
  }
  return 0;
}

}  // extern "C"
