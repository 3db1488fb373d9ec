/*
 * Module-API network service: handles over one shared client of the
 * modem's network-access service; every query is one asynchronous request
 * answered by one event on the handle's callback, registration and
 * mode-preference indications are broadcast to the handles that enabled
 * them; synchronous utilities wrap one shared handle.
 *
 * Event records are laid out byte for byte (they reach separately built
 * modules): every record starts with a result byte, 0 success.
 */
#ifndef YMRA_NET_H
#define YMRA_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  YMRA_NET_ERROR_RESP = 0,
  YMRA_NET_GET_SIGNAL_INFO_RESP = 1,
  YMRA_NET_GET_BER_RESP = 2,
  YMRA_NET_GET_CURRENT_OPERATOR_INFO_RESP = 3,
  YMRA_NET_GET_CURRENT_CELL_LIST_RESP = 4,
  YMRA_NET_GET_AVAILABLE_NW_LIST_RESP = 5,
  YMRA_NET_GET_REG_STATUS_INFO_RESP = 6,
  YMRA_NET_REG_STATUS_IND = 7,
  YMRA_NET_GET_EDRX_INFO_RESP = 8,
  YMRA_NET_SET_EDRX_INFO_RESP = 9,
  YMRA_NET_ENABLE_IND_RESP = 10,
  YMRA_NET_GET_MODE_PREFERENCE_RESP = 11,
  YMRA_NET_SET_MODE_PREFERENCE_RESP = 12,
  YMRA_NET_MODE_PREFERENCE_IND = 13,
};

#pragma pack(push, 1)
/* Event 1, 12 bytes (the detail pointer is a 32-bit word on the chip). */
typedef struct YMRA_NET_SIGNAL_INFO {
  uint8_t result;
  uint8_t rat;
  uint8_t rssi;
  uint8_t pad;
  uint16_t detail_size;
  uint16_t pad2;
  void *detail;
} YMRA_NET_SIGNAL_INFO;

typedef struct YMRA_NET_BER {
  uint8_t result;
  uint8_t rat;
  uint16_t value;
} YMRA_NET_BER;

typedef struct YMRA_NET_OPERATOR {
  uint8_t result;
  uint8_t pad;
  uint16_t mcc;
  uint16_t mnc;
  uint8_t rat;
  uint8_t pad2;
} YMRA_NET_OPERATOR;

/* Events 6 and 7, 12 bytes. */
typedef struct YMRA_NET_REG_STATUS_INFO {
  uint8_t result;
  uint8_t state;
  uint8_t rat;
  uint8_t domain;
  uint16_t area;
  uint16_t pad;
  uint32_t cell_id;
} YMRA_NET_REG_STATUS_INFO;

typedef struct YMRA_NET_EDRX {
  uint8_t result;
  uint8_t rat;
  uint8_t value;
  uint8_t ptw;
} YMRA_NET_EDRX;

typedef struct YMRA_NET_SET_RESULT {
  uint8_t result;
  uint8_t applied;
} YMRA_NET_SET_RESULT;

/* Events 11 and 13, 3 bytes. */
typedef struct YMRA_NET_MODE_PREFERENCE {
  uint8_t result;
  uint8_t selectedWirelessNetwork;
  uint8_t lte_ciot_preference;
} YMRA_NET_MODE_PREFERENCE;

/* Events 4 and 5: the head of a node list. */
typedef struct YMRA_NET_LIST_HEAD {
  uint8_t result;
  uint8_t pad;
  uint16_t count;
  void *first;
} YMRA_NET_LIST_HEAD;

typedef struct YMRA_NET_NETWORK_ITEM {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t status;
  uint8_t rat;
  uint16_t pad;
  struct YMRA_NET_NETWORK_ITEM *next;
} YMRA_NET_NETWORK_ITEM;

typedef struct YMRA_NET_CELL_ITEM {
  uint8_t kind;
  uint8_t rat;
  uint8_t sub_kind;
  uint8_t pad;
  uint16_t detail_size;
  uint16_t pad2;
  void *detail;
  struct YMRA_NET_CELL_ITEM *next;
  uint8_t flag;
} YMRA_NET_CELL_ITEM;
#pragma pack(pop)

typedef struct ymra_net_handle_s *ymra_net_handle;
typedef void (*ymra_net_event_cb)(ymra_net_handle h, uint32_t event, uint32_t size, void *data, void *user_data);

