// System API: the system handle (its device-management clients carry the
// modem's event reports and the operating-mode requests), the module's
// operating mode, and the restart through the power service.
//
// Operating mode, least form: the modes of this API are 0 online, 1 low
// power, 2 offline and 3 online again (the modem's own numbering is 0, 1
// and 4). A request is made synchronously on the calling task, and its
// outcome is handed to the handle's callback before the call returns:
// event 1 for a read {status, mode u16}, event 2 for a change {status,
// 1 accepted / 0xFF refused} followed, when accepted, by the mode
// indication event 3 {mode u16}. A caller that waits for the callback's
// signal finds it already given.
#include <cstring>

#include "dms_service_v01.h"
#include "ymra_info.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "err.h"
#include "zelt_boot.h"

namespace {

YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });
YMRA_LIST_CALLBACKS g_callbacks = {nullptr, nullptr};

constexpr uint32_t kModemOnline = 0, kModemLowPower = 1, kModemOffline = 4;
constexpr uint8_t kStatusOk = 0, kStatusFailed = 1, kRefused = 0xFF;

bool listed(YMRA_SYS_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

uint32_t to_modem(uint32_t mode) {
  return mode == YMRA_SYS_MODE_LOW_POWER ? kModemLowPower : mode == YMRA_SYS_MODE_OFFLINE ? kModemOffline
                                                                                          : kModemOnline;
}
uint16_t from_modem(uint32_t mode) {
  return mode == kModemLowPower ? YMRA_SYS_MODE_LOW_POWER : mode == kModemOffline ? YMRA_SYS_MODE_OFFLINE
                                                                                  : YMRA_SYS_MODE_ONLINE;
}

void deliver(YMRA_SYS_HANDLE *h, uint32_t event, uint8_t *data, uint32_t size) {
  if (h->cb) h->cb(h, event, size, data, h->user);
}

}  // namespace

extern "C" {

int ymra_sys_init(YMRA_SYS_HANDLE **handle, ymra_sys_event_cb cb, uintptr_t user) {
  if (!handle) return 0;
  *handle = nullptr;
  auto *h = static_cast<YMRA_SYS_HANDLE *>(ymra_os_calloc(sizeof(YMRA_SYS_HANDLE)));
  if (!h) return 0;
  h->client = ymra_bxp_init_client(YMRA_BXP_KIND_SYS, nullptr, h);
  h->dms = ymra_bxp_init_client(YMRA_BXP_KIND_DMS, nullptr, h);
  h->cb = cb;
  h->user = user;
  if (!h->client || !h->dms || ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    if (h->client) ymra_bxp_release_client(h->client);
    if (h->dms) ymra_bxp_release_client(h->dms);
    ymra_os_free(h);
    return 0;
  }
  *handle = h;
  return 1;
}

int ymra_sys_deinit(YMRA_SYS_HANDLE *h) {
  if (!h || !g_list) return 0;
  YMRA_HANDLE_LIST *list = g_list;
  ymra_LockList(list);
  const int at = ymra_FindHandleInList(list, h);
  int rc = 0;
  if (at >= 0) {
    rc = ymra_bxp_release_client(h->client);
    ymra_bxp_release_client(h->dms);
    ymra_DeleteItemFromList(list, at);
  }
  const bool empty = ymra_GetListCount(list) == 0;
  ymra_UnlockList(list);
  if (empty) ymra_DeinitList(&g_list);
  if (at >= 0) ymra_os_free(h);
  return rc;
}

int ymra_sys_get_operating_mode(YMRA_SYS_HANDLE *h) {
  if (!listed(h)) return 0;
  dms_empty_req_msg_v01 req{};
  dms_get_operating_mode_resp_msg_v01 resp{};
  const int32_t rc =
      bxp_client_send_msg_sync(h->dms, DMS_GET_OPERATING_MODE_REQ_V01, &req, sizeof req, &resp, sizeof resp, 0);
  uint8_t data[3] = {kStatusFailed, 0, 0};
  if (rc == BXP_NO_ERR && resp.resp.result == 0) {
    const uint16_t mode = from_modem(resp.operating_mode);
    data[0] = kStatusOk;
    data[1] = uint8_t(mode);
    data[2] = uint8_t(mode >> 8);
  }
  deliver(h, YMRA_SYS_EV_MODE_GET, data, sizeof data);
  return 1;
}

int ymra_sys_request_operating_mode(YMRA_SYS_HANDLE *h, uint32_t mode, uint32_t /*flag*/) {
  if (!listed(h) || mode > YMRA_SYS_MODE_ONLINE_AGAIN) return 0;
  dms_set_operating_mode_req_msg_v01 req{};
  req.operating_mode = to_modem(mode);
  dms_result_resp_msg_v01 resp{};
  const int32_t rc =
      bxp_client_send_msg_sync(h->dms, DMS_SET_OPERATING_MODE_REQ_V01, &req, sizeof req, &resp, sizeof resp, 0);
  const bool ok = rc == BXP_NO_ERR && resp.resp.result == 0;
  uint8_t answer[2] = {ok ? kStatusOk : kStatusFailed, ok ? uint8_t(1) : kRefused};
  deliver(h, YMRA_SYS_EV_MODE_SET, answer, sizeof answer);
  if (ok) {
    const uint16_t now = from_modem(req.operating_mode);
    uint8_t ind[2] = {uint8_t(now), uint8_t(now >> 8)};
    deliver(h, YMRA_SYS_EV_MODE_IND, ind, sizeof ind);
  }
  return 1;
}

void ymra_sys_reboot(void) {
  YMRA_POWER_HANDLE *h = nullptr;
  if (ymra_power_init(&h, nullptr, 0) == 1) ymra_power_reboot(h);
  ERR_FATAL_AT("ymra_sys", __LINE__, 0, 0, 0);  // the restart could not be requested
}

}  // extern "C"
