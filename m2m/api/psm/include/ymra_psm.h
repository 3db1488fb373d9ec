/*
 * Power-saving (PSM) service of the module API over the modem's device
 * management service (client kind 9).
 *
 * Reads and writes are asynchronous: the call says whether the request
 * went out (1), 0 on failure, -1 for a bad argument; the answer arrives as
 * an event through the handle's callback, in the messaging client's
 * receive context. Payloads start with a result byte (0 success, 1 the
 * modem's answer lacked the value, 2 the modem refused) and belong to the
 * service: valid only during the callback.
 *
 *   event  meaning                 size  payload
 *     0    failure, no payload       0
 *     1    PSM enabled read          2   u8 result, u8 enabled
 *     2    PSM enabled written       2   u8 result, u8 ok
 *     3    active timer read         8   u8 result, u32 value (aligned)
 *     4    active timer written      2   u8 result, u8 ok
 *     5    periodic timer read       8   u8 result, u32 value
 *     6    periodic timer written    2   u8 result, u8 ok
 *     7    PSM status indication    20   YMRA_PSM_INFO
 *
 * Timer values are the modem's encoding, passed through.
 */
#ifndef YMRA_PSM_H
#define YMRA_PSM_H

#include <stdint.h>

#include "ymra_bxp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_PSM_EV_FAILURE 0u
#define YMRA_PSM_EV_ENABLED_GET 1u
#define YMRA_PSM_EV_ENABLED_SET 2u
#define YMRA_PSM_EV_ACTIVE_GET 3u
#define YMRA_PSM_EV_ACTIVE_SET 4u
#define YMRA_PSM_EV_PERIODIC_GET 5u
#define YMRA_PSM_EV_PERIODIC_SET 6u
#define YMRA_PSM_EV_STATUS 7u

typedef struct YMRA_PSM_INFO {
  uint8_t periodic_valid;
  uint32_t periodic_timer;
  uint8_t active_valid;
  uint32_t active_timer;
  uint8_t status_received;
} YMRA_PSM_INFO;

typedef struct YMRA_PSM_RESULT_U8 {
  uint8_t result;
  uint8_t value;
} YMRA_PSM_RESULT_U8;

typedef struct YMRA_PSM_RESULT_U32 {
  uint8_t result;
  uint32_t value;
} YMRA_PSM_RESULT_U32;

struct YMRA_PSM_HANDLE;
typedef void (*YMRA_PSM_CB)(struct YMRA_PSM_HANDLE *handle, uint32_t event, uint32_t size, void *payload,
                            uintptr_t user_data);

typedef struct YMRA_PSM_HANDLE {
  ymra_bxp_client_t client;
  YMRA_PSM_CB callback;
  uintptr_t user_data;
  uint8_t pending;
  YMRA_PSM_RESULT_U8 *enabled_get;
  YMRA_PSM_RESULT_U32 *active_get;
  YMRA_PSM_RESULT_U32 *periodic_get;
  YMRA_PSM_RESULT_U8 *set_result;
  uint32_t reserved;
} YMRA_PSM_HANDLE;

int32_t ymra_psm_init(YMRA_PSM_HANDLE **handle, YMRA_PSM_CB cb, uintptr_t user_data);
int32_t ymra_psm_deinit(YMRA_PSM_HANDLE *handle);
int32_t ymra_psm_get_psm_enabled(YMRA_PSM_HANDLE *handle);
int32_t ymra_psm_get_active_timer(YMRA_PSM_HANDLE *handle);
int32_t ymra_psm_get_periodic_timer(YMRA_PSM_HANDLE *handle);
int32_t ymra_psm_set_psm_enabled(YMRA_PSM_HANDLE *handle, uint32_t value);
int32_t ymra_psm_set_active_timer(YMRA_PSM_HANDLE *handle, uint32_t value);
int32_t ymra_psm_set_periodic_timer(YMRA_PSM_HANDLE *handle, uint32_t value);
/* A copy of the information record. */
void ymra_psm_info_get(YMRA_PSM_INFO *out);
/* Registers module 18 with the request router; 0 or -1. */
int32_t ymra_psm_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
