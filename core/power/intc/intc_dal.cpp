// The interrupt controller driver (intc_dal.h): one record per interrupt
// id, laid at Init and kept for the run, over the GIC layer (intc_hal.h)
// and the wake-up controller's lines (mpmint.h).
//
// Concurrency: there is no lock. Every step that touches a record's
// routine or the registers runs with interrupts masked on the processor
// (restored to the caller's posture afterwards), so the common entry,
// which runs in interrupt context, never sees a half-written record. Init
// runs under the framework's attach lock, before any client has the handle.
#include "intc_dal.h"

#include <array>
#include <cstring>

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "err.h"
#include "hw/hw.h"
#include "intc_hal.h"
#include "mpmint.h"
#include "rtos/rtos.h"
#include "rtos/rtos_irq_mask.h"
#include "zelt.h"

namespace {

// Serves the framework's slot calls by keeping a record per interrupt id and driving the GIC and
// the wake-up lines from it. op_init has to finish first: until it sets ready, record_of turns
// away each operation that takes an id. op_register stores a routine in the record and installs
// common_entry in the kernel's table, so a raised line goes from the kernel to common_entry, then
// through the record to the routine. The extern "C" functions at the end are the client side and
// reach the same operations through the handle's slot table.
constexpr uint32_t kLogBytes = 512;
constexpr uint32_t kSgiLines = 16;
constexpr uint32_t kNoPendingA = 1022, kNoPendingB = 1023;
constexpr uint32_t kSgiThisProcessor = 1u << 29;
constexpr uint8_t kTargetProcessor0 = 1;
constexpr uint32_t kTriggerMask = 7;

// What the driver remembers about one id. mpm_line means something only while flags holds
// INTC_FLAG_MPM, and a null routine means nobody is registered. trigger keeps the full code with
// its polarity, which the GIC cannot give back.
struct Record {
  uint32_t reserved[2];
  uint8_t mpm_line;
  uint32_t reserved2;
  uint8_t priority;
  intc_isr_fn routine;
  uintptr_t context;
  const char *name;
  uint8_t trigger;
  uint8_t flags;
};

// Records for every line the controller model has; the configuration's
// count says how many are used.
std::array<Record, HW_IRQ_LINES> g_records;

// Run state that op_init resets as a whole. The defaults describe a driver that is not ready: a
// count of 0 makes common_entry return at once, and ready being false makes the slot operations
// refuse.
struct Driver {
  Record *records = nullptr;
  uint32_t count = 0;
  const InterruptConfigData *config = nullptr;
  ULogHandle log = nullptr;
  bool ready = false;
};
Driver g;

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

using IrqMask = RtosIrqMask;

// The 1 is the number of arguments after the format. Messages without a %d are passed the id as
// well and simply do not print it. With no log the line is dropped, so callers need not check.
void log_line(const char *fmt, uint32_t id) {
  if (g.log) ULogFront_RealTimePrintf(g.log, 1, fmt, id);
}

// The record of an id, or null (with the operation's message) for the
// invalid id, an id beyond the controller or a driver not yet initialised.
Record *record_of(uintptr_t id, const char *msg) {
  // The comparison uses the full width of the argument, before any cast to 32 bits, so a large
  // value cannot wrap round to a valid id.
  if (!g.ready || id == INTC_INVALID_ID || id >= g.count) {
    log_line(msg, (uint32_t)id);
    return nullptr;
  }
  return &g.records[id];
}

bool is_edge_trigger(uint32_t trigger) {
  return trigger == INTC_TRIGGER_RISING || trigger == INTC_TRIGGER_FALLING;
}

// Translates a trigger code for the wake-up controller, which unlike the GIC also needs the
// polarity. Codes not listed, INTC_TRIGGER_LEVEL_HIGH among them, give level and high. The caller
// makes sure the record is mapped, since mpm_line is used unchecked.
void mpm_set_trigger(const Record &r, uint32_t trigger) {
  uint32_t detection = MPM_DETECT_LEVEL, polarity = MPM_POLARITY_HIGH;
  switch (trigger) {
    case INTC_TRIGGER_LEVEL_LOW: polarity = MPM_POLARITY_LOW; break;
    case INTC_TRIGGER_RISING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_RISING; break;
    case INTC_TRIGGER_FALLING: detection = MPM_DETECT_EDGE, polarity = MPM_POLARITY_FALLING; break;
    default: break;
  }
  mpmint_config_int(r.mpm_line, detection, polarity);
}

// Called by the kernel's interrupt layer with the id as its argument, after
// it has acknowledged the line.
void common_entry(uintptr_t id) {
  if (id >= g.count) return;
  const Record &r = g.records[id];
  // A line without a routine is switched off, because a level line that nobody services stays
  // asserted and would interrupt again straight after the return.
  if (r.routine)
    r.routine(r.context);
  else
    intc_hal::disable((uint32_t)id);
}

[[noreturn]] void fatal(uint32_t line) {
  ERR_FATAL_AT("DALInterruptController", line, 0, 0, 0);
  __builtin_unreachable();
}

// The result points into the property data and is not copied; op_init keeps it in g.config, so
// that data has to outlive the driver's use of it. Null covers a missing property as well as one
// with the value 0.
const InterruptConfigData *read_config() {
  DALSYSPropertyHandle props{};
  DALSYSPropertyVar var{};
  if (DALSYS_GetDALPropertyHandle(DALDEVICEID_INTC, &props) != 0 ||
      DALSYS_GetPropertyValue(&props, INTC_CONFIG_PROPERTY, 0, &var) != 0 || !var.value)
    return nullptr;
  return reinterpret_cast<const InterruptConfigData *>(var.value);
}

// The device's first client after start-up (or after every client left):
// the records are laid again, since a restarted image keeps this storage
// but not the heap the log lived in, nor the kernel's handler table.
int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  // Dropping the old state first also drops the old log handle, whose heap may be gone, and leaves
  // ready false while the records are rebuilt.
  g = Driver{};
  ULogFront_RealTimeInit(&g.log, "Interrupt Controller Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (g.log) ULogFront_RealTimePrintf(g.log, 0, "Content-Type: text/tagged-log-1.0;");
  const InterruptConfigData *cfg = read_config();
  if (!cfg || cfg->count == 0 || !cfg->regs) fatal(__LINE__);
  // Cut to the size of g_records, so a configuration that names more lines than the controller
  // model has cannot run past the array.
  const uint32_t n = cfg->count < HW_IRQ_LINES ? cfg->count : HW_IRQ_LINES;
  Record *recs = g_records.data();
  for (uint32_t i = 0; i < n; i++) {
    recs[i] = Record{};
    recs[i].priority = INTC_DEFAULT_PRIORITY;
    recs[i].trigger = INTC_TRIGGER_LEVEL_HIGH;
  }
  // Only the records change here. A priority from the table reaches the GIC when the line is
  // registered, and the names serve op_find_by_name. Rows for ids outside the used range are
  // skipped.
  for (const InterruptInitEntry *e = cfg->init; e && e->id != INTC_INVALID_ID; e++) {
    if (e->id >= n) continue;
    recs[e->id].priority = e->priority;
    recs[e->id].name = e->name;
  }
  uintptr_t base = cfg->regs->phys_base;
  DalDeviceHandle *hwio = nullptr;
  // Without a mapping device the physical address stays in use. Once the device is there, a
  // mapping that fails is fatal rather than a reason to fall back.
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) == 0 && hwio) {
    uintptr_t mapped = 0;
    if (DalHWIO_MapRegionByAddress(hwio, cfg->regs->phys_base, &mapped) != 0 || !mapped) fatal(__LINE__);
    base = mapped;
  }
  intc_hal::init((uint32_t)(base + cfg->regs->distributor_offset), (uint32_t)(base + cfg->regs->cpu_interface_offset));
  {
    // Masked until the block ends, so no interrupt is taken while the controller is only partly
    // enabled.
    IrqMask m;
    // Only the low byte decides: 1 and 0x101 both ask for the second enables, 0x100 does not.
    const bool second = (cfg->first & 0xFFu) == 1;
    if (second) {
      intc_hal::enable_cpu_interface(true, true);
      intc_hal::enable_distributor(true);
    }
    intc_hal::enable_distributor(false);
    intc_hal::enable_cpu_interface(false, false);
    intc_hal::set_priority_mask(0xFF);
  }
  // Published after the hardware is set up, with ready last, so the operations accept ids only
  // when the records and the registers are both in place.
  g.records = recs;
  g.count = n;
  g.config = cfg;
  g.ready = true;
  return 0;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(INTC_INTERFACE_VERSION, rec, len);
}

