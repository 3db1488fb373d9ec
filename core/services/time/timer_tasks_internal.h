// Test and diagnosis seams of the timer tasks.
#pragma once

#include <cstdint>

namespace timer_svc {

// Off: the timer tasks do not report to the start-up sequencer (a kernel
// started by a test without the start-up table).
void set_startup_handshake(bool on);
uint32_t clk_completions();
uint32_t slave_free_commands();

}  // namespace timer_svc
