// The modem's PDP profiles as the contexts use them, over the wireless data
// service's profile messages: the APN/IP list (0xF1), the reading (0xF0)
// and setting (0xEE) of a profile's fields, the lookup (0x2B) and creation
// (0x27) of a cid's profile and the attach APN (0x85), each waiting at most
// 5 s. One client for the run, made on first use. Passwords are wiped from
// the messages once sent and never traced.
#include <cstring>

#include "pdp_internal.h"
#include "wds_profile_v01.h"
#include "wds_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kWaitMs = 5000;

// The profile service's messaging client, made on first use.
// The client and its mutex belong to one boot (a client of the boot's
// messaging layer).
ymra_bxp_client_t g_client = 0;
// The hook only zeroes the handle and releases nothing, so the next ymra_bxp_get_client call makes
// a new client.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_client = 0; });

// Check and creation happen under one lock, so two first callers cannot each make a client. A
// failed init leaves g_client at 0, which is returned to the caller and tried again on the next
// call.
ymra_bxp_client_t ymra_bxp_get_client() {
  static zelt_lazy_pimutex m;
  zelt_pimutex_guard g(m.get());
  if (g_client == 0) g_client = ymra_bxp_init(wds_get_service_object_v01(), nullptr, nullptr);
  return g_client;
}

// dst needs cap + 1 bytes, since the NUL goes after up to cap characters; longer text is cut
// without notice. With cap 3, "abcde" becomes "abc" and fills 4 bytes. src must not be null, but
// needs no NUL within its first cap bytes.
void copy_text(char *dst, size_t cap, const char *src) {
  const size_t n = strnlen(src, cap);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The result covers the exchange alone: after a 0 the caller must still look at resp.resp for the
// modem's verdict. Lengths come from the argument types, so pass the message structs themselves,
// not pointers to them.
template <typename Req, typename Resp>
int send(ymra_bxp_client_t c, uint32_t id, const Req &req, Resp &resp) {
  return bxp_client_send_msg_sync(c, id, &req, sizeof req, &resp, sizeof resp, kWaitMs);
}

// Both the error and the extended error must match; a refusal with other codes stays a general
// failure.
template <typename Resp>
bool not_found(const Resp &r) {
  return r.resp.result == 1 && r.resp.error == WDS_PROFILE_ERR_NOT_FOUND_V01 && r.ext_error_valid &&
         r.ext_error == WDS_PROFILE_EXT_ERR_NOT_FOUND_V01;
}

}  // namespace

int32_t pdp_cid_apn_ip(uint8_t cid, pdp_apn_ip *out) {
  if (out == nullptr) return -1;
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0) return -3;
  // Being static, the buffer is shared by all callers, so it may be touched only under the lock
  // below.
  static wds_get_profile_list_resp_msg_v01 resp;  // 4.6 KiB: one list read at a time
  static zelt_lazy_pimutex m;  // one boot's
  // Held from the clearing until the entry is copied out, and so across the wait for the answer: a
  // second caller may first sit out another's 5 s.
  zelt_pimutex_guard g(m.get());
  // Clears the previous answer, so that its list_valid and entries cannot pass for this one's.
  std::memset(&resp, 0, sizeof resp);
  const uint8_t none = 0;
  const int rc = send(c, WDS_GET_PROFILE_LIST_REQ_V01, none, resp);
  if (rc != 0) {
    TRACE_ERR("BXP profile list message failed. ERR %d", rc);
    return -4;
  }
  if (resp.resp.result != 0) return -5;
  if (!resp.list_valid) {
    TRACE_ERR("_ymra_cid2APNIP: error profile list not valid\r\n");
    return -2;
  }
  // The cid is a 1-based position in the list: cid 3 reads list[2], and cid 0 would index before
  // the array.
  if (cid < 1 || cid > resp.list_len) {
    TRACE_ERR("_ymra_cid2APNIP: out of range cid %d profile list len %d \r\n", (int)cid, (int)resp.list_len);
    return -2;
  }
  out->ip_type = resp.list[cid - 1].pdp_type;
  copy_text(out->apn, YMRA_PDP_APN_MAX, resp.list[cid - 1].apn);
  return 0;
}

// Takes two exchanges, so up to about 10 s: the list gives the cid's PDP type and APN, and these,
// not the cid, select the profile in the second request. The present flags are set only after the
// last check, so a failure past the null check leaves out all zero. password_present stays 0 on
// success too.
int32_t pdp_profile_get(uint8_t cid, YMRA_PDP_PROFILE_SETTINGS *out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  pdp_apn_ip entry{};
  if (pdp_cid_apn_ip(cid, &entry) != 0) return -1;
  wds_get_profile_settings_req_msg_v01 req{};
  req.pdp_type = (uint8_t)entry.ip_type;
  req.apn_valid = 1;
  copy_text(req.apn, WDS_PROFILE_APN_MAX_V01, entry.apn);
  wds_get_profile_settings_resp_msg_v01 resp{};
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0 || send(c, WDS_GET_PROFILE_SETTINGS_REQ_V01, req, resp) != 0) return -1;
  if (not_found(resp)) {
    TRACE_ERR("_ymra_pdp_getProfileSetting: error profile does not exist");
    return -1;
  }
  if (resp.resp.result != 0) return -1;
  out->type_present = 1;
  out->type = resp.pdp_type_valid ? resp.pdp_type : entry.ip_type;
  out->apn_present = 1;
  copy_text(out->apn, YMRA_PDP_APN_MAX, resp.apn_valid ? resp.apn : entry.apn);
  if (resp.user_valid) {
    out->user_present = 1;
    copy_text(out->user, YMRA_PDP_AUTH_MAX, resp.user);
  }
  out->option_a_present = resp.option_a_valid;
  out->option_a = resp.option_a;
  out->option_b_present = resp.option_b_valid;
  out->option_b = resp.option_b;
  out->option_c_present = resp.option_c_valid;
  out->option_c = resp.option_c;
  return 0;
}

