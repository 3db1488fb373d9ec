// State bits between processors (smsm.h).
//
// Ownership and locking: the local state is written once by smsm_init and
// then only under the one (recursive) mutex: the remembered copies, the
// callback lists and the writes of this processor's own words. Callback
// records are appended and never removed, so a list may be walked after
// the mutex is released. The interrupt handler only queues the host's
// deferred routine.
#include "smsm.h"

#include <cstring>

#include "DDIIPCInt.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "sys_reset.h"
#include "zelt_boot.h"
#include "zelt.h"

namespace {

// Keeps the state words in shared memory and carries their changes both ways. smsm_init comes
// first: it finds the items, connects the interrupts and takes the present words as the baseline.
// Outbound, smsm_state_set_clear writes a word, rings the hosts whose mask wants a changed bit and
// calls the local callbacks. Inbound, isr_entry queues host_changed, which compares the host's
// words with the remembered copies and reports the differences. smsm_cb_register joins the two
// directions by widening this host's mask column, which owners consult before ringing.
constexpr const char *kFile = "smsm";
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One host's route: target and out_irq go to DalIPCInt_Trigger when ringing it, in_line is the
// line on which it rings here. kNone as in_line means that no handler is installed.
struct HostIntr {
  uint8_t this_host;
  uint8_t remote_host;
  uint32_t target;
  uint32_t out_irq;
  uint32_t in_line;
};

// The chip's plan per host; hosts whose byte of "smsm_intr_enabled" is 0
// get both ids set to "none".
constexpr HostIntr kHostPlan[SMSM_NUM_INTR_HOSTS] = {
    {0, 0, kNone, kNone, kNone},
    {0, 1, SMSM_MODEM_OUT_TARGET, SMSM_MODEM_OUT_INTERRUPT, SMSM_MODEM_IN_IRQ},
    {0, 2, 6, 1, 189},
    {0, 3, 9, 3, 176},
    {0, 4, kNone, kNone, kNone},
};
// Device "/core/mproc/smsm", property "smsm_intr_enabled".
constexpr uint8_t kIntrEnabled[SMSM_NUM_INTR_HOSTS] = {1, 1, 0, 0, 0};
// Pairs of entry and owner. Entries 0 to 3 belong to the host of the same number; 4 to 7 have no
// owner, so they can be read but a write to them stops the system.
constexpr uint32_t kEntryOwner[SMSM_MAX_ENTRIES][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                       {4, SMSM_HOST_NONE}, {5, SMSM_HOST_NONE},
                                                       {6, SMSM_HOST_NONE}, {7, SMSM_HOST_NONE}};

struct Callback {
  uint32_t mask;
  smsm_cb_type cb;
  void *data;
  Callback *next;
};

// The remembered word is the last state already accounted for; a change is whatever differs from
// it.
struct Entry {
  uint32_t entry;
  uint32_t owner;
  uint32_t remembered;
  Callback *cbs;
};

struct smsm_info {
  uint32_t hosts;
  uint32_t entries;
  uint32_t this_host;
  uint8_t *states;
  uint8_t *masks;
  HostIntr intr[SMSM_NUM_INTR_HOSTS];
  dsr_obj *dsr[SMSM_NUM_INTR_HOSTS];
  Entry e[SMSM_MAX_ENTRIES];
  zelt_mutex_t mutex;
};

smsm_info g;
// Set at the start of smsm_init so that a second call returns at once; the boot reset clears it,
// and the next boot then builds everything again.
bool g_done = false;
DalIPCIntHandle *g_ipcint = nullptr;
// The state belongs to one boot: its words, callbacks and routines come
// from that boot's memory.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_done = false;
  g_ipcint = nullptr;
});

uint8_t *state_word(uint32_t entry) { return g.states + entry * 4; }
// One row per entry, one column per host. With 5 hosts, entry 2 and host 1 give (2 * 5 + 1) * 4 =
// byte 44.
uint8_t *mask_word(uint32_t entry, uint32_t host) { return g.masks + (entry * g.hosts + host) * 4; }

bool configured(uint32_t h) { return g.intr[h].this_host == g.this_host && g.intr[h].remote_host != SMSM_HOST_NONE; }

// Two limits apply because the entry count comes from shared memory while the local table has a
// fixed size.
void check_entry(uint32_t entry, uint32_t line) {
  if (entry >= SMSM_MAX_ENTRIES || entry >= g.entries) ERR_FATAL_AT(kFile, line, entry, g.entries, 0);
}

// The mask only decides whether a callback runs; the callback receives both full words. For 0x1 to
// 0x9 the changed bits are 0x8, so a mask of 0x1 is not called. The next pointer is read after the
// call, so a record appended by a callback is reached in the same walk.
void call_cbs(uint32_t entry, uint32_t old_state, uint32_t new_state) {
  const uint32_t changed = old_state ^ new_state;
  for (Callback *c = g.e[entry].cbs; c; c = c->next)
    if (c->mask & changed) c->cb(entry, old_state, new_state, c->data);
}

