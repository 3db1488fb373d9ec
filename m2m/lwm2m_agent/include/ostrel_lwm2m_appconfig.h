/*
 * The agent's application configuration: one LwM2MAppConfig per agent
 * task, kept in the task's slot of the task table, made on the task's first
 * request and never released. Its configuration block is a 548-byte packed
 * record of byte fields at fixed positions (other modules read fields by
 * position), a copy of the built-in defaults overwritten from the agent's
 * INI file ("lwm2m/<code>/lwm2m_<code>.ini") at every activation.
 *
 * INI syntax, as this system reads it (inih, Debian's libinih-dev 55, with
 * the handler of ostrel_lwm2m_appconfig_ini_handler):
 *  - lines of at most 199 characters; a longer line is refused whole with
 *    a log (inih alone would read its tail as a line of its own);
 *  - a UTF-8 byte-order mark at the start is skipped; ";" or "#" first
 *    (after white space) makes a comment line;
 *  - "[name]" opens a section (compared on its first 19 characters);
 *  - key "=" or ":" value, white space around both trimmed; an indented
 *    non-empty line after a key line continues that key (the handler is
 *    called again with the same key and replaces the value);
 *  - a line in error (section without "]", no "=" or ":", a key the table
 *    does not have) is skipped and parsing goes on;
 *  - DIFFERS from the configuration's own rule of no inline comments: the
 *    library as Debian builds it cuts a value at a ";" that follows white
 *    space ("abc ;def" is read "abc"). Checked against the package; a value
 *    must not hold " ;".
 * A text value longer than its field's room (room - 1 characters) is
 * refused with a log and the field keeps its default; a number is read
 * with Lwm2mUtil_ParseUnsigned and stored in the field's width (its low
 * bits: "300" in a u8 field is 44); one that does not convert leaves the
 * field as it was.
 *
 * Each record is read and written by its own agent task without a lock;
 * other tasks reach it only for the polling period, under the task table's
 * lock. INI parsing of all agents is serialised by agent mutex 1.
 */
#ifndef OSTREL_LWM2M_APPCONFIG_H
#define OSTREL_LWM2M_APPCONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_BLOCK_BYTES 548u
#define LWM2M_APPCONFIG_NAME_BYTES 80u
#define LWM2M_COAP_PORT_V4 6001u
#define LWM2M_COAP_PORT_V6 6011u

