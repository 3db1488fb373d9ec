// Module-request handler table and the callbacks from kernel-side handlers
// to application modules.
//
// The table is filled at start-up (built-in rows, then every subsystem's
// registration) under the table mutex, and only read afterwards: dispatch
// takes no lock. Callback records: allocated from the kernel heap by
// plix_callback_register under the table mutex, linked into one circular
// list; delivery walks the list with interrupts disabled. A registration
// equal to an existing one (same id, handler, code and module) shares its
// record and slot: the slot counts its registrations. A service that ends
// what it registered for gives one registration back with
// plix_callback_release; the record is freed, and its slot given back,
// with the last one. Whatever is left of a module is freed when the module
// is unloaded (plix_callback_release_module): otherwise every reload of a
// module would use up slots until none of the 64 were left. The list is
// changed with interrupts disabled as well, so a delivery from an
// interrupt handler never sees a half-linked record.
//
// Lock order: the table mutex, then (briefly) disabled interrupts.
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "hw/hw.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_txm.h"

extern "C" {
int32_t plix_cb_selftest_handler(uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t);
void zelt_module_hooks_install(void);

void debug_console_printf(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // One console line per line of text.
  char *line = buf;
  while (char *nl = std::strchr(line, '\n')) {
    *nl = '\0';
    hw_console_write(line);
    line = nl + 1;
  }
  if (*line) hw_console_write(line);
}
}

namespace {

constexpr uint32_t kRegistrationFailMaskRows = 32;
constexpr uint32_t kCbIdLow1 = 100000, kCbIdHigh1 = 101999;
constexpr uint32_t kCbIdLow2 = 3000000, kCbIdHigh2 = 3001999;
constexpr int kCbOutside = 3;
constexpr uint32_t kSelftestFirst = 0x10537, kSelftestCount = 10;
constexpr uint32_t kSelftestTwoWordId = 101989, kSelftestFiveWordId = 3001989;

int32_t reserved_handler(uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return -8;
}

// A family row nobody has registered a handler for.
int32_t family_absent(uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                      uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return -1;
}

struct BuiltinRow {
  uint32_t first;
  uint32_t count;
  plix_handler_t handler;  // null: a family row, its owner registers the handler
};

// Sixteen rows in this order; the failure mask bit of a row is its index.
constexpr BuiltinRow plix_builtin_handler_table[] = {
    {PLIX_TIMETICK_FIRST, PLIX_TIMETICK_COUNT, nullptr},
    {PLIX_USB_SERIAL_FIRST, 25, nullptr},
    {PLIX_FS_FIRST, 100, nullptr},
    {0x103E8, 25, reserved_handler},
    {PLIX_TIMER_FIRST, PLIX_TIMER_COUNT, nullptr},
    {PLIX_DIAG_FIRST, 100, nullptr},
    {PLIX_ADC_FIRST, 50, nullptr},
    {PLIX_TSENS_FIRST, 50, nullptr},
    {PLIX_I2C_FIRST, 5, nullptr},
    {PLIX_SIO_FIRST, 8, nullptr},
    {PLIX_SPI_FIRST, 10, nullptr},
    {PLIX_TEE_FIRST, 10, nullptr},
    {PLIX_GPIO_FIRST, 50, nullptr},
    {PLIX_GPIOINT_FIRST, 50, nullptr},
    {PLIX_POWER_FIRST, 15, nullptr},
    {PLIX_CLOCK_FIRST, 50, nullptr},
    {0, 0, nullptr},
};
constexpr size_t kBuiltinRows = std::size(plix_builtin_handler_table) - 1;

// The handlers owners registered for the family rows, by row. Kept apart
// from the table so that a new fill of the table keeps them.
std::atomic<plix_handler_t> g_family[kBuiltinRows];

plix_handler_t row_handler(size_t row) {
  const BuiltinRow &r = plix_builtin_handler_table[row];
  if (r.handler) return r.handler;
  plix_handler_t h = g_family[row].load();
  return h ? h : family_absent;
}

plix_handler_t g_table[PLIX_HANDLER_COUNT];
zelt_mutex_t g_table_mutex;
bool g_mutex_ready;
uint32_t g_fail_mask;

plix_callback_record_t *g_cb_head;
uint32_t g_cb_count;
uint32_t g_cb_slots[PLIX_CALLBACK_SLOTS];  // registrations sharing each slot's record; 0 free

// The table mutex and the callback records (in the boot's heap) belong to one
// boot: a later boot walked the last one's list, found it broken and refused
// every registration. The owners' family handlers stay (each boot's start-up
// registers the same ones again).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_table_mutex = zelt_mutex_t{};
  g_mutex_ready = false;
  g_fail_mask = 0;
  g_cb_head = nullptr;
  g_cb_count = 0;
  for (uint32_t &n : g_cb_slots) n = 0;
});

