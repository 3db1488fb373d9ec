// GIC register access for the interrupt controller driver (intc_hal.h).
// Offsets are the architecture's; the bases are the mapped addresses the
// driver computed at Init.
#include "intc_hal.h"

#include "hw/hw.h"

namespace intc_hal {
namespace {

uint32_t g_dist, g_cpu;

constexpr uint32_t kSgiRequestAll = 1u << 28 | 1u << 29;
constexpr uint32_t kSgiRequestOthers = 1u << 28;
constexpr uint32_t kSgiRequestSelf = 1u << 29;
constexpr uint32_t kSgiNonSecure = 1u << 15;
constexpr uint32_t kCpuAckControl = 1u << 2, kCpuFiqEnable = 1u << 3;

uint32_t bit_reg(uint32_t base_off, uint32_t id) { return g_dist + base_off + 4 * (id / 32); }
uint32_t bit(uint32_t id) { return 1u << (id % 32); }

void write_byte(uint32_t base_off, uint32_t id, uint8_t v) {
  const uint32_t a = g_dist + base_off + (id & ~3u);
  const uint32_t shift = 8 * (id % 4);
  hw_write32(a, (hw_read32(a) & ~(0xFFu << shift)) | (uint32_t)v << shift);
}

}  // namespace

void init(uint32_t distributor, uint32_t cpu_interface) {
  g_dist = distributor;
  g_cpu = cpu_interface;
}

uint32_t line_count() { return ((hw_read32(g_dist + HW_GICD_TYPER) & 0x1F) + 1) * 32; }

void enable_distributor(bool second_variant) {
  const uint32_t v = hw_read32(g_dist + HW_GICD_CTLR) & 3u;
  hw_write32(g_dist + HW_GICD_CTLR, v | (second_variant ? 2u : 1u));
}

void enable_cpu_interface(bool second_variant, bool fiq_and_ack) {
  uint32_t v = hw_read32(g_cpu + HW_GICC_CTLR) & 0x1Fu;
  v |= second_variant ? 2u : 1u;
  if (fiq_and_ack) v |= kCpuAckControl | kCpuFiqEnable;
  hw_write32(g_cpu + HW_GICC_CTLR, v);
}

void set_priority_mask(uint8_t mask) { hw_write32(g_cpu + HW_GICC_PMR, mask); }
void enable(uint32_t id) { hw_write32(bit_reg(HW_GICD_ISENABLER, id), bit(id)); }
void disable(uint32_t id) { hw_write32(bit_reg(HW_GICD_ICENABLER, id), bit(id)); }
void set_pending(uint32_t id) { hw_write32(bit_reg(HW_GICD_ISPENDR, id), bit(id)); }
void clear_pending(uint32_t id) { hw_write32(bit_reg(HW_GICD_ICPENDR, id), bit(id)); }
bool is_enabled(uint32_t id) { return hw_read32(bit_reg(HW_GICD_ISENABLER, id)) & bit(id); }
bool is_pending(uint32_t id) { return hw_read32(bit_reg(HW_GICD_ISPENDR, id)) & bit(id); }
void set_priority(uint32_t id, uint8_t prio) { write_byte(HW_GICD_IPRIORITYR, id, prio); }
void set_target(uint32_t id, uint8_t cpus) { write_byte(HW_GICD_ITARGETSR, id, cpus); }

void set_edge(uint32_t id, bool edge) {
  const uint32_t a = g_dist + HW_GICD_ICFGR + 4 * (id / 16);
  const uint32_t b = 1u << (2 * (id % 16) + 1);
  hw_write32(a, edge ? hw_read32(a) | b : hw_read32(a) & ~b);
}

bool is_edge(uint32_t id) {
  return hw_read32(g_dist + HW_GICD_ICFGR + 4 * (id / 16)) & (1u << (2 * (id % 16) + 1));
}

void software_interrupt(uint32_t id, uint32_t request, bool secure) {
  uint32_t v = id & 0xFu;
  if (!secure) v |= kSgiNonSecure;
  if ((request & kSgiRequestAll) == kSgiRequestAll)
    v |= 0xFFu << 16;
  else if (request & kSgiRequestOthers)
    v |= 1u << 24;
  else if (request & kSgiRequestSelf)
    v |= 2u << 24;
  else
    v |= (request & 0xFFu) << 16;
  hw_write32(g_dist + HW_GICD_SGIR, v);
}

uint32_t highest_pending() { return hw_read32(g_cpu + HW_GICC_HPPIR) & 0x3FFu; }

}  // namespace intc_hal
