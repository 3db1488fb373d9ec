// Register routines the drivers share: bits of the USB controller cores'
// registers (read-modify-write with interrupts masked, so the controller's
// interrupt handler cannot interleave its own update), and field writes.
//
// The core table is the USB driver's, registered once at its start; it is
// only read here.
#include "dal_calls.h"
#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {

const usb_core_entry *g_cores = nullptr;
uint32_t g_core_count = 0;

bool core_base(uint32_t core, uint32_t &base) {
  if (!g_cores || core >= g_core_count) return false;
  base = g_cores[core].base;
  return true;
}

template <typename F>
void masked_update(uint32_t core, uint32_t offset, F f) {
  uint32_t base = 0;
  if (!core_base(core, base)) return;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  hw_write32(base + offset, f(hw_read32(base + offset)));
  rtos_interrupt_control(posture);  // back on only if it was on before
}

}  // namespace

extern "C" {

void usb_core_table_set(const usb_core_entry *cores, uint32_t count) {
  g_cores = cores;
  g_core_count = cores ? count : 0;
}

void usb_core_reg_set_bits(uint32_t core, uint32_t offset, uint32_t bits) {
  masked_update(core, offset, [bits](uint32_t v) { return v | bits; });
}

void usb_core_reg_clear_bits(uint32_t core, uint32_t offset, uint32_t bits) {
  masked_update(core, offset, [bits](uint32_t v) { return v & ~bits; });
}

uint32_t usb_core_reg_read(uint32_t core, uint32_t offset, uint32_t mask) {
  uint32_t base = 0;
  return core_base(core, base) ? hw_read32(base + offset) & mask : 0;
}

void hw_reg_field_write(uint32_t base, const char *, const char *, uint32_t value, uint32_t offset,
                        uint32_t reg_mask, uint32_t field_mask, uint32_t shift) {
  const uint32_t v = hw_read32(base + offset);
  hw_write32(base + offset, (v & reg_mask & ~field_mask) | ((value << shift) & field_mask));
}

}  // extern "C"