void isr_entry(uintptr_t host) {
  if (host >= SMSM_NUM_INTR_HOSTS || g.dsr[host] == nullptr) ERR_FATAL_AT(kFile, 260, host, 0, 0);
  dsr_enqueue(g.dsr[host], 0);
}

// The words of host h changed: report them entry by entry.
void host_changed(dsr_obj *, uintptr_t host, uintptr_t) {
  for (uint32_t i = 0; i < g.entries; i++) {
    if (g.e[i].owner != host) continue;
    zelt_pimutex_lock(&g.mutex);
    uint32_t old_state = g.e[i].remembered;
    const uint32_t new_state = smem_shared_load32(state_word(i));
    // A change of SMSM_RESET is reported alone, before the rest. With that bit being 0x40, 0x01 to
    // 0x43 becomes 0x01 to 0x41, then 0x41 to 0x43.
    if ((old_state ^ new_state) & SMSM_RESET) {
      call_cbs(i, old_state, old_state ^ SMSM_RESET);
      old_state ^= SMSM_RESET;
    }
    if (new_state != g.e[i].remembered) g.e[i].remembered = new_state;
    zelt_pimutex_unlock(&g.mutex);
    // Equal when SMSM_RESET was the only change, or when the ring brought no change, so nothing
    // more is reported.
    if (new_state != old_state) call_cbs(i, old_state, new_state);
  }
}

void power_off_mark(uintptr_t, uint32_t kind, uint32_t, uint32_t) {
  if (kind == SYS_RESET_KIND_POWER_OFF) smsm_state_set(smsm_entry_get(1), SMSM_PROC_AWAKE);
}

}  // namespace

extern "C" {

void smsm_init(void) {
  if (g_done) return;
  g_done = true;
  // Leaves the dsr pointers null for hosts without a line; isr_entry relies on that to detect an
  // unexpected host.
  std::memset(&g, 0, sizeof g);
  g.this_host = SMSM_APPS_HOST;

  auto *size_info = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_SIZE_INFO, SMSM_ITEM_SIZE_INFO_BYTES));
  if (size_info == nullptr) ERR_FATAL_AT(kFile, 120, SMSM_ITEM_SIZE_INFO, 0, 0);
  g.hosts = smem_le32(size_info);
  g.entries = smem_le32(size_info + 4);
  // A host count of 0 means that no sizes were supplied, and both defaults are taken together.
  if (g.hosts == 0) {
    g.hosts = SMSM_DEFAULT_HOSTS;
    g.entries = SMSM_DEFAULT_ENTRIES;
  }
  if (g.hosts > SMSM_MAX_HOSTS || g.entries < g.hosts) ERR_FATAL_AT(kFile, 130, g.hosts, g.entries, 0);

  if (zelt_pimutex_init(&g.mutex) != 0) ERR_FATAL_AT(kFile, 133, 0, 0, 0);
  g.states = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_STATES, g.entries * 4));
  g.masks = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_INTR_MASK, g.hosts * g.entries * 4));
  if (g.states == nullptr || g.masks == nullptr) ERR_FATAL_AT(kFile, 137, g.entries, g.hosts, 0);
  const uint32_t used = g.entries < SMSM_MAX_ENTRIES ? g.entries : SMSM_MAX_ENTRIES;
  // Withdraws requests left in this host's column: nobody needs to ring here until a callback is
  // registered. The other hosts' columns are left as they are.
  for (uint32_t i = 0; i < used; i++) smem_shared_store32(mask_word(i, g.this_host), 0);

  for (uint32_t h = 0; h < SMSM_NUM_INTR_HOSTS; h++) {
    g.intr[h] = kHostPlan[h];
    if (!kIntrEnabled[h]) g.intr[h].this_host = g.intr[h].remote_host = SMSM_HOST_NONE;
  }
  for (uint32_t i = 0; i < SMSM_MAX_ENTRIES; i++) g.e[i] = Entry{kEntryOwner[i][0], kEntryOwner[i][1], 0, nullptr};

  if (DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g_ipcint) != 0) ERR_FATAL_AT(kFile, 150, 0, 0, 0);
  for (uint32_t h = 0; h < SMSM_NUM_INTR_HOSTS; h++) {
    if (!configured(h) || g.intr[h].in_line == kNone) continue;
    // The routine must exist before the handler is installed and the line enabled, because
    // isr_entry stops the system if it finds none.
    if (dsr_create(&g.dsr[h], host_changed, h, DSR_PRIORITY_HIGH, DSR_CLASS_ISR) != 1)
      ERR_FATAL_AT(kFile, 155, h, 0, 0);
    if (g.intr[h].in_line >= HW_IRQ_LINES) ERR_FATAL_AT(kFile, 157, h, g.intr[h].in_line, 0);
    rtos_isr_install(g.intr[h].in_line, isr_entry, h);
    hw_intc_enable(g.intr[h].in_line, 1);
  }

  // Starting from the present words keeps bits set before this point from being reported as
  // changes.
  for (uint32_t i = 0; i < used; i++) g.e[i].remembered = smem_shared_load32(state_word(i));
  const uint32_t own = smsm_entry_get(1);
  // A word that already has SMSM_INIT is kept; otherwise it is replaced entirely by INIT and RUN.
  if (!(smem_shared_load32(state_word(own)) & SMSM_INIT))
    smsm_state_set_clear(own, 0xFFFFFFFFu, SMSM_INIT | SMSM_RUN);
  if (smem_version_set(SMSM_ITEM_VERSION, SMSM_VERSION, 0xFFFFFFFFu) == 0)
    ERR_FATAL_AT(kFile, 170, SMSM_VERSION, 0, 0);
  // The power-off path marks the cut in this processor's word.
  sys_reset_register_callback(power_off_mark, 0);
}

