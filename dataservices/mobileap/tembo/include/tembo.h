/*
 * The mobile access point: shares the module's WWAN data calls (one per
 * IP family) with a host on the USB Ethernet LAN ("ecm5"). The host's DTR
 * on the Ethernet control port loads "/datatx/tembo_config", enables the
 * service and brings "ecm5" up; the calls come up on request or by
 * themselves (auto-connect), retried with a doubling back-off, refused
 * while roaming unless roaming is allowed; each connect points the NAT,
 * the DNS proxy and the IPv6 bridge at the call, each loss undoes it.
 * Everything runs in "tembo_task", fed by a command queue; callbacks of
 * other subsystems only post.
 *
 * Decisions:
 *  - The MAC "ecm5" gets at DTR rise is the Ethernet function's announced
 *    MAC string with its last byte plus one (the host's interface takes
 *    the announced one, and the stack takes the peer as ours less one).
 *  - A start of the data call that fails answers call status 3, error 3,
 *    and re-arms the back-off while auto-connect is on.
 *  - The settings file is rewritten as a new file renamed over the old
 *    one, so a power cut leaves the old or the new settings, never none.
 *  - The settings reader refuses a file over 4 KiB and cuts keys and
 *    values at 127 characters. A file that exists but is refused fails
 *    the load and is left as it is; only a missing file gets the
 *    defaults.
 *  - Client requests reach the service through tembo_request; the answer
 *    goes to the slot's callback on "tembo_task".
 *  - The NAT's WAN side is the interface the IPv4 call reports (slot 0,
 *    "rmnet_data0", when it reports none), not always slot 0.
 *  - The host is told the network is gone only when neither family's
 *    call stays up.
 *  - The call's DNS servers go to the module's DNS client, which the
 *    service starts (and holds a reference on) at its first connect, so
 *    the DNS proxy answers the LAN through them.
 *  - Request 3's auto-connect element (0x1D) switches the serving-system
 *    indication of the service's own client on (1) or off (0).
 */
#ifndef TEMBO_H
#define TEMBO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEMBO_HANDLE 0x65432u
#define TEMBO_CLIENTS 5u

/* Commands (client requests and internal ones). */
enum {
  TEMBO_CMD_ENABLE = 1,
  TEMBO_CMD_DISABLE = 4,
  TEMBO_CMD_UP = 7,
  TEMBO_CMD_DOWN = 10,
  TEMBO_CMD_SET_AUTOCONNECT = 25,
  TEMBO_CMD_GET_AUTOCONNECT = 28,
  TEMBO_CMD_SET_ROAMING = 29,
  TEMBO_CMD_GET_ROAMING = 31,
  TEMBO_CMD_SET_DMZ = 33,
  TEMBO_CMD_CLEAR_DMZ = 35,
  TEMBO_CMD_NAS_SERVICE = 37,
  TEMBO_CMD_ECM_PORT_UP = 38,
  TEMBO_CMD_ECM_DTR = 39,
  TEMBO_CMD_SERVING_SYSTEM = 40,
  TEMBO_CMD_CALL_EVENT = 41,
  TEMBO_CMD_V4_RETRY = 42,
  TEMBO_CMD_V6_RETRY = 43,
  TEMBO_CMD_SET_DHCP = 44,
};

/* Response ids of the requests, and the report messages. */
enum {
  TEMBO_RSP_ENABLE = 2,
  TEMBO_MSG_STATUS = 3, /* code 1 enabled, 2 disabled */
  TEMBO_RSP_DISABLE = 5,
  TEMBO_RSP_UP = 8,
  TEMBO_MSG_CODE = 9, /* a client code; also a bring-up's outcome */
  TEMBO_RSP_DOWN = 11,
  TEMBO_MSG_DOWN_RESULT = 12,
  TEMBO_RSP_SET_AUTOCONNECT = 26,
  TEMBO_RSP_GET_AUTOCONNECT = 27,
  TEMBO_RSP_SET_ROAMING = 30,
  TEMBO_RSP_GET_ROAMING = 32,
  TEMBO_RSP_SET_DMZ = 34,
  TEMBO_RSP_CLEAR_DMZ = 36,
  TEMBO_RSP_SET_DHCP = 45,
};

/* Error codes of the answers. */
#define TEMBO_ERR_INTERNAL 3
#define TEMBO_ERR_HANDLE 9
#define TEMBO_ERR_ROAMING 13
#define TEMBO_ERR_NO_EFFECT 26
#define TEMBO_ERR_FAMILY 64

/* Client codes. */
enum {
  TEMBO_V4_CONNECTING = 1, TEMBO_V4_CONNECT_FAILED, TEMBO_V4_UP, TEMBO_V4_DISCONNECTING,
  TEMBO_V4_DISCONNECT_FAILED, TEMBO_V4_DOWN,
  TEMBO_V6_CONNECTING, TEMBO_V6_CONNECT_FAILED, TEMBO_V6_UP, TEMBO_V6_DISCONNECTING,
  TEMBO_V6_DISCONNECT_FAILED, TEMBO_V6_DOWN,
};

/* Call status of the WWAN answers. */
#define TEMBO_CALL_IN_PROGRESS 1
#define TEMBO_CALL_FAILED_NO_HANDLE 2
#define TEMBO_CALL_FAILED 3
#define TEMBO_CALL_WRONG_HANDLE 4
#define TEMBO_CALL_ALREADY_UP 6
#define TEMBO_CALL_ALREADY_DOWN 7

typedef struct tembo_resp {
  int32_t result;       /* 0 success, 1 failure */
  int32_t error;
  uint8_t already;      /* the family already was in the asked state */
  uint8_t code;         /* client code (or status for message 3) */
  uint8_t call_status;
  uint32_t value;       /* handle of an enable, a setting that was read */
  int32_t reason_type;  /* call-end reason of codes 2, 6, 8, 12; else 0 */
  uint32_t reason_code;
} tembo_resp;

/* Called on "tembo_task" with a response id or a report message. */
typedef void (*tembo_client_cb)(uint32_t msg, const tembo_resp *resp, void *data);

/* Start-up entries "tembo" (init) and "tembo_task". */
void tembo(void);
void tembo_task(uintptr_t arg);

/* The control bridge found the USB network port in Ethernet mode. */
void tembo_ecm_port_up(int16_t stream);

/* A client slot (0..4) for the callback, or -1 when all are taken. */
int tembo_client_register(tembo_client_cb cb, void *data);
void tembo_client_unregister(int slot);
/* Posts a client request: 0, or -1 for an unknown command or slot. */
int tembo_request(uint32_t cmd, uint32_t handle, int slot, uint32_t value);

/* The WWAN interface name of a connecting or connected family (4 or 6):
 * 0, or 3 when the family is below connecting. */
int tembo_wwan_ifname(uint32_t handle, int family, char *out, uint32_t size);

/* What `tembo` on the control socket shows (and tests read). */
typedef struct tembo_status {
  uint8_t enabled, disabling, autoconnect, roaming, roaming_now, ecm_up, cfg_loaded, enable_count;
  uint8_t state[2];          /* per family: 0 not enabled, 1 idle, 2 connecting, 3 disconnecting, 4 connected */
  uint8_t retry_pending[2];
  int32_t retry_interval[2]; /* the next back-off, seconds */
  uint32_t starts[2];        /* data calls started */
  uint32_t start_failures[2];
  uint32_t dmz_host;
  uint8_t nas_client;        /* the network-access service's client is up */
} tembo_status;
void tembo_status_get(tembo_status *out);

#ifdef __cplusplus
}
#endif
#endif
