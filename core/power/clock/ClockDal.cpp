// The clock device: its interface table, attach and start-up, and the
// client calls (DDIClock.h). One device context; every client shares one
// static client context.
#include <array>

#include "ClockDriver.h"
#include "DALSys.h"
#include "zelt_boot.h"

namespace clock_ops {
// The operations behind the slots. The refusal of internal nodes sits in the op_ functions below,
// in front of these calls, and the ids arrive here exactly as the client passed them.
int32_t get_clock_id(const char *name, ClockIdType *id);
int32_t enable_clock(ClockIdType id);
int32_t disable_clock(ClockIdType id);
int32_t set_clock_frequency(ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result);
int32_t set_clock_divider(ClockIdType id, uint32_t div);
int32_t invert_clock(ClockIdType id, uint32_t invert);
int32_t reset_clock(ClockIdType id, uint32_t kind);
int32_t is_clock_enabled(ClockIdType id, uint32_t *on);
int32_t is_clock_on(ClockIdType id, uint32_t *on);
int32_t get_clock_frequency(ClockIdType id, uint32_t *hz);
int32_t calc_clock_frequency(ClockIdType id, uint32_t *hz);
int32_t config_clock(ClockIdType id, uint32_t value);
int32_t get_power_domain_id(const char *name, ClockIdType *id);
int32_t enable_power_domain(ClockIdType id);
int32_t disable_power_domain(ClockIdType id);
int32_t get_source_id(const char *name, ClockIdType *id);
int32_t enable_source(ClockIdType id);
int32_t disable_source(ClockIdType id);
int32_t set_source_frequency(ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result);
int32_t get_source_frequency(ClockIdType id, uint32_t *hz);
int32_t select_external_source(ClockIdType id, uint32_t freq, uint32_t number, uint32_t div2x, uint32_t m, uint32_t n,
                               uint32_t n2d);
int32_t set_uart_baud_clock(ClockIdType id, ClockIdType ref, uint32_t num, uint32_t den, uint32_t *result);
}  // namespace clock_ops

