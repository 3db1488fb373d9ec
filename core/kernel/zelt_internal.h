// Helpers shared by the kernel layer's own files; not part of its interface.
#ifndef KERNEL_ZELT_INTERNAL_H
#define KERNEL_ZELT_INTERNAL_H

#include "rtos/rtos.h"
#include "rtos/rtos_irq_mask.h"
#include "zelt.h"

namespace zelt {

// Kernel wait option for a non-deferrable counter-tick timeout: the kernel
// reads bit 31 of a finite wait as the non-deferrable mark and takes the
// count from the other bits.
inline uint32_t nondeferrable_wait_ticks(uint64_t counter_ticks) {
  return zelt_timetick_to_kernel_ticks_nondeferrable(counter_ticks);
}

using IrqMask = RtosIrqMask;

}  // namespace zelt

#endif
