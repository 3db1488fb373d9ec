// The trusted environment's control command (tee_control.cpp).
#pragma once

namespace run {
// "tee": what the trusted OS holds and the crypto clocks; "tee version
// HEX" and "tee fips 0|1" (call before the socket starts).
void tee_control_register();
}  // namespace run