// Reduces a trigger code to what the GIC holds: rising and falling become edge, everything else
// level.
void gic_set_trigger(uint32_t id, uint32_t trigger) { intc_hal::set_edge(id, is_edge_trigger(trigger)); }

// Checks everything before it changes anything, so a refused call leaves the record and the line
// as they were. The routine and context are copied out of the caller's structure, which may
// therefore be a temporary. Registering an id again replaces its routine.
int32_t op_register(uintptr_t, uintptr_t id, uintptr_t rec, uintptr_t word) {
  const auto *rt = reinterpret_cast<const IntcRoutine *>(rec);
  Record *r = record_of(id, "Interrupt Controller: Invalid interrupt. Could not Register Interrupt for interrupt id %d");
  if (!r) return -1;
  if (!rt || !rt->routine) {
    log_line("Interrupt Controller: Invalid interrupt. Could not Register Interrupt for interrupt id %d", (uint32_t)id);
    return -1;
  }
  // INTC_WORD(0x80, INTC_TRIGGER_RISING) is 0x80000004 and splits into priority 0x80 and trigger
  // 4. A word of 0 gives 0 for both, which leaves the record's values alone.
  const uint8_t prio = (uint8_t)(word >> 24);
  const uint8_t trig = (uint8_t)(word & kTriggerMask);
  IrqMask m;
  if (prio) r->priority = prio;
  if (trig) r->trigger = trig;
  // Works from the merged trigger in the record, so a falling or low polarity gets to the wake-up
  // line even when this call's word left the trigger bits 0.
  if (r->flags & INTC_FLAG_MPM) {
    mpm_set_trigger(*r, r->trigger);
    mpmint_enable_int(r->mpm_line);
  }
  if (!(r->flags & INTC_FLAG_REGISTERED)) intc_hal::set_priority((uint32_t)id, r->priority);
  // The record is complete before the line is enabled, so common_entry finds the routine and its
  // context together.
  r->routine = rt->routine;
  r->context = rt->context;
  r->flags |= INTC_FLAG_REGISTERED;
  rtos_isr_install((uint32_t)id, common_entry, id);
  gic_set_trigger((uint32_t)id, r->trigger);
  intc_hal::set_target((uint32_t)id, kTargetProcessor0);
  // Drops anything latched before the registration, so the new routine is not called for an old
  // event. Enabling comes last, once trigger and target are set.
  intc_hal::clear_pending((uint32_t)id);
  intc_hal::enable((uint32_t)id);
  return 0;
}