class TableLock {
 public:
  TableLock() : held_(g_mutex_ready && zelt_pimutex_lock(&g_table_mutex) == 0) {}
  ~TableLock() {
    if (held_) zelt_pimutex_unlock(&g_table_mutex);
  }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  bool held_;
};

int fill(uint32_t first, uint32_t count, plix_handler_t handler) {
  if (first < PLIX_REQUEST_BASE || (uint64_t)first + count > PLIX_REQUEST_LIMIT ||
      count > PLIX_HANDLER_COUNT || !handler)
    return -1;
  TableLock lock;
  for (uint32_t i = first - PLIX_REQUEST_BASE, n = 0; n < count; i++, n++) {
    if (g_table[i]) return -1;  // the earlier registration keeps the slot
    g_table[i] = handler;
  }
  return 0;
}

template <uint32_t N>
void trampoline(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                uintptr_t w6, uintptr_t w7) {
  plix_callback_deliver(N, w0, w1, w2, w3, w4, w5, w6, w7);
}

template <uint32_t... I>
constexpr auto make_trampolines(std::integer_sequence<uint32_t, I...>) {
  return std::array<plix_trampoline_t, sizeof...(I)>{trampoline<I>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_integer_sequence<uint32_t, PLIX_CALLBACK_SLOTS>{});

bool started_module(const rtos_module_instance *m) {
  return m && m != ZELT_KERNEL_MODULE && m->id == RTOS_MODULE_ID && m->state == RTOS_MODULE_STARTED;
}

int cb_fail(int rc) {
  (*rtos_module_callback_failures())++;
  return rc;
}

bool in_code(const rtos_module_instance *m, uintptr_t a) { return a >= m->code_start && a <= m->code_end; }

// Callback self-test family state.
struct SelfTest {
  bool two_armed, five_armed;
  uint32_t query_count, step, requests, five_fired;
  uintptr_t two_tramp, five_tramp;
} g_selftest;

// Takes r out of the list (interrupts disabled, the table mutex held).
void cb_unlink(plix_callback_record_t *r) {
  auto *next = reinterpret_cast<plix_callback_record_t *>(r->next);
  if (r->next == reinterpret_cast<uintptr_t>(r)) {
    g_cb_head = nullptr;
  } else {
    reinterpret_cast<plix_callback_record_t *>(r->prev)->next = r->next;
    next->prev = r->prev;
    if (g_cb_head == r) g_cb_head = next;
  }
  g_cb_count--;
  g_cb_slots[r->slot] = 0;
}

}  // namespace

