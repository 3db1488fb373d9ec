// OS services of G-Link: mutexes, events, memory, threads, interrupts in
// both directions, the two ring logs, and the list helper it shares with
// the shared-memory components.
//
// The two logs are named ring-buffer logs ("G-LINK ULOG", "G-LINK ERROR
// ULOG"); a line that does not fit pushes the oldest lines out. Interrupt
// records are allocated at registration and never freed. Device attachments happen on first use, at start-up.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "DDIIPCInt.h"
#include "ULogFront.h"
#include "dsr.h"
#include "err.h"
#include "glink_internal.h"
#include "hw/hw.h"
#include "memheap.h"
#include "smem_layout.h"

namespace {

// Set, clear and both waits must use the same bit, since a wait on another one would miss the set.
constexpr uint32_t kEventBit = 0x1u;
constexpr uint32_t kThreadPriority = 46;
constexpr uint32_t kThreadStack = 4096;
constexpr uint32_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint32_t kUlogSize = 16384;
// Error lines have a ring of their own, so ordinary event traffic in the larger one cannot push
// them out.
constexpr uint32_t kErrUlogSize = 2048;

ULogHandle g_logs[2] = {};

DalIPCIntHandle *g_ipcint = nullptr;

// The record's address travels as the ISR argument and as the DSR context, so it must stay valid
// for as long as the interrupt can fire.
struct IsrRecord {
  uint32_t irq;
  void (*handler)(void *);
  void *ctx;
  dsr_obj *dsr;
};

// G-Link's lines name channels whose records may be freed before the log
// is read: they are stored as text, not as real-time printf records that
// keep the strings' addresses.
constexpr uint32_t kLineBytes = 256;

void event_line(ULogHandle l, const char *ev, const char *ch, const char *x, const char *h, uint32_t v) {
  char line[kLineBytes];
  // A null field prints as empty text and v prints in hex, so a null channel with v 26 gives "[ev,
  // , x, h, 1a]". A longer line is cut to 255 characters plus the terminator.
  std::snprintf(line, sizeof line, "[%s, %s, %s, %s, %x]", ev ? ev : "", ch ? ch : "", x ? x : "", h ? h : "", v);
  ULogFront_RealTimeText(l, line);
}

// vsnprintf uses up ap, so it cannot be read again here; the variadic callers own va_start and
// va_end.
void text_line(ULogHandle l, const char *fmt, va_list ap) {
  char line[kLineBytes];
  std::vsnprintf(line, sizeof line, fmt, ap);
  ULogFront_RealTimeText(l, line);
}

// Only queues the DSR, so the registered handler runs later from dsr_entry and not in the
// interrupt itself.
void isr_entry(uintptr_t arg) {
  auto *r = reinterpret_cast<IsrRecord *>(arg);
  dsr_enqueue(r->dsr, 0);
}

void dsr_entry(dsr_obj *, uintptr_t ctx, uintptr_t) {
  auto *r = reinterpret_cast<IsrRecord *>(ctx);
  r->handler(r->ctx);
}

}  // namespace

// Callers rely on this not returning: glink_os_event_wait_timeout has no return value after it,
// and glink_os_register_isr would go on to write through a null record.
void glink_fatal(const char *file, uint32_t line, uint32_t p1, uint32_t p2, uint32_t p3) {
  static err_const_type recs[1];
  // One record per call is enough: the system stops here.
  recs[0] = err_const_type{(uint16_t)line, ERR_FATAL_FMT, file};
  err_fatal(&recs[0], p1, p2, p3);
}

void glink_os_mutex_init(zelt_mutex_t *m) {
  if (zelt_pimutex_init(m) != 0) glink_fatal("glink_os_utils_dal", 90, 0, 0, 0);
}
void glink_os_mutex_deinit(zelt_mutex_t *m) { zelt_pimutex_destroy(m); }
void glink_os_lock(zelt_mutex_t *m) { zelt_pimutex_lock(m); }
void glink_os_unlock(zelt_mutex_t *m) { zelt_pimutex_unlock(m); }
void *glink_os_malloc(size_t n) { return zelt_malloc(n); }
void *glink_os_calloc(size_t n) { return zelt_calloc(1, n); }
void glink_os_free(void *p) { zelt_free(p); }