/* Field positions of the configuration block. */
enum Lwm2mBlockField {
  LWM2M_BLOCK_AGENT_ID = 0,              /* u32, the key writes its low byte; 6 = none */
  LWM2M_BLOCK_AGENT_RUN_OUT = 4,         /* u8 */
  LWM2M_BLOCK_POLLING_PERIOD = 5,        /* u32 seconds, no key */
  LWM2M_BLOCK_AGENT_DEV_INFO = 9,        /* u8 */
  LWM2M_BLOCK_APN_CID = 10,              /* u8 */
  LWM2M_BLOCK_APN_CID_VRK_VZW = 11,      /* u8 */
  LWM2M_BLOCK_DTLS_ENABLED = 12,         /* u8 */
  LWM2M_BLOCK_OPERATOR = 13,             /* text (11) */
  LWM2M_BLOCK_CUSTOM_MODE = 24,          /* u32 0..4, derived */
  LWM2M_BLOCK_EP_NAME = 28,              /* text (129) */
  LWM2M_BLOCK_IDENTITY = 157,            /* text (129) */
  LWM2M_BLOCK_SECRET = 286,              /* text (65) */
  LWM2M_BLOCK_USE_FACTORY_BS = 351,      /* u8 */
  LWM2M_BLOCK_SKIP_VZW_REPO = 352,
  LWM2M_BLOCK_EP_NAME_MODE = 353,
  LWM2M_BLOCK_SMS_IN_REG = 354,
  LWM2M_BLOCK_FORCE_DM_LIFETIME = 355,
  LWM2M_BLOCK_COAP_DEBUG_LEVEL = 356,
  LWM2M_BLOCK_LWM2M_DEBUG_LEVEL = 357,
  LWM2M_BLOCK_DTLS_DEBUG_LEVEL = 358,
  LWM2M_BLOCK_LWM2M_DEBUG_FILE = 359,
  LWM2M_BLOCK_DTLS_MAX_ALERTS = 360,
  LWM2M_BLOCK_ACL_ACTIVE = 361,
  LWM2M_BLOCK_ACL_TEST_ACTIVE = 362,
  LWM2M_BLOCK_LWM2MW_TEST_ACTIVE = 363,
  LWM2M_BLOCK_BOOT_SERVER_INST = 364,    /* u16 */
  LWM2M_BLOCK_BOOT_SERVER_URI = 366,     /* text (64), filled at client setup */
  LWM2M_BLOCK_BOOT_SECURITY_MODE = 430,  /* u8 */
  LWM2M_BLOCK_DM_SERVER_SMS_NUM = 431,   /* text (32) */
  LWM2M_BLOCK_BOOT_SHORT_SERVER_ID = 463,/* text (10) */
  LWM2M_BLOCK_BOOT_IS_BOOTSTRAPPED = 473,
  LWM2M_BLOCK_BOOT_MAX_ATTEMPTS = 474,
  LWM2M_BLOCK_BOOT_ATTEMPT_TIMEOUT = 475,
  LWM2M_BLOCK_DM_SHORT_SERVER_ID = 476,
  LWM2M_BLOCK_DM_LIFETIME_LOWER_BOUND = 477, /* u32 */
  LWM2M_BLOCK_DM_LIFETIME = 481,             /* u32 */
  LWM2M_BLOCK_DM_DEFAULT_MIN_PERIOD = 485,   /* u32 */
  LWM2M_BLOCK_DM_DEFAULT_MAX_PERIOD = 489,   /* u32 */
  LWM2M_BLOCK_DM_DISABLE_TIMEOUT = 493,      /* u32 */
  LWM2M_BLOCK_DM_NOTIFICATION_STORING = 497,
  LWM2M_BLOCK_DM_MAX_ATTEMPTS = 498,
  LWM2M_BLOCK_DM_ATTEMPT_TIMEOUT = 499,
  LWM2M_BLOCK_DM_BINDING_MODE = 500,     /* text (10) */
  LWM2M_BLOCK_MISC_DEV_TYPE = 510,       /* text (32) */
  LWM2M_BLOCK_MISC_ATCMD_SKIP_ECO = 542,
  LWM2M_BLOCK_MISC_ATCMD_INSTANCE = 543,
  LWM2M_BLOCK_PW_ADVANCE_TIME = 544,     /* u16 */
  LWM2M_BLOCK_PW_RELEASE_TIME = 546      /* u16 */
};

typedef struct LwM2MAppConfigBlock {
  uint8_t bytes[LWM2M_BLOCK_BYTES];
} LwM2MAppConfigBlock;

/* Key table rows: the block's named fields (45 rows and "END_CONFIG"). */
enum Lwm2mKeyType { LWM2M_KEY_U8 = 1, LWM2M_KEY_U16 = 3, LWM2M_KEY_U32 = 5, LWM2M_KEY_TEXT = 7, LWM2M_KEY_END = 8 };
typedef struct Lwm2mConfigKey {
  char section[20];
  char key[52];
  uint32_t type;
  uint32_t position;
  uint32_t room; /* text rows: the field's bytes with the terminator */
} Lwm2mConfigKey;
extern const Lwm2mConfigKey *const lwm2m_config_key_table; /* ends with the END_CONFIG row */
extern const LwM2MAppConfigBlock lwm2m_config_defaults;

/* Little-endian field access (the block is packed). */
uint8_t lwm2m_block_get_u8(const LwM2MAppConfigBlock *b, uint32_t pos);
uint16_t lwm2m_block_get_u16(const LwM2MAppConfigBlock *b, uint32_t pos);
uint32_t lwm2m_block_get_u32(const LwM2MAppConfigBlock *b, uint32_t pos);
void lwm2m_block_put_u8(LwM2MAppConfigBlock *b, uint32_t pos, uint8_t v);
void lwm2m_block_put_u32(LwM2MAppConfigBlock *b, uint32_t pos, uint32_t v);
const char *lwm2m_block_text(const LwM2MAppConfigBlock *b, uint32_t pos);

