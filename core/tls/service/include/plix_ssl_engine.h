/*
 * The engine operations table: how the secure-socket service drives a TLS
 * engine. Every connection holds a reference to one of two constant
 * tables of 31 operations, the kit's (TLS 1.0 to 1.2 and DTLS, defined by
 * the kit library) and the TLS 1.3 engine's (defined by the service); the
 * service never calls an engine any other way.
 *
 * Every slot takes the connection record first. The service calls the
 * slots under the IP stack's socket lock (net-resource lock 4), except the
 * write slot, which runs in the writer's thread without it (see
 * engine_lock).
 *
 * The kit's adapter reaches the service only through the calls record
 * (`plix_ssl_con.svc`), so the kit library does not link the service.
 */
#ifndef PLIX_SSL_ENGINE_H
#define PLIX_SSL_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "plix_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- step results: what slots 6, 7 and 8 answer ---- */
typedef enum plix_ssl_step_result {
  PLIX_SSL_STEP_ERROR = 1,          /* engine error: -20002, fatal internal_error */
  PLIX_SSL_STEP_NO_MEMORY = 2,      /* -3, fatal internal_error */
  PLIX_SSL_STEP_PLAINTEXT = 3,      /* decrypted data waits (slot 20) */
  PLIX_SSL_STEP_OUTPUT = 4,         /* handshake step done, output pending (slots 16, 17) */
  PLIX_SSL_STEP_NEED_INPUT = 5,     /* nothing more to do with the input */
  PLIX_SSL_STEP_ALERT_READY = 6,    /* the engine prepared an alert (slots 23, 24) */
  PLIX_SSL_STEP_PEER_ALERT = 7,     /* the peer sent an alert (slots 23, 24) */
  PLIX_SSL_STEP_ENCRYPTED = 8,      /* record encrypted (write path only) */
  PLIX_SSL_STEP_KIT_9 = 9,          /* -20003 */
  PLIX_SSL_STEP_KIT_11 = 10,        /* -20001 (a server object without a certificate) */
  PLIX_SSL_STEP_KIT_12 = 11,        /* -1, fatal internal_error */
  PLIX_SSL_STEP_KIT_13 = 12,        /* -20011, fatal internal_error */
  PLIX_SSL_STEP_FALLBACK = 13,      /* the TLS 1.3 engine met a TLS 1.2 server */
  PLIX_SSL_STEP_RECORD_HANDLED = 14 /* a non-data record was handled: go on */
} plix_ssl_step_result;

/* Statuses the service and the adapters answer with. */
enum {
  PLIX_SSL_ERR_NO_CERT = -20001, /* kit result 11 */
  PLIX_SSL_ERR_ENGINE = -20002,
  PLIX_SSL_ERR_KIT = -20003,     /* kit result 9 */
  PLIX_SSL_WARNING_ALERT = -20004,
  PLIX_SSL_ERR_ALERT = -20005,
  PLIX_SSL_IN_PROGRESS = -20006,
  PLIX_SSL_CONNECTED = -20007,       /* checks passed or not asked for */
  PLIX_SSL_CONNECTED_EXPIRED = -20008,
  PLIX_SSL_CONNECTED_NAME = -20009,
  PLIX_SSL_CONNECTED_BOTH = -20010,
  PLIX_SSL_ERR_NO_PACKETS = -20011,
  PLIX_SSL_ERR_CLOSED = -20012
};

/* Bytes of a TLS 1.2 session file's record, and its fields' offsets
 * (multi-byte fields in native byte order; bytes not named are zero). */
#define PLIX_SSL_SESSION_RECORD 112u
enum {
  PLIX_SSL_SES_ID = 0,          /* 32 bytes, the first id-length used */
  PLIX_SSL_SES_SUITE = 32,      /* u16 */
  PLIX_SSL_SES_MASTER = 34,     /* 48 bytes */
  PLIX_SSL_SES_CREATED = 84,    /* u32 seconds since 1970 */
  PLIX_SSL_SES_WORD = 88,       /* u32, the engine's own, restored unchanged */
  PLIX_SSL_SES_HALF = 92,       /* u16, the engine's own, restored unchanged */
  PLIX_SSL_SES_LIFETIME = 96,   /* u32 seconds */
  PLIX_SSL_SES_ID_LEN = 100,    /* u8 */
  PLIX_SSL_SES_STATUS = 104,    /* i32 verification status */
  PLIX_SSL_SES_EMS = 108        /* u8: 1 when the server sent extended_master_secret */
};

typedef struct plix_ssl_con plix_ssl_con;

/* The verification policy of a connection (67 bytes). */
typedef struct plix_ssl_verify_policy {
  uint8_t domain_check;     /* check the name below */
  uint8_t time_check;       /* check every certificate's validity period */
  uint8_t alert_on_failure; /* abort with 42 (45 when expired) instead of reporting */
  char name[64];            /* NUL-terminated */
} plix_ssl_verify_policy;

