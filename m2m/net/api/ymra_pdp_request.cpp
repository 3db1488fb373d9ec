// The PDP service's profile calls (APN, PDP type, option C, profile lookup
// and creation, the attach APN, the APN/IP entry), the #SGACT ownership
// write into the modem and the request router that runs the service's ops
// from a word list.
//
// Router ops and their words (after count and op):
//   0 handle, APN, user, password, API type, cid  activate (no enabling check)
//   1 handle, cid                                  deactivate
//   2 handle, cid, u8 out                          up flag (always 1)
//   3 handle, type, cid, out                       own address
//   4 handle, type, cid, primary out, secondary out  DNS pair
//   6 sub, handle, ...  sub 0 APN, cid; sub 1 text out, cid, size; sub 2 class, cid out
//   7 sub, handle, ...  sub 0 type, cid; sub 1 u8 out, cid
//   8 sub, handle, ...  sub 0 name, cid; sub 1 text out, cid, size
//   9 sub, handle, ...  sub 0 value, cid; sub 1 u8 out, cid
// Op 5 and ops above 9 are -1.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "pdp_internal.h"
#include "ymra_bxp.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

bool cid_ok(uint8_t cid) { return cid >= 1 && cid <= YMRA_PDP_CID_MAX; }

// One-field write: 1 when the modem took it, 0 otherwise.
int32_t write_one(uint8_t cid, YMRA_PDP_PROFILE_SETTINGS &s) { return pdp_profile_set(cid, &s) == 0 ? 1 : 0; }

int32_t apn_set(uint8_t cid, const char *apn) {
  if (!cid_ok(cid) || apn == nullptr) return -1;
  if (std::strlen(apn) > YMRA_PDP_APN_MAX) {
    TRACE_ERR("ymra_pdp_APN_set APN too long for cid %d", (int)cid);
    return 0;
  }
  YMRA_PDP_PROFILE_SETTINGS s{};
  s.apn_present = 1;
  std::memcpy(s.apn, apn, std::strlen(apn) + 1);
  return write_one(cid, s);
}

int32_t apn_get(uint8_t cid, char *out, uint32_t size) {
  if (!cid_ok(cid) || out == nullptr || size == 0) return -1;
  YMRA_PDP_PROFILE_SETTINGS s{};
  if (pdp_profile_get(cid, &s) != 0) return 0;
  const char *apn = s.apn_present ? s.apn : "";
  const size_t n = std::strlen(apn);
  if (n >= size) {
    TRACE_ERR("_ymra_pdp_get_APN error profile len %d VS params len %d \r\n", (int)n, (int)size);
    return 0;
  }
  std::memcpy(out, apn, n + 1);
  return 1;
}

int32_t type_set(uint8_t cid, uint32_t type) {
  if (!cid_ok(cid)) return -1;
  if (type != 0 && type != 2 && type != 3) {
    TRACE_ERR("_ymra_pdp_set_type NOT supported value %d \r\n", (int)type);
    return -1;
  }
  YMRA_PDP_PROFILE_SETTINGS s{};
  s.type_present = 1;
  s.type = type;
  return write_one(cid, s);
}

int32_t type_get(uint8_t cid, uint8_t *out) {
  if (out == nullptr) return 0;
  if (!cid_ok(cid)) return -1;
  YMRA_PDP_PROFILE_SETTINGS s{};
  if (pdp_profile_get(cid, &s) != 0 || !s.type_present) return 0;
  *out = (uint8_t)s.type;
  return 1;
}

int32_t option_set(uint8_t cid, uint8_t value) {
  if (!cid_ok(cid)) return -1;
  YMRA_PDP_PROFILE_SETTINGS s{};
  s.option_c_present = 1;
  s.option_c = value;
  return write_one(cid, s);
}

int32_t option_get(uint8_t cid, uint8_t *out) {
  if (out == nullptr) return 0;
  if (!cid_ok(cid)) return -1;
  YMRA_PDP_PROFILE_SETTINGS s{};
  if (pdp_profile_get(cid, &s) != 0 || !s.option_c_present) return 0;
  *out = s.option_c;
  return 1;
}

