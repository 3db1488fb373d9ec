// The short-message client of the device-information service: the send of
// request 37 (an SMS-SUBMIT PDU built by the codec, handed to the modem
// asynchronously) and its result, delivered once as item 84 to the handles
// that asked for it.
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "sms_codec.h"
#include "wms_service_v01.h"

namespace {

devinfo::Client g_wms;

// The answer to one send: its response buffer lives until the callback.
void on_sent(bxp_client_handle, uint32_t msg_id, void *resp_v, uint32_t, void *, bxp_client_error_type err) {
  auto *r = static_cast<wms_raw_send_resp_msg_v01 *>(resp_v);
  if (msg_id == WMS_RAW_SEND_REQ_V01 && err == BXP_NO_ERR && devinfo::app_registered(1ull << 24)) {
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
    devinfo::notify_apps(rec, 1ull << 24, 0);
  } else if (err != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: send answer failed (%d)", err);
  }
  std::free(r);
}

}  // namespace

namespace devinfo {

void sms_connect() {
  client_start(g_wms, wms_get_service_object_v01(), nullptr, "sms");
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