// Quiets the line before the routine is taken away. INTC_FLAG_MPM and the line number stay in the
// record, so a later registration arms the wake-up line again without a new mapping. Priority,
// trigger and name are kept too.
int32_t op_unregister(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  Record *r = record_of(id, "Interrupt Controller: Invalid interrupt data. Could not Unregister Interrupt");
  if (!r) return -1;
  IrqMask m;
  intc_hal::clear_pending((uint32_t)id);
  intc_hal::disable((uint32_t)id);
  r->routine = nullptr;
  r->context = 0;
  rtos_isr_install((uint32_t)id, nullptr, 0);
  if (r->flags & INTC_FLAG_MPM) mpmint_disable_int(r->mpm_line);
  r->flags &= (uint8_t)~INTC_FLAG_REGISTERED;
  return 0;
}

int32_t op_clear(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not clear it.")) return -1;
  IrqMask m;
  intc_hal::clear_pending((uint32_t)id);
  return 0;
}

int32_t op_enable(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not Enable it")) return -1;
  IrqMask m;
  intc_hal::enable((uint32_t)id);
  return 0;
}

int32_t op_disable(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not Disable it")) return -1;
  IrqMask m;
  intc_hal::disable((uint32_t)id);
  return 0;
}

int32_t op_trigger(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not Disable it.")) return -1;
  IrqMask m;
  // The low 16 ids are software-generated interrupts, which the GIC raises through a request of
  // their own that names the target processor; other lines are raised through their pending bit.
  if (id < kSgiLines)
    intc_hal::software_interrupt((uint32_t)id, kSgiThisProcessor, false);
  else
    intc_hal::set_pending((uint32_t)id);
  return 0;
}

// Reports the raw pending state, so a disabled line can answer 0 here while op_is_pending gives 0
// in *out for it. A result of -1 may mean not pending or a bad id.
int32_t op_status(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not get its status.")) return -1;
  return intc_hal::is_pending((uint32_t)id) ? 0 : -1;
}

