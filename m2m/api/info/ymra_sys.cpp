// System API: the system handle (its device-management client carries the
// modem's event reports) and the restart through the power service.
#include "ymra_info.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "err.h"

namespace {

YMRA_HANDLE_LIST *g_list = nullptr;
YMRA_LIST_CALLBACKS g_callbacks = {nullptr, nullptr};

}  // namespace

extern "C" {

int ymra_sys_init(YMRA_SYS_HANDLE **handle) {
  if (!handle) return 0;
  *handle = nullptr;
  auto *h = static_cast<YMRA_SYS_HANDLE *>(ymra_os_calloc(sizeof(YMRA_SYS_HANDLE)));
  if (!h) return 0;
  h->client = ymra_bxp_init_client(YMRA_BXP_KIND_SYS, nullptr, h);
  if (!h->client || ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    if (h->client) ymra_bxp_release_client(h->client);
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
    ymra_DeleteItemFromList(list, at);
  }
  const bool empty = ymra_GetListCount(list) == 0;
  ymra_UnlockList(list);
  if (empty) ymra_DeinitList(&g_list);
  return rc;
}

void ymra_sys_reboot(void) {
  YMRA_POWER_HANDLE *h = nullptr;
  if (ymra_power_init(&h, nullptr, 0) == 1) ymra_power_reboot(h);
  ERR_FATAL_AT("ymra_sys", __LINE__, 0, 0, 0);  // the restart could not be requested
}

}  // extern "C"
