// Point-to-point state bits (smp2p.h).
//
// Ownership and locking: one connection per host, each with a mutex that
// guards its negotiation, its four handle lists and the writes of this
// processor's item; each handle has a mutex for its changed flag and its
// signal object; the event log has its own. Lock order: connection, then
// handle. Handles are never freed. Only this processor writes its items;
// the other side's are only read. Interrupt handlers only queue the host's
// deferred routine.
#include "smp2p.h"

#include <cstring>
#include <initializer_list>

#include "DDIIPCInt.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "smem_layout.h"
#include "smem_list.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "smp2p";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxOutWaiting = 16;
constexpr uint32_t kMaxInWaiting = 1024;
constexpr uint32_t kLogRecords = 16;
constexpr uint32_t kSignalBit = 0x1u;
constexpr uint32_t kKindOut = 1, kKindIn = 2;

// Events of the log.
constexpr uint8_t kEvIntr = 1, kEvCreate = 2, kEvRegister = 3, kEvModify = 4, kEvState = 14;
// Data of a connection state change.
constexpr uint32_t kStRestartAck = 1, kStRestartStarted = 2, kStOpenedAfterRestart = 3,
                   kStNegotiatedOnPublish = 4, kStPublishedFirst = 5, kStNegotiatedOpening = 6;

struct HostIntr {
  uint32_t host;
  uint32_t target;
  uint32_t out_irq;
  uint32_t in_line;
  uint32_t remote_item;
};
constexpr HostIntr kHosts[SMP2P_NUM_HOSTS] = {
    {0, kNone, kNone, kNone, kNone},
    {1, SMP2P_MODEM_OUT_TARGET, SMP2P_MODEM_OUT_INTERRUPT, SMP2P_MODEM_IN_IRQ, SMP2P_ITEM_MODEM},
    {2, 6, 2, 190, 443},
    {3, kNone, kNone, kNone, kNone},
    {4, 9, 2, 175, 451},
    {5, kNone, kNone, kNone, kNone},
    {6, kNone, kNone, kNone, 459},
};
// Device "/core/mproc/smp2p", property "smp2p_intr_enabled".
constexpr uint8_t kIntrEnabled[SMP2P_NUM_HOSTS] = {1, 1, 0, 0, 0, 0, 0};

struct LogRec {
  uint32_t time;
  uint8_t host, state, event;
  uint32_t d1, d2;
};

}  // namespace

struct smp2p_context {
  smem_list_link_type link;  // first: the lists link through it
  uint32_t host;
  uint32_t kind;
  char name[SMP2P_NAME_LEN];
  int32_t index;
  uint32_t value;
  zelt_mutex_t m;
  zelt_signal_t sig;
  bool changed;
  bool waiting;
  zelt_signal_t *cur;
};

namespace {

struct smp2p_conn {
  uint8_t *local;
  uint8_t *remote;
  uint32_t scanned;
  uint32_t remote_total;
  uint32_t remote_room;  // entries the other side's item has room for
  uint32_t state;
  uint32_t bytes_out;
  uint32_t changes;
  uint32_t spurious;
  zelt_mutex_t m;
  smem_list_type out_placed, out_waiting, in_bound, in_waiting;
  dsr_obj *dsr;
};

smp2p_conn g_conn[SMP2P_NUM_HOSTS];
LogRec g_log[kLogRecords];
uint32_t g_log_next = 0;
zelt_mutex_t g_log_m;
DalIPCIntHandle *g_ipcint = nullptr;
smp2p_context *g_host_handles[SMP2P_NUM_HOSTS] = {};
bool g_timer_ok = false;
bool g_started = false;  // once per boot
// The connections, their entries and the log are one boot's: the entries
// and the deferred routines come from its heap and kernel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (smp2p_conn &c : g_conn) c = smp2p_conn{};
  for (LogRec &r : g_log) r = LogRec{};
  g_log_next = 0;
  g_log_m = zelt_mutex_t{};
  g_ipcint = nullptr;
  for (smp2p_context *&h : g_host_handles) h = nullptr;
  g_timer_ok = false;
  g_started = false;
});

void log_event(uint32_t host, uint8_t ev, uint32_t d1, uint32_t d2, bool lock = true) {
  if (lock) zelt_pimutex_lock(&g_log_m);
  LogRec &r = g_log[g_log_next++ % kLogRecords];
  r = LogRec{g_timer_ok ? (uint32_t)hw_clock_now() : 0u, (uint8_t)host, (uint8_t)g_conn[host].state, ev, d1, d2};
  if (lock) zelt_pimutex_unlock(&g_log_m);
}

