// The wake-up interrupt controller's driver (mpmint.h).
//
// The record lives in the power processor's message RAM; only this driver
// writes its enable, detect and polarity words, and the power processor
// writes the pending words. Every change runs with interrupts disabled and
// without kernel calls (the driver's log takes no lock for that reason);
// the notification follows the change.
#include "mpmint.h"

#include "DDIIPCInt.h"
#include "ULogFront.h"
#include "err.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "smem_layout.h"

namespace {

// Keeps an enable bit and a three-bit trigger type per wake-up line in shared words, and turns
// pending bits back into local interrupts. mpmint_init has to come first: it finds the record,
// opens the log and the notification handle, clears the enables and maps lines to GPIOs or
// interrupts. Configuration calls then change single bits through put_bit and ring the power
// processor. mpmint_retrigger_pending works the other way, from pending bits through the line
// tables to a software trigger.
constexpr const char *kFile = "mpmint";
constexpr uint32_t kNotifyTarget = 8, kNotifyInterrupt = 1;
constexpr uint8_t kNoGpio = 255;
constexpr uint32_t kLogSize = 4096;

// One trigger type split over three record words: a line's bit in each word takes the matching
// value here.
struct TypeBits {
  uint8_t detect0, detect1, polarity;
};
// Index: trigger type 0..4.
constexpr TypeBits kTypeBits[5] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}};

struct LineRow {
  uint8_t type;
  // kNoGpio when no pin is tied to the line; such a line may still have an interrupt in local_irq.
  uint8_t gpio;
};

constexpr LineRow default_row(uint32_t line) {
  constexpr uint8_t kLevelHigh[] = {0, 2, 44, 45, 46, 49, 54, 57, 58};
  constexpr uint8_t kGpio[][2] = {{4, 5},   {5, 0},   {6, 2},   {9, 9},   {10, 13}, {11, 1},  {12, 20},
                                  {13, 21}, {14, 22}, {15, 50}, {16, 52}, {17, 28}, {18, 51}, {19, 26},
                                  {20, 4},  {21, 47}, {22, 6},  {23, 8},  {24, 14}, {25, 19}, {26, 27},
                                  {27, 30}, {28, 36}, {29, 46}, {50, 49}};
  LineRow r{2, kNoGpio};
  for (uint8_t l : kLevelHigh)
    if (l == line) r.type = 4;
  for (const auto &g : kGpio)
    if (g[0] == line) r.gpio = g[1];
  return r;
}

constexpr int32_t local_irq(uint32_t line) {
  constexpr int32_t kMap[][2] = {{41, 216}, {42, 214}, {47, 168}, {51, 74}, {58, 168}, {62, 222}};
  for (const auto &m : kMap)
    if ((uint32_t)m[0] == line) return m[1];
  return -1;
}

struct Driver {
  // Null until mpmint_init has run; the entry points that touch the record test it and do nothing
  // before then.
  uint8_t *record = nullptr;
  DalIPCIntHandle *ipcint = nullptr;
  uint32_t mapped = 0;
  ULogHandle log = nullptr;
  // Local copy of the line table. Its types start from default_row and follow set_type; start-up
  // does not write the defaults into the record.
  LineRow lines[MPM_LINES];
};
Driver g;

uint32_t word(uint32_t off, uint32_t w) { return smem_shared_load32(g.record + off + 4 * w); }
void set_word(uint32_t off, uint32_t w, uint32_t v) { smem_shared_store32(g.record + off + 4 * w, v); }
void put_bit(uint32_t off, uint32_t line, bool on) {
  const uint32_t w = line / 32, bit = 1u << (line % 32);
  set_word(off, w, on ? (word(off, w) | bit) : (word(off, w) & ~bit));
}

void mpmint_notify_rpm() {
  if (g.ipcint == nullptr) ERR_FATAL_AT(kFile, 90, 0, 0, 0);
  // The record writes must be visible before the interrupt arrives, or the power processor could
  // read the old words.
  smem_memory_barrier();
  DalIPCInt_Trigger(g.ipcint, kNotifyTarget, kNotifyInterrupt);
}

// Turns a detection and polarity pair into an index of kTypeBits. A pair outside the five, such as
// level detection with both edges, is logged and stops the system.
uint32_t type_of(uint32_t detection, uint32_t polarity) {
  if (detection == MPM_DETECT_LEVEL && polarity == MPM_POLARITY_LOW) return 0;
  if (detection == MPM_DETECT_LEVEL && polarity == MPM_POLARITY_HIGH) return 4;
  if (detection == MPM_DETECT_EDGE && polarity == MPM_POLARITY_FALLING) return 1;
  if (detection == MPM_DETECT_EDGE && polarity == MPM_POLARITY_RISING) return 2;
  if (detection == MPM_DETECT_EDGE && polarity == MPM_POLARITY_BOTH) return 3;
  ULogFront_RealTimePrintf(g.log, 2, "Invalid detect and/or polarity: %d %d", (int)detection, (int)polarity);
  ERR_FATAL_AT(kFile, 110, detection, polarity, 0);
}

