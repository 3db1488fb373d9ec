/*
 * The trusted OS of the secure monitor stand-in: what the image's
 * trusted-environment client reaches with monitor calls, and what the
 * board, the control socket and tests set and read of it. What the secure
 * world's own code (Farrow, trusted applications) sees of it is tee_os.h.
 *
 * Monitor calls (new convention; results r1, r2, r3 are the response
 * record {result, response type, data}; r0 is SECURE_OK unless the call's
 * buffers or words were unusable):
 *  - SECURE_FN_TEE_VERSION (feature 10): r1 the trusted OS version.
 *  - SECURE_FN_TEE_APP_START (mdt length, image length, physical address):
 *    loads the TA image at the address and starts it; data the app id.
 *  - SECURE_FN_TEE_APP_SHUTDOWN (app id): shuts the TA down and unloads it.
 *  - SECURE_FN_TEE_APP_LOOKUP (name buffer address, name length): type
 *    SECURE_TEE_RESP_APP_ID and data the id, or result FAILURE.
 *  - SECURE_FN_TEE_REGISTER_LISTENER / _OBJ (id, buffer address, length),
 *    SECURE_FN_TEE_DEREGISTER_LISTENER (id): the listener's shared buffer.
 *  - SECURE_FN_TEE_LISTENER_RESPONSE (id, status): the listener answered
 *    the request in its buffer (status 0) or gave up (-1); the call then
 *    answers for the invocation that waited on it.
 *  - SECURE_FN_TEE_LOAD_LIBRARY (mdt length, image length, address): Farrow.
 *  - SECURE_FN_TEE_APP_REGION (address, size), SECURE_FN_TEE_LOG_BUFFER
 *    (address, length 4100): the secure-application region and the log.
 *  - SECURE_FN_TEE_CONTINUE / _OBJ (session): a blocked invocation goes on.
 *  - SECURE_FN_TEE_INVOKE (message address, size, second buffer address,
 *    size): object invocation; r2 the operation's result when finished.
 * Results: 0 finished; 1 waiting (data: the listener id; its request is
 * in the listener's buffer); 2 blocked (type: the session, data: the busy
 * listener); SECURE_TEE_RESULT_FAILURE.
 *
 * Legacy convention: service 252 command 1 carries the same requests as
 * records {command id, words...} (commands 1 to 5, 7, 11, 13, 14, 26) with
 * the 12-byte response {u32 result; u16 type; u16 0; u32 data}; service 6
 * command 3 is the version query ({feature}, answer {version}).
 *
 * The log buffer (4100 bytes: u16 wrap count, u16 write offset, a 4096-byte
 * ring) gets the stand-in's own lines and every TA's log text, each line
 * ended by '\n'.
 *
 * State folder: "<state>/secure/tee_os.ini" (version=, fips=; written by
 * secure_tee_set_next_version and secure_tee_set_fips), the TA key
 * (secure/tee_image.h), "<state>/secure/tee_selftest.ini" (the self-test
 * states TAs stored), "<state>/secure/dev11.img" (device 11, made with
 * SECURE_TEE_DEV11_SECTORS sectors when missing), "<state>/secure/
 * ta_config.ini" (configuration properties) and the board's hardware key
 * (secure/secure_hwkey.h).
 *
 * The key-master service (class SECURE_TEE_KEYMASTER_CLASS, the key-master
 * application's) reaches the normal world through a gate: after
 * secure_km_reject(n) (the control command "secure km reject [n]") the next
 * n begins (operations 4 and 5) answer -33 before the application sees
 * them, as for a key blob it cannot use.
 *
 * Thread-safe: monitor calls come from kernel threads, the control socket
 * and tests read from their own threads.
 */
#ifndef SECURE_SECURE_TEE_H
#define SECURE_SECURE_TEE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_FN_TEE_VERSION 0x02000603u
#define SECURE_FN_TEE_APP_START 0x32000101u
#define SECURE_FN_TEE_APP_SHUTDOWN 0x32000102u
#define SECURE_FN_TEE_APP_LOOKUP 0x32000103u
#define SECURE_FN_TEE_APP_REGION 0x32000105u
#define SECURE_FN_TEE_LOG_BUFFER 0x32000106u
#define SECURE_FN_TEE_LOAD_LIBRARY 0x32000107u
#define SECURE_FN_TEE_REGISTER_LISTENER 0x32000201u
#define SECURE_FN_TEE_DEREGISTER_LISTENER 0x32000202u
#define SECURE_FN_TEE_LISTENER_RESPONSE 0x32000203u
#define SECURE_FN_TEE_CONTINUE 0x32000204u
#define SECURE_FN_TEE_REGISTER_LISTENER_OBJ 0x32000206u
#define SECURE_FN_TEE_CONTINUE_OBJ 0x32000207u
#define SECURE_FN_TEE_INVOKE 0x32000600u

