// The trace drivers' register layer: one small operation per access, and
// the unlock / claim / change / release / lock sequence every register
// change of a trace block follows. Shared by the drivers' files.
#pragma once

#include <cstdint>

#include "DALProp.h"
#include "hw/hw.h"
#include "hw/trace.h"
#include "rtos/rtos.h"

namespace vorx_regs {

inline void wr(uint32_t base, uint32_t off, uint32_t v) { hw_write32(base + off, v); }
inline uint32_t rd(uint32_t base, uint32_t off) { return hw_read32(base + off); }
inline void unlock(uint32_t base) { wr(base, HW_TRACE_LOCK_ACCESS, HW_TRACE_UNLOCK_KEY); }
inline void lock(uint32_t base) { wr(base, HW_TRACE_LOCK_ACCESS, HW_TRACE_LOCK_KEY); }
inline void set_bits(uint32_t base, uint32_t off, uint32_t mask, bool on) {
  const uint32_t v = rd(base, off);
  wr(base, off, on ? (v | mask) : (v & ~mask));
}

// Unlock and lock around the changes; with a claim tag, the tag is set and
// read back before and cleared after, so another agent's changes and ours
// do not interleave.
template <typename F>
void changes(uint32_t base, uint32_t claim, F &&f) {
  unlock(base);
  if (claim) {
    wr(base, HW_TRACE_CLAIM_SET, claim);
    while ((rd(base, HW_TRACE_CLAIM_SET) & claim) != claim) rtos_thread_relinquish();
  }
  f();
  if (claim) wr(base, HW_TRACE_CLAIM_CLR, claim);
  lock(base);
}

inline uint32_t prop_u32(const DALSYSPropertyHandle &h, const char *name, uint32_t def) {
  uint32_t v = def;
  dal_prop_get_u32_default(&h, name, &v, def);
  return v;
}

}  // namespace vorx_regs
