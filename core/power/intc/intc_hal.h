// The GIC's distributor and CPU interface as the interrupt controller
// driver uses them (private to core/power/intc). Every call is one or two
// register accesses; the caller masks interrupts around them.
#pragma once

#include <stdint.h>

namespace intc_hal {

void init(uint32_t distributor, uint32_t cpu_interface);
uint32_t line_count();
void enable_distributor(bool second_variant);
void enable_cpu_interface(bool second_variant, bool fiq_and_ack);
void set_priority_mask(uint8_t mask);
void enable(uint32_t id);
void disable(uint32_t id);
void set_pending(uint32_t id);
void clear_pending(uint32_t id);
bool is_enabled(uint32_t id);
bool is_pending(uint32_t id);
void set_priority(uint32_t id, uint8_t prio);
void set_target(uint32_t id, uint8_t cpus);
void set_edge(uint32_t id, bool edge);
bool is_edge(uint32_t id);
// Request bits 28 and 29 choose the targets as the software-interrupt
// register's filter does; otherwise the low byte is the target list.
void software_interrupt(uint32_t id, uint32_t request, bool secure);
// The highest pending id (1022 and 1023: none).
uint32_t highest_pending();

}  // namespace intc_hal
