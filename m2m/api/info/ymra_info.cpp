// Information API (ymra_info.h): the handle, the device-management
// requests and the nineteen item readers.
//
// Ownership: a handle record, its clients and its text buffer belong to
// the handle list from ymra_info_init until ymra_info_deinit; the list is
// created with the first handle and destroyed with the last. Answers are
// decoded into heap records (the largest is over 1 KiB), freed before the
// call returns.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dms_service_v01.h"
#include "ymra_info.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "ymra_info";
constexpr int32_t kBadRequest = -100;

YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });
YMRA_LIST_CALLBACKS g_callbacks = {nullptr, nullptr};

bool listed(YMRA_INFO_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

// Copies a text of the answer into the handle's buffer.
int give_text(YMRA_INFO_HANDLE *h, const char *text, char **result) {
  const size_t n = std::min<size_t>(std::strlen(text), 0xFFFE);
  if (!ymra_info_ensure_buffer(h, (uint16_t)(n + 1))) return 0;
  std::memcpy(h->buf, text, n);
  h->buf[n] = 0;
  *result = h->buf;
  return 1;
}

template <typename Resp, typename Pick>
int read_dms(YMRA_INFO_HANDLE *h, uint32_t msg_id, char **result, Pick pick) {
  auto *r = static_cast<Resp *>(ymra_os_calloc(sizeof(Resp)));
  if (!r) return 0;
  int ok = 0;
  if (ymra_info_dms_request(h, msg_id, r, sizeof(Resp)) == BXP_NO_ERR && r->resp.result == 0) {
    const char *text = pick(*r);
    if (text) ok = give_text(h, text, result);
  }
  ymra_os_free(r);
  return ok;
}

int read_factory(YMRA_INFO_HANDLE *h, uint32_t item, char **result) {
  if (item == YMRA_INFO_SERIAL_NUMBER) {
    char serial[32 + 1] = {};
    if (ico_item_get(12, serial, 32) != 0) return 0;
    return give_text(h, serial, result);
  }
  const uint8_t *rec = nullptr;
  if (!ico_record_read(&rec)) return 0;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", ymra_hw_config_get_byte(0), ymra_hw_config_get_byte(1),
                ymra_hw_config_get_byte(2), ymra_hw_config_get_byte(3));
  return give_text(h, hex, result);
}

}  // namespace