namespace {

// Indexes into the interface table. The client calls and kOps both go by these numbers, so
// renumbering one moves its operation for callers already holding the old number. A new slot has
// to stay below kSlotCount, which sizes the table.
enum : uint32_t {
  kSlotGetClockId = 9,
  kSlotEnableClock = 10,
  kSlotDisableClock = 11,
  kSlotSetClockFrequency = 12,
  kSlotSetClockDivider = 13,
  kSlotInvertClock = 14,
  kSlotResetClock = 15,
  kSlotIsClockEnabled = 16,
  kSlotIsClockOn = 17,
  kSlotGetClockFrequency = 18,
  kSlotSelectExternalSource = 19,
  kSlotGetPowerDomainId = 20,
  kSlotEnablePowerDomain = 21,
  kSlotDisablePowerDomain = 22,
  kSlotNothing = 23,
  kSlotGetDriverContext = 24,
  kSlotProcessorSleep = 25,
  kSlotProcessorRestore = 26,
  kSlotCalcClockFrequency = 27,
  kSlotConfigClock = 28,
  kSlotSetUARTBaudClock = 29,
  kSlotLogState = 30,
  kSlotGetSourceId = 31,
  kSlotEnableSource = 32,
  kSlotDisableSource = 33,
  kSlotSetSourceFrequency = 34,
  kSlotGetSourceFrequency = 35,
  kSlotSetCPUMaxFrequency = 36,
  kSlotCount = 37,
};

// Operations of more than three words take the rest as one record.
struct FreqArgs {
  uint32_t match;
  uint32_t *result;
};
// Filled on the caller's stack in DalClock_SelectExternalSource and passed by address, so an
// operation has to read it before it returns and may not keep the pointer.
struct ExternalArgs {
  uint32_t number, div2x, m, n, n2d;
};
// The ratio num/den and the place for the resulting rate. As with the other records, it lives just
// as long as the client call.
struct BaudArgs {
  uint32_t num, den;
  uint32_t *result;
};

// An id is the address of a ClockNode. Zero answers false, so a null id is not refused here but
// goes on to the operation; a non-zero id is dereferenced at once and has to come from a look-up.
bool internal_clock(uintptr_t id) {
  const auto *n = reinterpret_cast<const ClockNode *>(id);
  return n && (n->flags & kNodeInternal);
}
// A clock's rate belongs to its domain, which its sibling clocks share, so a rate change is judged
// by the domain's flag as well. A clock with no domain counts as not internal.
bool internal_domain(uintptr_t id) {
  const auto *n = reinterpret_cast<const ClockNode *>(id);
  return n && n->domain && (n->domain->flags & kNodeInternal);
}
// The same rule for power domains, whose ids are addresses of ClockPowerDomainNode. Passing a
// clock's id here would read the wrong structure.
bool internal_power(uintptr_t id) {
  const auto *p = reinterpret_cast<const ClockPowerDomainNode *>(id);
  return p && (p->flags & kNodeInternal);
}

// Turns a table word back into the pointer the client packed with w(). Zero becomes a null
// pointer, which the caller has to expect.
template <typename T>
T *out(uintptr_t p) {
  return reinterpret_cast<T *>(p);
}

// The look-ups by name take no internal check, so an internal clock can still be looked up; it is
// refused when its id is used. The unnamed first word is the device handle.
int32_t op_get_clock_id(uintptr_t, uintptr_t name, uintptr_t id, uintptr_t) {
  return clock_ops::get_clock_id(reinterpret_cast<const char *>(name), out<ClockIdType>(id));
}
// Defines a slot function that tests the id before the body is evaluated. On a refusal nothing is
// written through a, so a caller's output word keeps its old value and just the return code tells.
// The void casts quiet the warning for bodies that leave a or b unused.
#define CLOCK_GUARDED(fn, body)                                            \
  int32_t fn(uintptr_t, uintptr_t id, uintptr_t a, uintptr_t b) {         \
    (void)a;                                                               \
    (void)b;                                                               \
    if (internal_clock(id)) return CLOCK_ERROR;                            \
    return body;                                                           \
  }
// These go by the clock's own flag alone; the flag of its domain does not stop them, unlike the
// rate change below.
CLOCK_GUARDED(op_enable_clock, clock_ops::enable_clock(id))
CLOCK_GUARDED(op_disable_clock, clock_ops::disable_clock(id))
CLOCK_GUARDED(op_set_clock_divider, clock_ops::set_clock_divider(id, (uint32_t)a))
CLOCK_GUARDED(op_invert_clock, clock_ops::invert_clock(id, (uint32_t)a))
CLOCK_GUARDED(op_reset_clock, clock_ops::reset_clock(id, (uint32_t)a))
CLOCK_GUARDED(op_is_clock_enabled, clock_ops::is_clock_enabled(id, out<uint32_t>(a)))
CLOCK_GUARDED(op_is_clock_on, clock_ops::is_clock_on(id, out<uint32_t>(a)))
CLOCK_GUARDED(op_get_clock_frequency, clock_ops::get_clock_frequency(id, out<uint32_t>(a)))
CLOCK_GUARDED(op_calc_clock_frequency, clock_ops::calc_clock_frequency(id, out<uint32_t>(a)))
CLOCK_GUARDED(op_config_clock, clock_ops::config_clock(id, (uint32_t)a))
#undef CLOCK_GUARDED

int32_t op_set_clock_frequency(uintptr_t, uintptr_t id, uintptr_t freq, uintptr_t args) {
  const FreqArgs *f = out<FreqArgs>(args);
  // Cleared before the refusals, so a caller that looks at the result and not the return code
  // reads 0 Hz instead of whatever its variable held. A null result pointer is allowed at this
  // point.
  if (f && f->result) *f->result = 0;
  // Tested ahead of the missing record, so an internal clock gives CLOCK_ERROR even when args is
  // null.
  if (internal_clock(id) || internal_domain(id)) return CLOCK_ERROR;
  if (!f) return CLOCK_ERROR_NULL;
  return clock_ops::set_clock_frequency(id, (uint32_t)freq, f->match, f->result);
}
int32_t op_get_power_domain_id(uintptr_t, uintptr_t name, uintptr_t id, uintptr_t) {
  return clock_ops::get_power_domain_id(reinterpret_cast<const char *>(name), out<ClockIdType>(id));
}
int32_t op_enable_power_domain(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  return internal_power(id) ? CLOCK_ERROR : clock_ops::enable_power_domain(id);
}
int32_t op_disable_power_domain(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) {
  return internal_power(id) ? CLOCK_ERROR : clock_ops::disable_power_domain(id);
}
int32_t op_get_driver_context(uintptr_t, uintptr_t ctx, uintptr_t, uintptr_t) {
  // Hands out the address of the driver's single context, not a copy, so the client sees and can
  // change live state.
  if (!ctx) return CLOCK_ERROR_NULL;
  *out<uintptr_t>(ctx) = reinterpret_cast<uintptr_t>(&Clock_Context());
  return CLOCK_SUCCESS;
}
int32_t op_get_source_id(uintptr_t, uintptr_t name, uintptr_t id, uintptr_t) {
  return clock_ops::get_source_id(reinterpret_cast<const char *>(name), out<ClockIdType>(id));
}
// Sources have no internal check: the id goes straight to the operation.
int32_t op_enable_source(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return clock_ops::enable_source(id); }
int32_t op_disable_source(uintptr_t, uintptr_t id, uintptr_t, uintptr_t) { return clock_ops::disable_source(id); }
int32_t op_set_source_frequency(uintptr_t, uintptr_t id, uintptr_t freq, uintptr_t args) {
  // Unlike the clock's rate change, this leaves the result word untouched when it returns here;
  // clearing it is left to the operation.
  const FreqArgs *f = out<FreqArgs>(args);
  if (!f) return CLOCK_ERROR_NULL;
  return clock_ops::set_source_frequency(id, (uint32_t)freq, f->match, f->result);
}
int32_t op_get_source_frequency(uintptr_t, uintptr_t id, uintptr_t hz, uintptr_t) {
  return clock_ops::get_source_frequency(id, out<uint32_t>(hz));
}

// The seven values of the call arrive as id, freq and a record of five. The clock's flag is tested
// before the record, so an internal clock is reported as CLOCK_ERROR whether or not the record is
// there.
int32_t op_select_external_source(uintptr_t, uintptr_t id, uintptr_t freq, uintptr_t args) {
  const ExternalArgs *x = out<ExternalArgs>(args);
  if (internal_clock(id)) return CLOCK_ERROR;
  if (!x) return CLOCK_ERROR_NULL;
  return clock_ops::select_external_source(id, (uint32_t)freq, x->number, x->div2x, x->m, x->n, x->n2d);
}
int32_t op_set_uart_baud_clock(uintptr_t, uintptr_t id, uintptr_t ref, uintptr_t args) {
  const BaudArgs *x = out<BaudArgs>(args);
  // Same order as the rate change: clear the result, refuse an internal clock, then report a
  // missing record. Just the clock being set is tested; ref passes on unchecked.
  if (x && x->result) *x->result = 0;
  if (internal_clock(id)) return CLOCK_ERROR;
  if (!x) return CLOCK_ERROR_NULL;
  return clock_ops::set_uart_baud_clock(id, ref, x->num, x->den, x->result);
}
// Sleep and restore act on the processor and take no node id, so both words are plain numbers cut
// to 32 bits.
int32_t op_processor_sleep(uintptr_t, uintptr_t mode, uintptr_t flags, uintptr_t) {
  return Clock_ProcessorSleep((uint32_t)mode, (uint32_t)flags);
}
int32_t op_processor_restore(uintptr_t, uintptr_t mode, uintptr_t flags, uintptr_t) {
  return Clock_ProcessorRestore((uint32_t)mode, (uint32_t)flags);
}
int32_t op_set_cpu_max(uintptr_t, uintptr_t direct, uintptr_t hz, uintptr_t) {
  // Any non-zero word counts as true; hz is an output pointer and is passed on even when null.
  return Clock_SetCPUMaxFrequencyAtCurrentVoltage(direct != 0, out<uint32_t>(hz));
}
int32_t op_log_state(uintptr_t, uintptr_t log, uintptr_t flags, uintptr_t) {
  return Clock_LogState(reinterpret_cast<ULogHandle>(log), (uint32_t)flags);
}

// Reports the version built into this device; the record and its length are passed on as the
// client gave them.
int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(CLOCK_INTERFACE_VERSION, rec, len);
}

