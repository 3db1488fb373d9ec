// Handles, parameters, start, stop and release of data calls. The core
// operations work under the data-call mutex (recursive) and take a link
// slot's mutex only inside it.
#include <cstring>

#include "dss.h"
#include "ds_utils.h"
#include "memheap.h"
#include "msg.h"
#include "netmgr.h"
#include "zelt_txm.h"

namespace {

#define DSS_LOG(level, ...) MSG_SPRINTF(MSG_SSID_DFLT, level, __VA_ARGS__)

netmgr_global_t &G() { return *netmgr_global(); }

constexpr int32_t kExtTechNonIp = WDS_EXT_TECH_NON_IP_V01;

uint32_t random_word() {
  uint32_t v = 0;
  mem_heap_random_fill(&v, sizeof v);
  return v;
}

void no_reason(netmgr_end_reason &r) { r = {NETMGR_CE_NONE_TYPE, NETMGR_CE_NONE_CODE}; }

bool nonip_call(const netmgr_call *c) {
  const auto &p = c->params;
  return (p.ext_technology_preference_valid && p.ext_technology_preference == kExtTechNonIp) ||
         (p.ip_family_preference_valid && p.ip_family_preference == WDS_IP_FAMILY_NON_IP_V01);
}

// Copies count characters (at most max) with the count + 1 limit: at most
// count characters, always terminated.
bool copy_text(char *to, uint32_t max, const char *from, uint32_t count) {
  if (from == nullptr || count < 1 || count > max) return false;
  uint32_t n = 0;
  while (n < count && from[n]) n++;
  std::memcpy(to, from, n);
  to[n] = 0;
  return true;
}

void free_call(netmgr_slot &s) {
  if (s.call) {
    netmgr_event_data_drop(s.call->handle);
    std::memset(&s.call->params.password, 0, sizeof s.call->params.password);
    ds_free(s.call->ctx, __LINE__);
    ds_free(s.call, __LINE__);
  }
  s = {0, NETMGR_UNBOUND, nullptr, nullptr};
}

int core_stop(netmgr_slot &s) {
  netmgr_link *rec = s.link_rec;
  netmgr_call *c = s.call;
  if (rec == nullptr || c == nullptr) return -1;
  for (int f = 0; f < 3; f++) {
    const bool wanted = ((1u << f) & rec->started) != 0;
    const bool uses = f == NETMGR_FAM_V4 ? (c->family == 4 || c->family == 10)
                      : f == NETMGR_FAM_V6 ? (c->family == 6 || c->family == 10)
                                           : c->family == 2;
    if (!wanted || !uses) continue;
    no_reason(c->end_reason[f]);
    if (netmgr_link_stop(f, rec) != 0) return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// The slot of a live handle, or null (data-call mutex held).
netmgr_slot *dss_slot_of(dss_hndl h) {
  if (h == 0) return nullptr;
  for (netmgr_slot &s : G().slots)
    if (s.in_use && s.call && s.call->handle == h) return &s;
  return nullptr;
}

uint32_t dss_handles_in_use(void) {
  zelt_pimutex_guard g(netmgr_mutex());
  uint32_t n = 0;
  for (const netmgr_slot &s : G().slots) n += s.in_use;
  return n;
}

// Gets a handle: ctx carries the callback (and a module's trampoline).
int dss_handle_create(netmgr_client_ctx *ctx, dss_hndl *out) {
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised || ctx == nullptr) {
    DSS_LOG(MSG_LEGACY_ERROR, "dss: data services not ready");
    return -1;
  }
  netmgr_slot *slot = nullptr;
  for (netmgr_slot &s : G().slots)
    if (!s.in_use) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    DSS_LOG(MSG_LEGACY_ERROR, "dss: all %d handles in use", NETMGR_CALL_SLOTS);
    return -1;
  }
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  if (caller_module_info_get(&id, &inst) != 0) return -1;
  auto *c = static_cast<netmgr_call *>(ds_malloc(sizeof(netmgr_call), __LINE__));
  if (c == nullptr) return -1;
  c->owner_id = id;
  c->owner = inst == ZELT_KERNEL_MODULE ? nullptr : inst;
  dss_hndl h;
  do h = random_word();
  while (h == 0 || dss_slot_of(h) != nullptr);
  c->handle = h;
  c->ctx = ctx;
  for (auto &r : c->end_reason) no_reason(r);
  *slot = {1, NETMGR_UNBOUND, nullptr, c};
  ctx->handle = h;
  ctx->owner_id = id;
  ctx->owner = c->owner;
  *out = h;
  return 0;
}

int dss_get_data_srvc_hndl(dss_net_cb_fcn cb, void *user_data, dss_hndl *hndl) {
  if (cb == nullptr || hndl == nullptr) return -2;
  auto *ctx = static_cast<netmgr_client_ctx *>(ds_malloc(sizeof(netmgr_client_ctx), __LINE__));
  if (ctx == nullptr) return -3;
  ctx->cb = cb;
  ctx->user = user_data;
  if (dss_handle_create(ctx, hndl) != 0) {
    ds_free(ctx, __LINE__);
    return -1;
  }
  return 0;
}

int ds_data_call_get_owner(dss_hndl h, uint32_t *owner_id, rtos_module_instance **owner) {
  if (owner_id == nullptr || owner == nullptr) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  if (caller_module_info_get(&id, &inst) != 0) return -1;
  rtos_module_instance *caller = inst == ZELT_KERNEL_MODULE ? nullptr : inst;
  if (caller != s->call->owner || id != s->call->owner_id) return -1;
  *owner_id = s->call->owner_id;
  *owner = s->call->owner;
  return 0;
}

int dss_rel_data_srvc_hndl(dss_hndl h) {
  if (h == 0) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised) return -1;
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  netmgr_link *rec = s->link_rec;
  const bool refused = rec && (rec->ss[0].start_status || rec->ss[1].start_status || rec->ss[2].start_status);
  if (rec == nullptr || rec->started == 0 || refused) {
    if (rec && netmgr_link_release(s->link, rec) == 0) netmgr_link_free(rec);
    free_call(*s);
    return 0;
  }
  if (s->link != NETMGR_UNBOUND) {
    // The record and the slot go when the call is down (tear-down).
    s->call->release_pending = 1;
    core_stop(*s);
  }
  return 0;
}