void smsm_state_set_clear(uint32_t entry, uint32_t clear_mask, uint32_t set_mask) {
  check_entry(entry, 180);
  if (g.e[entry].owner != g.this_host) ERR_FATAL_AT(kFile, 181, entry, g.e[entry].owner, 0);
  zelt_pimutex_lock(&g.mutex);
  const uint32_t old_state = smem_shared_load32(state_word(entry));
  // Clearing comes first, so a bit in both masks ends up set: 0x5 with clear 0x4 and set 0x6 gives
  // 0x7.
  const uint32_t new_state = (old_state & ~clear_mask) | set_mask;
  smem_shared_store32(state_word(entry), new_state);
  g.e[entry].remembered = new_state;
  // The new word must be visible before any host is rung, or the host could compare against the
  // old one.
  smem_memory_barrier();
  zelt_pimutex_unlock(&g.mutex);
  const uint32_t changed = old_state ^ new_state;
  // Columns exist only for g.hosts hosts, hence the second bound.
  for (uint32_t h = 0; h < SMSM_NUM_INTR_HOSTS && h < g.hosts; h++) {
    if (h == g.this_host || !configured(h)) continue;
    if (smem_shared_load32(mask_word(entry, h)) & changed)
      DalIPCInt_Trigger(g_ipcint, g.intr[h].target, g.intr[h].out_irq);
  }
  // The mutex is recursive, so a callback may change a word or register another callback from
  // here.
  zelt_pimutex_guard l(g.mutex);
  call_cbs(entry, old_state, new_state);
}

void smsm_state_set(uint32_t entry, uint32_t mask) { smsm_state_set_clear(entry, 0, mask); }
void smsm_state_clear(uint32_t entry, uint32_t mask) { smsm_state_set_clear(entry, mask, 0); }

uint32_t smsm_state_get(uint32_t entry) {
  check_entry(entry, 210);
  return smem_shared_load32(state_word(entry));
}

int smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data) {
  check_entry(entry, 215);
  zelt_pimutex_guard l(g.mutex);
  int rc = SMSM_CB_ADDED;
  Callback *found = nullptr;
  // Points at the link to fill, so an empty list and a longer one are extended alike and callbacks
  // run in registration order.
  Callback **tail = &g.e[entry].cbs;
  for (Callback *c = g.e[entry].cbs; c; c = c->next) {
    if (c->cb == cb && c->data == data) found = c;
    tail = &c->next;
  }
  if (found) {
    found->mask |= mask;
    rc = SMSM_CB_WIDENED;
  } else {
    auto *c = static_cast<Callback *>(zelt_malloc(sizeof(Callback)));
    if (c == nullptr) ERR_FATAL_AT(kFile, 230, entry, 0, 0);
    *c = Callback{mask, cb, data, nullptr};
    *tail = c;
    // A change that happened before the registration is not reported.
    const uint32_t now = smem_shared_load32(state_word(entry));
    // Only the bits asked for are refreshed, so a pending change in other bits still reaches
    // earlier callbacks. With now 0x12, mask 0x02 and remembered 0x04 the result is 0x06.
    g.e[entry].remembered = (now & mask) | (g.e[entry].remembered & ~mask);
  }
  uint8_t *m = mask_word(entry, g.this_host);
  // Bits are only added here, since other callbacks on this entry may depend on those already
  // requested.
  smem_shared_store32(m, smem_shared_load32(m) | mask);
  return rc;
}

uint32_t smsm_entry_get(uint32_t own) {
  if (g.this_host == SMSM_APPS_HOST) return own == 1 ? SMSM_APPS_STATE : SMSM_MODEM_STATE;
  if (g.this_host == SMSM_MODEM_HOST) return own == 1 ? SMSM_MODEM_STATE : SMSM_APPS_STATE;
  return 9;
}

}  // extern "C"
