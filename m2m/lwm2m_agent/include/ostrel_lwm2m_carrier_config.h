/*
 * Carrier configuration: the carrier table (agent id = carrier index), the
 * per-carrier folders and the small value files under
 * "/lwm2m/<code>/config/", with their defaults and accepted ranges, the
 * bootstrap certification marker and the parameter interface through which
 * the host's configuration requests reach them.
 *
 * Value files hold a raw 4-byte little-endian integer as their whole
 * content ("ipv4_only": its first byte is read), except "apnCid_config",
 * which holds the decimal id and "\r\n". Existing files stay readable: the
 * layout is the one the agents have always written.
 *
 * | file          | default  | accepted when set |
 * | dtls_timeout  | 60       | 30..1800          |
 * | polling_time  | 10       | 2..2592000        |
 * | ipv4_only     | 0        | 0, 1              |
 * | dtls_retrans  | (fails)  | 0, 1              |
 * | msgID         | (-5)     | any               |
 * | apnCid_config | (-5)     | 1..6 (0..255 read)|
 *
 * Files are read and written by whichever task calls; the agent values
 * behind them are guarded by the task table's lock.
 */
#ifndef OSTREL_LWM2M_CARRIER_CONFIG_H
#define OSTREL_LWM2M_CARRIER_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_CARRIER_COUNT 5u
#define LWM2M_PATH_BYTES 113u
#define LWM2M_ROOT_DIR "lwm2m"

/* Working-directory codes. */
#define LWM2M_WD_CUR 20u
#define LWM2M_WD_BST 10u
#define LWM2M_WD_DEF 0u
#define LWM2M_WD_NONE 100u

#define LWM2M_NOT_CERTIFIED (-100)
#define LWM2M_NOT_THIS_DIR (-3)

enum Lwm2mCarrierParam {
  CARRIER_CFG_DTLS_TIMEOUT = 0,
  CARRIER_CFG_IPV4_ONLY = 1,
  CARRIER_CFG_COAP_ACK_TIMEOUT = 2,
  CARRIER_CFG_COAP_MAX_RETRANSMIT = 3,
  CARRIER_CFG_POLLING_TIME = 4,
  CARRIER_CFG_APN_CID = 5,
  CARRIER_CFG_DTLS_RETRANS = 9
};

#define LWM2M_DTLS_TIMEOUT_DEFAULT_S 60u
#define LWM2M_POLLING_TIME_DEFAULT_S 10u

const char *ostrel_lwm2m_get_carrier_name(uint32_t agent);
const char *ostrel_lwm2m_get_current_carrier_name(void);
int32_t ostrel_lwm2m_cc_check_task(uint32_t agent, uint32_t mode);
int32_t ostrel_lwm2m_cc_check_server_id(uint32_t short_server_id);

int32_t ostrel_lwm2m_utils_files_exists(const char *path);
/* Every missing folder of path up to its last "/" (path under 32 chars). */
int32_t ostrel_lwm2m_utils_files_mkdir_path(const char *path);
/* 20, 10 or 0 for the first of CUR/, BST/, DEF/ that exists below the
 * client folder ("lwm2m/<code>"), 100 for none. */
uint32_t ostrel_lwm2m_cc_get_working_dir(const char *client_dir);

int32_t ostrel_lwm2m_cc_get_dtls_timeout(uint32_t agent, int32_t *out);
int32_t ostrel_lwm2m_cc_store_dtls_timeout(uint32_t agent, uint32_t seconds);
int32_t ostrel_lwm2m_cc_get_polling_time(uint32_t agent, uint32_t *out);
int32_t ostrel_lwm2m_cc_store_polling_time(uint32_t agent, uint32_t seconds);
int32_t ostrel_lwm2m_cc_get_ipv4_only(uint32_t agent, uint8_t *out);
int32_t ostrel_lwm2m_cc_store_ipv4_only(uint32_t agent, uint32_t flag);
int32_t ostrel_lwm2m_cc_get_dtls_retrans(uint32_t agent, uint32_t *out);
int32_t ostrel_lwm2m_cc_store_dtls_retrans(uint32_t agent, uint32_t flag);
int32_t ostrel_lwm2m_cc_get_last_msgid(uint32_t agent, uint32_t *out);
int32_t ostrel_lwm2m_cc_store_last_msgid(uint32_t agent, uint32_t msgid);
int32_t ostrel_lwm2m_cc_load_apn_cid(uint32_t agent, uint8_t *out);
int32_t ostrel_lwm2m_cc_store_apn_cid(uint32_t agent, uint32_t cid);
int32_t ostrel_lwm2m_cc_manage_ipv4_only(uint32_t agent);

int32_t ostrel_lwm2m_cc_certify_bootstrap(uint32_t agent);
int32_t ostrel_lwm2m_cc_check_bootstrap(uint32_t agent);

int32_t ostrel_lwm2m_cc_check_param(uint32_t id, uint32_t value);
int32_t ostrel_lwm2m_cc_get_param(uint32_t agent, uint32_t id, uint32_t *out);
int32_t ostrel_lwm2m_cc_set_param(uint32_t agent, uint32_t id, uint32_t value);

/* Seams this folder calls and their owners fill in as they land: the CoAP
 * parameters of the current bearer (parameters 2 and 3), the data call's
 * deactivation (parameter 5). Unset, each answers -1. */
typedef struct Lwm2mCarrierSeams {
  int32_t (*get_coap)(uint32_t agent, uint32_t *ack_timeout, uint32_t *max_retransmit);
  int32_t (*set_coap)(uint32_t agent, uint32_t ack_timeout, uint32_t max_retransmit);
  int32_t (*pdp_deactivate)(uint32_t agent, uint32_t cid);
} Lwm2mCarrierSeams;
void ostrel_lwm2m_cc_set_seams(const Lwm2mCarrierSeams *seams);

#ifdef __cplusplus
}
#endif
#endif