/* A server's certificate chain as the engines received it, leaf first. */
typedef struct plix_ssl_der {
  const uint8_t *data;
  size_t len;
} plix_ssl_der;

/* What the service does for an engine adapter. All run in the caller's
 * context; none takes net-resource lock 4. */
typedef struct plix_ssl_service_calls {
  /* Sends bytes on the socket: the bytes sent, or a negative socket error. */
  int32_t (*send)(plix_ssl_con *c, int32_t socket, const uint8_t *data, uint32_t len);
  /* The credentials of the connection's object (valid while it lives;
   * certificate items in the store's format, see plix_ssl.h): 0, or -2. */
  int32_t (*creds)(plix_ssl_con *c, plix_ssl_creds *out);
  /* The policy over a server's chain (CA list, name, validity by the
   * module's time of day); sets c->verify_status. 0 to go on, or the alert
   * description that ends the handshake (48 unknown_ca, 42, 45, 43). */
  int (*verify_chain)(plix_ssl_con *c, const plix_ssl_der *chain, size_t count);
  /* The module's time of day, seconds since 1970. */
  uint32_t (*now_s)(void);
  /* TLS 1.2 sessions of a client connection, at its first handshake step:
   * forms the session-file name (1, or 0 when the object names none). */
  int (*session_name)(plix_ssl_con *c);
  /* Reads the named session file: 0 with the 112-byte record when it may
   * be offered (size, suite allowed by the kit and by the configured
   * suites, within its lifetime, extended master secret when option 9
   * asks for it; an expired or refused file is deleted), and the stored
   * verification status taken into c->stored_status; else -1. */
  int (*session_load)(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]);
  /* After a completed Finished exchange: the engine fills id, suite,
   * master secret, creation time, its words and the EMS flag; the service
   * adds lifetime and status and writes the file (nothing when the
   * lifetime is 0 or no name was formed). 0, or -1. */
  int (*session_save)(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]);
  /* Deletes the connection's session file (a fatal alert, an expired
   * session). */
  void (*session_drop)(plix_ssl_con *c);
  /* Net-resource lock 4, counted per task: the write slot runs without it
   * and takes it around the engine's encryption, since the receive hooks
   * drive the same engine connection in the IP task. */
  void (*engine_lock)(void);
  void (*engine_unlock)(void);
} plix_ssl_service_calls;

/* ---- the connection record (the service's; adapters read it, and write
 * only the fields marked for them) ---- */
struct plix_ssl_con {
  uint32_t handle;
  uint32_t obj;                        /* the object's handle */
  const struct plix_ssl_engine_ops *ops; /* null until the engine is chosen */
  const plix_ssl_service_calls *svc;
  uint8_t role;                        /* PLIX_SSL_ROLE_SERVER or _CLIENT */
  uint8_t transport;                   /* PLIX_SSL_TRANSPORT_TLS or _DTLS */
  uint16_t protocol;                   /* 0x31..0x34, 0xEF, 0xED */
  uint16_t suites[8];                  /* 0: unused */
  plix_ssl_verify_policy policy;
  uint16_t max_fragment;               /* 0: engine default; at most 16384 */
  uint16_t fragment_off;               /* fragment-length negotiation off */
  uint16_t server_name_len;            /* 0: none */
  char *server_name;                   /* NUL-terminated copy, or null */
  uint32_t lifetime_s;                 /* session lifetime, 86400 at creation */
  uint8_t no_close_notify;             /* option 3 */
  uint8_t lowest_version;              /* option 4: '1'..'4', 0 unset */
  uint8_t groups[5];                   /* option 5 */
  uint8_t ngroups;
  uint8_t no_key_share;                /* option 6 */
  uint8_t opt7, opt8, opt9, opt10, opt11, opt12; /* options 7..12, 0 or 1 */
  uint8_t cred_bits;                   /* bit 0: certificates, bit 2: raw public keys */
  int32_t socket;                      /* IP-stack socket, 0 until attached */
  uint16_t datagram_size;              /* 1460 on a datagram socket, else 1280 */
  uint16_t record_size;                /* plaintext per record, 0 until known */
  void *kit;                           /* kit engine connection (slot 0 of its table) */
  void *tls13;                         /* TLS 1.3 engine connection (slot 0 of its table) */
  char session_file[SSL_CERT_PATH_MAX]; /* session base (option 0), then the file's path */
  int32_t verify_status;               /* set by verify_chain; 0 none */
  int32_t stored_status;               /* a loaded session's status (slot 30 answers it) */
  uint8_t stored_ems;                  /* the loaded session's EMS flag */
  int32_t hs_status;                   /* the service's */
  int32_t last_result;                 /* the service's */
};

