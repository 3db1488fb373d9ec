/*
 * #NTP and #NTPCFG on the easy-AT instance "NTP_AT": one query of a time
 * server over the #SGACT context of the configured cid, which may set the
 * module's clock, and the settings kept in "/settings/sntp/ntp.cfg" (one
 * line `%u,%u,%d,"%s"`: cid, auth type, key id, keys file).
 *
 *   AT#NTP=<server>,<port 1-65535>[,<updModClk 0|1>[,<timeout 1-10 s>[,<timezone -47..48>]]]
 *     "#NTP: yy/mm/dd, hh:mm:ss+tz" (local time, the zone in quarter hours)
 *     then OK; with updModClk 1 the clock is set to that local time first
 *     (+CME ERROR 30200 when it cannot be). Errors: 3 parameters, 4 the
 *     client refused its set-up, 30015 the context is not active, 30011 no
 *     answer within 60 s, and the client's errors as 30001..30031.
 *   AT#NTP=?   "#NTP: 64,(1-65535),(0-1),(1-10),(-47-48)"
 *   AT#NTPCFG=<cid 1-6>[,<authType 0|1>[,<authKeyId>,<authKeysFile>]]
 *     auth type 1 needs the key id (1..2147483647) and the keys file name
 *     (at most 128 characters; see ymra_ntp.h for where it is read).
 *     Nothing changes unless every parameter is right and the file is
 *     written.
 *   AT#NTPCFG? "#NTPCFG: <cid>,<auth>[,<key id>,<keys file>]"
 *   AT#NTPCFG=? "#NTPCFG: (1-6),(0-1),(1-2147483647)"
 *
 * The default cid (the modem's, when it is 1..6 and no settings file gave
 * one) is asked on the first command: the internal AT channel that asks
 * it runs only once the AT engine has started, after the feature inits.
 *
 * A query settles once: the client's answer after the 60 s limit is traced
 * and dropped, and the client (with its task) is closed before the
 * semaphore "NPTSem" is deleted.
 */
#ifndef NTP_AT_H
#define NTP_AT_H

#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NTP_AT_CFG_FILE "/settings/sntp/ntp.cfg"
#define NTP_AT_SERVER_MAX 127u
#define NTP_AT_WAIT_MS 60000u

typedef struct NTP_AT_CTX {
  uint8_t cid;
  uint8_t upd_clock;
  uint32_t timeout;
  int8_t timezone;
  uint16_t auth_type;
  uint16_t port;
  char server[NTP_AT_SERVER_MAX + 1];
  void *sem;
  uint32_t auth_key_id;
  char keys_file[128 + 1];
} NTP_AT_CTX;

/* Starts "NTP_AT" with #NTP and #NTPCFG, gives the settings their defaults
 * (cid 1 until the default cid is asked) and loads the file: 1, or 0 when
 * the easy-AT start fails. */
int32_t ntp_at_init(void);
/* The same as a row of the image's feature table. */
void ntp_at_feature_init(ymra_atp_handle_t h);
void ntp_at_ctx_defaults(void);
const NTP_AT_CTX *ntp_at_ctx(void);
int32_t ymra_ntp_at_load_config(void);
int32_t ymra_ntp_at_save_config(void);
int32_t ymra_ntp_at_erese_config(void);
/* Calendar of seconds since 1970 (Gregorian, through the Julian day). */
void ntp_at_time_from_secs(int64_t secs, ymra_rtc_time *out);
/* 0 active; 2 cid out of range; 5 no #SGACT handle or state; 6 not up. */
int32_t ntp_at_check_pdp(uint8_t cid);

#ifdef __cplusplus
}
#endif
#endif
