// Private parts of the board: the power chip's model (pmic_model.cpp) and
// the factory record (factory_record.cpp), the secure world's control
// command (secure_control.cpp).
#pragma once

#include <functional>
#include <string>

namespace board_internal {

// Maps the chip's window (once) and starts its clock from "<state>/rtc",
// or the host clock; state_dir null keeps nothing.
void pmic_power_on(const char *state_dir);
// Keeps the clock's value in the state folder.
void pmic_power_off();
// The alarm, the clock and the clock when the alarm time was written:
// -> true when the alarm is enabled.
bool pmic_alarm(uint32_t *at, uint32_t *now, uint32_t *set_at);
// Register 0x880, the power-on control.
uint32_t pmic_pon_ctrl();
// Sets the clock and keeps it in "<state>/rtc".
void pmic_keep_time(uint32_t secs);

// Lays the calibration partition "ico" of the open NAND when it is blank:
// the factory record (taken over from the block an older state folder kept
// it in, or from "<state>/factory.ini"; state_dir null or no file:
// defaults), the settings record and the slots record. -> false when it
// cannot be read or written.
bool lay_calibration(const char *state_dir);
// The serial number of that record as a number: its trailing decimal
// digits (the trusted OS's device information gives it).
uint32_t factory_serial_number(const char *state_dir);

// Programs the factory application image into "apps" when the partition is
// blank where the image would go (a new NAND, or one of a state folder made
// before the boards had it), as production leaves it.
void program_factory_apps();
// Starts the cell file `image` of a new chip (none there yet, or empty) as
// a sparse copy of the build's prepared factory image, making that first
// when there is none (flash_parts.cpp); leaves it absent on any error, so
// the chip model makes a fresh one.
void lay_prepared_factory_image(const char *image);
// Copies the cell file `src` to `dst`, which must not exist yet, keeping its
// holes (an erased region of the chip is a hole of the file), with an fsync
// when sync is set. -> 0, EEXIST, or another errno.
int copy_sparse(const std::string &src, const std::string &dst, bool sync);
// "flash info" and "flash sha256 <partition> [length]".
void flash_control_register();

// Reads "<state_dir>/<file>" as "key=value" lines ('#' starts a comment,
// blanks around key and value ignored) and hands each pair to apply, which
// answers "" or why the line cannot be used; such a line is reported on
// stderr and its default stays. No folder or no file: nothing is read.
void read_ini(const char *state_dir, const char *file,
              const std::function<std::string(const std::string &, const std::string &)> &apply);

// The platform record in the global context (shared-memory item 404) from
// "<state>/board.ini", and the external host's wiring when it has one.
void lay_platform_record(const char *state_dir);
// "secure km reject [n]": the next n key-blob uses are refused.
void secure_control_register();

}  // namespace board_internal
