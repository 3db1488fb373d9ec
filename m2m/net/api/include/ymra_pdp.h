/*
 * Module-API PDP contexts: shared data calls per cid, told to every handle
 * that asked (event 0 up, 1 down), the modem's profiles over the
 * data-profile service, the enabling flags of
 * "/nv/item_files/ostrel/pdp/pdpEnablingStatus", the default cid and the
 * per-context traffic counters with their lifetime files "/pdp/stats%d".
 *
 * Results: 1 success, 0 failure, -1 bad arguments (each failure traced in
 * the PDP class).
 *
 * Decisions:
 *  - An APN over 150 characters or a user name or password over 127 is
 *    refused (0) before anything reaches the modem; passwords are never
 *    traced.
 *  - ymra_pdp_deinit takes the handle out of every context it is listed
 *    on (a last user leaving deactivates), so no event reaches a released
 *    handle.
 *  - Activation by profile waits at most 20 tries of 50 ticks for a data
 *    handle.
 *  - A cid the modem's profile list does not hold uses the caller's APN
 *    and type.
 *  - ymra_pdp_type_set takes only the profile types 0, 2 and 3 (-1 for
 *    any other); the option calls read and write option C.
 *  - ymra_pdp_request takes at most 8 words and refuses (-1) a count
 *    below what the op reads, so no op reads words it was not given.
 */
#ifndef YMRA_PDP_H
#define YMRA_PDP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_PDP_CID_MAX 20u
#define YMRA_PDP_STATS_CIDS 8u
#define YMRA_PDP_EVENT_UP 0
#define YMRA_PDP_EVENT_DOWN 1
#define YMRA_PDP_APN_MAX 150u
#define YMRA_PDP_AUTH_MAX 127u
#define YMRA_PDP_ENABLING_FILE "/nv/item_files/ostrel/pdp/pdpEnablingStatus"

typedef struct ymra_pdp_handle_s *ymra_pdp_handle;

/* A cid's entry of the modem's profile list. */
typedef struct ymra_pdp_apn_ip {
  uint32_t ip_type; /* profile PDP type: 0 IPv4, 2 IPv6, 3 IPv4v6 */
  char apn[YMRA_PDP_APN_MAX + 1];
} ymra_pdp_apn_ip;

/* Request router ops (ymra_pdp_request). */
#define YMRA_PDP_OP_ACTIVATE 0u
#define YMRA_PDP_OP_DEACTIVATE 1u
#define YMRA_PDP_OP_STATUS 2u
#define YMRA_PDP_OP_MY_IP 3u
#define YMRA_PDP_OP_DNS 4u
#define YMRA_PDP_OP_APN 6u
#define YMRA_PDP_OP_TYPE 7u
#define YMRA_PDP_OP_NAME 8u
#define YMRA_PDP_OP_OPTION 9u
#define YMRA_PDP_REQUEST_WORDS_MAX 8u
typedef void (*ymra_pdp_event_cb)(ymra_pdp_handle h, int32_t event, uint8_t cid, void *user_data);

typedef enum YMRA_PDP_STATS_ACTION {
  YMRA_PDP_STATS_RESET = 0,
  YMRA_PDP_STATS_LAST = 1,
  YMRA_PDP_STATS_TOTAL = 2,
} YMRA_PDP_STATS_ACTION;

typedef struct YMRA_PDP_STATS {
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t packets_sent;
  uint64_t packets_received;
  uint32_t mtu;
} YMRA_PDP_STATS;