void set_type(uint32_t line, uint32_t type) {
  const TypeBits &b = kTypeBits[type];
  put_bit(MPM_OFF_DETECT0, line, b.detect0);
  put_bit(MPM_OFF_DETECT1, line, b.detect1);
  put_bit(MPM_OFF_POLARITY, line, b.polarity);
  mpmint_notify_rpm();
  g.lines[line].type = (uint8_t)type;
}

void set_enable(uint32_t line, bool on) {
  put_bit(MPM_OFF_ENABLE, line, on);
  mpmint_notify_rpm();
}

void mpm_isr(uintptr_t) {}  // the wake-up block's own interrupt only wakes the processor

}  // namespace

extern "C" {

// Splits the time over two words, low half first: 0x100000002 is stored as 2, then 1. It ends with
// a barrier only and rings nobody.
void mpm_set_wakeup_time(uint64_t t) {
  if (g.record == nullptr) return;
  set_word(MPM_OFF_WAKEUP_TIME, 0, (uint32_t)t);
  set_word(MPM_OFF_WAKEUP_TIME, 1, (uint32_t)(t >> 32));
  smem_memory_barrier();
}

int mpmint_gpio_line(uint32_t gpio) {
  // The kNoGpio test keeps a query for 255 from matching the first line that has no pin.
  for (uint32_t l = 0; l < MPM_LINES; l++)
    if (default_row(l).gpio == gpio && gpio != kNoGpio) return (int)l;
  return -1;
}

void mpmint_init(void) {
  // The register region "RPM_SS_MSG_RAM_START_ADDRESS".
  auto *region = static_cast<uint8_t *>(hw_phys_ptr(MPM_MSG_RAM_BASE, MPM_MSG_RAM_SIZE));
  if (region == nullptr) ERR_FATAL_AT(kFile, 140, MPM_MSG_RAM_BASE, 0, 0);
  // The mapping covers the whole message RAM; the record sits at a fixed distance inside it.
  g.record = region + (MPM_RECORD_PHYS - MPM_MSG_RAM_BASE);
  if (ULogFront_RealTimeInit(&g.log, "MPM Driver log", kLogSize, ULOG_MEM_HEAP, ULOG_LOCK_NONE) != ULOG_OK)
    ERR_FATAL_AT(kFile, 145, 0, 0, 0);
  ULogCore_HeaderSet(g.log, "Content-Type: text/mpm-driver-1.0; title=MPM Driver");
  ULogFront_RealTimePrintf(g.log, 1, "MPM_SUCCESS: RAM Address within expected addr range: %x",
                           (unsigned)MPM_RECORD_PHYS);
  for (uint32_t l = 0; l < MPM_LINES; l++) g.lines[l] = default_row(l);
  if (DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &g.ipcint) != 0) ERR_FATAL_AT(kFile, 152, 0, 0, 0);
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // The enables are cleared before any line is mapped, because mapping a GPIO whose trigger is
  // already stored enables its line at once; clearing later would undo that.
  set_word(MPM_OFF_ENABLE, 0, 0);
  set_word(MPM_OFF_ENABLE, 1, 0);
  mpmint_notify_rpm();
  // With both enable words already zero, dropping the pending marks leaves nothing from before for
  // mpmint_retrigger_pending to raise.
  set_word(MPM_OFF_PENDING, 0, 0);
  set_word(MPM_OFF_PENDING, 1, 0);
  rtos_interrupt_control(prev);
  g.mapped = 0;
  for (uint32_t l = 0; l < MPM_LINES; l++) {
    if (g.lines[l].gpio != kNoGpio) {
      // This may call back into mpmint_config_gpio_wakeup when the pin was configured earlier, so
      // the record, log and notification handle must be ready by now.
      if (GPIOIntr_MapWakeup(g.lines[l].gpio, l) != 0) {
        ULogFront_RealTimePrintf(g.log, 3, "ERROR: MPM GPIO mapping failed (Handle: 0x%x) (GPIO: %u) (MPM ID: %u)",
                                 0x20000ABu, (unsigned)g.lines[l].gpio, (unsigned)l);
        ERR_FATAL_AT(kFile, 165, l, 0, 0);
      }
    } else if (local_irq(l) >= 0) {
      if (InterruptController_MapWakeup((uint32_t)local_irq(l), l) != 0) {
        ULogFront_RealTimePrintf(g.log, 3, "ERROR: MPM interrupt mapping failed (Handle: 0x%x) (IRQ: %u) (MPM ID: %u)",
                                 0x2000004u, (unsigned)local_irq(l), (unsigned)l);
        ERR_FATAL_AT(kFile, 171, l, 0, 0);
      }
      g.mapped++;
    }
  }
  rtos_isr_install(MPM_IRQ, mpm_isr, 0);
  hw_intc_enable(MPM_IRQ, 1);
}

// Acts only on lines that have a local interrupt; a GPIO line such as 4 is ignored here and goes
// through mpmint_config_gpio_wakeup. It sets the type and leaves the enable bit as it was.
void mpmint_config_int(uint32_t index, uint32_t detection, uint32_t polarity) {
  if (index >= MPM_LINES || local_irq(index) < 0 || g.record == nullptr) return;
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  set_type(index, type_of(detection, polarity));
  rtos_interrupt_control(prev);
}

