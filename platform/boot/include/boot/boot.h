/*
 * Boot loader stand-in: enters the image at its reset entry and decides
 * what a reset or a power-off of the running image does. It runs on a
 * board that is powered already (board/board.h: the other processors, the
 * flash and the profiles are up before boot_run).
 *
 * Crash records: when the image resets after a fatal error or a watchdog
 * bite, the boot loader saves the crash record, the failure-reason text and
 * every region of the crash-dump table into "<state>/crash/pending/" before
 * the process ends. The next boot reports them on the debug console
 * ("boot: crash record: <file>:<line> <message>"), moves them to
 * "<state>/crash/last/" and answers them to the control command "crash".
 */
#ifndef BOOT_BOOT_H
#define BOOT_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Boot modes: when the last run left the boot-mode register at download
 * (0x10) or emergency download (1) across its reset, the next boot prints
 * the mode ("boot: download mode ...") and boot_run returns this code
 * without starting the image; "crash" shows the mode as boot_mode. */
#define BOOT_DOWNLOAD_EXIT_CODE 76

/* The bootable image: at every boot the loader checks "apps" by its image
 * header or, while the update state record says an update is in progress,
 * the backup copy in "scrub" (boot/apps_image.h), prints "boot: apps
 * <version> from apps|backup" on the console, and without either prints
 * "boot: no bootable image" and returns BOOT_NO_IMAGE_EXIT_CODE without
 * starting the image. A reset leaves "boot: reset <code> after <n>
 * programs and <m> erases" (the NAND's operations of the run) on the
 * console before the process ends. */

typedef struct boot_options {
  const char *state_dir; /* the state folder (created when missing); null: keep no crash files */
} boot_options;

/* Runs the image: returns the code the run ended with (0 after an orderly
 * power-off). A reset requested by the image (watchdog bite, fatal error)
 * ends the process with its code. */
int boot_run(const boot_options *opt, int (*reset_entry)(void));

/* Control-socket commands of the boot loader and the board's test buttons:
 * "crash" (the last crash record as JSON) and "inject fatal|bite" (presses
 * a crash button). Call before the control socket starts. */
void boot_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
