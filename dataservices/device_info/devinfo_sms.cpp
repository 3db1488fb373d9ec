// The short-message client of the device-information service: the send of
// request 37 (an SMS-SUBMIT PDU built by the codec, handed to the modem
// asynchronously) and its result, delivered once as item 84 to the handles
// that asked for it; new messages from the modem's event report: a stored
// one as items 81 and 66, one on the transfer route as item 66 and, decoded,
// as item 82 (SMS-DELIVER) or 83 (SMS-STATUS-REPORT). While anyone hears
// item 66, the last stored-message notice and the last transfer-route
// message are kept for the module maker's SMS layer (device_info.h).
//
// Lock: g_last_lock guards the two kept copies; a leaf, held only to copy.
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "sms_codec.h"
#include "wms_service_v01.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

devinfo::device_info_client_t g_wms;

zelt_lazy_pimutex g_last_lock;
devinfo_sms_route_copy g_last_route{};
bool g_notice_valid = false;
devinfo_sms_stored g_last_notice{};
// The client and the kept copies belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_wms = {};
  g_last_route = {};
  g_notice_valid = false;
  g_last_notice = {};
});

// The answer to one send: its response buffer lives until the callback.
void on_sent(bxp_client_handle, uint32_t msg_id, void *resp_v, uint32_t, void *, bxp_client_error err) {
  auto *r = static_cast<wms_raw_send_resp_msg_v01 *>(resp_v);
  if (msg_id == WMS_RAW_SEND_REQ_V01 && err == BXP_NO_ERR && devinfo::device_info_app_registered(1ull << 24)) {
    uint8_t block[DEVINFO_SMS_RESULT_BYTES] = {};
    block[0] = r->resp.result == 0 ? 0 : 0xFF;
    const uint32_t error = r->resp.error;
    std::memcpy(block + 4, &error, 4);
    const uint16_t mr = r->message_id_valid ? r->message_id : 0;
    std::memcpy(block + 8, &mr, 2);
    block[10] = r->message_id_valid;
    block[12] = r->cause_valid;
    std::memcpy(block + 14, &r->cause, 2);
    plix_Device_Info_Record rec{};
    rec.id = DEVINFO_SMS_SEND_RESULT;
    rec.type = DEVINFO_TYPE_REC320;
    rec.value.addr = reinterpret_cast<uintptr_t>(block);
    devinfo::device_info_notify_apps(rec, 1ull << 24, 0);
  } else if (err != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: send answer failed (%d)", err);
  }
  std::free(r);
}

constexpr uint32_t kRouteMax = 255;  // bytes a transfer-route message may hold
uint64_t bit(uint16_t item) { return 1ull << devinfo::mask_bit(item); }

void deliver_block(uint16_t item, uint8_t type, const void *block) {
  plix_Device_Info_Record rec{};
  rec.id = (uint8_t)item;
  rec.type = type;
  rec.value.addr = reinterpret_cast<uintptr_t>(block);
  devinfo::device_info_notify_apps(rec, bit(item), 0);
}

// Item 66 goes to the internal subscribers as well as the handles.
bool new_heard() { return devinfo::device_info_heard(bit(DEVINFO_SMS_NEW)); }

void deliver_new() {
  plix_Device_Info_Record rec;
  devinfo::set_bool(rec, DEVINFO_SMS_NEW, true);
  devinfo::device_info_notify_all(rec, bit(DEVINFO_SMS_NEW));
}

void on_route(const wms_event_report_ind_msg_v01 &m) {
  if (m.route_data_len > kRouteMax) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: routed message of %u bytes dropped", (unsigned)m.route_data_len);
    return;
  }
  if (new_heard()) {
    {
      zelt_pimutex_guard l(g_last_lock.get());
      g_last_route.stored = 1;
      g_last_route.len = (uint16_t)m.route_data_len;
      g_last_route.ack_indicator = m.ack_indicator;
      g_last_route.transaction_id = m.transaction_id;
      g_last_route.format = m.route_format;
      std::memset(g_last_route.data, 0, sizeof g_last_route.data);
      std::memcpy(g_last_route.data, m.route_data, m.route_data_len);
    }
    deliver_new();
  }
  const uint32_t sc = m.route_data_len ? 1u + m.route_data[0] : 0;
  if (sc >= m.route_data_len) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: routed message without its first octet");
    return;
  }
  const uint8_t mti = m.route_data[sc] & 0x3;
  const uint16_t item = mti == 0 ? DEVINFO_SMS_DELIVERED : mti == 2 ? DEVINFO_SMS_STATUS_REPORT : 0;
  if (!item) {
    DEVINFO_LOG(DEVINFO_MED, "sms: routed message of type %u not delivered", (unsigned)mti);
    return;
  }
  if (!devinfo::device_info_app_registered(bit(item))) return;
  auto *b = static_cast<devinfo_sms_received *>(std::calloc(1, sizeof(devinfo_sms_received)));
  if (!b) return;
  if (sms_decode(m.route_data, m.route_data_len, 1, &b->msg) != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: routed message does not decode");
  } else {
    b->ack_indicator = m.ack_indicator;
    b->transaction_id = m.transaction_id;
    b->format = m.route_format;
    deliver_block(item, DEVINFO_TYPE_SMS_RECEIVED, b);
  }
  std::free(b);
}