extern "C" {

int ymra_info_init(YMRA_INFO_HANDLE **handle) {
  if (!handle) return 0;
  *handle = nullptr;
  auto *h = static_cast<YMRA_INFO_HANDLE *>(ymra_os_calloc(sizeof(YMRA_INFO_HANDLE)));
  if (!h) return 0;
  h->uimClient = ymra_bxp_init_client(YMRA_BXP_KIND_UIM, nullptr, h);
  h->dmsClient = ymra_bxp_init_client(YMRA_BXP_KIND_DMS, nullptr, h);
  if (!h->dmsClient || ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    if (h->uimClient) ymra_bxp_release_client(h->uimClient);
    if (h->dmsClient) ymra_bxp_release_client(h->dmsClient);
    ymra_os_free(h);
    return 0;
  }
  *handle = h;
  return 1;
}

int ymra_info_deinit(YMRA_INFO_HANDLE *h) {
  if (!h || !g_list) return 0;
  YMRA_HANDLE_LIST *list = g_list;
  ymra_LockList(list);
  const int at = ymra_FindHandleInList(list, h);
  if (at < 0) {
    ymra_UnlockList(list);
    return 0;
  }
  if (h->buf) ymra_os_free(h->buf);
  h->buf = nullptr;
  const int rc = h->uimClient ? ymra_bxp_release_client(h->uimClient) : 1;
  if (h->dmsClient) ymra_bxp_release_client(h->dmsClient);
  if (ymra_DeleteItemFromList(list, at) < 0)
    ymra_trace_log(kFile, __LINE__, TC_INFO, YMRA_TRACE_LEVEL_ERROR, "%s@%d: can't delete handle from list",
                   "ymra_info_deinit", __LINE__);
  const bool empty = ymra_GetListCount(list) == 0;
  ymra_UnlockList(list);
  if (empty) ymra_DeinitList(&g_list);
  return rc;
}

int32_t ymra_info_dms_request(YMRA_INFO_HANDLE *h, uint32_t msg_id, void *resp, uint32_t resp_len) {
  switch (msg_id) {
    case DMS_GET_DEVICE_MFR_REQ_V01:
    case DMS_GET_DEVICE_MODEL_ID_REQ_V01:
    case DMS_GET_DEVICE_REV_ID_REQ_V01:
    case DMS_GET_MSISDN_REQ_V01:
    case DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01:
    case DMS_GET_SW_VERSION_REQ_V01: break;
    default: return kBadRequest;
  }
  if (!h || !resp) return kBadRequest;
  dms_empty_req_msg_v01 req{};
  std::memset(resp, 0, resp_len);
  return bxp_client_send_msg_sync(h->dmsClient, msg_id, &req, sizeof req, resp, resp_len, 0);
}

int ymra_info_ensure_buffer(YMRA_INFO_HANDLE *h, uint16_t size) {
  if (!h) return 0;
  if (h->buf && h->bufSize >= size) return 1;
  if (h->buf) {
    ymra_os_free(h->buf);
    h->buf = nullptr;
    h->bufSize = 0;
  }
  h->buf = static_cast<char *>(ymra_os_malloc(size));
  if (!h->buf) return 0;
  h->buf[0] = 0;
  h->bufSize = size;
  return 1;
}

int ymra_info_get(YMRA_INFO_HANDLE *h, uint32_t item, char **result) {
  if (!h || !result || item >= YMRA_INFO_ITEM_COUNT || !listed(h)) return 0;
  using Rev = dms_get_device_rev_id_resp_msg_v01;
  using Msisdn = dms_get_msisdn_resp_msg_v01;
  using Serial = dms_get_device_serial_numbers_resp_msg_v01;
  auto opt = [](uint8_t valid, const char *text) -> const char * { return valid ? text : nullptr; };
  switch (item) {
    case YMRA_INFO_MANUFACTURER:
      return read_dms<dms_get_device_mfr_resp_msg_v01>(h, DMS_GET_DEVICE_MFR_REQ_V01, result,
                                                       [](auto &r) { return r.device_manufacturer; });
    case YMRA_INFO_MODEL:
      return read_dms<dms_get_device_model_id_resp_msg_v01>(h, DMS_GET_DEVICE_MODEL_ID_REQ_V01, result,
                                                            [](auto &r) { return r.device_model_id; });
    case YMRA_INFO_REVISION:
      return read_dms<Rev>(h, DMS_GET_DEVICE_REV_ID_REQ_V01, result, [](auto &r) { return r.device_rev_id; });
    case YMRA_INFO_BOOT_REVISION:
      return read_dms<Rev>(h, DMS_GET_DEVICE_REV_ID_REQ_V01, result,
                           [&](auto &r) { return opt(r.boot_code_rev_valid, r.boot_code_rev); });
    case YMRA_INFO_PRI_REVISION:
      return read_dms<Rev>(h, DMS_GET_DEVICE_REV_ID_REQ_V01, result,
                           [&](auto &r) { return opt(r.pri_rev_valid, r.pri_rev); });
    case YMRA_INFO_MSISDN:
      return read_dms<Msisdn>(h, DMS_GET_MSISDN_REQ_V01, result, [](auto &r) { return r.voice_number; });
    case YMRA_INFO_MOBILE_ID:
      return read_dms<Msisdn>(h, DMS_GET_MSISDN_REQ_V01, result,
                              [&](auto &r) { return opt(r.mobile_id_number_valid, r.mobile_id_number); });
    case YMRA_INFO_IMSI:
      return read_dms<Msisdn>(h, DMS_GET_MSISDN_REQ_V01, result, [&](auto &r) { return opt(r.imsi_valid, r.imsi); });
    case YMRA_INFO_ESN:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.esn_valid, r.esn); });
    case YMRA_INFO_IMEI:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.imei_valid, r.imei); });
    case YMRA_INFO_MEID:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.meid_valid, r.meid); });
    case YMRA_INFO_IMEISV:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.imeisv_svn_valid, r.imeisv_svn); });
    case YMRA_INFO_FACTORY_IMEI:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.factory_imei_valid, r.factory_imei); });
    case YMRA_INFO_SECONDARY_ID:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.tid_valid, r.tid); });
    case YMRA_INFO_SMSS:
      return read_dms<Serial>(h, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, result,
                              [&](auto &r) { return opt(r.smss_valid, r.smss); });
    case YMRA_INFO_ICCID: {
      char iccid[24];
      return h->uimClient && getEfIccid(iccid, sizeof iccid, h) ? give_text(h, iccid, result) : 0;
    }
    case YMRA_INFO_SW_VERSION:
      return read_dms<dms_get_sw_version_resp_msg_v01>(h, DMS_GET_SW_VERSION_REQ_V01, result,
                                                       [](auto &r) { return r.sw_version; });
    default: return read_factory(h, item, result);
  }
}

}  // extern "C"
