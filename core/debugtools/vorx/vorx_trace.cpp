// Trace events, the event port pool and the software-trace masks.
//
// The masks and counts are one static record. Entity changes take the
// masks' mutex; event changes and every check take none: a producer's
// check is a few loads (a torn view during a change costs at most one
// record more or less). The port pool is lock-free (compare-and-swap on
// the round-robin index and each slot's flag), so events may be written
// from interrupt handlers and several threads at once.
#include <array>
#include <atomic>
#include <cstdarg>

#include "err.h"
#include "hw/trace.h"
#include "vorx_dal.h"
#include "vorx_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace vorx_internal {
// Set by vorx_init before its first port allocation, because stm_port_alloc and stm_port_free make
// their driver calls through this handle.
DalDeviceHandle *g_stm_ports = nullptr;
std::atomic<uint8_t> g_initialised{0};
std::atomic<uint8_t> g_output{0};
std::atomic<uint8_t> g_event_write{0};
std::atomic<uint32_t> g_clients{0};
}  // namespace vorx_internal

using namespace vorx_internal;

namespace {

constexpr uint32_t kPoolSlots = 4;
// The entities that callers may name and that a change of all entities walks. The last 0 is an
// entity like the others, not an end mark: the loops cover the whole array. Entity 2 is listed,
// but the setters refuse or skip it.
constexpr uint8_t kEntityList[] = {1, 2, 11, 12, 13, 0};
constexpr uint32_t kEventEntity = 2;

// The bits answer a producer's check; the counts sit beside them so that the choice to keep or
// drop the trace path needs no scan. Each change of a bit therefore has to move its count too.
struct Masks {
  std::array<std::atomic<uint32_t>, 8> entity{};  // 256 bits
  std::atomic<int32_t> entities{0};
  std::array<std::atomic<uint32_t>, 4> event{};  // 128 bits, 0-119
  std::atomic<uint32_t> events{0};
} g_m;

zelt_lazy_pimutex g_mask_mu;

// Trace path: 0 not initialised, 1 inactive, 2 active. The clock client
// "vorx" on "/clk/vorx" is the vote below: made on first activation.
std::atomic<uint32_t> g_path{0};
bool g_clock_client = false;
bool g_clock_on = false;
uint32_t g_trigger_port = 0;

// A busy flag of 1 means the slot is claimed or has no port. The fallback is handed out when no
// slot could be claimed, so several writers may hold it at once.
struct vorx_port_pool {
  bool ready = false;
  std::array<std::atomic<uint32_t>, kPoolSlots> busy{};
  std::array<uint32_t, kPoolSlots> port{};
  std::atomic<uint32_t> index{0};
  std::atomic<uint32_t> in_use{0}, high{0};
  uint32_t fallback = 0;
};
vorx_port_pool g_pool;

// The trace path, the masks and the port pool are one boot's: the ports
// came from the boot's STM driver through its handle, and a later boot
// found the path up and the tracer started with the last boot's handle.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_stm_ports = nullptr;
  g_initialised = 0;
  g_output = 0;
  g_event_write = 0;
  g_clients = 0;
  for (auto &w : g_m.entity) w = 0;
  g_m.entities = 0;
  for (auto &w : g_m.event) w = 0;
  g_m.events = 0;
  // State 0 makes the next vorx_init attach and allocate again; with any other value it returns
  // early and the cleared handle would stay null.
  g_path = 0;
  g_clock_client = false;
  g_clock_on = false;
  g_trigger_port = 0;
  g_pool.ready = false;
  for (auto &b : g_pool.busy) b = 0;
  g_pool.port = {};
  g_pool.index = 0;
  g_pool.in_use = 0;
  g_pool.high = 0;
  g_pool.fallback = 0;
});

bool bit(const std::atomic<uint32_t> *w, uint32_t n) { return (w[n / 32].load(std::memory_order_relaxed) >> (n % 32)) & 1u; }
// This inverts the bit rather than setting it, so a caller must first know that the bit differs
// from the wanted state.
void flip(std::atomic<uint32_t> *w, uint32_t n) { w[n / 32].fetch_xor(1u << (n % 32), std::memory_order_relaxed); }

bool listed(uint32_t e) {
  for (uint8_t x : kEntityList)
    if (x == e) return true;
  return false;
}

}  // namespace