void glink_os_event_init(glink_os_event *e) { zelt_signal_init(&e->sig); }
void glink_os_event_deinit(glink_os_event *e) { zelt_signal_destroy(&e->sig); }
void glink_os_event_set(glink_os_event *e) { zelt_signal_set(&e->sig, kEventBit); }
void glink_os_event_clear(glink_os_event *e) { zelt_signal_clear(&e->sig, kEventBit); }
int glink_os_event_wait(glink_os_event *e) {
  zelt_signal_wait(&e->sig, kEventBit, ZELT_SIGNAL_ANY);
  return 0;
}
int glink_os_event_wait_timeout(glink_os_event *e, uint32_t ms) {
  uint32_t bits = 0;
  // The cast widens ms before the multiplication. In 32 bits, 0x80000000 ms with a factor of 2
  // would wrap to 0 and the wait would end at once.
  const int rc = zelt_signal_wait_timed(&e->sig, kEventBit, ZELT_SIGNAL_ANY, &bits,
                                        (uint64_t)ms * kTicksPerMs);
  if (rc == ZELT_EOK) return 0;
  if (rc == ZELT_ETIMEOUT) return GLINK_STATUS_TIMEOUT;
  glink_log_error_msg("Unable to wait on an OS event (status = %d ).", rc);
  glink_fatal("glink_os_utils_dal", 117, (uint32_t)rc, 0, 0);
}

zelt_thread_t glink_os_thread_create(void (*entry)(void *), void *arg, const char *name) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);  // cut to 19 characters
  zelt_thread_attr_set_priority(&a, kThreadPriority);
  zelt_thread_attr_set_stack_size(&a, kThreadStack);
  zelt_thread_t t = nullptr;
  const int rc = zelt_thread_create(&t, &a, entry, arg);
  if (rc != ZELT_EOK) {
    glink_log_error_msg("Thread create failed!, err=%d.", rc);
    glink_fatal("glink_os_utils_dal", 130, (uint32_t)rc, 0, 0);
  }
  return t;
}

void glink_os_register_isr(uint32_t irq, void (*handler)(void *), void *ctx) {
  auto *r = static_cast<IsrRecord *>(glink_os_calloc(sizeof(IsrRecord)));
  if (r == nullptr) glink_fatal("glink_os_utils_dal", 137, irq, 0, 0);
  r->irq = irq;
  r->handler = handler;
  r->ctx = ctx;
  // Success is 1 here, unlike the zero of the other calls in this file.
  if (dsr_create(&r->dsr, dsr_entry, reinterpret_cast<uintptr_t>(r), DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1)
    glink_fatal("glink_os_utils_dal", 142, irq, 0, 0);
  if (irq >= HW_IRQ_LINES) {
    glink_log_error_msg("GLink DAL: Error registering incomming interrupt %d.", (int)irq);
    glink_fatal("glink_os_utils_dal", 145, irq, 0, 0);
  }
  // The record and its DSR are complete before the ISR is installed, and the line is enabled last,
  // because isr_entry may run as soon as it is.
  rtos_isr_install(irq, isr_entry, reinterpret_cast<uintptr_t>(r));
  hw_intc_enable(irq, 1);
}

void glink_os_send_interrupt(uint32_t target, uint32_t interrupt) {
  if (g_ipcint == nullptr && DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g_ipcint) != 0) {
    glink_log_error_msg("GLink DAL: Error attaching outgoing interrupt %d.", (int)interrupt);
    glink_fatal("glink_os_utils_dal", 154, target, interrupt, 0);
  }
  // What was written to shared memory must be visible to the target before the interrupt tells it
  // to look.
  smem_memory_barrier();
  if (DalIPCInt_Trigger(g_ipcint, target, interrupt) != 0) {
    glink_log_error_msg("GLink DAL: Error sending interrupt %d.", (int)interrupt);
    glink_fatal("glink_os_utils_dal", 159, target, interrupt, 0);
  }
}

