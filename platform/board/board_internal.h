// Private parts of the board: the power chip's model (pmic_model.cpp) and
// the factory record (factory_record.cpp), the secure world's control
// command (secure_control.cpp).
#pragma once

namespace board_internal {

// Maps the chip's window (once) and starts its clock from "<state>/rtc",
// or the host clock; state_dir null keeps nothing.
void pmic_power_on(const char *state_dir);
// Keeps the clock's value in the state folder.
void pmic_power_off();

// Writes the factory record into the partition "ico" of the open NAND,
// from "<state>/factory.ini" (state_dir null or no file: defaults).
bool write_factory_record(const char *state_dir);

// "secure km reject [n]": the next n key-blob uses are refused.
void secure_control_register();

}  // namespace board_internal