int32_t op_set_trigger(uintptr_t, uintptr_t id, uintptr_t trigger, uintptr_t) {
  Record *r = record_of(id, "Interrupt Controller: Invalid interrupt. Could not set the trigger for it");
  if (!r) return -1;
  IrqMask m;
  // The line is off while its trigger changes and comes back only if it was on before; a disabled
  // line stays disabled, with its pending state untouched.
  const bool was_enabled = intc_hal::is_enabled((uint32_t)id);
  if (was_enabled) intc_hal::disable((uint32_t)id);
  gic_set_trigger((uint32_t)id, (uint32_t)trigger);
  if (was_enabled) {
    // A pending edge latched under the old trigger would fire at once.
    intc_hal::clear_pending((uint32_t)id);
    intc_hal::enable((uint32_t)id);
  }
  // Remembered so that a later registration with trigger bits 0 uses this trigger, polarity
  // included.
  r->trigger = (uint8_t)trigger;
  if (r->flags & INTC_FLAG_MPM) mpm_set_trigger(*r, r->trigger);
  return 0;
}

int32_t op_is_pending(uintptr_t, uintptr_t id, uintptr_t out, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not get its pending status.") || !out) return -1;
  *reinterpret_cast<uint32_t *>(out) = intc_hal::is_pending((uint32_t)id) && intc_hal::is_enabled((uint32_t)id);
  return 0;
}

int32_t op_is_enabled(uintptr_t, uintptr_t id, uintptr_t out, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt. Could not get its enabled status.") || !out) return -1;
  *reinterpret_cast<uint32_t *>(out) = intc_hal::is_enabled((uint32_t)id);
  return 0;
}

// Ties an id to a wake-up line, before or after registration. If a routine is already registered
// the line is armed here, otherwise op_register arms it.
int32_t op_map_mpm(uintptr_t, uintptr_t id, uintptr_t line, uintptr_t) {
  Record *r = record_of(
      id, "Interrupt Controller: Invalid interrupt. Could not map it as an MPM interrupt for interrupt id %d.");
  // A line number outside the controller's range is refused without a log message; only a bad id
  // is logged, by record_of.
  if (!r || line >= MPM_LINES) return -1;
  IrqMask m;
  r->mpm_line = (uint8_t)line;
  r->flags |= INTC_FLAG_MPM;
  // The GIC knows level or edge but no polarity, so the wake-up line starts as level high or
  // rising edge. A later op_register or op_set_trigger passes on the exact code.
  mpm_set_trigger(*r, intc_hal::is_edge((uint32_t)id) ? INTC_TRIGGER_RISING : INTC_TRIGGER_LEVEL_HIGH);
  if (r->flags & INTC_FLAG_REGISTERED) mpmint_enable_int(r->mpm_line);
  return 0;
}

int32_t op_any_pending(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!g.ready || !out) return -1;
  // The GIC answers with a reserved id when it has nothing to deliver, so both of those values
  // count as none pending.
  const uint32_t id = intc_hal::highest_pending();
  *reinterpret_cast<uint32_t *>(out) = id == kNoPendingA || id == kNoPendingB ? 0 : 1;
  return 0;
}

// Answers from the GIC and not from the record, so a line set to INTC_TRIGGER_FALLING reads back
// as INTC_TRIGGER_RISING, and a low level as INTC_TRIGGER_LEVEL_HIGH.
int32_t op_get_trigger(uintptr_t, uintptr_t id, uintptr_t out, uintptr_t) {
  if (!record_of(id, "Interrupt Controller: Invalid interrupt data Could not get the trigger for interrupt id %d") ||
      !out)
    return -1;
  *reinterpret_cast<uint32_t *>(out) = intc_hal::is_edge((uint32_t)id) ? INTC_TRIGGER_RISING : INTC_TRIGGER_LEVEL_HIGH;
  return 0;
}

// Fills *out with INTC_INVALID_ID before searching, so a caller that ignores the result does not
// use a stale id. Names come only from the initial table; if two ids share one, the lower id wins.
int32_t op_find_by_name(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  if (!out) return -1;
  auto *id = reinterpret_cast<uint32_t *>(out);
  *id = INTC_INVALID_ID;
  const char *want = reinterpret_cast<const char *>(name);
  if (!g.ready || !want) return -1;
  for (uint32_t i = 0; i < g.count; i++) {
    if (g.records[i].name && std::strcmp(g.records[i].name, want) == 0) {
      *id = i;
      return 0;
    }
  }
  return -1;
}