void glink_os_logs_create() {
  ULogFront_RealTimeInit(&g_logs[0], "G-LINK ULOG", kUlogSize, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogFront_RealTimeInit(&g_logs[1], "G-LINK ERROR ULOG", kErrUlogSize, ULOG_MEM_HEAP, ULOG_LOCK_OS);
}

void glink_log_event(const char *ev, const char *ch, const char *x, const char *h, uint32_t v) {
  // The filter applies to this call alone; errors and the printf-style messages are logged
  // whatever it says.
  if (glink_log_filter_pass(ev, ch, x, h)) event_line(g_logs[0], ev, ch, x, h, v);
}
void glink_log_error(const char *ev, const char *ch, const char *x, const char *h, uint32_t v) {
  event_line(g_logs[1], ev, ch, x, h, v);
}
void glink_log_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_line(g_logs[0], fmt, ap);
  va_end(ap);
}
void glink_log_error_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_line(g_logs[1], fmt, ap);
  va_end(ap);
}

extern "C" size_t glink_log_snapshot(int which, char *out, size_t size) {
  if (which < 0 || which > 1) return 0;
  return ulog_text_snapshot(g_logs[which], out, size);
}

// ---- list helper -------------------------------------------------------------

extern "C" {

void smem_list_init(smem_list_type *l) { smem_list_init_at(l, 0); }

void smem_list_init_at(smem_list_type *l, uint32_t link_offset) { *l = smem_list_type{link_offset, 0, nullptr, nullptr}; }

// Lists hold item addresses, not link addresses: with link_offset 8, an item at 0x1000 has its
// link at 0x1008. One record can therefore sit in several lists through separate links.
smem_list_link_type *list_item_link(const smem_list_type *l, void *item) {
  return reinterpret_cast<smem_list_link_type *>(static_cast<uint8_t *>(item) + l->link_offset);
}

void smem_list_append(smem_list_type *l, void *node) {
  list_item_link(l, node)->next = nullptr;
  if (l->last) list_item_link(l, l->last)->next = node;
  else l->first = node;
  l->last = node;
  l->count++;
}

void *smem_list_first(smem_list_type *l) { return l->first; }
// Removal clears a node's link, so a loop that removes the current node must fetch the next one
// first or it ends early.
void *smem_list_next(const smem_list_type *l, void *node) { return list_item_link(l, node)->next; }

// Nodes have no back link, so the walk carries prev along. Returns -1 and changes nothing when the
// node is not in the list.
int32_t smem_list_remove(smem_list_type *l, void *node) {
  void *prev = nullptr;
  for (void *n = l->first; n; prev = n, n = list_item_link(l, n)->next) {
    if (n != node) continue;
    void *after = list_item_link(l, n)->next;
    if (prev) list_item_link(l, prev)->next = after;
    else l->first = after;
    // Removing B from A, B makes A the last node; removing a sole node leaves both ends null.
    if (l->last == n) l->last = prev;
    list_item_link(l, n)->next = nullptr;
    l->count--;
    return 0;
  }
  return -1;
}

uint32_t smem_list_count(smem_list_type *l) { return l->count; }

// Inserts before the first node that the new one precedes. With a strict less-than, adding 3 to 1,
// 3, 5 stops at 5, so equal nodes keep their order of arrival. Only the append at the end can
// change last.
void smem_list_insert_sorted(smem_list_type *l, void *node, int (*precedes)(void *, void *)) {
  void *prev = nullptr;
  for (void *c = l->first; c; prev = c, c = list_item_link(l, c)->next) {
    if (!precedes(node, c)) continue;
    list_item_link(l, node)->next = c;
    if (prev) list_item_link(l, prev)->next = node;
    else l->first = node;
    l->count++;
    return;
  }
  smem_list_append(l, node);
}

// Moves every node without walking either list. Both lists must use the same link_offset, as the
// nodes are reached through dst's afterwards, and they must be two different lists.
void smem_list_concat(smem_list_type *src, smem_list_type *dst) {
  // Without this return, an empty src would set dst's last to null and the next append would
  // overwrite first.
  if (src->first == nullptr) return;
  if (dst->last) list_item_link(dst, dst->last)->next = src->first;
  else dst->first = src->first;
  dst->last = src->last;
  dst->count += src->count;
  smem_list_init_at(src, src->link_offset);
}

}  // extern "C"
