// SIM auto-switch calls (fwautosim.h) and their router module 34
// (records of ymra_svc_api.h: read answers the setting in value, a write
// takes it in value2).
//
// The handle is a token of the one setting the modem keeps: any number of
// holders may have it; it carries no state of its own.
#include <cstdio>
#include <cstring>

#include "fwautosim.h"
#include "ymra_bxp.h"
#include "ymra_rm.h"
#include "ymra_svc_api.h"

struct ymra_fwautosim {
  uint32_t magic;
};

namespace {

constexpr uint32_t kMagic = 0x46574153u;  // "FWAS"
ymra_fwautosim g_token{kMagic};

bool valid(YMRA_FWAUTOSIM_HANDLE h) { return h == &g_token; }

// The handle an application holds is a number bound to the router's token
// of it; the token itself never leaves the firmware.
constexpr uintptr_t kModuleSide = 1;
constexpr uint32_t kModuleSideToInternal = 2;

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  if (!request || !response) return YMRA_RM_MISSING_RECORD;
  auto *q = static_cast<YMRA_SVC_REQ *>(request);
  auto *r = static_cast<YMRA_SVC_RSP *>(response);
  if (q->size < sizeof(YMRA_SVC_REQ) || r->size < sizeof(YMRA_SVC_RSP)) return YMRA_RM_BAD_RECORD;
  r->result = 0;
  switch (sub) {
    case YMRA_FWAUTOSIM_SUB_INIT: {
      YMRA_FWAUTOSIM_HANDLE h = nullptr;
      r->result = ymra_sim_fwautosim_init(&h);
      if (r->result == 1 &&
          !ymra_rm_bind_handle(caller, YMRA_FWAUTOSIM_MODULE_ID, (uintptr_t)h, kModuleSide))
        r->result = 0;
      r->value = r->result == 1 ? (uint32_t)kModuleSide : 0;
      return YMRA_RM_OK;
    }
    case YMRA_FWAUTOSIM_SUB_DEINIT:
      r->result = ymra_rm_unbind_handle(caller, YMRA_FWAUTOSIM_MODULE_ID, YMRA_RM_BY_MODULE_SIDE, q->handle) ? 1 : 0;
      return YMRA_RM_OK;
    case YMRA_FWAUTOSIM_SUB_GET:
    case YMRA_FWAUTOSIM_SUB_SET: {
      auto h = (YMRA_FWAUTOSIM_HANDLE)ymra_rm_get_handle(caller, YMRA_FWAUTOSIM_MODULE_ID, kModuleSideToInternal,
                                                         q->handle, nullptr);
      if (!h) return YMRA_RM_OK;
      uint8_t v = 0;
      if (sub == YMRA_FWAUTOSIM_SUB_GET) {
        r->result = ymra_sim_fwautosim_get(h, &v);
        r->value = v;
      } else {
        r->result = q->value2 > 0xFF ? 0 : ymra_sim_fwautosim_set(h, (uint8_t)q->value2);
      }
      return YMRA_RM_OK;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

int32_t release(uint32_t, uintptr_t, uintptr_t, uintptr_t) { return 0; }

}  // namespace

extern "C" {

int ymra_sim_fwautosim_init(YMRA_FWAUTOSIM_HANDLE *handle) {
  if (!handle) return 0;
  *handle = nullptr;
  if (!at_internal_init()) return 0;
  *handle = &g_token;
  return 1;
}

int ymra_sim_fwautosim_deinit(YMRA_FWAUTOSIM_HANDLE handle) { return valid(handle) ? 1 : 0; }

int ymra_sim_fwautosim_get(YMRA_FWAUTOSIM_HANDLE handle, uint8_t *value) {
  if (!valid(handle) || !value) return 0;
  char answer[32];
  if (at_internal_cmd_exec("at#fwautosim?", answer, sizeof answer) != 0) return 0;
  if (std::strcmp(answer, "1\r\nOK") == 0) *value = 1;
  else if (std::strcmp(answer, "0\r\nOK") == 0) *value = 0;
  else return 0;
  return 1;
}

int ymra_sim_fwautosim_set(YMRA_FWAUTOSIM_HANDLE handle, uint8_t value) {
  if (!valid(handle) || value >= 2) return 0;
  char line[24], answer[32];
  std::snprintf(line, sizeof line, "at#fwautosim=%d", value);
  if (at_internal_cmd_exec(line, answer, sizeof answer) != 0) return 0;
  return std::strcmp(answer, "OK") == 0 ? 1 : 0;
}

int32_t ymra_fwautosim_api_register(void) {
  if (ymra_rm_register_dispatcher(YMRA_FWAUTOSIM_MODULE_ID, dispatch) != 0) return -1;
  return ymra_rm_register_release(YMRA_FWAUTOSIM_MODULE_ID, release);
}

}  // extern "C"