/* The bootstrap-server record the client setup fills. */
typedef struct LwM2MClientInfo {
  uint16_t bootstrapServerInstance;
  char serverUri[256];
  char pskIdentity[129];
  uint8_t pskKey[64];
  uint32_t pskKeyLength;
} LwM2MClientInfo;

/* The firmware-update glue's per-agent details (zero at creation;
 * ostrel_lwm2m_fota.h). */
typedef struct LwM2MFotaDetails {
  uint16_t mode;          /* 0 none, 1 downloads, 2 updates, 3 both acknowledged; 4 not allowed */
  uint64_t opTime;        /* ms since the epoch at which the acknowledgement was asked */
  uint8_t acked;          /* 1 once the host acknowledged */
  uint8_t smStatus;       /* 0 idle, 1 waiting for the acknowledgement */
  uint16_t toutAction;    /* 1 go ahead when the wait expires, else reset */
  uint32_t intStatus;     /* 0 idle, 2/6 waiting, 3/7 allowed (download/update) */
  uint32_t extStatus;     /* the Firmware Update object's own */
} LwM2MFotaDetails;

typedef struct LwM2MAppConfig {
  uint32_t coapIdV4;
  uint32_t coapIdV6;
  char name[LWM2M_APPCONFIG_NAME_BYTES];
  LwM2MAppConfigBlock *configBlock;
  LwM2MClientInfo clientInfo;
  void *client;
  uint8_t pdpManagedByUser;
  LwM2MFotaDetails fotaDetails;
  uint8_t persistencyCheck;
} LwM2MAppConfig;

LwM2MAppConfig *ostrel_lwm2m_appconfig_get(void);
LwM2MAppConfigBlock *ostrel_lwm2m_appconfig_get_config_block(void);
LwM2MClientInfo *ostrel_lwm2m_appconfig_get_client_info(void);
uint32_t ostrel_lwm2m_appconfig_get_coap_id(uint8_t ipv6);
int32_t ostrel_lwm2m_appconfig_set_name(const char *text);
int32_t ostrel_lwm2m_appconfig_set_client(void *client);
void *ostrel_lwm2m_appconfig_get_client(void);
int32_t ostrel_lwm2m_appconfig_set_persistency_check(uint8_t value);
int32_t ostrel_lwm2m_appconfig_get_persistency_check(uint8_t *out);
int32_t ostrel_lwm2m_appconfig_set_pdp_managed_by_user(uint8_t value);
int32_t ostrel_lwm2m_appconfig_get_pdp_managed_by_user(uint8_t *out);
uint8_t ostrel_lwm2m_appconfig_get_atcmd_instance(void);
uint8_t ostrel_lwm2m_appconfig_get_boot_max_attempts(void);
uint8_t ostrel_lwm2m_appconfig_get_dm_max_attempts(void);
uint8_t ostrel_lwm2m_appconfig_get_dtls_max_alerts(void);
uint8_t ostrel_lwm2m_appconfig_get_acl_active(void);
uint32_t ostrel_lwm2m_appconfig_get_custom_mode(void);
int32_t ostrel_lwm2m_appconfig_set_polling_period(uint32_t agent, uint32_t seconds);
/* Defaults, then the INI file; no answer (a missing file leaves defaults). */
void ostrel_lwm2m_appconfig_load(LwM2MAppConfigBlock *block, const char *ini_path);
/* The key handler given to ini_parse: 1 when a row matched, 0 otherwise. */
int ostrel_lwm2m_appconfig_ini_handler(void *block, const char *section, const char *key, const char *value);
int32_t Lwm2mUtil_ParseUnsigned(const char *text, uint32_t *out);
/* "lwm2m/<code>/lwm2m_<code>.ini" into out (room bytes): 0 or -1. */
int32_t ostrel_lwm2m_appconfig_ini_path(const char *code, char *out, uint32_t room);

#ifdef __cplusplus
}
#endif
#endif
