// Private to the boot loader stand-in: keeping the crash record across the
// restart of the image.
#ifndef BOOT_CRASH_STORE_H
#define BOOT_CRASH_STORE_H

#include <string>

namespace boot_crash {

// Sets the state folder ("" keeps no files), reports a pending crash on the
// debug console and moves it to the last-crash folder.
void on_boot(const std::string &state_dir);
// Saves the crash record, the failure reason and the dump regions when the
// reset ends a fatal error or a watchdog bite (reset code).
void on_reset(int code);
// The last crash as JSON members (without braces) for the control socket.
std::string last_crash_json();

}  // namespace boot_crash

#endif
