// What the PDP contexts, their statistics and the modem's profiles share
// inside the library.
#pragma once

#include <stdint.h>

#include "ymra_pdp.h"

// The modem's APN/IP entry of a cid (data-profile message 0xF1).
struct pdp_apn_ip {
  uint32_t ip_type;  // profile PDP type: 0 IPv4, 2 IPv6, 3 IPv4v6
  char apn[YMRA_PDP_APN_MAX + 1];
};

// 0, -1 null, -2 list not valid or cid out of it, -3 no client, -4 send
// failed, -5 error in the response.
int32_t pdp_cid_apn_ip(uint8_t cid, pdp_apn_ip *out);
// Writes the present fields into the cid's profile (message 0xEE); 0 ok.
int32_t pdp_profile_write(uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t profile_type);

// Statistics (ymra_pdp_stats.cpp).
void pdp_stats_prepare();
int32_t pdp_stats_reset_last(uint8_t cid);
int32_t pdp_stats_backup(uint8_t cid);
void pdp_stats_call_up(uint8_t cid);
void pdp_stats_task_stop();