void set_state(uint32_t host, uint32_t state, uint32_t why) {
  g_conn[host].state = state;
  log_event(host, kEvState, why, state);
}

void ring(uint32_t host) {
  smem_memory_barrier();
  DalIPCInt_Trigger(g_ipcint, kHosts[host].target, kHosts[host].out_irq);
}

bool host_ok(uint32_t host) { return host > 0 && host < SMP2P_NUM_HOSTS && kIntrEnabled[host]; }

void name_copy(char out[SMP2P_NAME_LEN], const char *name) {
  std::memset(out, 0, SMP2P_NAME_LEN);
  std::memcpy(out, name, strnlen(name, SMP2P_NAME_LEN));
}

// Looks an item of host's partition up; null when it is not there yet.
uint8_t *lookup(uint32_t host, uint32_t item, uint32_t *size = nullptr) {
  smem_alloc_params p{};
  p.remote_host = (uint16_t)host;
  p.smem_type = (uint16_t)item;
  const int32_t rc = smem_get_addr_ex(&p);
  if (rc == SMEM_STATUS_NOT_FOUND) return nullptr;
  if (rc != SMEM_STATUS_SUCCESS) ERR_FATAL_AT(kFile, 140, host, item, (uint32_t)rc);
  if (size) *size = p.size;
  return static_cast<uint8_t *>(p.buffer);
}

uint8_t *lookup_remote(uint32_t host, uint32_t *room) {
  uint32_t size = 0;
  uint8_t *r = lookup(host, kHosts[host].remote_item, &size);
  if (r == nullptr || size < SMP2P_OFF_ENTRIES || r[SMP2P_OFF_VERSION] == 0) return nullptr;  // not published yet
  // Entries are read only as far as the item goes, whatever its total says.
  *room = (size - SMP2P_OFF_ENTRIES) / SMP2P_ENTRY_SIZE;
  return r;
}

uint32_t flags_of(const uint8_t *item) { return smem_shared_load32(item + SMP2P_OFF_FLAGS); }
void set_flags(uint8_t *item, uint32_t f) { smem_shared_store32(item + SMP2P_OFF_FLAGS, f); }
uint32_t valid_of(const uint8_t *item) { return smem_le16(item + SMP2P_OFF_VALID); }
uint32_t total_of(const uint8_t *item) { return smem_le16(item + SMP2P_OFF_TOTAL); }

void signal(smp2p_context *h) {
  zelt_pimutex_guard l(h->m);
  if (h->cur == nullptr) ERR_FATAL_AT(kFile, 160, h->host, 0, 0);
  h->changed = true;
  zelt_signal_set(h->cur, kSignalBit);
}

// Version and features towards a present remote item; false when no
// version fits (the failure is written and the system stops).
void negotiate_version(uint32_t host, smp2p_conn &c) {
  const uint32_t total = total_of(c.remote);
  const uint8_t rv = c.remote[SMP2P_OFF_VERSION];
  if (total > SMP2P_MAX_REMOTE_ENTRIES || rv < SMP2P_VERSION || rv == SMP2P_VERSION_FAILED) {
    c.local[SMP2P_OFF_VERSION] = SMP2P_VERSION_FAILED;
    ring(host);
    ERR_FATAL_AT(kFile, 175, host, rv, total);
  }
  c.remote_total = total;
  c.local[SMP2P_OFF_FEATURES] = c.remote[SMP2P_OFF_FEATURES] & SMP2P_FEATURE_SSR_ACK;
  c.local[SMP2P_OFF_FEATURES + 1] = c.local[SMP2P_OFF_FEATURES + 2] = 0;
  smem_memory_barrier();
  c.local[SMP2P_OFF_VERSION] = SMP2P_VERSION;
}

bool vf_equal(const smp2p_conn &c) { return smp2p_vf_word(c.local) == smp2p_vf_word(c.remote); }

