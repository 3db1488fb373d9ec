/*
 * The fatal action and the boot-mode register.
 *
 * The fatal action decides how a fatal error ends: 0 a plain reset (the
 * boot-mode register cleared first), 1 download mode (the register set to
 * 0x10 first), 2 a reset with the register left as it is. It comes from the
 * setting "err_fatal_action" of the debug-configuration group "err" ('0',
 * '1' or '2' in "/nv/item_files/dnt/err/err_fatal_action") at start-up and
 * changes only through err_action_set, which tells the secure world first.
 *
 * The boot-mode register is written only through the secure register
 * write: the plain writers take the secure-call lock, the error path's do
 * not (interrupts are masked there).
 *
 * Debug-tool commands (diagnostic subsystem 37) have the codes
 * image_id * 256 + command (0x1000 + command in this image, image id 16).
 */
#ifndef ERR_ACTION_H
#define ERR_ACTION_H

#include <stdint.h>

#include "diag.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TMS_DIAG_SUBSYS 37u
#define TMS_DIAG_SUBSYS_EDL 101u
#define TMS_IMAGE_ID 16u

/* Items of the group "err" (one byte each). */
enum {
  ERR_ITEM_FATAL_ACTION = 0,
  ERR_ITEM_MPROC_TIMEOUT = 1,
  ERR_ITEM_HW_RESET_DETECT = 2,
};

/* Registers the group "err" and writes each missing item with '0'; 1 when
 * the group was registered. */
int err_fatal_action(void);
/* Reads an item of the group: 1 on success. A failed read of item 0 or 2
 * of size 1 yields the byte 0 and success (err_item_default). */
int err_item_read(uint32_t index, uint32_t size, uint8_t *out);
int err_item_default(uint32_t index, uint32_t size, uint8_t *out);
/* The start-up part of err_init: the group, then the setting into the
 * action and the register (1: 0x10, 0: 0, anything else: untouched). */
void err_action_init(void);
/* The setting into the action and the register (err_action_init's body,
 * run again when the file system starts serving the settings). */
void err_action_read_setting(void);
/* Secure call 254/3 with 0; a value below 3 becomes the action, and 2 makes
 * the same call again with 1. */
void err_action_set(uint32_t value);
uint8_t err_action_get(void);

/* Secure write of the boot-mode register (the download-mode cookie) with
 * *cookie: the plain form takes the secure-call lock, the _nolock form does
 * not. 0; a refused write is fatal. */
int tz_write_dload_cookie(const uint32_t *cookie);
int tz_write_dload_cookie_nolock(const uint32_t *cookie);
/* The boot-mode register set for emergency download, interrupts masked and
 * a forced watchdog bite; never returns. */
void reset_into_download(void) __attribute__((noreturn));
/* The same for download mode: the boot-mode register set to 0x10, then the
 * bite; never returns. */
void dload_reset(void) __attribute__((noreturn));

/* Start-up init "dloadwritemagic": 0x10 into the boot-mode register.
 * dload_clear_magic writes 0. Each 0, or -1 after a failed secure write
 * (which is also fatal). */
int dloadwritemagic(void);
int dload_clear_magic(void);
/* dloadwritemagic as a start-up init function (no result). */
void dloadwritemagic_init(void);
/* The error path's writers (no lock): 0x10 and 0. */
void dload_err_set_magic(void);
void dload_err_clear_magic(void);

/* Busy-waits in 500 us steps, kicking the hardware watchdog every 101
 * steps. */
void err_busywait_pet(uint32_t microseconds);

/* The watchdog resets the chip at once (1 into its enable and bite-time
 * registers). */
void wdog_bite(void);
/* The crash download mode, the fatal action (0 plain reset, 1 download
 * mode, 2 reset with the boot-mode register left alone). */
uint32_t crash_download_mode(void);
/* Keeps the crash context (ERR_CR_REG_WORDS register words; null: none)
 * in the crash record's register snapshot. */
void crash_state_save(const void *crash_context);
/* The crash path's reset: the context saved, the boot-mode register set
 * for the crash download mode without the secure-call lock (0 for mode 0,
 * 0x10 for mode 1, untouched otherwise), 50 ms busy-waited in 500 us steps
 * with a kick every 100 steps, then the bite. Never returns. */
void crash_reset(const void *crash_context) __attribute__((noreturn));

/* A debug-tool command row: code image_id * 256 + command (low = high).
 * tms_diag_respond answers a request with its 4-byte subsystem header. */
void tms_diag(diagpkt_user_table_entry_type *row, uint16_t command, diagpkt_handler handler);
void tms_diag_respond(const void *req);
/* Start-up init "tms_utils_msg_init": marks the debug-tool message
 * utilities ready (tms_utils_msg_ready answers 1 from then on). */
void tms_utils_msg_init(void);
int tms_utils_msg_ready(void);

/* Start-up init "tms_edl_init": the emergency-download command (subsystem
 * 101, code 0x1001): a 4-byte request after 50 ms, a fifth byte after that
 * many ms, writes 1 into the boot-mode register and bites; once per boot. */
void tms_edl_init(void);

#ifdef __cplusplus
}
#endif
#endif