// The type and APN now in the list select the profile; changes travel in the separate new_ fields.
// With an entry of "internet" and type 0, a record of "ims" and type 3 sends apn "internet",
// new_apn "ims" and new type 3.
int32_t pdp_profile_set(uint8_t cid, const YMRA_PDP_PROFILE_SETTINGS *s) {
  if (s == nullptr) return -1;
  pdp_apn_ip entry{};
  if (const int32_t rc = pdp_cid_apn_ip(cid, &entry)) return rc;
  wds_set_profile_settings_req_msg_v01 req{};
  req.pdp_type = (uint8_t)entry.ip_type;
  req.apn_valid = 1;
  copy_text(req.apn, WDS_PROFILE_APN_MAX_V01, entry.apn);
  // An APN equal to the current one is not sent as new; the same holds for the type below.
  if (s->apn_present && std::strcmp(s->apn, entry.apn) != 0) {
    req.new_apn_valid = 1;
    copy_text(req.new_apn, WDS_PROFILE_APN_MAX_V01, s->apn);
  }
  if (s->type_present && s->type != entry.ip_type) {
    req.new_pdp_type_valid = 1;
    req.new_pdp_type = (uint8_t)s->type;
  }
  // Presence alone decides here: a present but empty user is sent as an empty text.
  if (s->user_present) {
    req.user_valid = 1;
    copy_text(req.user, WDS_PROFILE_AUTH_MAX_V01, s->user);
  }
  if (s->password_present) {
    req.password_valid = 1;
    copy_text(req.password, WDS_PROFILE_AUTH_MAX_V01, s->password);
  }
  req.option_a_valid = s->option_a_present;
  req.option_a = s->option_a;
  req.option_b_valid = s->option_b_present;
  req.option_b = s->option_b;
  req.option_c_valid = s->option_c_present;
  req.option_c = s->option_c;
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0) return -3;
  wds_profile_result_resp_msg_v01 resp{};
  const int rc = send(c, WDS_SET_PROFILE_SETTINGS_REQ_V01, req, resp);
  std::memset(req.password, 0, sizeof req.password);
  if (rc != 0 || resp.resp.result != 0) {
    TRACE_ERR("_ymra_pdp_setProfileSetting: error sending BXP LITE message\r\n");
    return -4;
  }
  return 0;
}

// Null and empty texts both count as not given and stay out of the message, so this call cannot
// blank a user or password.
int32_t pdp_profile_write(uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t profile_type) {
  YMRA_PDP_PROFILE_SETTINGS s{};
  if (apn && apn[0]) {
    s.apn_present = 1;
    copy_text(s.apn, YMRA_PDP_APN_MAX, apn);
  }
  if (user && user[0]) {
    s.user_present = 1;
    copy_text(s.user, YMRA_PDP_AUTH_MAX, user);
  }
  if (password && password[0]) {
    s.password_present = 1;
    copy_text(s.password, YMRA_PDP_AUTH_MAX, password);
  }
  s.type_present = 1;
  s.type = profile_type;
  const int32_t rc = pdp_profile_set(cid, &s);
  std::memset(s.password, 0, sizeof s.password);
  return rc;
}

// The lowest matching index wins. Each index costs one exchange, so with 20 profiles and no
// answers the search can last 20 x 5 s = 100 s.
int32_t pdp_cid2profile(uint8_t cid) {
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0) return -3;
  for (uint8_t p = 1; p <= WDS_PROFILE_INDEX_MAX_V01; p++) {
    wds_get_profile_req_msg_v01 req{};
    req.profile = {0, p};
    wds_get_profile_resp_msg_v01 resp{};
    // A failed exchange skips just that index, so -2 can also mean that the modem did not answer.
    if (send(c, WDS_GET_PROFILE_REQ_V01, req, resp) != 0 || not_found(resp)) continue;
    if (resp.resp.result == 0 && resp.context_valid && resp.context == cid) return p;
  }
  TRACE_ERR("_ymra_pdp_cid2profile: profile NOT FOUND for cid %d \r\n", (int)cid);
  return -2;
}

// Does not check whether a profile already holds the cid; pdp_cid2profile does that look-up.
int32_t pdp_create_profile(uint8_t cid) {
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0) return -3;
  wds_create_profile_req_msg_v01 req{};
  req.profile_type = 0;
  req.context_valid = 1;
  req.context = cid;
  req.context_31_valid = 1;
  req.context_31 = cid;
  wds_create_profile_resp_msg_v01 resp{};
  if (send(c, WDS_CREATE_PROFILE_REQ_V01, req, resp) != 0) return -4;
  if (resp.resp.result != 0) return -5;
  return resp.profile.profile_index;
}

// len must not be null. It is written once the modem's answer is accepted, also when the text does
// not fit: an 8-character APN with cap 8 gives -1 and *len 8, and needs cap 9. An answer without
// an APN gives an empty text and length 0.
int32_t _ymra_pdp_getAttachParams(char *out, size_t cap, size_t *len) {
  const ymra_bxp_client_t c = ymra_bxp_get_client();
  if (c == 0) return -3;
  const uint8_t none = 0;
  wds_get_attach_params_resp_msg_v01 resp{};
  if (send(c, WDS_GET_ATTACH_PARAMS_REQ_V01, none, resp) != 0) return -4;
  if (resp.resp.result != 0) return -5;
  const size_t n = resp.apn_valid ? std::strlen(resp.apn) : 0;
  *len = n;
  if (n >= cap) return -1;
  std::memcpy(out, resp.apn, n);
  out[n] = 0;
  return 0;
}
