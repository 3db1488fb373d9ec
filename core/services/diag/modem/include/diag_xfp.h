/*
 * The modem side of file programming: the state machine that drives the
 * modem's diagnostic service through a configuration-file transfer (file
 * system image and image switch, offline mode, open, write, close, save,
 * unlink and sync, rebuild), one request at a time on the command
 * connection, checking each answer, reporting a one-byte result code to the
 * host and a short status text to a display. CEFS_retry is its one entry.
 *
 * State: 0 idle, 1 image, 2 switch, 3 mode change, 4 ready for a file
 * operation, 5 open, 6 write, 7 close, 8 close before a save, 9 save,
 * 10 unlink and sync, 11 rebuild. A failed step reports its text and code
 * and stays where it waited; the host decides what comes next.
 *
 * Ownership: everything is this module's, under "MUTEX_XFP_MODEM_STATE_MACHINE"
 * (made by diag_xfp_init, or on first use); the hooks are called with it
 * held and must not call back in.
 *
 * Decisions:
 * - The answers' error numbers sit where the modem's file subsystem puts
 *   them after its fields: open {i32 descriptor, i32 error}, write {u32
 *   descriptor, u32 offset, i32 written, i32 error}, close and unlink {i32
 *   error}, sync {u16 sequence, i32 error}. The mode change succeeded when
 *   the modem answers with command 0x29 itself.
 * - The engine that turns the host's protocol into these events is
 *   diag_xfp_engine.h.
 * - The restart after a successful rebuild is a hook, so that this module
 *   does not depend on the system monitor; without one nothing restarts.
 */
#ifndef DIAG_XFP_H
#define DIAG_XFP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Events */
#define XFP_EV_OPEN 0u
#define XFP_EV_RESPONSE 1u
#define XFP_EV_WRITE 2u
#define XFP_EV_CLOSE 3u
#define XFP_EV_CLOSE_SAVE 4u
#define XFP_EV_UNLINK 6u
#define XFP_EV_REBUILD 7u
#define XFP_EV_GET_IMAGE 8u

/* Result codes to the host */
#define XFP_RC_DONE 0xA0u
#define XFP_RC_NO_IMAGE 0xB2u
#define XFP_RC_CLOSED 0xB6u
#define XFP_RC_BAD_STATE 0xD1u
#define XFP_RC_OPEN_FAILED 0xD2u
#define XFP_RC_MODE_OR_WRITE_FAILED 0xD3u
#define XFP_RC_CLOSE_FAILED 0xD4u
#define XFP_RC_SAVE_FAILED 0xD5u
#define XFP_RC_INDEX_OR_STATE 0xD6u
#define XFP_RC_UNLINK_FAILED 0xD7u
#define XFP_RC_REBUILD_FAILED 0xD8u
#define XFP_RC_SWITCHED 0xDCu

#define XFP_STATUS_BYTES 16u
#define XFP_STATUS_TEXT_MAX 14u
#define XFP_IMAGE_RETRIES 10u
#define XFP_SELECTOR_FIRST 16u
#define XFP_SELECTOR_LAST 20u

typedef struct diag_xfp_hooks {
  /* Sends a request to the modem: 0 when it went. */
  int (*request)(const void *req, uint16_t len);
  /* The one-byte result to the host. */
  void (*result)(uint8_t code);
  /* The 16-byte status buffer. */
  void (*display)(const uint8_t status[XFP_STATUS_BYTES]);
  /* A successful rebuild restarts the system. */
  void (*restart)(void);
} diag_xfp_hooks;

void diag_xfp_init(void);
/* Back to state 0 with the retries restored; the hooks stay. */
void diag_xfp_reset(void);
void diag_xfp_hooks_set(const diag_xfp_hooks *hooks);
/* What the protocol handler prepares: the write request (a file-subsystem
 * write, command 5), the configuration selector (16..20) of a save, the
 * unlink-allowed flag, the rebuild option. */
void diag_xfp_set_write(const uint8_t *req, uint16_t len);
void diag_xfp_set_selector(uint8_t selector);
void diag_xfp_set_unlink_allowed(int allowed);
void diag_xfp_set_rebuild_option(int given, uint8_t option);
/* One step: an event, or (XFP_EV_RESPONSE) the modem's answer. */
void CEFS_retry(uint32_t event, const uint8_t *rsp, uint32_t len);
uint8_t diag_xfp_state(void);
/* The descriptor the modem's open answered. */
int32_t diag_xfp_fd(void);
/* Copies at most 14 characters of text into the status buffer (padded with
 * zero bytes when pad is set) and shows it. */
void diag_xfp_status(const char *text, uint32_t length, int pad);

#ifdef __cplusplus
}
#endif
#endif
