/*
 * The AT PDP service: the six contexts (cids 1..6) the host brings up with
 * #SGACT, who holds them among this processor's AT clients, the +CGACT
 * filter, and the default and first active cid.
 *
 * #SGACT (runs on the module's AT task):
 *   AT#SGACT=<cid 1-6>,<stat 0|1>[,<user>,<pwd>]
 *     stat 1 brings the context up through the service's own PDP handle
 *     (its event callback is atpdp_utils_sgact_set_event_cb) and answers
 *     "#SGACT: <address>" then OK once the call is up; a context up already
 *     answers the same at once. stat 0 takes the handle off the context
 *     (the call ends with its last user) and answers OK once it is down.
 *     A call that does not come up within 60 s, an activation the PDP
 *     service refuses (a disabled cid, an APN over 150 characters) or a
 *     bad parameter: +CME ERROR 3 for parameters, 555 otherwise. The
 *     password is never traced.
 *   AT#SGACT?  one "#SGACT: <cid>,<stat>" line per cid 1..6, then OK.
 *   AT#SGACT=? "#SGACT: (1-6),(0,1)", then OK.
 *
 * +CGACT is checked before the modem sees it: a set form naming a cid
 * outside 1..6 or a disabled cid (all cids for the state alone) is
 * refused with +CME ERROR 3; a set form with cids refuses a context
 * without APN when the carrier denies an empty APN (the marker folder
 * "/lwm2m/ATT/config/attApnDis/" absent), checked on the last cid given.
 * The read and test forms and the state-only set form go to the modem
 * unchecked for the APN (the APN check names a context; they name none).
 *
 * Results: 1 success, 0 failure, -1 bad arguments.
 */
#ifndef ATPDP_H
#define ATPDP_H

#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_pdp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATPDP_CID_MAX 6u
#define ATPDP_VAR_UP 1u
#define ATPDP_VAR_HANDLE 2u
#define ATPDP_SGACT_WAIT_MS 60000u
#define ATPDP_CME_ACTIVATION 555

/* Feature init (a row of the image's feature table): clears the table,
 * makes the AT task, registers +CGACT and #SGACT, creates the service's
 * own PDP handle. */
void atpdp_init(ymra_atp_handle_t h);

/* The #SGACT contexts' event callback: event 0 stores the handle and marks
 * the cid up, 1 clears both. */
void atpdp_utils_sgact_set_event_cb(ymra_pdp_handle h, int32_t event, uint8_t cid, void *user_data);
/* Variable 1: the address of the cid's up byte (uint8_t *), read later by
 * the caller; 2: the stored PDP handle. 1, 0 other variable, -1 null out or
 * cid outside 1..6. */
int32_t atpdp_utils_sgact_get_var(uint32_t variable, uint8_t cid, void *out);
/* State 1 takes a hold on an up cid (the first sends the modem mark), 0
 * lets one go (the last clears the mark). 1, 0 modem refused or the cid is
 * down, -1 cid or state out of range. */
int32_t atpdp_utils_sgact_lock(uint8_t cid, uint8_t state);
/* The hold count of a cid (0 for a cid outside 1..6). */
uint8_t atpdp_utils_sgact_lock_count(uint8_t cid);
int32_t atpdp_utils_get_default_cid(ymra_pdp_handle h, uint8_t *cid);
int32_t atpdp_utils_get_first_active_cid(ymra_pdp_handle h, uint8_t *cid);
/* Whether +CGACT may activate the cid as far as its APN goes: 1 the check
 * ran (*allowed 0 for an empty APN where the carrier denies one), 0 the
 * marker cannot be read, -1 null arguments or cid outside 1..6. */
int32_t atpdp_utils_cgact_apn_check_apn_for_att_denial(ymra_pdp_handle h, uint8_t cid, uint8_t *allowed);

#ifdef __cplusplus
}
#endif
#endif
