// What the parts of the device-information service share: the service
// state, the registration bits, the deliveries and the modem clients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bxp_client.h"
#include "device_info.h"
#include "msg.h"

#define DEVINFO_LOG(level, ...) MSG_SPRINTF(MSG_SSID_DFLT, level, __VA_ARGS__)
#define DEVINFO_LOW MSG_LEGACY_LOW
#define DEVINFO_MED MSG_LEGACY_MED
#define DEVINFO_HIGH MSG_LEGACY_HIGH
#define DEVINFO_ERR MSG_LEGACY_ERROR

namespace devinfo {

constexpr uint32_t kTimeoutMs = 50000;

// The registration bit of an item, or -1 when the item has none.
int mask_bit(uint16_t item);
// Operation 1 sets, 2 clears (item 39 clears every bit); 1 when the item
// has a bit, else 0 and nothing changes.
int device_info_mask_update(uint16_t item, uint64_t &mask, int op);

// Whether a live handle (with a callback) is registered for the mask.
int device_info_app_registered(uint64_t mask);
// Copies of rec to every registered handle (target 0: all), in slot order.
void device_info_notify_apps(const plix_Device_Info_Record &rec, uint64_t mask, uint32_t target);
// Item 29 (registered) with the given value to every handle of bit 1.
void device_info_notify_apps_reg(uint8_t value);

// Internal subscribers (devinfo_subscribers.cpp): whether one hears the
// mask; a heap copy of rec to each that does, in slot order; item 29 with
// the given value to each of bit 0 or 1.
int device_info_internal_registered(uint64_t mask);
void device_info_notify_internal(const plix_Device_Info_Record &rec, uint64_t mask);
void device_info_notify_internal_reg(uint8_t value);
// What a source that delivers to both uses: whether anyone hears the mask;
// rec to the internal subscribers first, then to the handles, each only
// when one of them is registered; and item 29 the same way.
bool device_info_heard(uint64_t mask);
void device_info_notify_all(const plix_Device_Info_Record &rec, uint64_t mask);
void device_info_notify_all_reg(uint8_t value);

// Fill helpers for the value record.
void set_bool(plix_Device_Info_Record &r, uint16_t item, bool v);
void set_int(plix_Device_Info_Record &r, uint16_t item, int64_t v);
void set_text(plix_Device_Info_Record &r, uint16_t item, const char *text, uint32_t len);
// An indication's text value (length field 16, as the sources deliver).
void set_ind_text(plix_Device_Info_Record &r, uint16_t item, const char *text);
// An indicated unsigned value as decimal text for the item, to the
// internal subscribers and the handles that hear it; the length field 16
// (field16) or the text's own length.
void deliver_decimal(uint16_t item, uint32_t value, bool field16);

// Items (devinfo_items.cpp).
int device_info_get_item(uint16_t item, plix_Device_Info_Record *rec);
int device_info_set_item(uint16_t item, uint32_t len, const void *value);

// Requests (devinfo_request.cpp).
int run_request(uint32_t hndl, uint16_t req, void *in, void *out);
// Request 37 hands the caller's callback item 84 once the message is sent.
int register_send_result(uint32_t hndl);

// ---- clients ------------------------------------------------------------
// A modem client: its handle and how many started it.
struct device_info_client_t {
  bxp_client_handle handle = 0;
  uint32_t users = 0;
};
// Counts a user and binds the client on its first (devinfo_task.cpp); true
// when it is bound.
bool client_start(device_info_client_t &c, const bxp_idl_service_object *svc, bxp_client_ind_cb ind, const char *name);
// A state word of the sensor service through client B (items 47: word 11,
// 48: word 9), sign-extended (devinfo_side.cpp).
int side_state_word(uint32_t word, int64_t &out);

// Network access (devinfo_nas.cpp).
void nas_connect();
int nas_registered(int64_t &out);      // items 14, 29
int nas_lte_mode(int64_t &out);        // item 49
int nas_cell_id(int64_t &out);         // items 11, 17
int nas_plmn(uint16_t item, char *text, uint32_t &len);  // items 12, 13
int nas_tac(int64_t &out);             // item 16
int nas_lac(int64_t &out);             // item 50
int nas_roaming(int64_t &out);         // item 30
int nas_signal(uint16_t item, int64_t &out);  // items 10, 22, 36, 77
int nas_scan(uint16_t item, plix_Device_Info_Record *rec);  // items 51-53, 62
int nas_request29(uint8_t *out);
int nas_edrx_set(const devinfo_edrx_set_in &in);   // request 10
int nas_edrx_get(uint8_t mode, uint8_t out[4]);     // request 11
uint64_t band_filter(int slot);  // items 54 to 56 (devinfo_items.cpp)
bool nas_up();
bxp_client_handle nas_handle();
uint8_t nas_tech();  // the current technology: 0 none, 1 LTE, 2 GSM, 3 WCDMA
// One request to the network-access service: 0, or -1 logged with the
// send result and the answer's result and error words (its error word
// in *error when given). resp starts with the result record.
int nas_send(uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len, const char *what,
             uint32_t timeout_ms = kTimeoutMs, uint16_t *error = nullptr);

// Network access, the further items, settings and requests and the
// indications beside system and signal information (devinfo_nas_more.cpp).
int nas_time_zone(int64_t &out);                  // item 8
int nas_cell_word(uint16_t item, int64_t &out);   // items 18, 19, 21, 23
int nas_timer(int64_t &out);                      // item 73: its own code
int nas_value16(int64_t &out);                    // item 78
int nas_sel_get(uint16_t item, plix_Device_Info_Record *rec);  // items 40-44, 64, 74, 75
int nas_sel_set(uint16_t item, uint32_t len, const uint32_t *w);  // items 40-46, 63, 64, 74, 75
int nas_timer_set(uint32_t value);                // Set item 73
// Requests 12, 23-28 and 30-36 with their records (null when absent).
int nas_request(uint16_t req, void *in, void *out);
// The indications 0x53, 0xBF, 0xF5 and 0x124; false for another message.
bool nas_more_indication(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len);
// rec for its item's bit: to the internal subscribers and the handles
// registered for it; the second form to the handles only.
void deliver_item(const plix_Device_Info_Record &rec);
void deliver_item_apps(const plix_Device_Info_Record &rec);

// Device management (devinfo_dms.cpp).
void dms_client_connect();
// A heap copy of the text (the caller frees it), or null.
char *dms_text(uint16_t item);
int dms_operating_mode(int64_t &out);       // item 60
int dms_set_operating_mode(uint32_t mode);  // item 60: below 10 sent, the answer not read
int dms_set_switch(uint32_t value);         // item 57: 0 or 1
int dms_value_pair(uint32_t out[2]);        // items 58, 59: both values must be present
// Requests that need the modem in low-power mode (operating mode 1): 0, or
// -15 when the mode reads otherwise; a mode that cannot be read lets the
// request go ahead.
int mode_guard(uint16_t req);

// Card (devinfo_card.cpp).
void card_client_connect();
void card_release();
char *card_imsi();
char *card_iccid();
int card_pin_verify(uint8_t pin_id, const char *pin, devinfo_pin_result *res);
int card_pin_change(uint32_t msg, uint8_t pin_id, const char *a, const char *b, devinfo_pin_result *res);
int card_pin_protect(uint8_t pin_id, const char *pin, uint8_t enable, devinfo_pin_result *res);
int card_apdu(const uint8_t *apdu, uint32_t len, uint8_t **out, uint16_t *out_len);
int card_plmn_read(uint8_t kind, uint8_t **buf, uint32_t *len);
int card_plmn_write(uint8_t kind, uint8_t index, const uint8_t entry[5]);
bool valid_pin(const char *pin);


// Access-point settings (devinfo_apn.cpp): requests 15-18 store a record
// of kind 1-4, 19-22 list them.
void wds_client_connect();
// Bytes of a record of the kind: as listed, or as a store reads it; 0 for
// another kind.
size_t apn_record_bytes(int kind, bool stored);
int apn_store(int kind, const uint8_t *rec, int8_t *result);
int apn_list(int kind, devinfo_apn_list_out *out);

// Short messages (devinfo_sms.cpp; requests 38-46 in devinfo_sms_req.cpp).
void wms_client_connect();
bxp_client_handle sms_client();  // 0 until bound
int sms_request(uint16_t req, void *in, void *out);
// Requests 38 to 46: the message store, routes, service centre, setting.
constexpr bool is_sms_request(uint16_t req) { return req >= 38 && req <= 46; }
// Request 37: the message handed to the modem; its result comes as item 84.
int sms_send(uint32_t hndl, const devinfo_sms_message *m);

// The service's ready flag (devinfo_api.cpp).
void set_ready();

}  // namespace devinfo
