// The PDP profile messages of the modem's wireless data service over the
// state record's contexts, the table +CGDCONT shows: the APN/IP list (one
// entry per cid from 1 to the highest defined, an undefined cid an empty
// IPv4 entry), the reading and setting of a profile's APN, type,
// credentials and option bytes, keyed by its current type and APN, the
// profile lookup and creation, the adding and deleting of a profile by
// type and APN, and the attach profile's APN. `modem profile error <ext>`
// makes the next add, set or delete fail with that extended error.
//
// Profiles are the defined contexts: profile n is the context n, so a
// profile exists while +CGDCONT shows its cid, and creating one for a cid
// defines that context (IPv4, no APN) unless it is defined already. The
// attach profile is the default cid's context.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "modem/modem_control.h"
#include "modem_internal.h"
#include "run/control.h"
#include "modem_state.h"
#include "wds_profile_v01.h"

namespace {

constexpr uint16_t kErrNotFound = WDS_PROFILE_ERR_NOT_FOUND_V01;
constexpr uint16_t kErrInvalidArg = 0x30;
constexpr int kMaxCid = 15;  // as +CGDCONT takes
constexpr size_t kListBytes = 900;       // what an answer of the service's 1024 bytes holds

uint8_t type_code(const std::string &t) {
  return t == "IPV6"     ? WDS_PROFILE_TYPE_IPV6_V01
         : t == "IPV4V6" ? WDS_PROFILE_TYPE_IPV4V6_V01
         : t == "Non-IP" ? WDS_PROFILE_TYPE_NONIP_V01
                         : WDS_PROFILE_TYPE_IPV4_V01;
}

std::string type_text(uint8_t code) {
  return code == WDS_PROFILE_TYPE_IPV6_V01     ? "IPV6"
         : code == WDS_PROFILE_TYPE_IPV4V6_V01 ? "IPV4V6"
         : code == WDS_PROFILE_TYPE_NONIP_V01  ? "Non-IP"
                                               : "IP";
}

void copy(char *dst, size_t max, const std::string &src) {
  const size_t n = std::min(max, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// The profile a settings message names by its current type and APN.
modem_state::Pdp *find_keyed(modem_state::Record &st, uint8_t type, uint8_t apn_valid, const char *apn) {
  const std::string key_apn = apn_valid ? std::string(apn) : "";
  for (auto &kv : st.pdp)
    if (type_code(kv.second.type) == type && kv.second.apn == key_apn) return &kv.second;
  return nullptr;
}

bool valid_type(uint8_t t) {
  return t == WDS_PROFILE_TYPE_IPV4_V01 || t == WDS_PROFILE_TYPE_IPV6_V01 || t == WDS_PROFILE_TYPE_IPV4V6_V01 ||
         t == WDS_PROFILE_TYPE_NONIP_V01;
}

// The extended error the next add, set or delete answers with; 0 for none.
uint16_t g_store_error = 0;

// Answers with the armed error, if any, and disarms it. Under the record lock.
bool armed_error(wds_profile_result_resp_msg_v01 &r) {
  if (g_store_error == 0) return false;
  r.resp = {1, kErrInvalidArg};
  r.ext_error_valid = 1;
  r.ext_error = g_store_error;
  g_store_error = 0;
  return true;
}

void not_found(wds_profile_result_resp_msg_v01 &r) {
  r.resp = {1, kErrNotFound};
  r.ext_error_valid = 1;
  r.ext_error = WDS_PROFILE_EXT_ERR_NOT_FOUND_V01;
}

// The settings a request carries, merged into the profile's.
void apply(modem_state::Pdp &p, const wds_set_profile_settings_req_msg_v01 &q) {
  if (q.user_valid) p.user = q.user;
  if (q.password_valid) p.password = q.password;
  if (q.option_a_valid) p.option_a = q.option_a;
  if (q.option_b_valid) p.option_b = q.option_b;
  if (q.option_c_valid) p.option_c = q.option_c;
#define MERGE(name, type, bit)   \
  if (q.x.name##_valid) {        \
    p.fields.name##_valid = 1;   \
    p.fields.name = q.x.name;    \
  }
  WDS_PROFILE_FIELDS_V01(MERGE)
#undef MERGE
}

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
  if (armed_error(*r)) return 0;
  modem_state::Pdp *p = find_keyed(st, q->pdp_type, q->apn_valid, q->apn);
  if (p == nullptr) {
    r->resp = {1, kErrNotFound};
    return 0;
  }
  if (q->new_pdp_type_valid && !valid_type(q->new_pdp_type)) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  const bool table_changed = q->new_apn_valid || q->new_pdp_type_valid;
  if (q->new_apn_valid) p->apn = q->new_apn;
  if (q->new_pdp_type_valid) p->type = type_text(q->new_pdp_type);
  apply(*p, *q);
  if (table_changed) modem_state::profile_save();
  return 0;
}

// A new profile on the lowest free context, with the type, APN and
// settings the request carries.
int32_t wds_profile_add(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_add_profile_settings_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_profile_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (armed_error(*r)) return 0;
  int cid = 1;
  while (cid <= kMaxCid && st.pdp.count(cid)) cid++;
  if (!valid_type(q->pdp_type) || cid > kMaxCid) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  modem_state::Pdp &p = st.pdp[cid];
  p.type = type_text(q->pdp_type);
  p.apn = q->apn_valid ? std::string(q->apn) : "";
  apply(p, *q);
  modem_state::profile_save();
  return 0;
}

// The profile of that type and APN goes, unless a data call runs on it.
int32_t wds_profile_delete(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_delete_profile_settings_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_profile_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (armed_error(*r)) return 0;
  const modem_state::Pdp *p = find_keyed(st, q->pdp_type, q->apn_valid, q->apn);
  if (p == nullptr) {
    not_found(*r);
    return 0;
  }
  if (p->active) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  for (auto it = st.pdp.begin(); it != st.pdp.end(); ++it)
    if (&it->second == p) {
      st.pdp.erase(it);
      break;
    }
  modem_state::profile_save();
  return 0;
}

int32_t wds_profile_get_settings(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_get_profile_settings_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_get_profile_settings_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  const modem_state::Pdp *p = find_keyed(st, q->pdp_type, q->apn_valid, q->apn);
  if (p == nullptr) {
    r->resp = {1, kErrNotFound};
    r->ext_error_valid = 1;
    r->ext_error = WDS_PROFILE_EXT_ERR_NOT_FOUND_V01;
    return 0;
  }
  r->pdp_type_valid = 1;
  r->pdp_type = type_code(p->type);
  r->apn_valid = 1;
  copy(r->apn, WDS_PROFILE_APN_MAX_V01, p->apn);
  if (!p->user.empty()) {
    r->user_valid = 1;
    copy(r->user, WDS_PROFILE_AUTH_MAX_V01, p->user);
  }
  r->option_a_valid = r->option_b_valid = r->option_c_valid = 1;
  r->option_a = p->option_a;
  r->option_b = p->option_b;
  r->option_c = p->option_c;
  r->x = p->fields;
  return 0;
}

int32_t wds_profile_get(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_get_profile_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_get_profile_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (q->profile.profile_type != 0 || st.pdp.count(q->profile.profile_index) == 0) {
    r->resp = {1, kErrNotFound};
    r->ext_error_valid = 1;
    r->ext_error = WDS_PROFILE_EXT_ERR_NOT_FOUND_V01;
    return 0;
  }
  r->context_valid = 1;
  r->context = q->profile.profile_index;
  return 0;
}

int32_t wds_profile_create(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_create_profile_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_create_profile_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (q->profile_type != 0 || !q->context_valid || q->context < 1 || q->context > kMaxCid) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  if (st.pdp.count(q->context) == 0) {
    st.pdp[q->context];
    modem_state::profile_save();
  }
  r->profile = {0, q->context};
  return 0;
}

int32_t wds_profile_attach(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wds_get_attach_params_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  const auto it = st.pdp.find(st.net.default_cid);
  if (it != st.pdp.end() && !it->second.apn.empty()) {
    r->apn_valid = 1;
    copy(r->apn, WDS_PROFILE_APN_MAX_V01, it->second.apn);
  }
  return 0;
}

// modem profile: the profiles as the data-profile messages see them (the
// password only as whether one is set).
void profile_control_register() {
  modem_control::add("profile", "[error <ext>|off] (the data profiles; the next add, set or delete fails)",
                     [](const std::vector<std::string> &a, std::string &error) {
    if (!a.empty()) {
      unsigned long ext = 0x10000;
      if (a.size() == 2 && a[0] == "error") {
        char *end = nullptr;
        ext = a[1] == "off" ? 0 : std::strtoul(a[1].c_str(), &end, 0);
        if (a[1] != "off" && (*end != 0 || ext == 0 || ext > 0xFFFF)) ext = 0x10000;
      }
      if (ext == 0x10000) {
        error = "usage: modem profile [error <ext>|off]";
        return std::string();
      }
      modem_state::Record &st = modem_state::record();
      std::lock_guard<std::recursive_mutex> l(st.m);
      g_store_error = (uint16_t)ext;
      return std::string();
    }
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    std::string out = "[";
    for (const auto &kv : st.pdp) {
      const modem_state::Pdp &p = kv.second;
      out += std::string(out.size() > 1 ? "," : "") + "{\"cid\":" + std::to_string(kv.first) + ",\"type\":\"" +
             control::json_escape(p.type) + "\",\"apn\":\"" + control::json_escape(p.apn) + "\",\"user\":\"" +
             control::json_escape(p.user) + "\",\"password\":" + (p.password.empty() ? "false" : "true") +
             ",\"a\":" + std::to_string(p.option_a) + ",\"b\":" + std::to_string(p.option_b) +
             ",\"c\":" + std::to_string(p.option_c) + "}";
    }
    return out + "]";
  });
}

}  // namespace modem_internal