int32_t ymra_pdp_init(ymra_pdp_handle *out, ymra_pdp_event_cb cb, void *user_data);
int32_t ymra_pdp_deinit(ymra_pdp_handle h);
int32_t ymra_pdp_activate(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t type);
int32_t ymra_pdp_deactivate(ymra_pdp_handle h, uint8_t cid);
int32_t ymra_pdp_status_get(ymra_pdp_handle h, uint8_t cid, uint8_t *up);
/* type 0: one 32-bit IPv4 word; 1: 16 bytes. The handle is not used. */
int32_t ymra_pdp_get_addresses(ymra_pdp_handle h, uint8_t cid, uint32_t type, void *out);
int32_t ymra_pdp_get_DNS(ymra_pdp_handle h, uint8_t cid, uint32_t type, void *primary, void *secondary);
int32_t ymra_pdp_activate_by_profile(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user,
                                     const char *password, uint32_t type);
int32_t ymra_pdp_APN_set(ymra_pdp_handle h, uint8_t cid, const char *apn);
/* 0 when the APN does not fit in size bytes with its NUL; "" when the
 * profile has none. */
int32_t ymra_pdp_APN_get(ymra_pdp_handle h, uint8_t cid, char *apn, uint32_t size);
/* Store the profile index (0 on failure). */
int32_t ymra_pdp_createProfile(ymra_pdp_handle h, uint8_t cid, uint8_t *profile);
int32_t ymra_pdp_cid2Profile(ymra_pdp_handle h, uint8_t cid, uint8_t *profile);
int32_t ymra_pdp_type_set(ymra_pdp_handle h, uint8_t cid, uint32_t profile_type);
int32_t ymra_pdp_type_get(ymra_pdp_handle h, uint8_t cid, uint8_t *profile_type);
int32_t ymra_pdp_profile_option_set(ymra_pdp_handle h, uint8_t cid, uint8_t value);
int32_t ymra_pdp_profile_option_get(ymra_pdp_handle h, uint8_t cid, uint8_t *value);
int32_t ymra_pdp_apnclass_to_cid(ymra_pdp_handle h, uint8_t apn_class, uint8_t *cid);
int32_t ymra_pdp_default_cid_get(ymra_pdp_handle h, uint8_t *cid);
int32_t ymra_pdp_getEnabling(ymra_pdp_handle h, uint8_t cid, uint8_t *flag);
int32_t ymra_pdp_setEnabling(ymra_pdp_handle h, uint8_t cid, uint8_t value);

int32_t ymra_pdp_stats(ymra_pdp_handle h, uint8_t cid, uint32_t action, YMRA_PDP_STATS *stats);
int32_t ymra_pdp_datavol_get(ymra_pdp_handle h, uint8_t cid, uint32_t action, uint32_t *tx, uint32_t *rx);
/* Adds every running call's counters to its lifetime file (before a
 * reboot): 1, or the last failing backup's result. */
int32_t ymra_pdp_backup_stats(void);

/* ---- inside the system ---------------------------------------------------------- */
/* Runs op with count words (uintptr_t each; see the op table in
 * ymra_pdp_request.cpp); -1 for count 0, above 8 or short of the op's. */
int32_t ymra_pdp_request(uint32_t count, uint32_t op, ...);
/* The up flag of the cid (op 2): 1, state 1 when the context is up. */
int32_t ymra_pdp_request_op(ymra_pdp_handle h, uint8_t cid, uint8_t *state);
/* Writes which contexts an application owns into the modem
 * ("at#sgactappsen=<cid>,<value>"): 1 OK, 0 otherwise, -1 cid not 1..20. */
int32_t ymra_pdp_sgact_lock_modem(uint8_t cid, uint8_t value);
/* The attach profile's APN: 1 (empty when the modem gives none), 0 when it
 * does not fit or the request fails. */
int32_t ymra_pdp_get_attach_APN(ymra_pdp_handle h, char *apn, uint32_t size);
/* 1, 0 when the IP type is 5 or more, -1 on failure. */
int32_t ymra_cid2APNIP(uint8_t cid, ymra_pdp_apn_ip *out);
/* The data-call handle of a context (0 for none or cid 20 and above). */
uint32_t _ymra_pdp_get_dss(uint8_t cid);

#ifdef __cplusplus
}
#endif
#endif
