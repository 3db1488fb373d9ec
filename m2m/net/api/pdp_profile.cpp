// The modem's PDP profiles as the contexts use them, over the wireless data
// service's profile messages: the APN/IP list (0xF1) and the setting of a
// profile's fields (0xEE), each waiting at most 5 s. One client for the
// run, made on first use.
#include <cstring>

#include "pdp_internal.h"
#include "wds_profile_v01.h"
#include "wds_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kWaitMs = 5000;

ymra_bxp_client_t client() {
  static zelt_mutex_t m;
  static const bool made = (zelt_pimutex_init(&m), true);
  (void)made;
  static ymra_bxp_client_t c = 0;
  zelt_lock_guard g(m);
  if (c == 0) c = ymra_bxp_init(wds_get_service_object_v01(), nullptr, nullptr);
  return c;
}

void copy_text(char *dst, size_t cap, const char *src) {
  std::strncpy(dst, src, cap);
  dst[cap] = 0;
}

}  // namespace

int32_t pdp_cid_apn_ip(uint8_t cid, pdp_apn_ip *out) {
  if (out == nullptr) return -1;
  const ymra_bxp_client_t c = client();
  if (c == 0) return -3;
  static wds_get_profile_list_resp_msg_v01 resp;  // 4.6 KiB: one list read at a time
  static zelt_mutex_t m;
  static const bool made = (zelt_pimutex_init(&m), true);
  (void)made;
  zelt_lock_guard g(m);
  std::memset(&resp, 0, sizeof resp);
  const uint8_t none = 0;
  const int rc = bxp_client_send_msg_sync(c, WDS_GET_PROFILE_LIST_REQ_V01, &none, sizeof none, &resp, sizeof resp,
                                          kWaitMs);
  if (rc != 0) {
    TRACE_ERR("BXP profile list message failed. ERR %d", rc);
    return -4;
  }
  if (resp.resp.result != 0) return -5;
  if (!resp.list_valid) {
    TRACE_ERR("_ymra_cid2APNIP: error profile list not valid\r\n");
    return -2;
  }
  if (cid < 1 || cid > resp.list_len) {
    TRACE_ERR("_ymra_cid2APNIP: out of range cid %d profile list len %d \r\n", (int)cid, (int)resp.list_len);
    return -2;
  }
  out->ip_type = resp.list[cid - 1].pdp_type;
  copy_text(out->apn, YMRA_PDP_APN_MAX, resp.list[cid - 1].apn);
  return 0;
}

int32_t pdp_profile_write(uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t profile_type) {
  pdp_apn_ip entry{};
  if (const int32_t rc = pdp_cid_apn_ip(cid, &entry)) return rc;
  wds_set_profile_settings_req_msg_v01 req{};
  req.pdp_type = (uint8_t)entry.ip_type;
  req.apn_valid = 1;
  copy_text(req.apn, WDS_PROFILE_APN_MAX_V01, entry.apn);
  bool any = false;
  if (apn && apn[0] && std::strcmp(apn, entry.apn) != 0) {
    req.new_apn_valid = 1;
    copy_text(req.new_apn, WDS_PROFILE_APN_MAX_V01, apn);
    any = true;
  }
  if (profile_type != entry.ip_type) {
    req.new_pdp_type_valid = 1;
    req.new_pdp_type = (uint8_t)profile_type;
    any = true;
  }
  if (user && user[0]) {
    req.user_valid = 1;
    copy_text(req.user, WDS_PROFILE_AUTH_MAX_V01, user);
    any = true;
  }
  if (password && password[0]) {  // never traced
    req.password_valid = 1;
    copy_text(req.password, WDS_PROFILE_AUTH_MAX_V01, password);
    any = true;
  }
  if (!any) return 0;
  wds_profile_result_resp_msg_v01 resp{};
  const int rc = bxp_client_send_msg_sync(client(), WDS_SET_PROFILE_SETTINGS_REQ_V01, &req, sizeof req, &resp,
                                          sizeof resp, kWaitMs);
  std::memset(req.password, 0, sizeof req.password);
  if (rc != 0 || resp.resp.result != 0) {
    TRACE_ERR("_ymra_pdp_setProfileSetting: error sending BXP LITE message\r\n");
    return -4;
  }
  return 0;
}