void mpmint_enable_int(uint32_t index) {
  if (index >= MPM_LINES || local_irq(index) < 0 || g.record == nullptr) return;
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  set_enable(index, true);
  rtos_interrupt_control(prev);
}

void mpmint_disable_int(uint32_t index) {
  if (index >= MPM_LINES || local_irq(index) < 0 || g.record == nullptr) return;
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  set_enable(index, false);
  rtos_interrupt_control(prev);
}

// Finds the pin's line, then sets its type and enables it in one call, unlike mpmint_config_int. A
// pin without a line, such as 3, is logged and changes nothing.
void mpmint_config_gpio_wakeup(uint32_t gpio, uint32_t detection, uint32_t polarity) {
  const int line = mpmint_gpio_line(gpio);
  if (line < 0 || g.record == nullptr) {
    ULogFront_RealTimePrintf(g.log, 1, "WARNING: Invalid GPIO config request (GPIO id: %u)", (unsigned)gpio);
    return;
  }
  ULogFront_RealTimePrintf(g.log, 4, "Enabling GPIO (Local id: %u) (MPM HAL id: %u) (Detection: %d) (Polarity: %d)",
                           (unsigned)gpio, (unsigned)line, (int)detection, (int)polarity);
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // The type goes in before the enable, so a line that was off is never enabled with its former
  // trigger. Each step rings the power processor, which makes two notifications.
  set_type((uint32_t)line, type_of(detection, polarity));
  set_enable((uint32_t)line, true);
  rtos_interrupt_control(prev);
}

void mpmint_disable_gpio_wakeup(uint32_t gpio) {
  const int line = mpmint_gpio_line(gpio);
  if (line < 0 || g.record == nullptr) {
    ULogFront_RealTimePrintf(g.log, 1, "WARNING: Invalid GPIO disable request (GPIO id: %u)", (unsigned)gpio);
    return;
  }
  ULogFront_RealTimePrintf(g.log, 2, "Disabling GPIO (Local id: %u) (MPM HAL id: %u)", (unsigned)gpio, (unsigned)line);
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  // The trigger type stays in the record; only the enable bit is dropped.
  set_enable((uint32_t)line, false);
  rtos_interrupt_control(prev);
}

// Raises again, in software, the enabled lines marked pending, then clears the marks. It does not
// mask interrupts itself, so that is left to the caller.
void mpmint_retrigger_pending(void) {
  if (g.record == nullptr) return;
  if ((word(MPM_OFF_PENDING, 0) | word(MPM_OFF_PENDING, 1)) == 0) return;  // the common wake-up
  for (int wi = 1; wi >= 0; wi--) {  // the highest line first
    const uint32_t w = (uint32_t)wi;
    const uint32_t pending = word(MPM_OFF_PENDING, w) & word(MPM_OFF_ENABLE, w);
    for (int bit = 31; bit >= 0; bit--) {
      if (!(pending & (1u << bit))) continue;
      const uint32_t line = (uint32_t)bit + 32 * w;
      const LineRow &r = g.lines[line];
      // A line with neither a pin nor a local interrupt falls through both branches and is only
      // cleared below.
      if (r.gpio != kNoGpio) {
        ULogFront_RealTimePrintf(g.log, 4,
                                 "Interrupt soft trigger (type: \"GPIO\") (num: %u) (bit: %u) (pending mask num: %u) "
                                 "(pending mask: 0x%x)",
                                 (unsigned)r.gpio, (unsigned)bit, (unsigned)w, (unsigned)pending);
        if (GPIOIntr_Trigger(r.gpio) != 0) {
          ULogFront_RealTimePrintf(g.log, 1, "ERROR: MPM GPIO trigger failed (GPIO: %u)", (unsigned)r.gpio);
          ERR_FATAL_AT(kFile, 255, r.gpio, 0, 0);
        }
      } else if (local_irq(line) >= 0) {
        const uint32_t irq = (uint32_t)local_irq(line);
        ULogFront_RealTimePrintf(g.log, 4,
                                 "Interrupt soft trigger (type: \"IRQ\") (num: %u) (bit: %u) (pending mask num: %u) "
                                 "(pending mask: 0x%x)",
                                 (unsigned)irq, (unsigned)bit, (unsigned)w, (unsigned)pending);
        if (InterruptController_Trigger(irq) != 0) {
          ULogFront_RealTimePrintf(g.log, 1, "ERROR: MPM interrupt trigger failed (IRQ: %u)", (unsigned)irq);
          ERR_FATAL_AT(kFile, 266, irq, 0, 0);
        }
      }
    }
  }
  // Both words are cleared whole, including the marks of lines skipped above, so a later call does
  // not raise the same lines twice.
  set_word(MPM_OFF_PENDING, 0, 0);
  set_word(MPM_OFF_PENDING, 1, 0);
}

}  // extern "C"