void on_indication(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id != WMS_EVENT_REPORT_IND_V01) return;
  auto *m = static_cast<wms_event_report_ind_msg_v01 *>(std::calloc(1, sizeof(wms_event_report_ind_msg_v01)));
  if (!m) return;
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, m, sizeof *m) != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: event report does not decode");
  } else if (m->storage_type_valid && m->storage_index_valid) {
    const devinfo_sms_stored s{m->storage_type, m->storage_index};
    if (devinfo::device_info_app_registered(bit(DEVINFO_SMS_STORED))) deliver_block(DEVINFO_SMS_STORED, DEVINFO_TYPE_REC8, &s);
    if (new_heard()) {
      {
        zelt_pimutex_guard l(g_last_lock.get());
        g_notice_valid = true;
        g_last_notice = s;
      }
      deliver_new();
    }
  } else if (m->route_data_valid) {
    on_route(*m);
  }
  std::free(m);
}

}  // namespace

namespace devinfo {

bxp_client_handle sms_client() { return g_wms.handle; }

void wms_client_connect() {
  if (!client_start(g_wms, wms_get_service_object_v01(), on_indication, "sms")) return;
  wms_set_event_report_req_msg_v01 req{};
  req.report_mt_message_valid = 1;
  req.report_mt_message = 1;
  wms_result_resp_msg_v01 resp{};
  const int e = bxp_client_send_msg_sync(g_wms.handle, WMS_SET_EVENT_REPORT_REQ_V01, &req, sizeof req, &resp,
                                         sizeof resp, kTimeoutMs);
  if (e != BXP_NO_ERR || resp.resp.result != 0)
    DEVINFO_LOG(DEVINFO_ERR, "sms: new-message reporting not switched on (%d, %u)", e, resp.resp.error);
}

int sms_send(uint32_t hndl, const devinfo_sms_message *m) {
  if (!g_wms.handle) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: no client");
    return DEVINFO_NOT_READY;
  }
  if (!m) return DEVINFO_BAD_ARG;
  auto *req = static_cast<wms_raw_send_req_msg_v01 *>(std::calloc(1, sizeof(wms_raw_send_req_msg_v01)));
  auto *resp = static_cast<wms_raw_send_resp_msg_v01 *>(std::calloc(1, sizeof(wms_raw_send_resp_msg_v01)));
  if (!req || !resp) {
    std::free(req);
    std::free(resp);
    return DEVINFO_NO_MEMORY;
  }
  const int n = sms_encode_submit(m, req->pdu, sizeof req->pdu);
  if (n < 0) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: message does not encode");
    std::free(req);
    std::free(resp);
    return DEVINFO_FAILED;
  }
  req->format = m->format ? m->format : WMS_FORMAT_GW_PP_V01;
  req->pdu_len = (uint32_t)n;
  if (m->option_valid) {
    req->option_valid = 1;
    req->option = m->option;
  }
  // The answer may come before this call returns: the handle hears of it
  // from the moment the message is handed over.
  register_send_result(hndl);
  bxp_txn_handle txn = nullptr;
  const int e = bxp_client_send_msg_async(g_wms.handle, WMS_RAW_SEND_REQ_V01, req, sizeof *req, resp, sizeof *resp,
                                          on_sent, nullptr, &txn);
  std::free(req);
  if (e != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: send failed (%d)", e);
    std::free(resp);
    plix_Device_Info_Clear_Callback_v2(hndl, DEVINFO_SMS_SEND_RESULT);
    return DEVINFO_FAILED;
  }
  return DEVINFO_OK;
}

}  // namespace devinfo

extern "C" {

int device_info_sms_last_route(devinfo_sms_route_copy *out) {
  if (!out) return DEVINFO_BAD_ARG;
  zelt_pimutex_guard l(g_last_lock.get());
  *out = g_last_route;
  return g_last_route.stored ? DEVINFO_OK : DEVINFO_FAILED;
}

int device_info_sms_last_notice(devinfo_sms_stored *out) {
  if (!out) return DEVINFO_BAD_ARG;
  zelt_pimutex_guard l(g_last_lock.get());
  if (!g_notice_valid) return DEVINFO_FAILED;
  *out = g_last_notice;
  return DEVINFO_OK;
}

}  // extern "C"
