/*
 * The platform location API's clients: the client table, the free-id
 * list, the user buffer, the relay of engine reports to each client's
 * callbacks, and the module-request handler of 0x10000-0x10030.
 *
 * A client is a firmware service (the GNSS API calls the plix_Loc_* bodies
 * below from its own threads) or an application module (its requests reach
 * plix_loc_request_handler, which registers the module's callbacks with the
 * module host and calls the same bodies). Either way a client gets one
 * engine client (a LocationAPI of the engine frame) and its callbacks are
 * kernel-side functions of eight words (plix_loc_cb_t, the shape of the
 * module host's trampolines): w0 the client id, then the words the module
 * header plix_loc_api.h lists per callback. Records travel as pointers:
 * for a module client into its user buffer, for a firmware client to the
 * relay's own copy, valid for the call.
 *
 * Locks: the client mutex guards the table, the free-id list and the
 * counter; it is taken before the engine frame's API mutex, never after.
 * The relay, which runs on the engine's worker task, finds a client under
 * a short table lock of its own and never takes the client mutex, so a
 * report and a Deinit that waits for the engine's clean-up cannot
 * deadlock. Deinit erases its record before it destroys the engine
 * client; a module that stops loses its clients through a module-stopped
 * hook, so no callback reaches an unloaded module.
 */
#ifndef PLIX_LOC_H
#define PLIX_LOC_H

#include <stdint.h>

#include "plix_loc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*plix_loc_cb_t)(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                              uintptr_t w5, uintptr_t w6, uintptr_t w7);

/* A firmware client's callbacks: size (48) and callbacks 1 to 11, null
 * when absent. */
typedef struct plix_loc_kcallbacks_t {
  uint32_t size;
  plix_loc_cb_t cb[PLIX_LOC_CB_COUNT];
} plix_loc_kcallbacks_t;

/* ---- client bodies (PLIX_LOC_* results) ----------------------------------- */
int32_t plix_Loc_Init(uint32_t *client_id, const plix_loc_kcallbacks_t *callbacks);
int32_t plix_Loc_Deinit(uint32_t client_id);
/* The buffer (kernel memory for a firmware client) is kept from the next
 * multiple of 4 on. */
int32_t plix_Loc_Set_User_Buffer(uint32_t client_id, void *buffer, uint32_t size);
int32_t plix_Loc_Start_Tracking(uint32_t client_id, const plix_Loc_Tracking_Options *options,
                                uint32_t *session_id);
int32_t plix_Loc_Stop_Tracking(uint32_t client_id, uint32_t session_id);
/* power: 0, 1 (terrestrial when configured) or 2. */
int32_t plix_Loc_Get_Single_Shot(uint32_t client_id, uint32_t power, uint32_t *session_id);

/* ---- module requests ------------------------------------------------------ */
int32_t plix_loc_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                 uintptr_t a7, uintptr_t a8, uintptr_t a9);
/* Start-up: registers the handler for 0x10000-0x10030 and the
 * module-stopped hook. */
void init_location_hal_test(void);

/* ---- helpers of the relay ------------------------------------------------- */
/* "PLIX_LOCATION_ENGINE_STATUS_<name>", or "UNKNOWN" for any other value. */
const char *plix_loc_engine_status_name(uint32_t status);
/* Engine error to platform error: 0, 2-6 kept; 7-14 one more; others 1. */
uint32_t plix_loc_convert_error(uint32_t engine_error);
/* The number of clients (tests and diagnostics). */
uint32_t plix_loc_client_count(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
