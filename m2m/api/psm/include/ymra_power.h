/*
 * Power service of the module API: restart and shutdown of the module
 * through a power handle.
 *
 * The first handle creates a process-wide context whose state says whether
 * a restart (2) or shutdown (1) is under way; it never goes back to idle,
 * so the module is never asked twice: a later request is refused with 0 at
 * once (it does not wait behind the first). Before a request reaches the
 * system monitor the data-call statistics are saved (ymra_power_set_backup:
 * until the networking service installs its backup, the step answers 1, no
 * data calls).
 *
 * Application modules reach the service through the request router with
 * module id 20: sub id 0 init, 1 deinit, 2 request (u32 kind: 0 restart,
 * 1 shutdown; another kind answers -1).
 *
 * Results: 1 success; 0 refused or failed; -1 bad argument.
 */
#ifndef YMRA_POWER_H
#define YMRA_POWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_POWER_MODULE_ID 20u
#define YMRA_POWER_SUB_INIT 0u
#define YMRA_POWER_SUB_DEINIT 1u
#define YMRA_POWER_SUB_REQUEST 2u
#define YMRA_POWER_REQ_RESTART 0u
#define YMRA_POWER_REQ_SHUTDOWN 1u

#define YMRA_POWER_STATE_IDLE 0u
#define YMRA_POWER_STATE_SHUTDOWN 1u
#define YMRA_POWER_STATE_RESTART 2u

typedef void (*YMRA_POWER_CB)(void *handle, uint32_t event, uint32_t size, void *data, uintptr_t user_data);

typedef struct YMRA_POWER_HANDLE {
  YMRA_POWER_CB callback; /* stored; no power event exists */
  uintptr_t user_data;
} YMRA_POWER_HANDLE;

int32_t ymra_power_init(YMRA_POWER_HANDLE **handle, YMRA_POWER_CB cb, uintptr_t user_data);
int32_t ymra_power_deinit(YMRA_POWER_HANDLE *handle);
/* Does not return on success. */
int32_t ymra_power_reboot(YMRA_POWER_HANDLE *handle);
/* The statistics backup's result (1) once the shutdown is asked for. */
int32_t ymra_power_shutdown(YMRA_POWER_HANDLE *handle);
int32_t ymra_power_syshalt(YMRA_POWER_HANDLE *handle);
int32_t ymra_power_syshalt_check(YMRA_POWER_HANDLE *handle);
/* The context's state (YMRA_POWER_STATE_*), idle without a context. */
uint32_t ymra_power_state(void);

/* Saves the statistics of every active data call; 1 when done. */
typedef int32_t (*ymra_pdp_backup_fn)(void);
void ymra_power_set_backup(ymra_pdp_backup_fn fn);

/* Registers module 20 with the request router; 0 or -1. */
int32_t ymra_power_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