// Adds an outbound handle's entry to this processor's item.
int add_entry(smp2p_conn &c, smp2p_context *h) {
  const uint32_t n = valid_of(c.local);
  for (uint32_t i = 0; i < n; i++)
    if (std::memcmp(smp2p_entry(c.local, i), h->name, SMP2P_NAME_LEN) == 0) {
      h->index = (int32_t)i;
      return SMP2P_OK;
    }
  if (n >= total_of(c.local)) return SMP2P_ERR_FULL;
  uint8_t *e = smp2p_entry(c.local, n);
  std::memcpy(e, h->name, SMP2P_NAME_LEN);
  smem_put32(e + SMP2P_NAME_LEN, 0);
  smem_memory_barrier();
  smem_put16(c.local + SMP2P_OFF_VALID, (uint16_t)(n + 1));
  smem_memory_barrier();
  h->index = (int32_t)n;
  h->value = 0;
  return SMP2P_OK;
}

// Binds waiting inbound handles to the other side's entries not yet seen.
void scan_remote(smp2p_conn &c) {
  const uint32_t valid = valid_of(c.remote);
  uint32_t end = valid < c.remote_total ? valid : c.remote_total;
  if (end > c.remote_room) end = c.remote_room;
  for (; c.scanned < end; c.scanned++) {
    uint8_t *e = smp2p_entry(c.remote, c.scanned);
    for (auto *h = static_cast<smp2p_context *>(smem_list_first(&c.in_waiting)); h;) {
      auto *next = static_cast<smp2p_context *>(smem_list_next(&c.in_waiting, h));
      if (std::memcmp(e, h->name, SMP2P_NAME_LEN) == 0) {
        smem_list_remove(&c.in_waiting, h);
        smem_list_append(&c.in_bound, h);
        h->index = (int32_t)c.scanned;
        h->value = smem_shared_load32(e + SMP2P_NAME_LEN);
        signal(h);
      }
      h = next;
    }
  }
}

void flush_waiting(smp2p_conn &c) {
  while (auto *h = static_cast<smp2p_context *>(smem_list_first(&c.out_waiting))) {
    smem_list_remove(&c.out_waiting, h);
    const int rc = add_entry(c, h);
    if (rc == SMP2P_ERR_FULL) continue;  // the handle stays unplaced
    smem_list_append(&c.out_placed, h);
    signal(h);
  }
  scan_remote(c);
}

// The handshake towards host, run under the connection mutex until the
// connection is open.
void smp2p_negotiate(uint32_t host) {
  smp2p_conn &c = g_conn[host];
  if (c.state == SMP2P_STATE_CLOSED) {
    c.local = lookup(host, SMP2P_ITEM_APPS_BASE + host);
    c.remote = lookup_remote(host, &c.remote_room);
    if (c.local && c.remote && smp2p_vf_word(c.local) == smp2p_vf_word(c.remote) &&
        c.local[SMP2P_OFF_VERSION] == SMP2P_VERSION) {
      // This processor restarted while the other side kept running: the
      // old values are void.
      c.remote_total = total_of(c.remote);
      for (uint32_t i = 0; i < valid_of(c.local); i++) smem_put32(smp2p_entry(c.local, i) + SMP2P_NAME_LEN, 0);
      if (!(c.local[SMP2P_OFF_FEATURES] & SMP2P_FEATURE_SSR_ACK)) {
        set_state(host, SMP2P_STATE_OPEN, kStOpenedAfterRestart);
      } else {
        const uint32_t f = flags_of(c.local);
        const bool done = f & SMP2P_FLAG_RESTART_DONE;
        const bool acked = flags_of(c.remote) & SMP2P_FLAG_RESTART_ACK;
        if (done == acked) set_flags(c.local, f ^ SMP2P_FLAG_RESTART_DONE);
        set_state(host, SMP2P_STATE_RESTART, kStRestartStarted);
      }
      ring(host);
      if (c.state == SMP2P_STATE_OPEN) flush_waiting(c);
      return;
    }
    if (c.local == nullptr) {
      smem_alloc_params p{};
      p.remote_host = (uint16_t)host;
      p.smem_type = (uint16_t)(SMP2P_ITEM_APPS_BASE + host);
      p.size = SMP2P_ITEM_SIZE;
      if (smem_alloc_ex(&p) != SMEM_STATUS_SUCCESS || p.buffer == nullptr) ERR_FATAL_AT(kFile, 260, host, 0, 0);
      c.local = static_cast<uint8_t *>(p.buffer);
    }
    std::memset(c.local, 0, SMP2P_ITEM_SIZE);
    smem_put32(c.local + SMP2P_OFF_MAGIC, SMP2P_MAGIC);
    smem_put16(c.local + SMP2P_OFF_WRITER, 0);
    smem_put16(c.local + SMP2P_OFF_READER, (uint16_t)host);
    smem_put16(c.local + SMP2P_OFF_TOTAL, SMP2P_ENTRIES);
    smem_memory_barrier();
    if (c.remote == nullptr) {
      c.local[SMP2P_OFF_FEATURES] = SMP2P_FEATURE_SSR_ACK;
      c.local[SMP2P_OFF_VERSION] = SMP2P_VERSION;
      set_state(host, SMP2P_STATE_OPENING, kStPublishedFirst);
    } else {
      negotiate_version(host, c);
      set_state(host, vf_equal(c) ? SMP2P_STATE_OPEN : SMP2P_STATE_OPENING, kStNegotiatedOnPublish);
    }
    ring(host);
    if (c.state == SMP2P_STATE_OPEN) flush_waiting(c);
    return;
  }
  if (c.state == SMP2P_STATE_OPENING) {
    if (c.remote == nullptr) c.remote = lookup_remote(host, &c.remote_room);
    if (c.remote == nullptr) return;
    if (total_of(c.remote) > SMP2P_MAX_REMOTE_ENTRIES) negotiate_version(host, c);  // stops
    c.remote_total = total_of(c.remote);
    if (!vf_equal(c)) negotiate_version(host, c);
    if (vf_equal(c)) set_state(host, SMP2P_STATE_OPEN, kStNegotiatedOpening);
    ring(host);
    if (c.state == SMP2P_STATE_OPEN) flush_waiting(c);
    return;
  }
  if (c.state == SMP2P_STATE_RESTART) {
    const bool done = flags_of(c.local) & SMP2P_FLAG_RESTART_DONE;
    const bool acked = flags_of(c.remote) & SMP2P_FLAG_RESTART_ACK;
    if (done == acked) {
      set_state(host, SMP2P_STATE_OPEN, kStRestartAck);
      flush_waiting(c);
    }
  }
}

