/*
 * Non-IP data: a data call of PDP type non-IP on a cid whose modem profile
 * has that type, blocks sent on it with an optional release assistance
 * for the next send only, and received blocks handed to the owner's
 * callback (event 2, data valid only during the call).
 *
 * Results: 1 success, 0 failure, -1 bad arguments.
 *
 * Ownership: one cid table for the system, cleared when a handle is made
 * (its one user is the AT layer). The callback runs in the data service's
 * task.
 */
#ifndef YMRA_NIPD_H
#define YMRA_NIPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_NIPD_CIDS 20u
#define YMRA_NIPD_RAI_MAX 2u
/* The profile PDP type of a non-IP context. */
#define YMRA_NIPD_PDP_TYPE 4u

typedef enum YMRA_NIPD_EVENT {
  YMRA_NIPD_EVENT_UP = 0,
  YMRA_NIPD_EVENT_DOWN = 1,
  YMRA_NIPD_EVENT_DATA = 2,
} YMRA_NIPD_EVENT;

typedef struct ymra_nipd_handle_s *ymra_nipd_handle;
typedef void (*ymra_nipd_event_cb)(ymra_nipd_handle h, YMRA_NIPD_EVENT event, const void *data, uint32_t len,
                                   uint8_t cid, void *user_data);

int32_t ymra_nipd_init(ymra_nipd_handle *out, ymra_nipd_event_cb cb, void *user_data);
/* Starts the cid's non-IP call: 1 when the start was accepted (event 0
 * tells when it is up). */
int32_t ymra_nipd_activate(ymra_nipd_handle h, uint8_t cid, const char *user, const char *password, uint8_t option);
/* Stops the cid's call when it has one; always 1. */
int32_t ymra_nipd_deactivate(ymra_nipd_handle h, uint8_t cid);
/* Frees the cid's data-service handle and returns the entry to inactive:
 * 1, 0 the release failed, -1 no handle. */
int32_t ymra_nipd_release(ymra_nipd_handle h, uint8_t cid);
int32_t ymra_nipd_get_state(ymra_nipd_handle h, uint8_t cid, uint8_t *state);
int32_t ymra_nipd_set_rai(ymra_nipd_handle h, uint8_t cid, uint32_t rai);
int32_t ymra_nipd_send(ymra_nipd_handle h, uint8_t cid, const void *data, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
