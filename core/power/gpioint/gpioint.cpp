// The GPIO interrupt controller (gpioint.h). A pin record holds its
// routine, context, trigger, enabled mark and the direct-connect line it
// uses (none: summary-routed). Registering a summary pin programs its
// trigger, clears a stale status and enables it; the summary handler serves
// every latched, enabled pin once per interrupt, lowest pin first. A direct
// pin is routed to its line and its routine registered with the interrupt
// controller (both edges through a trampoline that re-arms the opposite
// edge). While summary pins are enabled the crystal vote "tramp_gpio" is 1.
#include "gpioint.h"

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "err.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "intc_dal.h"
#include "mpmint.h"
#include "npa.h"
#include "tlmm.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {


constexpr uint32_t kNoLine = 0xFF;
constexpr uint32_t kFreePin = 0xFFFF;

struct PinRecord {
  gpioint_isr_fn isr;
  uintptr_t context;
  uint32_t spurious;
  uint8_t trigger;
  bool enabled;
  uint8_t line;       // index into the direct-connect map, kNoLine: summary
  uint8_t armed_edge;  // both-edge direct pins: the edge the line waits for
};

struct DirectLine {
  uint32_t pin;  // kFreePin: free
  uint32_t irq;
  uint32_t index;  // the pin controller's direct-connect register
};

PinRecord g_pin[GPIOINT_PIN_COUNT];
DirectLine g_direct[GPIOINT_DIRECT_LINES_MAX];
uint32_t g_direct_count;
uint32_t g_platform;
uint32_t g_summary_irq = HW_GPIO_SUMMARY_IRQ;
DalDeviceHandle *g_intc;
npa_client_handle g_xo;
zelt_mutex_t g_lock;
bool g_ready;
bool g_refused;  // the board's configuration is corrupt
uint32_t g_enabled_count, g_spurious;
ULogHandle g_log;  // "GPIOInt Log"

// The controller is set up again at each boot: its log, its interrupt
// controller handle and its crystal client were the last boot's, and the
// kernel forgot the summary line's handler.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ready = g_refused = false;
  g_log = nullptr;
  g_intc = nullptr;
  g_xo = nullptr;
  g_enabled_count = g_spurious = 0;
});

uint32_t prop_u32(const DALSYSPropertyHandle &h, const char *name, uint32_t def) {
  uint32_t v = def;
  dal_prop_get_u32_default(&h, name, &v, def);
  return v;
}

// The crystal vote follows the enabled summary pins. Caller holds g_lock.
void refresh_xo_vote() {
  if (!g_xo) return;
  if (g_enabled_count)
    npa_issue_required_request(g_xo, 1);
  else
    npa_cancel_request(g_xo);
}

const char *g_xo_name = GPIOINT_XO_DEFAULT;

void xo_available(void *, uint32_t, void *, uint32_t) {
  npa_client_handle c = npa_create_sync_client(g_xo_name, GPIOINT_XO_CLIENT, NPA_CLIENT_REQUIRED);
  if (!c) ERR_FATAL_AT("GPIOInt", __LINE__, 0, 0, 0);
  zelt_pimutex_guard g(&g_lock);
  g_xo = c;
  refresh_xo_vote();
}

uint32_t g_base = HW_GPIO_BASE;  // the pin controller's interrupt registers
uint32_t reg(uint32_t pin, uint32_t off) { return g_base + pin * HW_GPIO_STRIDE + off; }

// The client's trigger as the pin's detection and polarity: level high
// (0, 1), level low (0, 0), rising (1, 1), falling (2, 1), both (3, kept:
// no polarity is written here).
uint32_t hw_trigger(uint32_t t) {
  static constexpr uint32_t kMap[] = {
      HW_GPIO_DETECT_LEVEL << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_LEVEL << HW_GPIO_INTR_DETECT_SHIFT,
      HW_GPIO_DETECT_RISING << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_FALLING << HW_GPIO_INTR_DETECT_SHIFT | HW_GPIO_INTR_POLARITY,
      HW_GPIO_DETECT_BOTH << HW_GPIO_INTR_DETECT_SHIFT};
  return kMap[t];
}
bool is_edge(uint32_t t) { return t >= GPIOINT_TRIGGER_RISING; }

// This processor's code in the pin controller's target field.
uint32_t g_processor = 1;
uint32_t target_field(uint32_t processor) {
  static constexpr uint32_t kField[] = {0xA0, 0x20, 0x40, 0x60, 0x80, 0x00};
  return processor < sizeof kField / sizeof kField[0] ? kField[processor] : 0xE0;
}