void isr_entry(uintptr_t host) { dsr_enqueue(g_conn[host].dsr, 0); }

void host_interrupt(dsr_obj *, uintptr_t host, uintptr_t) {
  if (host >= SMP2P_NUM_HOSTS) ERR_FATAL_AT(kFile, 320, host, 0, 0);
  smp2p_conn &c = g_conn[host];
  log_event(host, kEvIntr, 0, 0);
  zelt_pimutex_guard l(c.m);
  if (c.state != SMP2P_STATE_OPEN) smp2p_negotiate(host);
  if (c.state != SMP2P_STATE_OPEN && c.state != SMP2P_STATE_RESTART) return;
  if (c.state == SMP2P_STATE_OPEN) {
    scan_remote(c);
    bool any = false;
    for (auto *h = static_cast<smp2p_context *>(smem_list_first(&c.in_bound)); h;
         h = static_cast<smp2p_context *>(smem_list_next(&c.in_bound, h))) {
      const uint32_t v = smem_shared_load32(smp2p_entry(c.remote, (uint32_t)h->index) + SMP2P_NAME_LEN);
      if (v == h->value) continue;
      h->value = v;
      c.changes++;
      any = true;
      signal(h);
    }
    if (!any) c.spurious++;
  }
  // The other side restarted: acknowledge it.
  if (c.remote[SMP2P_OFF_FEATURES] & SMP2P_FEATURE_SSR_ACK) {
    const bool done = flags_of(c.remote) & SMP2P_FLAG_RESTART_DONE;
    const uint32_t f = flags_of(c.local);
    if (done != (bool)(f & SMP2P_FLAG_RESTART_ACK)) {
      set_flags(c.local, f ^ SMP2P_FLAG_RESTART_ACK);
      log_event(host, kEvState, kStRestartAck, c.state);
      ring((uint32_t)host);
    }
  }
}

bool name_used(smem_list_type *a, smem_list_type *b, const char *name) {
  for (smem_list_type *l : {a, b})
    for (auto *h = static_cast<smp2p_context *>(smem_list_first(l)); h;
         h = static_cast<smp2p_context *>(smem_list_next(l, h)))
      if (std::memcmp(h->name, name, SMP2P_NAME_LEN) == 0) return true;
  return false;
}

smp2p_context *new_handle(uint32_t host, uint32_t kind, const char *name) {
  auto *h = static_cast<smp2p_context *>(zelt_calloc(1, sizeof(smp2p_context)));
  if (h == nullptr) return nullptr;
  h->host = host;
  h->kind = kind;
  std::memcpy(h->name, name, SMP2P_NAME_LEN);
  h->index = -1;
  zelt_pimutex_init(&h->m);
  zelt_signal_init(&h->sig);
  h->cur = &h->sig;
  return h;
}

}  // namespace