#define SECURE_TEE_VERSION_FEATURE 10u
#define SECURE_TEE_SVC_APPS 252u
#define SECURE_TEE_CMD_APPS 1u
#define SECURE_TEE_SVC_INFO 6u
#define SECURE_TEE_CMD_VERSION 3u
/* Command ids of the service-252 records. */
enum {
  SECURE_TEE_CMD_APP_START = 1,
  SECURE_TEE_CMD_APP_SHUTDOWN = 2,
  SECURE_TEE_CMD_APP_LOOKUP = 3,
  SECURE_TEE_CMD_REGISTER_LISTENER = 4,
  SECURE_TEE_CMD_DEREGISTER_LISTENER = 5,
  SECURE_TEE_CMD_LISTENER_RESPONSE = 7,
  SECURE_TEE_CMD_LOAD_LIBRARY = 11,
  SECURE_TEE_CMD_APP_REGION = 13,
  SECURE_TEE_CMD_LOG_BUFFER = 14,
  SECURE_TEE_CMD_CONTINUE = 26,
};
#define SECURE_TEE_RESPONSE_BYTES 12u
#define SECURE_TEE_NAME_BYTES 64u

#define SECURE_TEE_RESULT_SUCCESS 0u
#define SECURE_TEE_RESULT_INCOMPLETE 1u
#define SECURE_TEE_RESULT_BLOCKED 2u
#define SECURE_TEE_RESULT_FAILURE 0xFFFFFFFFu
#define SECURE_TEE_RESP_APP_ID 0xEE01u
#define SECURE_TEE_RESP_LISTENER_ID 0xEE02u

#define SECURE_TEE_DEFAULT_VERSION 0x01401000u
#define SECURE_TEE_LOG_BYTES 4100u
#define SECURE_TEE_LOG_RING_BYTES 4096u
#define SECURE_TEE_DEV11_SECTORS 64u
#define SECURE_TEE_INVOKE_HEADER_BYTES 12u
#define SECURE_TEE_ROOT_HANDLE 1u /* object 1; as an input object: none */
#define SECURE_TEE_MAX_APPS 16u
#define SECURE_TEE_MAX_LISTENERS 16u

/* Starts the trusted OS for a boot: its settings and keys from the state
 * folder (null or "": defaults, the development key), no log buffer, no
 * listeners, and the TAs of an earlier boot of this process stopped
 * (Farrow stays loaded: a later Farrow with the same bytes is taken as
 * loaded). Registers the monitor calls. Returns 0, or -1 when the state
 * folder's TA key is there but unusable (every image is then refused). */
int secure_tee_start(const char *state_dir);

/* Settings for the next boot, kept in the state folder (without one, for
 * the next secure_tee_start of this process): 0, or -1 when they cannot
 * be written. */
int secure_tee_set_next_version(uint32_t version);
/* The FIPS flag class 0x85 answers: now and from the next boot on. */
int secure_tee_set_fips(int on);

/* Sets the TA key directly (tests); len must be TEE_IMAGE_KEY_BYTES. */
int secure_tee_set_key(const uint8_t *key, size_t len);
/* The serial number class 12 gives (the factory record's; the board sets
 * it at power-on). */
void secure_tee_set_serial(uint32_t serial);

/* What the trusted OS holds, for the control socket and tests. */
typedef struct secure_tee_app_info {
  char name[33];
  uint32_t id;
  uint32_t refs;    /* holders: app-start loads and live controllers */
  uint32_t cls;     /* the class its metadata names, 0 when none */
  uint32_t invokes; /* invocations of its objects */
} secure_tee_app_info;
typedef struct secure_tee_listener_info {
  uint32_t id;
  uint32_t size;
  uint32_t served; /* requests answered with status 0 */
} secure_tee_listener_info;
typedef struct secure_tee_info {
  uint32_t version;
  int farrow;             /* 1 once Farrow is loaded */
  uint32_t log_bytes;     /* length of the registered log buffer, 0 when none */
  uint32_t log_written;   /* bytes written into its ring */
  uint32_t app_region_addr, app_region_size;
  uint32_t apps, listeners;
  secure_tee_app_info app[SECURE_TEE_MAX_APPS];
  secure_tee_listener_info listener[SECURE_TEE_MAX_LISTENERS];
  uint32_t blocked;       /* invocations waiting on a listener or blocked */
  uint32_t refused;       /* images refused */
  uint32_t fips;
  uint32_t nw_handles;    /* the normal world's object handles in use */
} secure_tee_info;
void secure_tee_info_get(secure_tee_info *out);

/* What the loaded TA named ta_name gets for a derivation from the hardware
 * key with this label and context (its crypto-device service, a null
 * key): 0, or -1 when no such TA is loaded. Tests use it to seal records
 * as the TA itself would. */
int secure_tee_app_kdf(const char *ta_name, const void *label, size_t label_len, const void *context,
                       size_t context_len, uint8_t *out, size_t out_len);

#define SECURE_TEE_KEYMASTER_CLASS 121u
void secure_km_reject(uint32_t count);
typedef struct secure_km_stats {
  uint32_t begins;   /* begins that reached the gate */
  uint32_t rejected; /* begins refused by it */
  uint32_t pending;  /* refusals still to come */
} secure_km_stats;
void secure_km_stats_get(secure_km_stats *out);

#ifdef __cplusplus
}
#endif
#endif