// A summary pin: this processor as its target, taken by the summary
// interrupt (0x10), its trigger and enable.
void program(uint32_t pin, bool on) {
  const PinRecord &r = g_pin[pin];
  hw_write32(reg(pin, HW_GPIO_INTR_CFG), target_field(g_processor) | HW_GPIO_INTR_ROUTED | hw_trigger(r.trigger) |
                                             (on ? HW_GPIO_INTR_ENABLE : 0));
}

// A pin not below the controller's count (or any pin before start-up) is
// refused with the operation's own message.
#define REFUSE_BAD_GPIO(gpio, fmt)                                          \
  do {                                                                      \
    if (!g_ready || (gpio) >= GPIOINT_PIN_COUNT) {                          \
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, fmt, (unsigned)(gpio)); \
      return -1;                                                            \
    }                                                                       \
  } while (0)

// Counts the enabled summary pins the crystal vote follows. A pin with a
// wake-up line wakes the chip through it, crystal off, and is not counted
// (the lines are mapped once, at the wake-up controller's start-up).
void mark_enabled(PinRecord &r, bool on) {
  if (r.enabled == on) return;
  r.enabled = on;
  if (mpmint_gpio_line((uint32_t)(&r - g_pin)) >= 0) return;
  g_enabled_count += on ? 1 : (uint32_t)-1;
}

int raise_direct(uint32_t line);

void summary_isr(uintptr_t) {
  for (uint32_t pin = 0; pin < GPIOINT_PIN_COUNT; pin++) {
    PinRecord &r = g_pin[pin];
    // A wake-up the power processor kept is re-raised as a soft pending mark.
    const bool soft = GPIOIntr_TakeSoftPending(pin) != 0;
    if (!r.enabled || !(soft || hw_read32(reg(pin, HW_GPIO_INTR_STATUS)) != 0)) continue;
    // A direct pin's kept wake-up is raised on its own line.
    if (soft && r.line != kNoLine) {
      (void)raise_direct(r.line);
      continue;
    }
    if ((hw_read32(reg(pin, HW_GPIO_INTR_CFG)) & HW_GPIO_INTR_TARGET_MASK) != target_field(g_processor)) continue;
    if (!r.isr) {
      r.spurious++;
      g_spurious++;
      program(pin, false);
      mark_enabled(r, false);
      hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
      continue;
    }
    const bool edge = is_edge(r.trigger);
    if (edge) hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
    r.isr(r.context);
    if (!edge) hw_write32(reg(pin, HW_GPIO_INTR_STATUS), 0);
  }
}

// ---- direct-connect lines -------------------------------------------------

uint32_t direct_reg(uint32_t index) { return g_base + HW_GPIO_DIRECT_OFFSET + 4 * index; }

// The line a pin uses, or the first free one; kNoLine when none. Caller
// holds g_lock.
uint32_t find_line(uint32_t gpio) {
  uint32_t free_line = kNoLine;
  for (uint32_t k = 0; k < g_direct_count; k++) {
    if (g_direct[k].pin == gpio) return k;
    if (g_direct[k].pin == kFreePin && free_line == kNoLine) free_line = k;
  }
  return free_line;
}

bool polarity_high(uint32_t trigger) {
  return trigger == GPIOINT_TRIGGER_HIGH || trigger == GPIOINT_TRIGGER_RISING;
}

// Routes the pin to its line with the given polarity (raw status on in the
// pin's configuration). Caller holds g_lock.
void route(uint32_t gpio, uint32_t line, bool high) {
  hw_write32(direct_reg(g_direct[line].index), (gpio & HW_GPIO_DIRECT_PIN_MASK) | (high ? HW_GPIO_DIRECT_POLARITY : 0));
  hw_write32(reg(gpio, HW_GPIO_INTR_CFG), HW_GPIO_INTR_RAW_STATUS);
}

void unroute(uint32_t gpio) { hw_write32(reg(gpio, HW_GPIO_INTR_CFG), 0); }

// Both edges on a direct line: the line waits for one edge; each interrupt
// arms the other one, then calls the client.
void both_edge_trampoline(uintptr_t pin) {
  PinRecord &r = g_pin[pin];
  const bool was_rising = r.armed_edge == GPIOINT_TRIGGER_RISING;
  r.armed_edge = was_rising ? GPIOINT_TRIGGER_FALLING : GPIOINT_TRIGGER_RISING;
  route((uint32_t)pin, r.line, !was_rising);
  if (r.isr) r.isr(r.context);
}

