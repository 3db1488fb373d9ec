// What the PDP contexts, their statistics and the modem's profiles share
// inside the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ymra_pdp.h"

using pdp_apn_ip = ymra_pdp_apn_ip;

// One profile's fields as the settings messages carry them, each with its
// presence byte. The profile name has no element in the messages: a read
// never fills it and a write never sends it.
struct YMRA_PDP_PROFILE_SETTINGS {
  uint8_t apn_present;
  char apn[YMRA_PDP_APN_MAX + 1];
  uint8_t user_present;
  char user[150];
  uint8_t password_present;
  char password[150];
  uint8_t type_present;
  uint32_t type;  // profile PDP type: 0 IPv4, 2 IPv6, 3 IPv4v6
  uint8_t option_a_present;
  uint8_t option_a;
  uint8_t option_b_present;
  uint8_t option_b;
  uint8_t name_present;
  char name[51];
  uint8_t option_c_present;
  uint8_t option_c;
};

// The modem's APN/IP entry of a cid (data-profile message 0xF1): 0, -1
// null, -2 list not valid or cid out of it, -3 no client, -4 send failed,
// -5 error in the response.
int32_t pdp_cid_apn_ip(uint8_t cid, pdp_apn_ip *out);
// Reads the cid's profile (message 0xF0): 0, -1 otherwise (also for a
// profile that does not exist). Type and APN fall back to the APN/IP
// entry's when the answer leaves them out.
int32_t pdp_profile_get(uint8_t cid, YMRA_PDP_PROFILE_SETTINGS *out);
// Writes the present fields into the cid's profile (message 0xEE): 0, -1
// null, -3 no client, -4 send failed or refused, or the APN/IP list's
// error.
int32_t pdp_profile_set(uint8_t cid, const YMRA_PDP_PROFILE_SETTINGS *s);
// The present-when-given record of an activation.
int32_t pdp_profile_write(uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t profile_type);
// The first profile 1..20 that exists and holds the cid (message 0x2B):
// its index, -2 none, -3 no client.
int32_t pdp_cid2profile(uint8_t cid);
// A new profile for the cid (message 0x27): its index, -3 no client, -4
// send failed, -5 error in the response.
int32_t pdp_create_profile(uint8_t cid);
// The attach profile's APN (message 0x85) into out (cap bytes with the
// NUL): 0, -1 it does not fit, -3 no client, -4 send failed, -5 error in
// the response.
int32_t _ymra_pdp_getAttachParams(char *out, size_t cap, size_t *len);

// Activation without the enabling check (the request router's op 0).
int32_t pdp_activate_unchecked(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user,
                               const char *password, uint32_t type);

// Statistics (ymra_pdp_stats.cpp).
void pdp_stats_prepare();
int32_t _ymra_pdp_stats_reset_last(uint8_t cid);
int32_t _ymra_pdp_stats_backup(uint8_t cid);
void pdp_stats_call_up(uint8_t cid);
void pdp_stats_task_stop();