// The device's start-up, run inside the framework's first attach (under
// its mutex, so once): the driver, then the light apps check that the
// device answers a look-up.
int32_t driver_init(DalDriverContext *) {
  // The look-up runs just when the driver came up, so an ordinary failure is returned to the
  // framework, while a driver that started but cannot find this clock stops the system. The name
  // therefore has to stay among the hardware layer's clocks.
  ClockDriverContext &c = Clock_Context();
  const int32_t r = Clock_DriverInit(c);
  ClockNode *prng = nullptr;
  if (r == CLOCK_SUCCESS && Clock_FindClock(c, "gcc_prng_ahb_clk", &prng) != CLOCK_SUCCESS)
    Clock_Fatal("ClockFwk", 339);
  return r;
}

// Frees the nodes, and since ids are node addresses, every id a client still holds dangles from
// here on. Clients have to look their ids up again after the next start.
int32_t driver_deinit(DalDriverContext *) {
  Clock_DriverDeInit(Clock_Context());
  return 0;
}

// Each entry names its own slot, so the list need not follow slot order: slot 19 stands after slot
// 24 here. An operation added to the enum also needs its line in this list to be reachable.
constexpr DalSlotOp kOps[] = {
    {kSlotGetClockId, op_get_clock_id},
    {kSlotEnableClock, op_enable_clock},
    {kSlotDisableClock, op_disable_clock},
    {kSlotSetClockFrequency, op_set_clock_frequency},
    {kSlotSetClockDivider, op_set_clock_divider},
    {kSlotInvertClock, op_invert_clock},
    {kSlotResetClock, op_reset_clock},
    {kSlotIsClockEnabled, op_is_clock_enabled},
    {kSlotIsClockOn, op_is_clock_on},
    {kSlotGetClockFrequency, op_get_clock_frequency},
    {kSlotGetPowerDomainId, op_get_power_domain_id},
    {kSlotEnablePowerDomain, op_enable_power_domain},
    {kSlotDisablePowerDomain, op_disable_power_domain},
    {kSlotNothing, DalStandard_Zero},
    {kSlotGetDriverContext, op_get_driver_context},
    {kSlotSelectExternalSource, op_select_external_source},
    {kSlotProcessorSleep, op_processor_sleep},
    {kSlotProcessorRestore, op_processor_restore},
    {kSlotSetUARTBaudClock, op_set_uart_baud_clock},
    {kSlotSetCPUMaxFrequency, op_set_cpu_max},
    {kSlotCalcClockFrequency, op_calc_clock_frequency},
    {kSlotConfigClock, op_config_clock},
    {kSlotLogState, op_log_state},
    {kSlotGetSourceId, op_get_source_id},
    {kSlotEnableSource, op_enable_source},
    {kSlotDisableSource, op_disable_source},
    {kSlotSetSourceFrequency, op_set_source_frequency},
    {kSlotGetSourceFrequency, op_get_source_frequency},
};
// Computed at compile time, so it is complete before any static initialiser or attach can run.
constexpr auto kTable = dal_driver_table<kSlotCount>(DalStandard_Zero, op_info, kOps);

