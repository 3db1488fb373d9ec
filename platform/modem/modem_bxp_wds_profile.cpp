// The PDP profile messages of the modem's wireless data service over the
// state record's contexts, the table +CGDCONT shows: the APN/IP list (one
// entry per cid from 1 to the highest defined, an undefined cid an empty
// IPv4 entry) and the setting of a profile's APN, type and credentials,
// keyed by its current type and APN.
#include <cstring>
#include <mutex>
#include <string>

#include "modem_internal.h"
#include "modem_state.h"
#include "wds_profile_v01.h"

namespace {

constexpr uint16_t kErrNotFound = 0x51;  // with the extended error 5: no such profile
constexpr size_t kListBytes = 900;       // what an answer of the service's 1024 bytes holds

uint8_t type_code(const std::string &t) {
  return t == "IPV6" ? WDS_PROFILE_TYPE_IPV6_V01 : t == "IPV4V6" ? WDS_PROFILE_TYPE_IPV4V6_V01 : WDS_PROFILE_TYPE_IPV4_V01;
}

std::string type_text(uint8_t code) { return code == 2 ? "IPV6" : code == 3 ? "IPV4V6" : "IP"; }

}  // namespace

namespace modem_internal {

int32_t wds_profile_list(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wds_get_profile_list_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  r->list_valid = 1;
  const int last = st.pdp.empty() ? 0 : st.pdp.rbegin()->first;
  size_t bytes = 0;
  for (int cid = 1; cid <= last && r->list_len < WDS_PROFILE_LIST_MAX_V01; cid++) {
    wds_profile_entry_v01 &e = r->list[r->list_len];
    const auto it = st.pdp.find(cid);
    const std::string apn = it == st.pdp.end() ? "" : it->second.apn.substr(0, WDS_PROFILE_APN_MAX_V01);
    bytes += 3 + apn.size();
    if (bytes > kListBytes) break;
    e.pdp_type = it == st.pdp.end() ? 0 : type_code(it->second.type);
    std::memcpy(e.apn, apn.data(), apn.size());
    r->list_len++;
  }
  return 0;
}

int32_t wds_profile_set(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_set_profile_settings_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_profile_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  const std::string key_apn = q->apn_valid ? std::string(q->apn) : "";
  for (auto &kv : st.pdp) {
    modem_state::Pdp &p = kv.second;
    if (type_code(p.type) != q->pdp_type || p.apn != key_apn) continue;
    if (q->new_apn_valid) p.apn = q->new_apn;
    if (q->new_pdp_type_valid) p.type = type_text(q->new_pdp_type);
    return 0;
  }
  r->resp = {1, kErrNotFound};
  return 0;
}

}  // namespace modem_internal
