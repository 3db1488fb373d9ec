/*
 * The agent task: one module-API task per agent (the maker's "VRK" and at
 * most one carrier agent), whose entry activates the agent (configuration,
 * identity, client, objects, queue, state machine) and then runs the
 * agent's processing loop every 500 ms until the agent is told to stop,
 * and stays as a server of its primitive queue for the rest of the
 * module's life. Beside it, the client setup: the endpoint name, the
 * credentials, the static client with its local endpoints and its first
 * server, and the objects of the agent's custom mode.
 *
 * Credentials. No identity, pre-shared key or identity/key table is built
 * into the image. The provisioned pairs of the carrier modes, the default
 * PSK and the carrier's identity are settings of one file of the agent's
 * protected config folder, "/lwm2m/<code>/config/credentials" (lines
 * "key=value": identity.<model>, psk.<model>, default_psk, carrier_identity,
 * carrier_psk, dm_host), empty by default. An empty key leaves the client
 * without a PSK: a DTLS handshake with it is refused with a log. Identities
 * and PSKs the module derives are HMAC-SHA-256 digests under a key of the
 * secure world (sealed by the key master, used in RAM only) over the
 * identity text; an IMEI, IMSI or MSISDN is never a key by itself, and the
 * IMSI is never a PSK.
 *
 * Threads: everything here runs on the agent task; other tasks reach it
 * only through primitives and the task table.
 */
#ifndef OSTREL_LWM2M_AGENT_TASK_H
#define OSTREL_LWM2M_AGENT_TASK_H

#include <stdint.h>

#include "lwm2m_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_AGENT_LOOP_MS 500u
#define LWM2M_ENDPOINT_BYTES 128u
#define LWM2M_PSK_BYTES 65u
#define LWM2M_PUBLIC_KEY_BYTES 256u
#define LWM2M_CREDENTIALS_FILE "credentials"

void ostrel_lwm2m_agent_task(uintptr_t iniPath);
uint32_t ostrel_lwm2m_agent_loop_period(void);
int32_t ostrel_lwm2m_agent_force_exit(uintptr_t task);
int32_t ostrel_lwm2m_agent_sync_services(uintptr_t task, uint8_t enabled, int32_t *state);
int32_t ostrel_lwm2m_agent_load_coap_details(uint32_t agent);
int32_t ostrel_lwm2m_apn_retry_update(void *client, uint8_t cid, uint8_t *flag, uint32_t *word);
int32_t ostrel_lwm2m_apn_retry_reset(void *client, uint8_t cid);
/* At activation: the client's Firmware Update object asks the agent's
 * firmware-update glue (ostrel_lwm2m_fota_event_cb) before a download or
 * an update. 0, also for a client without the object; -1 when the object
 * refused the hook. */
int32_t ostrel_lwm2m_agent_fota_hook(void *client);

/* ---- client setup ------------------------------------------------------------------------ */
int32_t ostrel_init_module(char *endpoint, uint32_t size);
int32_t ostrel_lwm2m_client_create(KiriStaticClient **out, const char *endpoint, const char *dir, Lwm2mList *failed);
/* The credentials by custom mode: new zero-filled buffers (65 and 256
 * bytes) that the caller frees; either stays empty when none applies. */
int32_t ostrel_get_psk_info(KiriStaticClient *client, const char *endpoint, char **psk, char **publicKey);
/* A key of the module: 64 hexadecimal characters (chars 64, 65-byte out)
 * or 32 (chars 32) of HMAC-SHA-256 under the secure world's derivation key
 * over the text; 0, or -1 (no key of the secure world). */
int32_t ostrel_lwm2m_derive_key(const char *text, char *out, uint32_t chars);
/* A setting of the credentials file of the calling agent into out (size
 * bytes): 0 when present and not empty, -1 otherwise. */
int32_t ostrel_lwm2m_credential_setting(const char *key, char *out, uint32_t size);
/* The record the agent's client is set up with. */
int32_t ostrel_lwm2m_client_info_fill(KiriStaticClient *client, KiriServerRecord *info, uint32_t securityMode,
                                      const char *uri, const char *publicKey, const char *hexPsk, const char *binding,
                                      uint32_t lifetime);
/* Fills the core's port and the agent's seams (once; every agent the same). */
void ostrel_lwm2m_install_port(void);

#ifdef __cplusplus
}
#endif
#endif