// Storage for the device context, lent to g_driver by pointer. The element type has to match the
// sizeof given there.
std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{driver_init, driver_deinit, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
DalClientContext g_client;

// Passes the framework the static driver, table and client contexts, so attaching again makes no
// second copy of the device's state on this side.
int32_t attach(const char *name, uint32_t id, DalDeviceHandle **h) {
  return DalDriver_StandardAttach(name, id, h, &g_driver, kTable.data(), 0, &g_client, nullptr);
}

// The record below states the length of this list as 1; a second id needs that number raised too.
constexpr uint32_t kIds[] = {DALDEVICEID_CLOCK};

// The handle clock_regime_init holds; null means it has not attached yet in this boot.
DalDeviceHandle *g_regime = nullptr;
// The device handles belong to one boot: the next attaches afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_regime = nullptr; });

// The one path from a client function to a slot. DalClock_EnableClock(h, id) becomes table[10](h,
// id, 0, 0), which lands in op_enable_clock. A null handle or table gives CLOCK_ERROR_NULL; the
// slot number itself is not tested, so callers pass the enum's constants.
int32_t call(DalDeviceHandle *h, uint32_t slot, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  if (!h || !h->table) return CLOCK_ERROR_NULL;
  return h->table[slot](reinterpret_cast<uintptr_t>(h), a, b, c);
}
// Packs a pointer into a table word; out<T>() is its counterpart on the other side.
uintptr_t w(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

extern "C" {

const DalDriverRecord clock_dal_driver = {attach, 1, kIds};

// Repeated calls do nothing once a handle is held. The attach result is not passed on, and while
// the handle is still null the next call tries again.
void clock_regime_init(void) {
  if (!g_regime) DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_regime);
}

int32_t DalClock_GetClockId(DalDeviceHandle *h, const char *name, ClockIdType *id) {
  return call(h, kSlotGetClockId, w(name), w(id));
}
int32_t DalClock_EnableClock(DalDeviceHandle *h, ClockIdType id) { return call(h, kSlotEnableClock, id); }
int32_t DalClock_DisableClock(DalDeviceHandle *h, ClockIdType id) { return call(h, kSlotDisableClock, id); }
int32_t DalClock_SetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match,
                                   uint32_t *result) {
  // The rate call has more values than the three words a slot can carry after the handle. The
  // record may sit on this stack frame because the slot function runs and returns before the frame
  // ends.
  FreqArgs args{match, result};
  return call(h, kSlotSetClockFrequency, id, freq, w(&args));
}
int32_t DalClock_SetClockDivider(DalDeviceHandle *h, ClockIdType id, uint32_t d) {
  return call(h, kSlotSetClockDivider, id, d);
}
int32_t DalClock_InvertClock(DalDeviceHandle *h, ClockIdType id, uint32_t inv) {
  return call(h, kSlotInvertClock, id, inv);
}
int32_t DalClock_ResetClock(DalDeviceHandle *h, ClockIdType id, uint32_t kind) {
  return call(h, kSlotResetClock, id, kind);
}
int32_t DalClock_IsClockEnabled(DalDeviceHandle *h, ClockIdType id, uint32_t *on) {
  return call(h, kSlotIsClockEnabled, id, w(on));
}
int32_t DalClock_IsClockOn(DalDeviceHandle *h, ClockIdType id, uint32_t *on) {
  return call(h, kSlotIsClockOn, id, w(on));
}
int32_t DalClock_GetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz) {
  return call(h, kSlotGetClockFrequency, id, w(hz));
}
int32_t DalClock_CalcClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz) {
  return call(h, kSlotCalcClockFrequency, id, w(hz));
}
int32_t DalClock_ConfigClock(DalDeviceHandle *h, ClockIdType id, uint32_t value) {
  return call(h, kSlotConfigClock, id, value);
}
int32_t DalClock_SelectExternalSource(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t number,
                                      uint32_t div2x, uint32_t m, uint32_t n, uint32_t n2d) {
  // Field order matters, as the record is filled by position: number, div2x, m, n, n2d. All five
  // are uint32_t, so a swap would compile without a warning.
  ExternalArgs args{number, div2x, m, n, n2d};
  return call(h, kSlotSelectExternalSource, id, freq, w(&args));
}
// id is the clock to set and ref a second clock; both go as plain words, and num, den and result
// travel in the record.
int32_t DalClock_SetUARTBaudClock(DalDeviceHandle *h, ClockIdType id, ClockIdType ref, uint32_t num, uint32_t den,
                                  uint32_t *result) {
  BaudArgs args{num, den, result};
  return call(h, kSlotSetUARTBaudClock, id, ref, w(&args));
}
int32_t DalClock_ProcessorSleep(DalDeviceHandle *h, uint32_t mode, uint32_t flags) {
  return call(h, kSlotProcessorSleep, mode, flags);
}
int32_t DalClock_ProcessorRestore(DalDeviceHandle *h, uint32_t mode, uint32_t flags) {
  return call(h, kSlotProcessorRestore, mode, flags);
}
int32_t DalClock_SetCPUMaxFrequencyAtCurrentVoltage(DalDeviceHandle *h, uint32_t direct, uint32_t *hz) {
  return call(h, kSlotSetCPUMaxFrequency, direct, w(hz));
}
int32_t DalClock_LogState(DalDeviceHandle *h, ULogHandle log, uint32_t flags) {
  return call(h, kSlotLogState, w(log), flags);
}
// The caller gets an untyped pointer to the driver's own context; it stays valid as an address,
// but the nodes reached through it are replaced when the driver restarts.
int32_t DalClock_GetDriverContext(DalDeviceHandle *h, void **ctx) {
  return call(h, kSlotGetDriverContext, w(ctx));
}
int32_t DalClock_GetPowerDomainId(DalDeviceHandle *h, const char *name, ClockIdType *id) {
  return call(h, kSlotGetPowerDomainId, w(name), w(id));
}
// A power domain id comes from DalClock_GetPowerDomainId. Clock, source and power domain ids share
// one type, so the compiler does not catch a mix-up.
int32_t DalClock_EnablePowerDomain(DalDeviceHandle *h, ClockIdType id) { return call(h, kSlotEnablePowerDomain, id); }
int32_t DalClock_DisablePowerDomain(DalDeviceHandle *h, ClockIdType id) {
  return call(h, kSlotDisablePowerDomain, id);
}
int32_t DalClock_GetSourceId(DalDeviceHandle *h, const char *name, ClockIdType *id) {
  return call(h, kSlotGetSourceId, w(name), w(id));
}
int32_t DalClock_EnableSource(DalDeviceHandle *h, ClockIdType id) { return call(h, kSlotEnableSource, id); }
int32_t DalClock_DisableSource(DalDeviceHandle *h, ClockIdType id) { return call(h, kSlotDisableSource, id); }
int32_t DalClock_SetSourceFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match,
                                    uint32_t *result) {
  // Uses the same record as the clock's rate change, which is why both slots unpack FreqArgs.
  FreqArgs args{match, result};
  return call(h, kSlotSetSourceFrequency, id, freq, w(&args));
}
int32_t DalClock_GetSourceFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz) {
  return call(h, kSlotGetSourceFrequency, id, w(hz));
}

}  // extern "C"