int32_t ymra_net_init(ymra_net_handle *out, ymra_net_event_cb cb, void *user_data);
int32_t ymra_net_deinit(ymra_net_handle h);
int32_t ymra_net_conf(ymra_net_handle h, uint32_t count, uint8_t option, uintptr_t value);
int32_t ymra_net_release_handle(ymra_net_handle h);
int32_t ymra_net_enable_ind(ymra_net_handle h, uint32_t event, uint8_t enable);
int32_t ymra_net_get_signal_info(ymra_net_handle h);
int32_t ymra_net_get_ber(ymra_net_handle h);
int32_t ymra_net_get_current_operator_info(ymra_net_handle h);
int32_t ymra_net_get_current_cell_list(ymra_net_handle h);
int32_t ymra_net_get_available_nw_list(ymra_net_handle h);
int32_t ymra_net_get_reg_status_info(ymra_net_handle h);
int32_t ymra_net_get_edrx_info(ymra_net_handle h, uint8_t rat);
int32_t ymra_net_set_edrx_info(ymra_net_handle h, uint8_t rat, uint8_t value, uint8_t enable);
int32_t ymra_net_get_mode_preference(ymra_net_handle h);
int32_t ymra_net_set_mode_preference(ymra_net_handle h, const YMRA_NET_MODE_PREFERENCE *pref);
int32_t ymra_net_freeDataResponse(ymra_net_handle h, uint32_t event);

/* ---- synchronous utilities ------------------------------------------------------ */
int32_t ymra_net_utils_request(uint32_t op, void *result, const void *arg);
int32_t ymra_net_utils_get_reg_status(YMRA_NET_REG_STATUS_INFO *out);
int32_t ymra_net_utils_get_ber(YMRA_NET_BER *out);
int32_t ymra_net_utils_get_edrx(uint8_t rat, YMRA_NET_EDRX *out);
int32_t ymra_net_utils_set_edrx(uint8_t rat, uint8_t value, uint8_t enable);
int32_t ymra_net_utils_set_mode_preference(const YMRA_NET_MODE_PREFERENCE *pref);
/* Ten slots for registration-status callbacks: 1 registered (also when
 * already there), 0 all slots in use, -1 a null callback. Unregistering:
 * 1 (also for a callback that was not registered), -1 a null callback. */
int32_t ymra_net_utils_register_cb(ymra_net_event_cb cb);
int32_t ymra_net_utils_unregister_cb(ymra_net_event_cb cb);
int32_t ymra_net_utils_deinit(void);

/* ---- internal AT commands ------------------------------------------------------- */
#pragma pack(push, 1)
typedef struct YMRA_NET_BANDS {
  uint8_t v1;
  uint8_t v2;
  uint16_t v4;
  uint8_t pad[4];
  uint64_t a, b, c, d;
} YMRA_NET_BANDS;
typedef struct YMRA_NET_EARFCN_LOCK {
  uint32_t v1;
  uint16_t v2;
} YMRA_NET_EARFCN_LOCK;
typedef struct YMRA_NET_WS46 {
  uint8_t ws46;
  uint8_t own;
} YMRA_NET_WS46;
#pragma pack(pop)

int32_t ymra_net_get_current_bands(ymra_net_handle h, YMRA_NET_BANDS *out);
int32_t ymra_net_get_supported_bands(ymra_net_handle h, YMRA_NET_BANDS *out);
int32_t ymra_net_get_lte_band_from_channel(ymra_net_handle h, uint32_t channel, uint8_t *band);
int32_t ymra_net_get_channels_from_lte_bands(ymra_net_handle h, uint8_t b1, uint8_t b2, uint32_t *c1, uint32_t *c2);
int32_t ymra_net_get_lte_earfcn_lock(ymra_net_handle h, YMRA_NET_EARFCN_LOCK *out);
int32_t ymra_net_set_lte_earfcn_lock(ymra_net_handle h, const YMRA_NET_EARFCN_LOCK *lock);
int32_t ymra_net_get_ws46(ymra_net_handle h, YMRA_NET_WS46 *out);
int32_t ymra_net_bsr_config(ymra_net_handle h, uint32_t request, uintptr_t value);
/* Up to n values of a test-command answer: the last number of each
 * ")"-closed group. */
uint32_t ymra_net_bands_parse_test(const char *answer, uint64_t *values, uint32_t n);

#ifdef __cplusplus
}
#endif
#endif
