/*
 * The AT secure-socket service: ten SSL IDs (1..10) whose settings the host
 * sets with the #SSL commands and keeps across restarts, and the holder of
 * each ID. The FTP, HTTP and MQTT AT clients borrow SSL ID 1 through this
 * header: they take its lock (atssl_utils_lock_instance with their owner),
 * read its settings (atssl_utils_get_var) and make their connections with
 * atssl_utils_do_ssl_conn or atssl_utils_do_ssl_config.
 *
 * Stored configuration: "/nv/item_files/ostrel/ssl_conf/<kind>_NN", one
 * fixed-size record per SSL ID and kind (sslseccfg_conf 6 bytes,
 * sslseccfg2_conf 12, sslsecdata_conf 6, sslcfg_conf 22, sslen_conf 4,
 * sslsecCA_conf 6; little-endian 16-bit fields after a two-byte head). A
 * missing or oversized file is rewritten from defaults at start-up; a
 * short one (an older layout) takes defaults for the fields it lacks.
 *
 * Security data beside them: "ClientCert_01", "ClientKey_01", "CACert_NN"
 * (1..4) and ".../ssl_cert/preloaded/preload_CACert_NN" (1..3), the bytes
 * as the host sent them. Application modules may not read or write the
 * folders (protected paths of the file system).
 *
 * Safe defaults (records written by this image; older files load as they
 * stand): auth_mode 1 (the server is checked against the stored CAs),
 * SkipHostMismatch 0 (its name is checked), MinVersion 3 (TLS 1.2). A
 * connection that needs a CA and finds none fails before any byte goes
 * out. The private key is never traced; reading it back with #SSLSECDATA
 * shows only its MD5 digest.
 *
 * The lock of an SSL ID: lock and unlock run under one mutex, so the
 * owner test and the update are one step whatever task calls them.
 *
 * Results: 1 success, 0 failure, -1 bad arguments (unless stated).
 */
#ifndef ATSSL_H
#define ATSSL_H

#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATSSL_ID_MAX 10u
#define ATSSL_SECDATA_MAX 4u
#define ATSSL_PRELOADED_MAX 3u
#define ATSSL_CONF_DIR "/nv/item_files/ostrel/ssl_conf"
#define ATSSL_PRELOADED_DIR "/nv/item_files/ostrel/ssl_cert/preloaded"
#define ATSSL_OLD_CONF_DIR "/nv/item_files/ssl_conf"
#define ATSSL_SECDATA_SIZE_MAX 4095u

/* Holders of an SSL ID. */
typedef enum ATSSL_OWNER {
  ATSSL_OWNER_NONE = 0,
  ATSSL_OWNER_AT = 1,
  ATSSL_OWNER_FTP = 2,
  ATSSL_OWNER_MQTT = 3,
  ATSSL_OWNER_HTTP = 4,
} ATSSL_OWNER;

/* Variables of atssl_utils_get_var. */
typedef enum ATSSL_VAR {
  ATSSL_VAR_INSTANCE = 0,
  ATSSL_VAR_CIPHER = 1,
  ATSSL_VAR_AUTH = 2,
  ATSSL_VAR_SNI = 3,
  ATSSL_VAR_SHARED = 4,
  ATSSL_VAR_SECDATA_FLAGS = 5, /* index 1..4 */
  ATSSL_VAR_PRELOADED = 6,     /* slot 1..3 */
  ATSSL_VAR_VERSION = 7,
} ATSSL_VAR;

/* Kinds of stored record. */
typedef enum ATSSL_CONFIG_KIND {
  ATSSL_CFG_SECCFG = 0,
  ATSSL_CFG_SECCFG2 = 1,
  ATSSL_CFG_SECDATA = 2,
  ATSSL_CFG_SSLCFG = 3,
  ATSSL_CFG_SSLEN = 4,
  ATSSL_CFG_SECCA = 5,
} ATSSL_CONFIG_KIND;

/* Security data types. */
typedef enum ATSSL_SEC_DATA_TYPE {
  ATSSL_SEC_CLIENT_CERT = 0,
  ATSSL_SEC_CA_CERT = 1,
  ATSSL_SEC_CLIENT_KEY = 2,
  ATSSL_SEC_PRELOADED_CA = 3,
} ATSSL_SEC_DATA_TYPE;

/* The settings of one SSL ID. */
typedef struct atssl_instance {
  uint8_t locked; /* 1 while an owner holds the ID */
  uint8_t owner;  /* ATSSL_OWNER */
  uint16_t auth_mode;
  uint16_t cipher_suite;
  uint16_t SNI;
  uint16_t skipHostMismatch;
  uint16_t equalizeTx;
  uint16_t defTo;
  uint16_t pktSz;
  uint16_t maxTo;
  uint16_t txTo;
  uint8_t SSLSRingMode;
  uint16_t NoCarrierMode;
  uint16_t version;
  uint8_t cid;
  uint8_t first_send; /* a send request was posted since #SSLD */
  uint16_t cipher_is_hex;
  uint16_t cust_CA;
  uint16_t preloaded_CA;
  uint16_t connTo;
  uint16_t MinVersion;
} atssl_instance;