int dss_set_data_call_param(dss_hndl h, int id, const dss_call_param_value_t *v) {
  if (h == 0 || v == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised) return -1;
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  wds_start_network_interface_req_msg_v01 &p = s->call->params;
  const uint32_t n = v->num_val;
  switch (id) {
    case PLIX_DSS_CALL_INFO_PROFILE_IDX_E:
      p.profile_valid = 1;
      p.profile.profile = (uint8_t)n;
      return 0;
    case PLIX_DSS_CALL_INFO_SECOND_PROFILE_IDX_E:
      p.profile_valid = 1;
      p.profile.second_profile = (uint8_t)n;
      return 0;
    case PLIX_DSS_CALL_INFO_APN_NAME_E:
      if (!copy_text(p.apn_name, DSS_APN_MAX, v->buf_val, n)) return -1;
      p.apn_name_valid = 1;
      DSS_LOG(MSG_LEGACY_HIGH, "Data call params APN name set to [%s]", p.apn_name);
      return 0;
    case PLIX_DSS_CALL_INFO_USERNAME_E:
      if (!copy_text(p.username, DSS_USERNAME_MAX, v->buf_val, n)) return -1;
      p.username_valid = 1;
      DSS_LOG(MSG_LEGACY_HIGH, "Data call params user name set to [%s]", p.username);
      return 0;
    case PLIX_DSS_CALL_INFO_PASSWORD_E:
      if (!copy_text(p.password, DSS_PASSWORD_MAX, v->buf_val, n)) return -1;
      p.password_valid = 1;  // the value itself is never logged
      return 0;
    case PLIX_DSS_CALL_INFO_AUTH_PREF_E:
      if (n > 3) return -1;
      p.authentication_preference_valid = 1;
      p.authentication_preference = (uint8_t)n;
      return 0;
    case PLIX_DSS_CALL_INFO_TECH_PREF_E:
      s->call->tech_pref = n;
      if (n == 1 || n == 2) {
        p.technology_preference_valid = 1;
        p.technology_preference = (uint8_t)n;
      } else {
        DSS_LOG(MSG_LEGACY_LOW, "dss: technology preference %u kept as a value only", (unsigned)n);
      }
      return 0;
    case PLIX_DSS_CALL_INFO_IP_VERSION_E:
      if (n != 2 && n != 4 && n != 6 && n != 10) return -1;
      p.ip_family_preference_valid = 1;
      p.ip_family_preference = n == 10 ? WDS_IP_FAMILY_IPV4V6_V01 : n;
      p.ext_technology_preference_valid = 0;
      return 0;
    case PLIX_DSS_CALL_INFO_EXT_TECH_E:
      if (n != 1) return -1;
      p.ext_technology_preference_valid = 1;
      p.ext_technology_preference = kExtTechNonIp;
      return 0;
    case PLIX_DSS_CALL_INFO_CALL_OPTION_E:
      if (n > 2) return -1;
      s->call->call_option = n;
      p.call_option_flags_valid = 1;
      p.call_option_flags.flag1 = p.call_option_flags.flag2 = n ? 1 : 0;
      if (n == 2) {
        p.ext_technology_preference_valid = 1;
        p.ext_technology_preference = kExtTechNonIp;
      }
      return 0;
    default:
      DSS_LOG(MSG_LEGACY_ERROR, "dss: parameter id %d refused", id);
      return -1;
  }
}

