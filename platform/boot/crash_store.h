// Private to the boot loader stand-in: keeping the crash record across the
// restart of the image.
#ifndef BOOT_CRASH_STORE_H
#define BOOT_CRASH_STORE_H

#include <cstdint>
#include <string>

namespace boot_crash {

// Sets the state folder ("" keeps no files), reports a pending crash on the
// debug console and moves it to the last-crash folder.
void on_boot(const std::string &state_dir);
// Saves the crash record, the failure reason and the dump regions when the
// reset ends a fatal error or a watchdog bite (reset code).
void on_reset(int code);
// The boot-mode register across a reset: at the reset its value is kept in
// "<state>/boot_mode" (a power-off keeps nothing), and the next boot takes
// it: 0 when none was kept. A download mode it names is reported on the
// console and kept beside the last crash ("crash" shows it as boot_mode).
void keep_boot_mode(uint32_t value);
uint32_t take_boot_mode();
// The last crash as JSON members (without braces) for the control socket.
std::string last_crash_json();

}  // namespace boot_crash

#endif