/* Per security-data index: bit 0 client certificate, bit 1 CA certificate,
 * bit 2 private key stored; md5 1 shows the key's digest (always done). */
typedef struct atssl_sec_data_flags {
  uint16_t flags;
  uint16_t md5;
} atssl_sec_data_flags;

/* A CA certificate held in memory for the next connection only. */
typedef struct RAMCaCert {
  uint8_t *valid;
  uint8_t *data;
  uint32_t length;
} RAMCaCert;

#define ATSSL_HOST_MAX 200u
typedef struct DoConnParam {
  int32_t socket; /* connected module-API socket */
  uint8_t ssl_id;
  uint8_t caller;
  char host[ATSSL_HOST_MAX + 1];
  RAMCaCert *ram_ca;
  uint32_t handshake_timeout; /* ms; 0 the module API's default */
} DoConnParam;

#define ATSSL_ITEM_NAME_MAX 12u
typedef struct atsslhdl {
  ymra_ssl_conn_handle connection;
  ymra_ssl_config_handle config;
  ymra_ssl_ctxt_handle context;
  uint8_t ssl_id;
  uint8_t caller;
  uint32_t protocol;
  uint8_t auth_mode;
  const uint8_t *cipher_list;
  uint8_t cipher_count;
  int32_t socket;
  char ca_item[ATSSL_ITEM_NAME_MAX];
  char client_item[ATSSL_ITEM_NAME_MAX];
} atsslhdl;

/* Start-up (a row of the image's feature table): loads the stored
 * configuration, registers the fourteen #SSL commands and brings the
 * engine up for the IDs enabled before the restart. */
void app_init_SSL(ymra_atp_handle_t h, uint8_t shared);
void atssl_feature_init(ymra_atp_handle_t h);

/* The address of a variable in *out: 1; -1 id out of range or null out; 0
 * unknown variable. */
int32_t atssl_utils_get_var(uint32_t variable, uint32_t id, void *out);
int32_t atssl_utils_lock_instance(uint32_t id, uint32_t owner);
int32_t atssl_utils_unlock_instance(uint32_t id, uint32_t owner);

/* Stored configuration. */
int32_t atssl_utils_get_config_path(uint32_t id, uint32_t kind, char *path, uint32_t size, uint32_t *record_size);
int32_t atssl_utils_get_default_config(uint32_t id, uint32_t kind, uint8_t *record);
int32_t atssl_utils_set_default_config(uint32_t id, uint32_t kind);
int32_t atssl_utils_fs_write_config(uint32_t id, uint32_t kind, const uint8_t *record, uint32_t length);
int32_t atssl_utils_fs_write_default_config(uint32_t id, uint32_t kind);
int32_t atssl_utils_fs_read_config(uint32_t kind);
int32_t atssl_utils_fs_delete_config(uint32_t id, uint32_t kind);
int32_t atssl_utils_reset_config(void);
int32_t atssl_utils_var_init(uint8_t shared);
int32_t atssl_utils_delete_old_config(void);

/* Security data. */
int32_t atssl_utils_get_sec_data_path(uint32_t index, uint32_t type, char *path, uint32_t size);
int32_t atssl_utils_fs_read_sec_data(uint8_t **buffer, const char *path, uint16_t *length);
int32_t atssl_utils_fs_write_sec_data(const uint8_t *data, uint32_t length, const char *path);
int32_t atssl_utils_update_sec_data_flags(uint32_t index, uint32_t type, uint8_t set);
int32_t atssl_utils_delete_sec_data(uint32_t index, uint32_t type);
int32_t atssl_utils_print_sec_data(ymra_atp_handle_t h, uint8_t instance, const char *name, uint32_t index,
                                   uint32_t type);
int32_t atssl_utils_calc_MD5(const uint8_t *data, uint32_t length, uint8_t digest[16]);
int32_t atssl_utils_store_sec_data_to_ymra(uint32_t index, uint32_t type, ymra_ssl_ctxt_handle context);

/* Connections. */
int32_t atssl_utils_convert_ciphers_to_ymra(uint16_t suite, uint8_t *out);
uint8_t atssl_utils_convert_auth_mode(uint16_t auth_mode);
uint16_t atssl_utils_cipher_version(uint16_t suite);
uint32_t atssl_utils_convert_version(uint16_t version);
uint32_t atssl_utils_convert_min_version(uint16_t min_version);
int32_t atssl_utils_do_ssl_conn(const DoConnParam *request, atsslhdl **out);
int32_t atssl_utils_do_ssl_config(const char *host, uint8_t ssl_id, ymra_ssl_config_handle *config,
                                  ymra_ssl_ctxt_handle *context);
int32_t atssl_utils_delete_ssl_config(uint8_t ssl_id, ymra_ssl_config_handle config, ymra_ssl_ctxt_handle context);
int32_t atssl_utils_read(atsslhdl *record, void *buffer, int32_t length);
int32_t atssl_utils_write(atsslhdl *record, const void *data, int32_t length);
int32_t atssl_utils_get_pending_bytes(atsslhdl *record);
int32_t atssl_utils_shutdown(atsslhdl *record);

#ifdef __cplusplus
}
#endif
#endif
