/*
 * The platform secure-socket service: SSL objects and connections named by
 * random handles, TLS and DTLS on IP-stack sockets through an engine, and
 * the certificate store that keeps their credentials on flash, encrypted
 * under a key only the trusted environment can use.
 *
 * Store layout: one directory per credential type under
 * "/datatx/private/ssl/", one subdirectory per calling module ("%08x/" of
 * its identifier), one file per credential name. A file is a fresh 12-byte
 * nonce followed by the key-master encryption (ciphertext and tag) of the
 * stored format. The key blob lives in "keyblob/takey.blob".
 * Engines: plix_ssl_engine.h.
 */
#ifndef PLIX_SSL_H
#define PLIX_SSL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_SSL_MAX_OBJECTS 10u
#define PLIX_SSL_ROLE_SERVER 1u
#define PLIX_SSL_ROLE_CLIENT 2u

/* Credential types. */
#define SSL_CERT_TYPE_CERT 1u  /* certificate chain and private key */
#define SSL_CERT_TYPE_CA 2u    /* CA list */
#define SSL_CERT_TYPE_PSK 3u   /* PSK table */
#define SSL_CERT_TYPE_DI 4u    /* certificate chain as given, loaded with identifiers */
#define SSL_CERT_TYPE_RPK 5u   /* raw public key and private key */
#define SSL_CERT_NAME_MAX 64u  /* names are shorter */
#define SSL_CERT_PATH_MAX 256u /* whole paths are shorter */
#define SSL_CERT_LIST_MAX 10u
#define SSL_CERT_CA_MAX 10u
#define SSL_CERT_ID_BYTES 65u

#define SSL_STORE_ROOT "/datatx/private/ssl/"
#define SSL_STORE_KEY_BLOB "/datatx/private/ssl/keyblob/takey.blob"
#define SSL_STORE_KEY_NONCE "/datatx/private/ssl/keyblob/takey.nonce"
#define SSL_CERT_CHECK_OFF_FILE "/datatx/config_disable_cert_check"

/* Start-up, once (the IP stack runs it when it makes its tasks): the slot
 * tables, the store directories, the protected path. 0, or -1. */
int plix_ssl_service_init(void);
/* Start-up entry "plix_ssl" (after the file system mounts): the service's
 * initialisation, a failure logged. */
void plix_ssl_startup(void);

/* The debugging setting (appsimage --tls-debug; off by default): it alone
 * lets the service read "/datatx/config_disable_cert_check" and write the
 * TLS 1.3 key log. Set before start-up. */
void plix_ssl_debug_set(int on);
int plix_ssl_debug(void);

/* ---- objects ---- */
/* role 1 server, 2 client (low two bits): a nonzero handle, or 0. */
uint32_t plix_Net_SSL_Obj_New(uint32_t role);
/* 0, or -6 for an unknown object or one a connection still uses. */
int32_t plix_Net_SSL_Obj_Free(uint32_t obj);
/* The firmware's own callers only (not in the modules' call table): the
 * object's connections take a server without checking it (no CA list
 * needed). For a caller that asked for no verification. 0, or -2. */
int32_t plix_ssl_obj_no_verify(uint32_t obj);

/* ---- connections ---- */
#define PLIX_SSL_MAX_CONNECTIONS 10u
#define PLIX_SSL_TRANSPORT_TLS 1u
#define PLIX_SSL_TRANSPORT_DTLS 2u
/* Protocols: 0x31..0x34 TLS 1.0..1.3 (TLS only), 0xEF DTLS 1.0 and 0xED
 * DTLS 1.2 (DTLS only). */
typedef struct plix_ssl_config {
  uint16_t protocol;
  uint16_t suites[8];        /* 0: unused */
  uint8_t policy[67];        /* domain check, time check, alert on failure, name[64] */
  uint16_t max_fragment_length;  /* 0: default */
  uint16_t fragment_negotiation_off;
  uint16_t server_name_len;  /* 0: none */
  const char *server_name;
} plix_ssl_config;

/* On an object holding a CA list, a PSK table or identifier certificates:
 * a nonzero handle, or 0. */
uint32_t plix_Net_SSL_Con_New(uint32_t obj, uint32_t transport);
/* Attaches an open socket: 0, or -2. */
int32_t plix_Net_SSL_Fd_Set(uint32_t con, int32_t socket);
/* 0; -2 a check failed (protocol for the transport, suites, fragment
 * length, a server name that is an address literal); -3 no memory. */