int dss_start_data_call(dss_hndl h) {
  if (h == 0) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised) return -1;
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  if (s->link != NETMGR_UNBOUND || s->link_rec != nullptr) {
    DSS_LOG(MSG_LEGACY_MED, "dss: call already started");
    return 0;
  }
  netmgr_call *c = s->call;
  auto &p = c->params;
  if (c->call_option == 2 && p.ext_technology_preference_valid && p.ext_technology_preference != kExtTechNonIp)
    return -1;
  c->family = 0;
  if (p.ip_family_preference_valid) {
    c->family = 10;
    if (p.ip_family_preference == 4 || p.ip_family_preference == 6 || p.ip_family_preference == 2)
      c->family = p.ip_family_preference;
  }
  if (nonip_call(c)) {
    for (const netmgr_slot &o : G().slots)
      if (o.in_use && &o != s && o.link < NETMGR_LINKS && o.link_rec && (o.link_rec->started & NETMGR_STARTED_NIPD) &&
          o.call && std::strcmp(o.call->params.apn_name, p.apn_name) == 0) {
        DSS_LOG(MSG_LEGACY_ERROR, "dss: a non-IP call is up on this APN");
        return -1;
      }
  }
  netmgr_link *rec = nullptr;
  if (netmgr_link_open(0, c, &rec) != 0) return -1;
  s->link_rec = rec;
  if (!p.ip_family_preference_valid) {
    c->family = rec->nonip ? 2 : 4;
    p.ip_family_preference_valid = 1;
    p.ip_family_preference = c->family;
    DSS_LOG(MSG_LEGACY_LOW, "dss: family %s", rec->nonip ? "Non IP" : "IPv4");
  }
  if (c->family == 4 || c->family == 10) no_reason(c->end_reason[NETMGR_FAM_V4]);
  if (c->family == 6 || c->family == 10) no_reason(c->end_reason[NETMGR_FAM_V6]);
  if (c->family == 2) no_reason(c->end_reason[NETMGR_FAM_NIPD]);
  if (netmgr_link_start(c, 1, rec) != 0) {
    DSS_LOG(MSG_LEGACY_ERROR, "dss: start failed");
    const bool none_started = rec->started == 0;
    if (netmgr_link_release(0, rec) == 0 && none_started) netmgr_link_free(rec);
    s->link_rec = nullptr;
    s->link = NETMGR_UNBOUND;
    return -1;
  }
  return 0;
}

int dss_stop_data_call(dss_hndl h) {
  if (h == 0) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised) return -1;
  netmgr_slot *s = dss_slot_of(h);
  return s ? core_stop(*s) : -1;
}

namespace {

int register_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb, bool local) {
  if (h == 0 || cb == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  if (!G().initialised) return -1;
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  s->call->ctx->data_cb = cb;
  s->call->ctx->data_user = user_data;
  s->call->ctx->data_cb_local = local ? 1 : 0;
  return 0;
}

}  // namespace

int dss_register_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb) {
  return register_data_cb(h, user_data, cb, false);
}

int dss_register_local_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb) {
  return register_data_cb(h, user_data, cb, true);
}

void dss_module_gone(rtos_module_instance *instance) {
  if (instance == nullptr) return;
  zelt_pimutex_guard g(netmgr_mutex());
  for (netmgr_slot &s : G().slots) {
    if (!s.in_use || s.call == nullptr || s.call->owner != instance) continue;
    // The module's trampoline goes with it: nothing more is told.
    s.call->ctx->cb = s.call->ctx->data_cb = nullptr;
    netmgr_link *rec = s.link_rec;
    if (rec && rec->started && s.link != NETMGR_UNBOUND && core_stop(s) == 0) {
      s.call->release_pending = 1;
      continue;
    }
    if (rec && netmgr_link_release(s.link, rec) == 0) netmgr_link_free(rec);
    free_call(s);
  }
}

}  // extern "C"