namespace vorx_internal {

zelt_mutex_t *masks_mutex() { return g_mask_mu.get(); }

// Each port is stored before its busy flag: a producer that claims the slot through the flag then
// also sees the port.
void port_pool_set(const uint32_t ports[4], uint32_t fallback) {
  for (uint32_t i = 0; i < kPoolSlots; i++) {
    g_pool.port[i] = ports[i];
    g_pool.busy[i].store(ports[i] ? 0u : 1u);  // a slot without a port stays busy
  }
  g_pool.fallback = fallback;
  g_pool.ready = true;
}

// Stops new claims only. A slot already held can still be released, as vorx_port_release does not
// look at the ready flag.
void port_pool_clear() { g_pool.ready = false; }

// An address of 0 stands for no port, both when the driver call fails and when it leaves addr
// untouched.
uint32_t stm_port_alloc() {
  uint32_t addr = 0;
  if (vorx_dal_call(g_stm_ports, VORX_STM_ALLOC_PORT, 0, reinterpret_cast<uintptr_t>(&addr), 0) != 0) return 0;
  return addr;
}

void stm_port_free(uint32_t port) {
  if (port) (void)vorx_dal_call(g_stm_ports, VORX_STM_FREE_PORT, port, 0, 0);
}

void stm_store(uint32_t addr, uint32_t value, uint32_t bytes) { hw_stm_stimulus_write(addr, value, bytes); }

void packet_start(uint32_t port, uint32_t flags, uint32_t h1, uint32_t h2) {
  if (!g_output.load(std::memory_order_relaxed)) return;
  // With 0x80 set in flags, that bit is cleared from the register offset; otherwise the offset is
  // used as it stands. packet_end applies the same rule, so both calls of a packet should get the
  // same flags.
  stm_store(port + (VORX_SP_DATA_MARKED & ~(flags & 0x80u)), h1, 4);
  stm_store(port + (VORX_SP_DATA & ~(flags & 0x80u)), h2, 4);
}

void packet_end(uint32_t port, uint32_t flags) {
  if (!g_output.load(std::memory_order_relaxed)) return;
  stm_store(port + (VORX_SP_FLAG_TS & ~(flags & 0x80u)), 0, 4);
}

}  // namespace vorx_internal