// Configures a direct pin: its line's polarity and the interrupt controller's
// registration. Caller holds g_lock. 0 or -1.
int configure_direct(uint32_t gpio, uint32_t priority) {
  PinRecord &r = g_pin[gpio];
  DirectLine &l = g_direct[r.line];
  uint32_t trigger = r.trigger;
  intc_isr_fn routine = reinterpret_cast<intc_isr_fn>(r.isr);
  uintptr_t context = r.context;
  if (trigger == GPIOINT_TRIGGER_BOTH) {
    uint32_t high = 0;
    (void)TLMM_GpioIn(gpio, &high);
    trigger = high ? GPIOINT_TRIGGER_FALLING : GPIOINT_TRIGGER_RISING;
    r.armed_edge = (uint8_t)trigger;
    routine = both_edge_trampoline;
    context = gpio;
  }
  route(gpio, r.line, polarity_high(trigger));
  l.pin = gpio;
  return hsu_dal_interrupt_register(g_intc, l.irq, routine, context,
                          INTC_WORD(priority, gpioint_direct_trigger(trigger, g_platform)));
}

void release_direct(uint32_t gpio) {
  PinRecord &r = g_pin[gpio];
  if (r.line == kNoLine) return;
  (void)hsu_dal_interrupt_deregister(g_intc, g_direct[r.line].irq);
  unroute(gpio);
  g_direct[r.line].pin = kFreePin;
  r.line = kNoLine;
}

int h_call(uint32_t slot, uint32_t irq) {
  if (!g_intc || !g_intc->table) return -1;
  return g_intc->table[slot](reinterpret_cast<uintptr_t>(g_intc), irq, 0, 0);
}

int raise_direct(uint32_t line) { return h_call(INTC_SLOT_TRIGGER, g_direct[line].irq); }

enum class Board { kNone, kGood, kCorrupt };


Board corrupt(const char *why) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s", why);
  if (g_log) ULogFront_RealTimePrintf(g_log, 1, "%s", why);
  return Board::kCorrupt;
}

// The pin controller's interrupt registers through the register-mapping
// device (by physical address); without that device the address itself.
uint32_t map_base(uint32_t physical) {
  DalDeviceHandle *hwio = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) != 0 || !hwio) return physical;
  uintptr_t mapped = 0;
  const bool ok = DalHWIO_MapRegionByAddress(hwio, physical, &mapped) == 0 && mapped;
  DAL_DeviceDetach(hwio);
  return ok ? (uint32_t)mapped : physical;
}

// The board's properties, read in order; the first one missing or wrong
// names itself and leaves the controller refusing every call.
Board read_config() {
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandle(DALDEVICEID_GPIOINT_DEV, &h) != 0) return Board::kNone;
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, "PROCESSOR", 0, &v) != 0 ||
      DALSYS_GetPropertyValue(&h, "XO_SHUTDOWN_RSRC", 0, &v) != 0 || !v.value)
    return corrupt("GPIO Interrupt Controller: Target Data is corrupt");
  g_xo_name = reinterpret_cast<const char *>(v.value);
  g_processor = prop_u32(h, "PROCESSOR", 1);
  if (DALSYS_GetPropertyValue(&h, "GPIOINT_PHYSICAL_ADDRESS", 0, &v) != 0)
    return corrupt("GPIO Interrupt Controller: could not get a base address for GPIOInt");
  const auto physical = (uint32_t)v.value;
  if (DALSYS_GetPropertyValue(&h, "INTERRUPT_PLATFORM", 0, &v) != 0)
    return corrupt("GPIO Interrupt Controller: could not the main interrupt controller for GPIOInt");
  g_platform = (uint32_t)v.value;
  const uint32_t n = prop_u32(h, "NUMBER_OF_DIRECT_CONNECT_INTERRUPTS", 0);
  if (n > GPIOINT_DIRECT_LINES_MAX) return corrupt("GPIO Interrupt Controller: Invalid Config Data ");
  if (DALSYS_GetPropertyValue(&h, "SUMMARY_INTR_ID", 0, &v) != 0)
    return corrupt("GPIO Interrupt Controller: summary intr id is corrupt");
  g_summary_irq = (uint32_t)v.value;
  DALSYSPropertyVar map{};
  if (n && (DALSYS_GetPropertyValue(&h, "DIRECT_CONNECT_CONFIG_MAP", 0, &map) != 0 || !map.value ||
            map.length < 3 * n))
    return corrupt("GPIO Interrupt Controller: gpioint_config_map is corrupt");
  const auto *w = reinterpret_cast<const uint32_t *>(map.value);
  for (uint32_t k = 0; k < n; k++) g_direct[k] = DirectLine{w[3 * k], w[3 * k + 1], w[3 * k + 2]};
  g_direct_count = n;
  g_base = map_base(physical);
  return Board::kGood;
}

}  // namespace