// The profile name has no element in the messages: the set sends only the
// keys (so an unknown cid still fails), the get gives "".
int32_t name_set(uint8_t cid, const char *name) {
  if (!cid_ok(cid) || name == nullptr) return -1;
  YMRA_PDP_PROFILE_SETTINGS s{};
  return write_one(cid, s);
}

int32_t name_get(uint8_t cid, char *out, uint32_t size) {
  if (!cid_ok(cid) || out == nullptr || size == 0) return -1;
  out[0] = 0;
  return 1;
}

// The words of a request, with how many the caller gave.
struct Words {
  uintptr_t w[YMRA_PDP_REQUEST_WORDS_MAX];
  uint32_t n;
  template <typename T>
  T at(uint32_t i) const {
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(w[i]);
    else return static_cast<T>(w[i]);
  }
};

using Handle = ymra_pdp_handle;
using CStr = const char *;

int32_t run(uint32_t op, const Words &a) {
  auto need = [&](uint32_t k) { return a.n >= k; };
  switch (op) {
    case YMRA_PDP_OP_ACTIVATE:
      if (!need(6)) return -1;
      return pdp_activate_unchecked(a.at<Handle>(0), a.at<uint8_t>(5), a.at<CStr>(1), a.at<CStr>(2), a.at<CStr>(3),
                                    a.at<uint32_t>(4));
    case YMRA_PDP_OP_DEACTIVATE:
      if (!need(2)) return -1;
      return ymra_pdp_deactivate(a.at<Handle>(0), a.at<uint8_t>(1));
    case YMRA_PDP_OP_STATUS:
      if (!need(3)) return -1;
      ymra_pdp_status_get(a.at<Handle>(0), a.at<uint8_t>(1), a.at<uint8_t *>(2));
      return 1;
    case YMRA_PDP_OP_MY_IP:
      if (!need(4)) return -1;
      return ymra_pdp_get_addresses(a.at<Handle>(0), a.at<uint8_t>(2), a.at<uint32_t>(1), a.at<void *>(3));
    case YMRA_PDP_OP_DNS:
      if (!need(5)) return -1;
      return ymra_pdp_get_DNS(a.at<Handle>(0), a.at<uint8_t>(2), a.at<uint32_t>(1), a.at<void *>(3), a.at<void *>(4));
    case YMRA_PDP_OP_APN:
      if (!need(4)) return -1;
      switch (a.at<uint32_t>(0)) {
        case 0: return apn_set(a.at<uint8_t>(3), a.at<CStr>(2));
        case 1: return need(5) ? apn_get(a.at<uint8_t>(3), a.at<char *>(2), a.at<uint32_t>(4)) : -1;
        case 2: return ymra_pdp_apnclass_to_cid(a.at<Handle>(1), a.at<uint8_t>(2), a.at<uint8_t *>(3));
        default: return -1;
      }
    case YMRA_PDP_OP_TYPE:
      if (!need(4)) return -1;
      switch (a.at<uint32_t>(0)) {
        case 0: return type_set(a.at<uint8_t>(3), a.at<uint32_t>(2));
        case 1: return type_get(a.at<uint8_t>(3), a.at<uint8_t *>(2));
        default: return -1;
      }
    case YMRA_PDP_OP_NAME:
      if (!need(4)) return -1;
      switch (a.at<uint32_t>(0)) {
        case 0: return name_set(a.at<uint8_t>(3), a.at<CStr>(2));
        case 1: return need(5) ? name_get(a.at<uint8_t>(3), a.at<char *>(2), a.at<uint32_t>(4)) : -1;
        default: return -1;
      }
    case YMRA_PDP_OP_OPTION:
      if (!need(4)) return -1;
      switch (a.at<uint32_t>(0)) {
        case 0: return option_set(a.at<uint8_t>(3), a.at<uint8_t>(2));
        case 1: return option_get(a.at<uint8_t>(3), a.at<uint8_t *>(2));
        default: return -1;
      }
    default:
      return -1;
  }
}

}  // namespace

