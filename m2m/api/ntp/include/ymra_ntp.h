/*
 * The NTP client of the module API: asks a time server for the time over
 * UDP on one PDP context (SNTP, with optional symmetric-key MD5
 * authentication) and gives the server's transmit time, or an error code,
 * to the caller's callback. Each handle runs its queries on a task of its
 * own ("ymra_ntp"); each started query is answered exactly once.
 *
 * Options (ymra_ntp_set_param): 0 timeout (u32 seconds, default 10; the
 * query waits that long for an answer, at most 30 s), 1 server port (u16,
 * 123), 2 server (name or address; cut to 1023 characters), 3
 * authentication (u8: 0 none, 1 symmetric key), 4 key id (u32), 5 keys
 * file (cut to 128 characters). The PDP context id is ymra_ntp_set_cid's
 * (default 1). A query uses the options set when it starts.
 *
 * Keys file: lines "<key id> <digest name> <key>" (the digest is always
 * MD5; the key at most 128 characters, a longer one is refused, never cut)
 * read from the module's file system only: a name without a leading '/'
 * is looked up in "/settings/sntp/". Keys never reach a trace.
 *
 * A reply counts only when it comes from the server's address and port,
 * is at least 48 bytes, has mode 4 (server), a leap indicator other than 3,
 * a non-zero stratum and transmit time, and carries our transmit time as
 * its originate time; with authentication its key id must be ours and its
 * MAC (compared in constant time) right. Anything else is traced and the
 * query keeps waiting; a query that saw only replies failing the MAC check
 * ends with -30 instead of -11.
 *
 * Callback (runs on the query task): (handle, error, 0, pointer to the
 * server time in seconds since 1970-01-01 00:00 UTC or null, user data).
 *
 * ymra_ntp_deinit ends a running query first (the task stops at its next
 * step, within a quarter second; it is terminated if it does not), so no
 * callback follows a successful deinit.
 */
#ifndef YMRA_NTP_H
#define YMRA_NTP_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_NTP_VERSION "NTP.00.9"
#define YMRA_NTP_CLIENTS 4u
#define YMRA_NTP_SERVER_MAX 1023u
#define YMRA_NTP_KEYS_FILE_MAX 128u
#define YMRA_NTP_KEY_MAX 128u
#define YMRA_NTP_KEYS_DIR "/settings/sntp/"
#define YMRA_NTP_TIMEOUT_MAX_S 30u

#define YMRA_NTP_OPT_TIMEOUT 0u
#define YMRA_NTP_OPT_PORT 1u
#define YMRA_NTP_OPT_SERVER 2u
#define YMRA_NTP_OPT_AUTH 3u
#define YMRA_NTP_OPT_KEY_ID 4u
#define YMRA_NTP_OPT_KEYS_FILE 5u

/* Errors given to the callback. */
#define YMRA_NTP_ERR_RESOURCES (-1)
#define YMRA_NTP_ERR_NET_TIMEOUT (-2)
#define YMRA_NTP_ERR_SOCKET (-3)
#define YMRA_NTP_ERR_CONN_TIMEOUT (-4)
#define YMRA_NTP_ERR_RESOLVE (-5)
#define YMRA_NTP_ERR_PARAM (-6)
#define YMRA_NTP_ERR_SOCKET_OPEN (-7)
#define YMRA_NTP_ERR_SEND_TIMEOUT (-8)
#define YMRA_NTP_ERR_SEND (-9)
#define YMRA_NTP_ERR_RESPONSE_TIMEOUT (-11)
#define YMRA_NTP_ERR_GENERIC (-20)
#define YMRA_NTP_ERR_AUTH (-30)
#define YMRA_NTP_ERR_KEYS_FILE (-31)

typedef struct ymra_ntp_client *YMRA_NTP_HANDLE;
typedef void (*ymra_ntp_cb)(YMRA_NTP_HANDLE h, int32_t error, uint32_t unused, const uint32_t *time, void *user);

int32_t ymra_ntp_init(YMRA_NTP_HANDLE *out, ymra_ntp_cb cb, void *user);
int32_t ymra_ntp_get_version(YMRA_NTP_HANDLE h, char *buf, uint32_t size);
int32_t ymra_ntp_set_cid(YMRA_NTP_HANDLE h, uint8_t cid);
int32_t ymra_ntp_set_param(YMRA_NTP_HANDLE h, uint32_t id, const void *value);
int32_t ymra_ntp_queryServerTime(YMRA_NTP_HANDLE h);
int32_t ymra_ntp_deinit(YMRA_NTP_HANDLE h);

/* MD5 over key then data (the first 48 bytes of the message) into digest
 * (16 bytes); digest_name is not used. 16, or 0 on failure. */
int32_t ntp_make_mac(uint8_t *digest, const char *digest_name, const uint8_t *data, uint32_t len, const uint8_t *key,
                     uint32_t key_len);
/* Formats up to 512 bytes and traces " NTP - <text>" in the user class:
 * 0, or -1 without memory. */
int32_t ntp_trace(const char *source, uint32_t line, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif
#endif