extern "C" {

uint32_t gpioint_direct_trigger(uint32_t trigger, uint32_t platform) {
  const bool no_low = platform == 1 || platform == 2;
  switch (trigger) {
    case GPIOINT_TRIGGER_HIGH: return INTC_TRIGGER_LEVEL_HIGH;
    case GPIOINT_TRIGGER_LOW: return no_low ? INTC_TRIGGER_LEVEL_HIGH : INTC_TRIGGER_LEVEL_LOW;
    case GPIOINT_TRIGGER_RISING: return INTC_TRIGGER_RISING;
    case GPIOINT_TRIGGER_FALLING: return no_low ? INTC_TRIGGER_RISING : INTC_TRIGGER_FALLING;
    default: return 1;
  }
}

void gpioint_init(void) {
  if (g_ready || g_refused) return;
  if (!g_log) {
    ULogFront_RealTimeInit(&g_log, "GPIOInt Log", 512, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    if (g_log) ULogFront_RealTimePrintf(g_log, 0, "Content-Type: text/tagged-log-1.0;");
  }
  if (zelt_pimutex_init(&g_lock) != 0) return;
  for (PinRecord &r : g_pin) r = PinRecord{nullptr, 0, 0, 0, false, (uint8_t)kNoLine, 0};
  // Without a board configuration the controller runs its least form:
  // summary pins only, the line installed in the kernel directly, no vote.
  const Board board = read_config();
  if (board == Board::kCorrupt) {
    g_refused = true;
    return;
  }
  if (board == Board::kGood && DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_intc) != 0) g_intc = nullptr;
  if (!g_intc) g_direct_count = 0;  // direct lines need the interrupt controller
  if (!g_intc || intc_register(g_intc, g_summary_irq, summary_isr, 0) != 0) {
    rtos_isr_install(g_summary_irq, summary_isr, 0);
    hw_intc_enable(g_summary_irq, 1);
  }
  if (board == Board::kGood) npa_resource_available_cb(g_xo_name, xo_available, nullptr);
  g_ready = true;
}

int GPIOIntr_RegisterIsrEx(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context, uint32_t flags) {
  gpioint_init();
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_RegisterIsr : This GPIO %u is not supported");
  if (!isr || trigger > GPIOINT_TRIGGER_BOTH) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.isr && r.isr != isr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIOIntr_RegisterIsr:This GPIO %u is already assigned",
                (unsigned)gpio);
    return -1;
  }
  const uint32_t line = gpio <= HW_GPIO_DIRECT_PIN_MASK ? find_line(gpio) : kNoLine;
  if ((flags & GPIOINT_FLAG_DIRECT) && line == kNoLine) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio %u",
                (unsigned)gpio);
    return -1;
  }
  r.isr = isr;
  r.context = context;
  r.trigger = (uint8_t)trigger;
  (void)GPIOIntr_SetWakeupTrigger(gpio, trigger);
  if (line != kNoLine) {
    r.line = (uint8_t)line;
    if (configure_direct(gpio, (flags >> 16) & 0xFF) != 0) {
      release_direct(gpio);
      r.isr = nullptr;
      r.context = 0;
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio %u",
                  (unsigned)gpio);
      return -1;
    }
    r.enabled = true;
    return 0;
  }
  // The pin controller latches a change of trigger at once here; the
  // hardware's settling time before the status is cleared is not modelled.
  program(gpio, false);
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 0);
  mark_enabled(r, true);
  program(gpio, true);
  refresh_xo_vote();
  return 0;
}

int GPIOIntr_RegisterIsr(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context) {
  return GPIOIntr_RegisterIsrEx(gpio, trigger, isr, context, 0);
}

int GPIOIntr_DeregisterIsr(uint32_t gpio, gpioint_isr_fn isr) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_DeregisterIsr : invalid GPIO %u");
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.isr != isr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "GPIO Interrupt Controller: : invalid GPIO %u", (unsigned)gpio);
    return -1;
  }
  if (r.line != kNoLine) {
    release_direct(gpio);
    r.enabled = false;
  } else {
    program(gpio, false);
    mark_enabled(r, false);
    refresh_xo_vote();
  }
  r.isr = nullptr;
  r.context = 0;
  return 0;
}

int GPIOIntr_SetTrigger(uint32_t gpio, uint32_t trigger) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_SetTrigger : This GPIO %u is invalid");
  if (trigger > GPIOINT_TRIGGER_BOTH) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  r.trigger = (uint8_t)trigger;
  (void)GPIOIntr_SetWakeupTrigger(gpio, trigger);
  if (r.line != kNoLine && r.isr) return configure_direct(gpio, 0);
  program(gpio, r.enabled);
  return 0;
}

