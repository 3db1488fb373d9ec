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

namespace modem_internal {
// Router node and the default messaging services (started with G-Link).
void router_start();
}  // namespace modem_internal
