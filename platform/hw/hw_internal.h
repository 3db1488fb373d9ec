// Private links between the hardware models of this folder.
#ifndef HW_INTERNAL_H
#define HW_INTERNAL_H

#include <cstdint>

namespace hw_internal {

// Power-on state of each model, called by hw_power_on_reset.
void phys_power_on();
void timer_frames_power_on();
void sysreg_power_on();
void intc_power_on();  // platform/hw/intc.cpp

// Pushes buffered console output to its file (reset path).
void console_flush();

}  // namespace hw_internal

#endif