extern "C" {

// ---- trace path ------------------------------------------------------------
uint32_t vorx_trace_path_state(void) { return g_path.load(); }

// Returns -1 until vorx_init has moved the path out of state 0, and 0 without a second vote if it
// is already active. The clock vote goes in before state 2 is published, since crash_trigger takes
// state 2 as leave to write to its port.
int vorx_trace_path_activate(void) {
  const uint32_t s = g_path.load();
  if (s == 0) return -1;
  if (s == 2) return 0;
  g_clock_client = true;  // the synchronous client "vorx", type 0x40, made once
  g_clock_on = true;      // required request of 1
  vorx_internal::clock_client_make();
  vorx_internal::clock_vote(vorx_internal::kClockVoterPath, true);
  g_path.store(2);
  return 0;
}

int vorx_trace_path_deactivate(void) {
  const uint32_t s = g_path.load();
  if (s == 0) return -1;
  if (s == 1) return 0;
  if (!g_clock_client) return -1;
  g_clock_on = false;
  vorx_internal::clock_vote(vorx_internal::kClockVoterPath, false);
  g_path.store(1);
  return 0;
}

// ---- masks -------------------------------------------------------------------
int tracer_entity_set(uint32_t entity, uint32_t state) {
  if (entity == kEventEntity) return TRACER_NOT_ALLOWED;
  // The range test comes first because it keeps bit from reading past the eight words. The test
  // and the flip are two steps, so callers have to be serialised: two enables that both saw 0
  // would flip twice, leaving the bit clear and the count 2 too high. tracer_entity_state_set
  // calls this under the masks' mutex.
  if (entity > 255 || bit(g_m.entity.data(), entity) == (state != 0)) return TRACER_UNCHANGED;
  flip(g_m.entity.data(), entity);
  g_m.entities.fetch_add(state ? 1 : -1);
  return TRACER_CHANGED;
}

int tracer_entity_set_all(uint32_t state) {
  bool changed = false;
  for (uint8_t e : kEntityList) {
    if (e == kEventEntity || bit(g_m.entity.data(), e) == (state != 0)) continue;
    flip(g_m.entity.data(), e);
    g_m.entities.fetch_add(state ? 1 : -1);
    changed = true;
  }
  return changed ? TRACER_CHANGED : TRACER_UNCHANGED;
}

// Changes one entity, or the whole list when all is non-zero, in which case entity is ignored. It
// also keeps the trace path in step. Enabling while the tracer is stopped still records the bit,
// but leaves the path inactive and reports TRACER_CHANGED_STOPPED.
int tracer_entity_state_set(int all, uint32_t entity, uint32_t state) {
  if (!g_initialised.load()) return TRACER_NOT_INIT;
  if (!all) {
    if (entity == kEventEntity || !listed(entity)) return TRACER_NOT_ALLOWED;
    if (bit(g_m.entity.data(), entity) == (state != 0)) return TRACER_UNCHANGED;
  }
  zelt_pimutex_guard g(g_mask_mu.get());
  int rc = TRACER_CHANGED;
  if (state && tracer_is_running()) {
    // The path comes up before any mask bit changes, so a failure here leaves the masks as they
    // were.
    if (vorx_trace_path_activate() != 0) return TRACER_NO_PATH;
  } else if (state) {
    (void)vorx_trace_path_deactivate();
  }
  const int set = all ? tracer_entity_set_all(state) : tracer_entity_set(entity, state);
  if (state && !tracer_is_running() && set == TRACER_CHANGED) rc = TRACER_CHANGED_STOPPED;
  else rc = set;
  // The path stays up only while the tracer runs and something is enabled. For example, clearing
  // the last entity with no events set drops it, but with 3 events set it stays.
  if (!tracer_is_running() || (g_m.entities.load() <= 0 && g_m.events.load() == 0)) (void)vorx_trace_path_deactivate();
  return rc;
}

int tracer_event_set(uint32_t event_id, uint32_t state) {
  if (event_id >= TRACER_EVENTS) return TRACER_NOT_ALLOWED;
  if (bit(g_m.event.data(), event_id) == (state != 0)) return TRACER_UNCHANGED;
  flip(g_m.event.data(), event_id);
  if (state) g_m.events.fetch_add(1);
  else g_m.events.fetch_sub(1);
  return TRACER_CHANGED;
}

int tracer_event_set_all(uint32_t state) {
  const uint32_t all = TRACER_EVENTS - 1;
  if (state ? g_m.events.load() == all : g_m.events.load() == 0) return TRACER_UNCHANGED;
  // Event 0 is not part of a change of all events. Zeroing the words wipes its bit as well, so it
  // is saved here and flipped back on at the end.
  const bool ev0 = bit(g_m.event.data(), 0);
  for (uint32_t w = 0; w < 4; w++) g_m.event[w].store(0);
  if (state)
    for (uint32_t i = 1; i < TRACER_EVENTS; i++) flip(g_m.event.data(), i);
  if (ev0) flip(g_m.event.data(), 0);
  g_m.events.store(state ? all : 0);
  return TRACER_CHANGED;
}

int tracer_entity_is_enabled(uint32_t entity) {
  return g_initialised.load(std::memory_order_relaxed) && entity < 256 && bit(g_m.entity.data(), entity);
}
int tracer_is_event_enabled(uint32_t id) {
  return g_initialised.load(std::memory_order_relaxed) && id < TRACER_EVENTS && bit(g_m.event.data(), id);
}
int tracer_is_running(void) {
  return g_initialised.load(std::memory_order_relaxed) && g_output.load(std::memory_order_relaxed) == 1;
}
int tracer_event_may_write(uint32_t id) {
  return tracer_is_event_enabled(id) && tracer_is_running() && g_event_write.load(std::memory_order_relaxed);
}
// A null client may not write. Unlike the event check, this one does not look at g_event_write.
int tracer_client_may_write(const tracer_client *c) {
  return c && tracer_entity_is_enabled(c->entity) && tracer_is_running();
}
int tracer_any_entity(void) { return g_m.entities.load() > 0; }
uint32_t tracer_event_count(void) { return g_m.events.load(); }
uint32_t tracer_entity_count(void) { return (uint32_t)g_m.entities.load(); }

// ---- ports and events ------------------------------------------------------------
uintptr_t vorx_port_acquire(int *slot) {
  if (!g_pool.ready) {
    *slot = -1;
    return 0;
  }
  for (uint32_t attempt = 0; attempt < kPoolSlots; attempt++) {
    uint32_t i = g_pool.index.load(std::memory_order_relaxed), next;
    // A failed exchange reloads i, so next is worked out afresh on each pass. The index is
    // advanced before the slot is tried: from 0 the first try is slot 1, and from 3 it wraps to
    // slot 0.
    do next = i + 1 >= kPoolSlots ? 0 : i + 1;
    while (!g_pool.index.compare_exchange_weak(i, next, std::memory_order_relaxed));
    uint32_t free = 0;
    if (g_pool.busy[next].compare_exchange_strong(free, 1u, std::memory_order_acquire)) {
      const uint32_t n = g_pool.in_use.fetch_add(1) + 1;
      // Raises the high mark to n unless another thread has already stored as much; a failed
      // exchange reloads h for the new comparison.
      for (uint32_t h = g_pool.high.load(); n > h && !g_pool.high.compare_exchange_weak(h, n);) {
      }
      *slot = (int)next;
      return g_pool.port[next];
    }
  }
  *slot = -1;
  return g_pool.fallback;
}

void vorx_port_release(int slot) {
  // Slot -1, which comes with the fallback or with no port, ends here, so callers can release
  // without checking what they got.
  if (slot < 0 || slot >= (int)kPoolSlots) return;
  g_pool.busy[(uint32_t)slot].store(0, std::memory_order_release);
  g_pool.in_use.fetch_sub(1);
}

void vorx_port_pool_counts(uint32_t *in_use, uint32_t *high) {
  if (in_use) *in_use = g_pool.in_use.load();
  if (high) *high = g_pool.high.load();
}

// Writes one record: the marked header, the event id, the arguments and a closing flag, so two
// arguments make five stores. Each argument must be passed as a 32-bit value and nargs must match
// their number, as va_arg reads them blindly.
void vorx_trace_event(uint32_t event_id, uint32_t nargs, ...) {
  if (!tracer_event_may_write(event_id)) return;
  int slot = -1;
  const uint32_t port = (uint32_t)vorx_port_acquire(&slot);
  if (port) {
    stm_store(port + VORX_SP_DATA_MARKED, TRACER_EVENT_HEADER, 4);
    stm_store(port + VORX_SP_DATA, event_id, 4);
    va_list ap;
    va_start(ap, nargs);
    for (uint32_t i = 0; i < nargs; i++) stm_store(port + VORX_SP_DATA, va_arg(ap, uint32_t), 4);
    va_end(ap);
    stm_store(port + VORX_SP_FLAG_TS, 0, 4);
  }
  vorx_port_release(slot);
}

// ---- start-up ---------------------------------------------------------------------
int vorx_init(void) {
  // A repeated call returns the current path state, 1 or 2, and neither attaches nor allocates
  // again.
  if (g_path.load() != 0) return (int)g_path.load();
  DalDeviceHandle *h = nullptr;
  if (DAL_DeviceAttachEx(nullptr, VORX_DEVICE_STM_PORTS, VORX_STM_INTERFACE_VERSION, &h) != 0 || !h) return -1;
  g_stm_ports = h;
  const uint32_t port = stm_port_alloc();
  if (!port) return -1;
  g_trigger_port = port;
  const int allowed = vorx_fuse_check();
  // Only a fuse result of 1 opens the path. With any other result the state stays 0 and
  // vorx_trace_path_activate keeps returning -1.
  if (allowed == 1) g_path.store(1);
  return allowed;
}

namespace {
// Takes no lock and allocates nothing, as it runs from the fatal error callback: the port was set
// aside by vorx_init, and nothing is written unless the path is active.
void crash_trigger() {
  if (g_path.load() == 2 && g_trigger_port) stm_store(g_trigger_port + VORX_SP_TRIGGER, 0, 4);
}
}  // namespace

int vorx_err(void) {
  // Registers only in state 1, that is after a successful vorx_init and while the path is
  // inactive. In state 0 or 2 it returns that state and registers nothing.
  if (g_path.load() != 1) return (int)g_path.load();
  return err_fatal_cb_register(crash_trigger);
}

}  // extern "C"
