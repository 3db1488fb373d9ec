// Private plumbing of the modem stand-in.
#pragma once

#include <cstdint>

namespace modem_internal {

void host_yield();
void set_target_info(uint32_t pa);
void reset_mutexes();
uint8_t *smem_base();
// G-Link engine.
void glink_start(const struct ::modem_config &c);
void glink_stop();

}  // namespace modem_internal
