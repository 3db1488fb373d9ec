/*
 * The agent's debug lines and per-task service handles
 * (ostrel_lwm2m_utils_debug.cpp).
 *
 * Debug lines on the AT ports: "LWM2M-<code>:\"<event>\"" for agent events
 * and "LWM2M-<code>:\"<event>\",SSID=<id>,\"<server URI>\"" for server
 * events (an inner quotation mark written as \"). Unless forced, a line is
 * sent only by an agent in custom mode 3 whose bootstrap has finished
 * (the services list's "bootstrap finished").
 *
 * Service handles by custom mode (opened by ostrel_lwm2m_utils_init, kept
 * in the task's slot): mode 3 the internal AT interface (kind 8) and the
 * XML service (14); modes 0, 3, 4 firmware update type 0 (9); mode 3
 * firmware update type 1 (19); modes 2, 3 SMS and power saving; every
 * mode the AT parser (18). Opening a kind already held answers 0.
 *
 * Firmware-update synchronisation files, in the current directory:
 * "FOTA_LWM2M_VRK", "FOTA_LWM2M_CAR", "FOTA_SUCCESS".
 *
 * Results: 0, -1 failure, -2 bad arguments.
 */
#ifndef OSTREL_LWM2M_DEBUG_H
#define OSTREL_LWM2M_DEBUG_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_DEBUG_LINE_BYTES 320u
#define LWM2M_DEBUG_URI_BYTES 256u

/* ---- debug lines ------------------------------------------------------------------------ */
int32_t ostrel_lwm2m_utils_debug_send_urc(const char *text, uint32_t force);
/* The server event of the calling agent task for a short server id. */
int32_t ostrel_lwm2m_utils_debug_urc(const char *event, int32_t shortServerId);
/* An agent event of carrier index 0-4. */
int32_t ostrel_lwm2m_utils_debug_urc_agent(uint32_t carrier, const char *event, uint32_t force);

/* ---- service handles ---------------------------------------------------------------------- */
int32_t ostrel_lwm2m_utils_init(uint32_t customMode);
int32_t ostrel_lwm2m_utils_deinit(uint32_t customMode);
/* The agent task's optional services opened (enabled 1) or closed (0). */
int32_t ostrel_lwm2m_agent_optional_services(uint32_t customMode, uint8_t enabled);
int32_t ostrel_lwm2m_utils_ati_init(ymra_ati_cb_t cb);
int32_t ostrel_lwm2m_utils_ati_deinit(void);
int32_t ostrel_lwm2m_utils_atp_init(void);
int32_t ostrel_lwm2m_utils_atp_deinit(void);
/* type 0: kind 9, type 1: kind 19; cb null: the agent's own trace. */
int32_t ostrel_lwm2m_utils_fota_init(void (*cb)(void *, uint32_t, uint32_t, void *, uintptr_t), uint32_t type);
int32_t ostrel_lwm2m_utils_fota_deinit(void);

/* The LWM2M XML service: a handle of five words {0, callback, state 0,
 * user data, itself}, listed while open. */
typedef void (*ymra_lwm2m_xml_cb)(void *handle, uint32_t event, uint32_t size, void *response, void *user);
typedef struct LwM2MXmlHandle {
  uintptr_t reserved;
  ymra_lwm2m_xml_cb callback;
  uintptr_t state;
  void *user;
  struct LwM2MXmlHandle *self;
} LwM2MXmlHandle;
int32_t ymra_lwm2m_xml_init(LwM2MXmlHandle **out, ymra_lwm2m_xml_cb cb, void *user);
int32_t ymra_lwm2m_xml_deinit(LwM2MXmlHandle *handle);
int32_t ostrel_lwm2m_utils_xml_init(ymra_lwm2m_xml_cb cb);
int32_t ostrel_lwm2m_utils_xml_deinit(void);

/* ---- firmware-update calls of the objects -------------------------------------------------- */
int32_t ostrel_lwm2m_utils_fota_config(uintptr_t task, const char *configuration);
int32_t ostrel_lwm2m_utils_fota_check_package(uintptr_t task, uint8_t package, uintptr_t user);
/* Starts the update from the stored package on the calling task's handle
 * of kind 9: the request's answer, 0 when the task has none. */
int32_t ostrel_lwm2m_utils_fota_start(void);
/* type 0 or 1: the handle of kind 9 or 19; the request's answer, 0 for a
 * bad type or a task without the handle. */
int32_t ostrel_lwm2m_utils_fota_package_download(uintptr_t task, uint8_t source, const void *parameters,
                                                 uint32_t type);
/* servers: 0 the maker's, 1 the carrier's, 2 both. */
int32_t ostrel_lwm2m_utils_fota_clear_sync(uint32_t servers);

#ifdef __cplusplus
}
#endif
#endif