/* ---- the table ---- */
typedef struct plix_ssl_engine_ops {
  /* 0: the engine connection, or null (the service stores it in kit or tls13). */
  void *(*create)(plix_ssl_con *c);
  /* 1: 0, or a status (-1, -2, -3). */
  int32_t (*configure)(plix_ssl_con *c);
  /* 2: -20006 with the first flight pending, or -20002 (-20007 when done). */
  int32_t (*start)(plix_ssl_con *c);
  /* 3: encrypts and sends on the socket: len, or a status. */
  int32_t (*write)(plix_ssl_con *c, int32_t socket, const uint8_t *data, uint32_t len);
  /* 4: builds and sends an alert; the answer is ignored. */
  int32_t (*send_alert)(plix_ssl_con *c, int32_t socket, uint8_t level, uint8_t description);
  /* 5: frees the engine connection: 0. */
  int32_t (*free_engine)(plix_ssl_con *c);
  /* 6: one step over n new bytes at the input position: a step result. */
  int (*process)(plix_ssl_con *c, uint32_t n);
  /* 7: merges a handshake message split over records: a step result, 5
   * while incomplete (pair: new bytes, reserved; cleared when merged). */
  int (*reassemble)(plix_ssl_con *c, uint16_t pair[2]);
  /* 8: 4 when another whole record is buffered, else 5. */
  int (*another_record)(plix_ssl_con *c);
  /* 9: clears the handshake state. */
  void (*abandon)(plix_ssl_con *c);
  /* 10: 1 when the handshake is complete. */
  int (*complete)(plix_ssl_con *c);
  /* 11: 1 stream transport (5-byte headers), 0 DTLS. */
  int (*stream)(plix_ssl_con *c);
  /* 12: 1 when not started, closed or failed. */
  int (*unusable)(plix_ssl_con *c);
  /* 13: 1 when n more input bytes fit. */
  int (*room)(plix_ssl_con *c, uint32_t n);
  /* 14: 1 when the engine keeps references into its input. */
  int (*keeps_input)(plix_ssl_con *c);
  /* 15: 1 when the session was resumed. */
  int (*resumed)(plix_ssl_con *c);
  /* 16, 17: the output the last step produced; the service sends it once
   * and the engine drops it at its next step. */
  uint32_t (*out_len)(plix_ssl_con *c);
  const uint8_t *(*out)(plix_ssl_con *c);
  /* 18: where new bytes go (room for what slot 13 allowed). */
  uint8_t *(*in_pos)(plix_ssl_con *c);
  /* 19: bytes buffered and not yet consumed. */
  uint32_t (*buffered)(plix_ssl_con *c);
  /* 20: the decrypted data (the engine forgets it): its length. */
  uint32_t (*take_plain)(plix_ssl_con *c, const uint8_t **data);
  /* 21: after the handshake, an input buffer larger than the maximum
   * fragment shrinks to 1460 bytes: 0 when the resize fails. */
  int (*trim)(plix_ssl_con *c);
  /* 22: 0 when the input cannot take n more bytes. */
  int (*grow)(plix_ssl_con *c, uint32_t n);
  /* 23, 24: the last alert's level and description. */
  uint8_t (*alert_level)(plix_ssl_con *c);
  uint8_t (*alert_description)(plix_ssl_con *c);
  /* 25: the fragment length in effect. */
  uint32_t (*max_fragment)(plix_ssl_con *c);
  /* 26: takes c->record_size: 0. */
  int (*set_record_size)(plix_ssl_con *c);
  /* 27: bytes a record adds. */
  uint32_t (*overhead)(plix_ssl_con *c);
  /* 28: bytes the socket must be able to buffer. */
  uint32_t (*receive_need)(plix_ssl_con *c);
  /* 29: seconds to the next DTLS retransmission (null for stream engines). */
  uint32_t (*retransmit_s)(plix_ssl_con *c);
  /* 30: a resumed session's stored verification status, 0 if none. */
  int32_t (*stored_status)(plix_ssl_con *c);
} plix_ssl_engine_ops;

/* The two tables. */
extern const plix_ssl_engine_ops plix_ssl_tls13_ops;
extern const plix_ssl_engine_ops plix_ssl_kit_ops;

/* The kit's side of the TLS 1.3 hand-over, called after the kit table's
 * slots 0 and 1 on a connection whose TLS 1.3 ClientHello a TLS 1.2
 * server answered: the kit takes the hello's client random, the hello as
 * sent (handshake message, no record header) into its transcript, and the
 * server's bytes as its buffered input, so that its next step (slot 6
 * with 0 new bytes) continues at the ServerHello. 0, or -20002. */
int32_t plix_ssl_kit_take_over(plix_ssl_con *c, const uint8_t client_random[32], const uint8_t *hello,
                               size_t hello_len, const uint8_t *server_bytes, size_t server_len);

#ifdef __cplusplus
}
#endif
#endif