// Writes to the caller's log, not the driver's own. The states are read line by line without
// masking, so lines may change between entries. The trigger printed is the record's code, with its
// polarity.
int32_t op_log_state(uintptr_t, uintptr_t log, uintptr_t, uintptr_t) {
  auto h = reinterpret_cast<ULogHandle>(log);
  if (!h || !g.ready) return -1;
  ULogFront_RealTimePrintf(h, 0, "Interrupt State log ");
  ULogFront_RealTimePrintf(h, 0,
                           "This log contains Interrupt state of those interrupts that are either fired (i.e. Raw hw "
                           "status shows the interrupt has fired) or enabled");
  for (uint32_t i = 0; i < g.count; i++) {
    const bool en = intc_hal::is_enabled(i), fired = intc_hal::is_pending(i);
    if (en || fired)
      ULogFront_RealTimePrintf(h, 4, "Interrupt: %d Enabled:%d Fired: %d Trigger: %d ", i, en, fired,
                               g.records[i].trigger);
  }
  return 0;
}

int32_t op_power_hook(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 0; }

// Slots 11 and 15 share op_clear, and save and restore share a hook that just answers 0. The
// reserved slot is bound to DalStandard_Fail.
constexpr DalSlotOp kOps[] = {
    {INTC_SLOT_REGISTER, op_register},        {INTC_SLOT_UNREGISTER, op_unregister},
    {INTC_SLOT_CLEAR, op_clear},              {INTC_SLOT_ENABLE, op_enable},
    {INTC_SLOT_DISABLE, op_disable},          {INTC_SLOT_TRIGGER, op_trigger},
    {INTC_SLOT_CLEAR_ALT, op_clear},          {INTC_SLOT_STATUS, op_status},
    {INTC_SLOT_RESERVED, DalStandard_Fail},   {INTC_SLOT_SET_TRIGGER, op_set_trigger},
    {INTC_SLOT_IS_PENDING, op_is_pending},    {INTC_SLOT_IS_ENABLED, op_is_enabled},
    {INTC_SLOT_MAP_MPM, op_map_mpm},          {INTC_SLOT_ANY_PENDING, op_any_pending},
    {INTC_SLOT_SAVE, op_power_hook},          {INTC_SLOT_RESTORE, op_power_hook},
    {INTC_SLOT_GET_TRIGGER, op_get_trigger},  {INTC_SLOT_FIND_BY_NAME, op_find_by_name},
    {INTC_SLOT_LOG_STATE, op_log_state},
};
constexpr auto kTable = dal_driver_table<INTC_SLOT_COUNT>(op_init, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_INTC};

// Calls a slot with the handle itself as the first argument. It checks for a null handle or table
// only; whether the table has the slot, with the intended meaning, depends on the caller having
// the right kind of handle.
int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c) {
  if (!h || !h->table) return -1;
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, c);
}

// Whether the handle is one of the interrupt controller's (another driver's
// table has other operations in these slots).
bool is_controller(const DalDeviceHandle *h) {
  // Walks from the handle through its client context to the device context and compares the device
  // id. A null at any step means no, so callers need no check of their own.
  if (!h || !h->client_context) return false;
  const auto *dev = static_cast<const DalDeviceContext *>(h->client_context->device_context);
  return dev && dev->device_id == DALDEVICEID_INTC;
}

}  // namespace

extern "C" {

const DalDriverRecord intc_dal_driver = {attach, 1, kIds};

int32_t hsu_dal_interrupt_register(DalDeviceHandle *h, uint32_t id, intc_isr_fn isr, uintptr_t arg, uint32_t word) {
  if (!is_controller(h)) return -1;
  // Lives only for the duration of the call, which is enough because op_register copies both
  // words.
  const IntcRoutine rt{isr, arg};
  return call(h, INTC_SLOT_REGISTER, id, reinterpret_cast<uintptr_t>(&rt), word);
}

// A word of 0 keeps the priority and trigger already in the record: those of the initial table or
// the defaults, unless an earlier call changed them.
int32_t intc_register(DalDeviceHandle *h, uint32_t id, intc_isr_fn isr, uintptr_t arg) {
  return hsu_dal_interrupt_register(h, id, isr, arg, 0);
}

int32_t hsu_dal_interrupt_deregister(DalDeviceHandle *h, uint32_t id) {
  return is_controller(h) ? call(h, INTC_SLOT_UNREGISTER, id, 0, 0) : -1;
}
int32_t intc_trigger(DalDeviceHandle *h, uint32_t id) { return call(h, INTC_SLOT_TRIGGER, id, 0, 0); }

int32_t dal_interrupt_is_any_pending(DalDeviceHandle *h, uint32_t *out) {
  // Checked before the table is indexed, since another driver's table may be shorter or hold a
  // different operation at this slot.
  if (!is_controller(h)) return -1;
  return call(h, INTC_SLOT_ANY_PENDING, reinterpret_cast<uintptr_t>(out), 1, 0);
}

}  // extern "C"