extern "C" {

int32_t ymra_pdp_request(uint32_t count, uint32_t op, ...) {
  if (count == 0 || count > YMRA_PDP_REQUEST_WORDS_MAX) return -1;
  Words a{};
  a.n = count;
  va_list ap;
  va_start(ap, op);
  for (uint32_t i = 0; i < count; i++) a.w[i] = va_arg(ap, uintptr_t);
  va_end(ap);
  return run(op, a);
}

int32_t ymra_pdp_request_op(ymra_pdp_handle h, uint8_t cid, uint8_t *state) {
  if (state == nullptr) return -1;
  return ymra_pdp_request(3, YMRA_PDP_OP_STATUS, (uintptr_t)h, (uintptr_t)cid, (uintptr_t)state);
}

int32_t ymra_pdp_APN_set(ymra_pdp_handle, uint8_t cid, const char *apn) { return apn_set(cid, apn); }
int32_t ymra_pdp_APN_get(ymra_pdp_handle, uint8_t cid, char *apn, uint32_t size) { return apn_get(cid, apn, size); }
int32_t ymra_pdp_type_set(ymra_pdp_handle, uint8_t cid, uint32_t type) { return type_set(cid, type); }
int32_t ymra_pdp_type_get(ymra_pdp_handle, uint8_t cid, uint8_t *type) { return type_get(cid, type); }
int32_t ymra_pdp_profile_option_set(ymra_pdp_handle, uint8_t cid, uint8_t v) { return option_set(cid, v); }
int32_t ymra_pdp_profile_option_get(ymra_pdp_handle, uint8_t cid, uint8_t *v) { return option_get(cid, v); }

int32_t ymra_pdp_createProfile(ymra_pdp_handle, uint8_t cid, uint8_t *profile) {
  if (profile == nullptr || !cid_ok(cid)) return -1;
  const int32_t rc = pdp_create_profile(cid);
  if (rc <= 0) {
    *profile = 0;
    TRACE_ERR("ymra_pdp_createProfile _ymra_pdp_createProfileSetting_cid err:%d ", (int)rc);
    return 0;
  }
  *profile = (uint8_t)rc;
  return 1;
}

int32_t ymra_pdp_cid2Profile(ymra_pdp_handle, uint8_t cid, uint8_t *profile) {
  if (profile == nullptr || !cid_ok(cid)) return -1;
  const int32_t rc = pdp_cid2profile(cid);
  if (rc <= 0) {
    *profile = 0;
    TRACE_ERR("ymra_pdp_cid2Profile _ymra_pdp_cid2profile err:%d ", (int)rc);
    return 0;
  }
  *profile = (uint8_t)rc;
  return 1;
}

int32_t ymra_pdp_get_attach_APN(ymra_pdp_handle, char *apn, uint32_t size) {
  if (apn == nullptr || size == 0) return -1;
  size_t len = 0;
  const int32_t rc = _ymra_pdp_getAttachParams(apn, size, &len);
  if (rc == -1) {
    TRACE_ERR("ymra_pdp_get_attach_APN len %d VS params len %d \r\n", (int)len, (int)size);
    return 0;
  }
  if (rc != 0) {
    TRACE_ERR("ymra_pdp_get_attach_APN  err:%d ", (int)rc);
    return 0;
  }
  return 1;
}

int32_t ymra_cid2APNIP(uint8_t cid, ymra_pdp_apn_ip *out) {
  if (out == nullptr) return -1;
  if (pdp_cid_apn_ip(cid, out) != 0) return -1;
  return out->ip_type < 5 ? 1 : 0;
}

int32_t ymra_pdp_sgact_lock_modem(uint8_t cid, uint8_t value) {
  if (!cid_ok(cid)) return -1;
  at_internal_init();
  char line[40], answer[64] = {};
  std::snprintf(line, sizeof line, "at#sgactappsen=%d,%d", (int)cid, (int)value);
  if (at_internal_cmd_exec(line, answer, sizeof answer) != 0) {
    TRACE_ERR("[%s] ERROR Unknown response", __func__);
    return 0;
  }
  return 1;
}

}  // extern "C"