int32_t plix_Net_SSL_Configure(uint32_t con, const plix_ssl_config *cfg);
/* Options 0..12: 0, or -2. */
int32_t plix_Net_SSL_Option_Set(uint32_t con, uint32_t id, const void *value, uint32_t len);
/* The handshake (client; Accept: server): a connected status -20007 (checks
 * passed), -20008 (validity failed), -20009 (name failed), -20010 (both),
 * or an error: -2 unknown, -1 no engine, -9 timeout, -20002 engine
 * failure, -20005 a fatal alert, -20012 the socket closed. */
int32_t plix_Net_SSL_Connect(uint32_t con);
int32_t plix_Net_SSL_Accept(uint32_t con);
/* A plain receive on the attached socket (plaintext): its result; -2; -1
 * no socket. */
int32_t plix_Net_SSL_Read(uint32_t con, void *buf, int32_t len);
int32_t plix_Net_SSL_Write(uint32_t con, const void *data, int32_t len);
/* The socket attached to a connection (0 none), or -2. */
int32_t plix_ssl_con_socket(uint32_t con);
/* Frees the connection (the socket stays open): 0, or -2. */
int32_t plix_Net_SSL_Shutdown(uint32_t con);

/* Ownership for the kernel's request family: 1 when kind 0 and the
 * object, or kind 1 and the connection's object, was made by the module
 * module_id; else 0. */
int plix_ssl_handle_owned_by(uint32_t kind, uint32_t handle, uint32_t module_id);
/* The kernel family's table of these entry points (plix_net.h). */
const struct plix_net_ssl_calls *plix_ssl_module_calls(void);

/* ---- the store ---- */
/* Conversion record: type, then the type's fields. */
typedef struct plix_ssl_blob {
  const uint8_t *data;
  uint32_t len;
} plix_ssl_blob;
typedef struct plix_ssl_cert_info {
  uint8_t type;
  union {
    struct {  /* types 1 and 5: PEM or DER; password for an encrypted key, or null */
      const uint8_t *cert;
      uint32_t cert_len;
      const uint8_t *key;
      uint32_t key_len;
      const char *password;
    } cert;
    struct {  /* type 2: 1 to 10 certificates, PEM or DER each */
      uint32_t count;
      const plix_ssl_blob *const *certs;
    } ca;
    struct {  /* type 3: "identity:hexkey" lines */
      uint32_t len;
      const char *text;
    } psk;
    struct {  /* type 4 */
      uint32_t len;
      const uint8_t *data;
    } di;
  } u;
} plix_ssl_cert_info;

/* Stores data (already in the stored format) under name: 0; no data or
 * length 0 deletes the file and its session files; -2 bad name or type;
 * -1 failure. */
int32_t SSL_cert_store(const char *name, uint32_t type, const uint8_t *data, uint32_t len);
/* Converts and stores: 0; -2 bad arguments; -8 bad type; -1 or -3. */
int32_t SSL_cert_convert_and_store(const plix_ssl_cert_info *info, const char *name);
/* Loads a stored credential (types 1, 2, 3, 5) into an object: 0; -2 bad
 * arguments, unknown object or type 4; -8 a CA list beside a PSK table or
 * the other way round; -4 the object is in use; -12 a second raw public
 * key; -3 the file cannot be read or decrypted, or does not parse. */
int32_t SSL_cert_load(uint32_t obj, uint32_t type, const char *name);
/* Loads a type-4 chain; id gets the identifier of its last certificate. */
int32_t SSL_cert_load_get_identifier(uint32_t obj, char id[SSL_CERT_ID_BYTES], const char *name);
/* 0 when the file exists; -1 absent; -2 bad arguments. */
int32_t Is_SSL_cert_file_exist(const char *name, uint32_t type);
/* The caller's names of a type (up to 10): their count; -2; -1. */
int32_t SSL_cert_list(uint32_t type, char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX]);

/* ---- what the engines read of an object (service-internal users) ---- */
typedef struct plix_ssl_creds {
  const uint8_t *ca;    /* stored CA list, or null */
  uint32_t ca_len;
  const uint8_t *psk;   /* stored PSK table, or null */
  uint32_t psk_len;
  uint32_t certs;       /* type-1 items */
  uint32_t rpks;        /* type-5 items */
  uint32_t di_items;    /* type-4 items */
  /* The type-1 and type-5 items as stored: type 1 'C' '1', certificate
   * count u16, per certificate u32 length and DER, key u32 length and DER;
   * type 5 'R' '1', public key u32 length and DER, key u32 length and DER
   * (big-endian lengths, 0xFF padding after). */
  const uint8_t *cert_data[8];
  uint32_t cert_len[8];
  const uint8_t *rpk_data[8];
  uint32_t rpk_len[8];
} plix_ssl_creds;
/* 0 with the object's credentials (valid while the object lives), or -2. */
int32_t plix_ssl_obj_creds(uint32_t obj, plix_ssl_creds *out);

#ifdef __cplusplus
}
#endif
#endif
