/*
 * Services of the AT engine that other subsystems call: the registrations
 * through which the profile and power-saving code of the port layer asks
 * the engine's owners, the modem-AT client's notification slots, the file
 * paths the AT file commands refuse and resolve, the upload of host bytes
 * into a file after a prompt, the key ids of protected application
 * files, and the AT-parser service's handler.
 *
 * Registrations hold one function each; registering again replaces it and
 * a null function clears it. They are set at start-up and read from any
 * thread (atomics), never freed.
 */
#ifndef AT_SERVICES_H
#define AT_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- profile and power-saving registrations --------------------------- */
/* (kind 1 restore / 0 reset, profile digit, second digit, external-reset
 * flag) -> non-zero for success. */
typedef int (*at_profile_hook_fn)(int kind, int profile, int second, int ext_reset);
/* Non-zero: the power-saving notification check is needed. */
typedef int (*at_psm_hook_fn)(void);
void at_profile_hook(at_profile_hook_fn fn);
void at_psm_hook(at_psm_hook_fn fn);
/* Calls the registered profile hook; 0 (failure) when none is registered. */
int at_profile_hook_call(int kind, int profile, int second, int ext_reset);
/* Calls the registered power-saving hook; 1 (check) when none is. */
int at_psm_hook_call(void);
/* The power-saving notification setting: 1 when the power-saving
 * unsolicited result is enabled. */
extern volatile uint8_t at_psm_urc_setting;

/* ---- the modem-AT client's notification table ------------------------- */
#define M2M_NOTIFY_SLOTS 8u
#define M2M_NOTIFY_SLOT_CFUN 6u /* functionality-mode change: fn(low-power flag) */
#define M2M_NOTIFY_SLOT_NIPD 7u /* the service's state 8: fn() */
typedef void (*m2m_notify_fn)(uintptr_t arg);
/* Stores {fn, a, b} in the slot; 0, or -1 for a slot of 8 or more. Slots
 * 0..5 belong to the AT instances. */
int m2m_notify_set_slot(uint32_t slot, m2m_notify_fn fn, uintptr_t a, uintptr_t b);
int ymra_atp_register_cfun_cb(m2m_notify_fn fn);
int ymra_atp_register_nipd_cb(m2m_notify_fn fn);
/* The modem-AT client's entries: a functionality-mode indication (mode)
 * calls slot 6 with the low-power flag (1 for mode 0, 0 otherwise: mode 5
 * reads the main port's DTR, which this client does not see yet, as 0);
 * a state indication of 8 calls slot 7. 1 when a handler ran. */
int m2m_notify_cfun_indication(uint32_t mode);
int m2m_notify_state_indication(uint32_t state);

/* ---- file paths ------------------------------------------------------- */
#define AT_FS_PATH_CLASSES 10u
/* 1 when the path falls in class 0..9 ("/SDA", "/.efs_private",
 * "/firmware", "/safe", "/datatx", "/efs_public", "/nv", "/ril", "/lwm2m"
 * (any path holding "conp"), "/SimOs"), else 0. */
int at_fs_path_class(const char *path, uint32_t cls);
/* 1 when the path falls in any class: the AT file commands refuse it. */
int at_fs_path_protected(const char *path);
#define AT_FS_PATH_MAX 255u
/* The path resolved against the instance's current directory (absolute
 * paths as they stand; "." and ".." segments folded), newly allocated with
 * zelt_malloc (the caller frees with zelt_free); null for a bad instance, a
 * null path, a result longer than AT_FS_PATH_MAX or no memory. */
char *at_fs_resolve_path(uint8_t instance, const char *path);
/* Sets the instance's current directory (an absolute path after
 * resolution); 0, or -1 refused. Every instance starts at "/". */
int at_fs_set_cwd(uint8_t instance, const char *path);

/* ---- upload into a file ----------------------------------------------- */
#define AT_M2M_WRITE_MAX_BYTES (1024u * 1024u)
/* Parameters of the parsed request: path (quoted or not) and byte count
 * (1..AT_M2M_WRITE_MAX_BYTES). Opens the file for writing, shows the
 * prompt and takes that many bytes from the host into it; the command's
 * delegation must be at_m2m_write_data_handler, which ends the command
 * with OK when all bytes are written. Non-zero when accepted; 0 with the
 * CME code in *err (3 not allowed: a path of the classes above or one the
 * file system's protected-path table refuses to write, an upload already
 * running on the instance, the file cannot be opened; 4 bad parameters). */
int AT_m2mWrite_setCallbk(ymra_atp_handle_t h, const ymra_atp_request_t *req, uint8_t instance,
                          uint16_t *err);
void at_m2m_write_data_handler(ymra_atp_handle_t h, uint8_t instance, uint8_t indication,
                               void *data);

/* ---- protected application files -------------------------------------- */
#define AT_APP_FILE_KEYS 8u
/* The 16-bit key id kept for an application file; 0 when the file is not
 * listed or not protected. */
uint16_t at_app_file_key_id(const char *path);
/* Lists (key != 0) or unlists (key 0) a file; 0, or -1 when the table is
 * full or the path does not fit. */
int at_app_file_key_set(const char *path, uint16_t key);

/* ---- the AT-parser service's handler ---------------------------------- */
/* Request 0x01 of the AT-parser service this processor hosts for the modem
 * (at_parser_svc_v01.h): runs the line on an AT instance of its own and
 * answers with bxp_csi_send_resp; 0 when answered, 3 when the answer could
 * not be sent. Handed to the service by the image's composition. */
int32_t bxp_at_parser_svc_invoke(void *conn, uint32_t req, uint32_t msg_id, void *req_c, uint32_t len,
                                 void *cookie);

#ifdef __cplusplus
}
#endif
#endif
