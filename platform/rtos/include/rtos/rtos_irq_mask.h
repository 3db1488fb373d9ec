// Masks interrupts for a C++ scope and restores the posture found on entry;
// scopes nest.
#pragma once

#include "rtos/rtos.h"

class RtosIrqMask {
 public:
  RtosIrqMask() : prev_(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~RtosIrqMask() { rtos_interrupt_control(prev_); }
  RtosIrqMask(const RtosIrqMask &) = delete;
  RtosIrqMask &operator=(const RtosIrqMask &) = delete;

 private:
  uint32_t prev_;
};
