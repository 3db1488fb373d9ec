/*
 * Boot loader stand-in: powers the board on, enters the image at its reset
 * entry, and decides what a reset or a power-off of the running image does.
 */
#ifndef BOOT_BOOT_H
#define BOOT_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct boot_options {
  const char *state_dir; /* the state folder (created when missing) */
} boot_options;

/* Runs the image: returns the code the run ended with (0 after an orderly
 * power-off). A reset requested by the image (watchdog bite, fatal error)
 * ends the process with its code. */
int boot_run(const boot_options *opt, int (*reset_entry)(void));

#ifdef __cplusplus
}
#endif
#endif
