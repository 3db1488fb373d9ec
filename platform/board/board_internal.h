// Private parts of the board: the power chip's model (pmic_model.cpp).
#pragma once

namespace board_internal {

// Maps the chip's window (once) and starts its clock from "<state>/rtc",
// or the host clock; state_dir null keeps nothing.
void pmic_power_on(const char *state_dir);
// Keeps the clock's value in the state folder.
void pmic_power_off();

}  // namespace board_internal