extern "C" {

int32_t plix_framework_init(void) {
  if (!g_mutex_ready) g_mutex_ready = zelt_pimutex_init(&g_table_mutex) == 0;
  {
    TableLock lock;
    std::memset(g_table, 0, sizeof g_table);
  }
  plix_register_builtin_handlers();
  return plix_register_handlers(kSelftestFirst, kSelftestCount, plix_cb_selftest_handler);
}

// Boot runs this on kernel_root, before the start-up groups: the table and
// the kernel-call hooks must be in place before any module can run.
void plix_handler_table_init(void) {
  plix_framework_init();
  zelt_module_registry_init();
  zelt_module_hooks_install();
}

int plix_register_handlers(uint32_t first, uint32_t count, plix_handler_t handler) {
  const int rc = fill(first, count, handler);
  debug_console_printf("PLIX registered \nStart ID - %d \nEnd ID - %d \n", (int)first, (int)(first + count));
  return rc;
}

int plix_register_handlers_nolog(uint32_t first, uint32_t count, plix_handler_t handler) {
  return fill(first, count, handler);
}

void plix_register_builtin_handlers(void) {
  g_fail_mask = 0;
  for (uint32_t row = 0; row < kBuiltinRows; row++) {
    const BuiltinRow &r = plix_builtin_handler_table[row];
    if (plix_register_handlers_nolog(r.first, r.count, row_handler(row)) != 0 && row < kRegistrationFailMaskRows)
      g_fail_mask |= 1u << row;
  }
}

int plix_family_register(uint32_t first, plix_handler_t handler) {
  if (!handler) return -1;
  for (size_t row = 0; row < kBuiltinRows; row++) {
    const BuiltinRow &r = plix_builtin_handler_table[row];
    if (r.first != first || r.handler) continue;
    plix_handler_t expected = nullptr;
    if (!g_family[row].compare_exchange_strong(expected, handler) && expected != handler) return -1;
    // Rows the table holds already answer from now on; the slots of a row
    // that lost them to an earlier registration stay with it.
    TableLock lock;
    for (uint32_t i = first - PLIX_REQUEST_BASE, n = 0; n < r.count; i++, n++)
      if (g_table[i] == family_absent) g_table[i] = handler;
    return 0;
  }
  return -1;
}

uint32_t plix_builtin_failure_mask(void) { return g_fail_mask; }

plix_handler_t plix_handler_at(uint32_t index) { return index < PLIX_HANDLER_COUNT ? g_table[index] : nullptr; }

int32_t plix_dispatch(uint32_t index, uintptr_t p0, uintptr_t p1, uintptr_t args) {
  if (index >= PLIX_HANDLER_COUNT) return -1;
  plix_handler_t h = g_table[index];
  if (!h) return PLIX_EMPTY_SLOT;
  const uint32_t request = index + PLIX_REQUEST_BASE;
  if (args == PLIX_NO_ARGS) return h(request, p0, p1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (args == 0) return -1;
  uintptr_t a[PLIX_ARG_WORDS];
  if (zelt_copy_from_user(a, sizeof a, reinterpret_cast<const void *>(args), sizeof a) != 0) return -1;
  return h(request, p0, p1, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

plix_trampoline_t plix_callback_trampoline(uint32_t slot) {
  return slot < PLIX_CALLBACK_SLOTS ? kTrampolines[slot] : nullptr;
}

int plix_callback_register(uint32_t callback_id, uintptr_t word2, uintptr_t word3, uintptr_t module_code,
                           uintptr_t module_handler, uintptr_t *trampoline_out) {
  (void)word2;
  (void)word3;
  rtos_module_instance *m = rtos_module_of_thread(rtos_thread_identify());
  if (!started_module(m)) return cb_fail(-1);
  const bool id_ok = (callback_id >= kCbIdLow1 && callback_id <= kCbIdHigh1) ||
                     (callback_id >= kCbIdLow2 && callback_id <= kCbIdHigh2);
  if (!id_ok || !trampoline_out || !module_handler) return cb_fail(-1);
  if (module_code && !in_code(m, module_code)) return cb_fail(kCbOutside);
  if (!in_code(m, module_handler)) return cb_fail(kCbOutside);
  if (!zelt_mem_addr_is_mapped(reinterpret_cast<uintptr_t>(trampoline_out))) return cb_fail(kCbOutside);

  TableLock lock;
  plix_callback_record_t *r = g_cb_head;
  for (uint32_t n = 0; r && n < g_cb_count; n++) {
    if (r->callback_id == callback_id && r->handler == module_handler && r->module_code == module_code &&
        r->instance == reinterpret_cast<uintptr_t>(m)) {
      *trampoline_out = reinterpret_cast<uintptr_t>(kTrampolines[r->slot]);
      g_cb_slots[r->slot]++;
      return 0;
    }
    r = reinterpret_cast<plix_callback_record_t *>(r->next);
  }
  if (g_cb_head && !r) return cb_fail(kCbOutside);  // a broken link ends the walk
  if (g_cb_count >= PLIX_CALLBACK_SLOTS) return cb_fail(kCbOutside);
  uint32_t slot = 0;
  while (slot < PLIX_CALLBACK_SLOTS && g_cb_slots[slot]) slot++;
  if (slot == PLIX_CALLBACK_SLOTS) return cb_fail(kCbOutside);
  g_cb_slots[slot] = 1;
  auto *rec = static_cast<plix_callback_record_t *>(zelt_calloc(1, sizeof(plix_callback_record_t)));
  if (!rec) {
    g_cb_slots[slot] = 0;
    return cb_fail(kCbOutside);
  }
  rec->callback_id = callback_id;
  rec->handler = module_handler;
  rec->module_code = module_code;
  rec->slot = slot;
  rec->instance = reinterpret_cast<uintptr_t>(m);
  *trampoline_out = reinterpret_cast<uintptr_t>(kTrampolines[slot]);
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_cb_head) {
    rec->next = rec->prev = reinterpret_cast<uintptr_t>(rec);
    g_cb_head = rec;
  } else {
    auto *tail = reinterpret_cast<plix_callback_record_t *>(g_cb_head->prev);
    rec->prev = reinterpret_cast<uintptr_t>(tail);
    rec->next = reinterpret_cast<uintptr_t>(g_cb_head);
    tail->next = reinterpret_cast<uintptr_t>(rec);
    g_cb_head->prev = reinterpret_cast<uintptr_t>(rec);
  }
  g_cb_count++;
  rtos_interrupt_control(posture);
  return 0;
}

void plix_callback_deliver(uint32_t slot, uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                           uintptr_t w4, uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  plix_callback_record_t *r = g_cb_head;
  uint32_t n = 0;
  for (; r && n < g_cb_count; n++) {
    if (r->slot == slot) break;
    r = reinterpret_cast<plix_callback_record_t *>(r->next);
  }
  auto *m = r && n < g_cb_count ? reinterpret_cast<rtos_module_instance *>(r->instance) : nullptr;
  if (!m || !started_module(m)) {
    (*rtos_module_callback_failures())++;
    rtos_interrupt_control(posture);
    return;
  }
  r->activation_count = 1;
  const uintptr_t w[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
  std::memcpy(r->words, w, sizeof w);
  r->reserved[0] = r->reserved[1] = 0;
  // The message is copied while interrupts are still off, so a delivery on
  // the same slot from an interrupt cannot change it half-way.
  const plix_callback_record_t msg = *r;
  rtos_interrupt_control(posture);
  if (rtos_module_callback_request(m, &msg) != 0) (*rtos_module_callback_failures())++;
}

int plix_callback_release(const rtos_module_instance *instance, uintptr_t trampoline) {
  TableLock lock;
  plix_callback_record_t *freed = nullptr;
  int rc = -1;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  plix_callback_record_t *r = g_cb_head;
  for (uint32_t n = 0; r && n < g_cb_count; n++) {
    if (reinterpret_cast<uintptr_t>(kTrampolines[r->slot]) == trampoline) {
      if (r->instance == reinterpret_cast<uintptr_t>(instance)) {
        rc = 0;
        if (--g_cb_slots[r->slot] == 0) {
          cb_unlink(r);
          freed = r;
        }
      }
      break;
    }
    r = reinterpret_cast<plix_callback_record_t *>(r->next);
  }
  rtos_interrupt_control(posture);
  if (freed) zelt_free(freed);
  return rc;
}

void plix_callback_release_module(const rtos_module_instance *instance) {
  TableLock lock;
  plix_callback_record_t *freed[PLIX_CALLBACK_SLOTS];
  uint32_t nfreed = 0;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  plix_callback_record_t *r = g_cb_head;
  for (uint32_t n = 0, total = g_cb_count; r && n < total; n++) {
    auto *next = reinterpret_cast<plix_callback_record_t *>(r->next);
    if (r->instance == reinterpret_cast<uintptr_t>(instance)) {
      cb_unlink(r);
      freed[nfreed++] = r;
    }
    r = next;
  }
  rtos_interrupt_control(posture);
  for (uint32_t i = 0; i < nfreed; i++) zelt_free(freed[i]);
}

uint32_t plix_callback_slots_used(void) {
  uint32_t n = 0;
  for (uint32_t s : g_cb_slots) n += s != 0;
  return n;
}
uint32_t plix_callback_record_count(void) { return g_cb_count; }
uint32_t plix_callback_failure_count(void) { return *rtos_module_callback_failures(); }

int32_t plix_cb_selftest_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t) {
  SelfTest &s = g_selftest;
  switch (request) {
    case kSelftestFirst: {  // two-word callback: module code p1, handler a0
      uintptr_t t = 0;
      if (plix_callback_register(kSelftestTwoWordId, 0xDEADCAFE, 0xDEADBEEF, p1, a0, &t) == 0) {
        s.two_tramp = t;
        s.two_armed = true;
      }
      break;
    }
    case kSelftestFirst + 1: {  // five-word callback: module code a0, handler a1
      uintptr_t t = 0;
      if (plix_callback_register(kSelftestFiveWordId, 0xDEADCAFE, 0xDEADBEEF, a0, a1, &t) == 0) {
        s.five_tramp = t;
        s.five_armed = true;
      }
      break;
    }
    case kSelftestFirst + 3:
      zelt_copy_to_user(reinterpret_cast<void *>(p0), sizeof s.query_count, &s.query_count, sizeof s.query_count);
      s.query_count++;
      break;
    default:
      break;
  }
  if (s.two_armed && s.step == 2) {
    s.two_armed = false;
    reinterpret_cast<plix_trampoline_t>(s.two_tramp)(s.requests, 2, 0, 0, 0, 0, 0, 0);
  }
  if (s.five_armed && s.step == 4) {
    s.five_armed = false;
    const uintptr_t n = s.five_fired++;
    reinterpret_cast<plix_trampoline_t>(s.five_tramp)(s.requests, 4, n + 100, n + 1000, n + 10000, 0, 0, 0);
  }
  s.step = (s.step + 1) % 10;
  s.requests++;
  return 0;
}

}  // extern "C"