int GPIOIntr_EnableInterrupt(uint32_t gpio) {
  REFUSE_BAD_GPIO(gpio, "GPIO Interrupt Controller: This GPIO %u to be triggered is not supported");
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.line != kNoLine) {
    route(gpio, r.line, polarity_high(r.trigger == GPIOINT_TRIGGER_BOTH ? r.armed_edge : r.trigger));
    r.enabled = true;
    return h_call(INTC_SLOT_ENABLE, g_direct[r.line].irq);
  }
  mark_enabled(r, true);
  program(gpio, true);
  refresh_xo_vote();
  return 0;
}

int GPIOIntr_DisableInterrupt(uint32_t gpio) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_DisableInterrupt :This GPIO %u to be triggered is not supported");
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[gpio];
  if (r.line != kNoLine) {
    unroute(gpio);
    r.enabled = false;
    return h_call(INTC_SLOT_DISABLE, g_direct[r.line].irq);
  }
  program(gpio, false);
  mark_enabled(r, false);
  refresh_xo_vote();
  return 0;
}

int GPIOIntr_TriggerInterrupt(uint32_t gpio) {
  REFUSE_BAD_GPIO(gpio, "GPIO Interrupt Controller: This GPIO %u is not supported");
  const PinRecord &r = g_pin[gpio];
  if (!r.isr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "GPIOIntr_TriggerInterrupt:This GPIO %u does not have a client ",
                (unsigned)gpio);
    return 0;
  }
  if (r.line != kNoLine) return raise_direct(r.line);
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 1);
  return 0;
}

int GPIOIntr_IsInterruptPending(uint32_t gpio, uint32_t *pending) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_IsInterruptPending : invalid GPIO %u");
  if (!pending) return -1;
  const PinRecord &r = g_pin[gpio];
  if (r.line != kNoLine) {
    *pending = h_call(INTC_SLOT_STATUS, g_direct[r.line].irq) == 0 ? 1 : 0;
    return 0;
  }
  *pending = hw_read32(reg(gpio, HW_GPIO_INTR_STATUS)) != 0 ? 1 : 0;
  return 0;
}

int GPIOIntr_IsInterruptSet(uint32_t gpio, uint32_t *pending) { return GPIOIntr_IsInterruptPending(gpio, pending); }

int GPIOIntr_ClearInterrupt(uint32_t gpio) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_ClearInterrupt : This GPIO %u is not supported");
  const PinRecord &r = g_pin[gpio];
  if (r.line != kNoLine) return h_call(INTC_SLOT_CLEAR, g_direct[r.line].irq);
  hw_write32(reg(gpio, HW_GPIO_INTR_STATUS), 0);
  return 0;
}

int GPIOIntr_IsInterruptEnabled(uint32_t gpio, uint32_t *enabled) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_IsInterruptEnabled : invalid GPIO %u");
  if (!enabled) return -1;
  const PinRecord &r = g_pin[gpio];
  if (r.line != kNoLine) {
    if (!g_intc || !g_intc->table) return -1;
    return g_intc->table[INTC_SLOT_IS_ENABLED](reinterpret_cast<uintptr_t>(g_intc), g_direct[r.line].irq,
                                              reinterpret_cast<uintptr_t>(enabled), 0);
  }
  const uint32_t cfg = hw_read32(reg(gpio, HW_GPIO_INTR_CFG));
  *enabled = (cfg & HW_GPIO_INTR_ENABLE) && (cfg & HW_GPIO_INTR_TARGET_MASK) == target_field(g_processor) ? 1 : 0;
  return 0;
}

int GPIOIntr_MapMPMInterrupts(uint32_t gpio, uint32_t line) {
  REFUSE_BAD_GPIO(gpio, "GPIOIntr_MapMPMInterrupts: This GPIO %u is not supported");
  zelt_pimutex_guard g(&g_lock);
  return GPIOIntr_MapWakeup(gpio, line);
}

int gpioint_direct_line(uint32_t gpio) {
  if (gpio >= GPIOINT_PIN_COUNT || g_pin[gpio].line == kNoLine) return -1;
  return (int)g_direct[g_pin[gpio].line].index;
}

uint32_t gpioint_enabled_count(void) { return g_enabled_count; }
uint32_t gpioint_spurious_count(void) { return g_spurious; }
int gpioint_is_ready(void) { return g_ready ? 1 : 0; }
int gpioint_is_refused(void) { return g_refused ? 1 : 0; }

}  // extern "C"
