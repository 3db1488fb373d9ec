/*
 * The AT HTTP commands (#HTTPCFG, #HTTPQRY, #HTTPSND, #HTTPRCV,
 * #HTTPRCVOTA and the unsolicited #HTTPRING) over the HTTP/1.1 client
 * engine: three stored profiles, one exchange at a time for the module,
 * run by a task "HTTPTask" of its own with the queue "HTTPQue".
 *
 * Profiles: "/nv/item_files/ostrel/http_conf/httpcfg_NN" (NN 00..02), each
 * the 378-byte record below, little-endian, strings zero-terminated. The
 * folder is refused to application modules (it holds the passwords).
 *
 * Decisions:
 *  - The engine's three per-profile timers (idle guard, transmit time-out,
 *    kick) are deadlines that the engine task keeps itself: it waits on its
 *    queue until the earliest one and then handles it as the timer's
 *    event, so no timer service posts into the queue.
 *  - The engine takes one #SGACT hold while it has a connection and gives
 *    it back when the connection is reset, so repeated requests do not
 *    pile holds onto the context.
 *  - TLS profiles check the server against SSL ID 1's CAs and the profile's
 *    server name (the secure-socket commands' safe defaults): no CA means
 *    no connection (+CME ERROR: 562), never an unchecked one.
 *  - No trace carries the password or the Authorization value; the
 *    work buffer of the credentials is wiped after encoding.
 *  - Profile 2's server is a build-time value (HTTP_PROFILE2_SERVER), empty
 *    by default.
 *  - #HTTPRCVOTA writes the body into the update partition (ymra_fota.h).
 *    A body that ends before its known length, or a partition write that
 *    fails, ends with +CME ERROR: 562; the last partial block is always
 *    written at the end of the body.
 *  - The result of a relayed body waits (at most 2 s) until the port has
 *    sent its last byte, instead of a fixed pause.
 */
#ifndef ATHTTP_H
#define ATHTTP_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATHTTP_PROFILES 3u
#define ATHTTP_CFG_BYTES 378u
#define ATHTTP_SERVER_MAX 63u
#define ATHTTP_USER_MAX 50u
#define ATHTTP_PASSWORD_MAX 250u
#define ATHTTP_PKT_DEFAULT 300u
#define ATHTTP_PKT_MAX 1500u
#define ATHTTP_CONF_ROOT "/nv/item_files/ostrel"
#define ATHTTP_CONF_DIR ATHTTP_CONF_ROOT "/http_conf"

/* One profile as it stands in RAM; athttp_cfg_encode/decode give its file
 * form (offsets in the comments). */
typedef struct ATHTTP_cfg {
  char server[ATHTTP_SERVER_MAX + 1];      /* 0 */
  uint16_t port;                           /* 64; 0 connects to 80 */
  uint16_t auth;                           /* 66; 0 none, 1 Basic */
  char user[ATHTTP_USER_MAX + 1];          /* 68 */
  char password[ATHTTP_PASSWORD_MAX + 1];  /* 119 */
  uint16_t ssl;                            /* 370 */
  uint16_t timeout;                        /* 372; seconds */
  uint8_t cid;                             /* 374 */
  uint8_t reserved;                        /* 375 */
  uint16_t pkt;                            /* 376 */
} ATHTTP_cfg;

void athttp_cfg_encode(const ATHTTP_cfg *cfg, uint8_t out[ATHTTP_CFG_BYTES]);
void athttp_cfg_decode(const uint8_t in[ATHTTP_CFG_BYTES], ATHTTP_cfg *cfg);

/* Feature init (a row of the image's feature table). */
void app_init_HTTP(ymra_atp_handle_t h);

/* The profile store. Results 1 done, 0 failed, -1 bad arguments. */
int32_t athttp_utils_var_init(void);
int32_t athttp_utils_get_var(uint32_t variable, uint32_t profile, void *out);
int32_t athttps_utils_get_default_config(uint32_t profile, ATHTTP_cfg *out);
int32_t athttp_utils_fs_read_config(uint32_t profile, ATHTTP_cfg *cfg);
int32_t athttp_utils_fs_write_config(uint32_t profile, const ATHTTP_cfg *cfg, uint8_t create);
int32_t athttp_utils_fs_write_default_config(uint32_t profile);
int32_t athttp_utils_fs_delete_config(uint32_t profile);
int32_t athttp_utils_generate_path(uint32_t profile, char *buffer, uint32_t size);
/* Deletes the three profile files (the NV reset); 1, or 0 when one stays. */
int32_t athttp_remove_config(void);

/* RFC 4648 Base64: 0, -1 missing input or output, -2 output too small.
 * The text is terminated when there is room and no_term is 0. */
int32_t utils_base64_encode(const uint8_t *in, uint32_t len, char *out, uint32_t out_size, uint32_t *out_len,
                            uint8_t no_term);

#ifdef __cplusplus
}
#endif
#endif