extern "C" {

void smp2p_init(void) {
  if (g_started) return;
  g_started = true;
  for (uint32_t h = 0; h < SMP2P_NUM_HOSTS; h++) {
    smp2p_conn &c = g_conn[h];
    c = smp2p_conn{};
    smem_list_init(&c.out_placed);
    smem_list_init(&c.out_waiting);
    smem_list_init(&c.in_bound);
    smem_list_init(&c.in_waiting);
    if (zelt_pimutex_init(&c.m) != 0) ERR_FATAL_AT(kFile, 400, h, 0, 0);
  }
  g_timer_ok = true;  // the system timer is the counter
  if (zelt_pimutex_init(&g_log_m) != 0) ERR_FATAL_AT(kFile, 404, 0, 0, 0);
  if (DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g_ipcint) != 0) ERR_FATAL_AT(kFile, 406, 0, 0, 0);
  for (uint32_t h = 0; h < SMP2P_NUM_HOSTS; h++) {
    if (!kIntrEnabled[h] || kHosts[h].in_line == kNone) continue;
    if (dsr_create(&g_conn[h].dsr, host_interrupt, h, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1)
      ERR_FATAL_AT(kFile, 410, h, 0, 0);
    rtos_isr_install(kHosts[h].in_line, isr_entry, h);
    hw_intc_enable(kHosts[h].in_line, 1);
  }
}

int smp2p_create(smp2p_context **out, uint32_t host, const char *name) {
  if (out == nullptr || !host_ok(host) || name == nullptr || name[0] == 0) return SMP2P_ERR_PARAM;
  char n[SMP2P_NAME_LEN];
  name_copy(n, name);
  smp2p_conn &c = g_conn[host];
  zelt_pimutex_guard l(c.m);
  if (name_used(&c.out_placed, &c.out_waiting, n)) return SMP2P_ERR_IN_USE;
  if (smem_list_count(&c.out_waiting) >= kMaxOutWaiting) return SMP2P_ERR_FULL;
  smp2p_context *h = new_handle(host, kKindOut, n);
  if (h == nullptr) return SMP2P_ERR_NOMEM;
  log_event(host, kEvCreate, 0, 0);
  int rc = SMP2P_OK;
  if (c.state == SMP2P_STATE_OPEN) {
    rc = add_entry(c, h);
    if (rc != SMP2P_OK) {
      zelt_pimutex_destroy(&h->m);
      zelt_signal_destroy(&h->sig);
      zelt_free(h);
      return rc;
    }
    smem_list_append(&c.out_placed, h);
    signal(h);
  } else {
    smem_list_append(&c.out_waiting, h);
    smp2p_negotiate(host);
  }
  *out = h;
  return rc;
}

int smp2p_register(smp2p_context **out, uint32_t host, const char *name) {
  if (out == nullptr || !host_ok(host) || name == nullptr || name[0] == 0) return SMP2P_ERR_PARAM;
  char n[SMP2P_NAME_LEN];
  name_copy(n, name);
  smp2p_conn &c = g_conn[host];
  zelt_pimutex_guard l(c.m);
  if (name_used(&c.in_bound, &c.in_waiting, n)) return SMP2P_ERR_IN_USE;
  if (smem_list_count(&c.in_waiting) >= kMaxInWaiting) return SMP2P_ERR_FULL;
  smp2p_context *h = new_handle(host, kKindIn, n);
  if (h == nullptr) return SMP2P_ERR_NOMEM;
  log_event(host, kEvRegister, 0, 0);
  smem_list_append(&c.in_waiting, h);
  *out = h;
  if (c.state != SMP2P_STATE_OPEN) smp2p_negotiate(host);
  if (c.state != SMP2P_STATE_OPEN) return SMP2P_ERR_NOT_FOUND;
  // An entry scanned before this registration is looked up by name.
  for (uint32_t i = 0; i < c.scanned && h->index < 0; i++) {
    uint8_t *e = smp2p_entry(c.remote, i);
    if (std::memcmp(e, h->name, SMP2P_NAME_LEN) != 0) continue;
    smem_list_remove(&c.in_waiting, h);
    smem_list_append(&c.in_bound, h);
    h->index = (int32_t)i;
    h->value = smem_shared_load32(e + SMP2P_NAME_LEN);
    signal(h);
  }
  scan_remote(c);
  return h->index >= 0 ? SMP2P_OK : SMP2P_ERR_NOT_FOUND;
}

int smp2p_modify(smp2p_context *h, uint32_t clear, uint32_t set, uint32_t flags) {
  if (h == nullptr) return SMP2P_ERR_PARAM;
  smp2p_conn &c = g_conn[h->host];
  const bool lock = !(flags & SMP2P_FLAGS_NO_LOCK);
  if (lock) zelt_pimutex_lock(&c.m);
  int rc = SMP2P_OK;
  // Only this processor's own item is written: an inbound handle names
  // an entry of the other side's.
  if (c.state != SMP2P_STATE_OPEN) rc = SMP2P_ERR_NOT_OPEN;
  else if (h->kind != kKindOut || h->index < 0 || (uint32_t)h->index >= valid_of(c.local)) rc = SMP2P_ERR_PARAM;
  if (rc == SMP2P_OK) {
    uint8_t *v = smp2p_entry(c.local, (uint32_t)h->index) + SMP2P_NAME_LEN;
    const uint32_t nv = (smem_shared_load32(v) & ~clear) | set;
    smem_shared_store32(v, nv);
    smem_memory_barrier();
    if (!(flags & SMP2P_FLAGS_NO_INTR)) ring(h->host);
    c.bytes_out += 4;
    h->value = nv;
    log_event(h->host, kEvModify, flags, nv, lock);
  }
  if (lock) zelt_pimutex_unlock(&c.m);
  return rc;
}

int smp2p_read(smp2p_context *h, uint32_t *value) {
  if (h == nullptr || value == nullptr || h->index < 0) return SMP2P_ERR_PARAM;
  *value = h->value;
  return SMP2P_OK;
}

int smp2p_wait(smp2p_context *h) {
  uint32_t i = 0;
  return smp2p_wait_multiple(&h, 1, &i);
}

int smp2p_wait_multiple(smp2p_context **hs, uint32_t count, uint32_t *index) {
  if (hs == nullptr || count == 0 || index == nullptr) return SMP2P_ERR_PARAM;
  zelt_signal_t *sig = &hs[0]->sig;
  bool any = false;
  uint32_t marked = 0;
  for (; marked < count; marked++) {
    smp2p_context *h = hs[marked];
    zelt_pimutex_guard l(h->m);
    if (h->waiting) ERR_FATAL_AT(kFile, 540, h->host, 0, 0);
    h->waiting = true;
    if (h->changed) {
      any = true;
      marked++;
      break;
    }
    h->cur = sig;
  }
  if (!any) zelt_signal_wait(sig, kSignalBit, ZELT_SIGNAL_ANY);
  bool found = false;
  for (uint32_t i = 0; i < marked; i++) {
    smp2p_context *h = hs[i];
    zelt_pimutex_guard l(h->m);
    h->waiting = false;
    if (h->changed) {
      if (!found) {
        found = true;
        *index = i;
        h->changed = false;
        zelt_signal_clear(sig, kSignalBit);
        zelt_signal_clear(&h->sig, kSignalBit);
      } else {
        zelt_signal_set(sig, kSignalBit);  // the next wait returns at once
      }
    }
    h->cur = &h->sig;
  }
  if (!found) ERR_FATAL_AT(kFile, 570, count, 0, 0);
  return SMP2P_OK;
}

int smp2p_host_handle_set(uint32_t host, smp2p_context *h) {
  if (host >= SMP2P_NUM_HOSTS) return SMP2P_ERR_PARAM;
  g_host_handles[host] = h;
  return SMP2P_OK;
}

int smp2p_write_host(uint32_t value, uint32_t host) {
  if (host >= SMP2P_NUM_HOSTS) return SMP2P_ERR_PARAM;
  if (g_host_handles[host] == nullptr) return SMP2P_ERR_NOT_OPEN;
  return smp2p_modify(g_host_handles[host], 0xFFFFFFFFu, value, SMP2P_FLAGS_NO_LOCK);
}

uint32_t smp2p_conn_state(uint32_t host) { return host < SMP2P_NUM_HOSTS ? g_conn[host].state : 0; }
uint32_t smp2p_spurious_count(uint32_t host) { return host < SMP2P_NUM_HOSTS ? g_conn[host].spurious : 0; }

}  // extern "C"
