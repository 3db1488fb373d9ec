// The device-information start-up task: binds the modem clients in a fixed
// order, raises the service's ready flag and ends. A failure in any step is
// only logged; the task always runs to the end.
//
// The side clients A to E (services 0x49, 0x53, 0x2A, 0x4F, 0x09) are
// devinfo_side.cpp's.
#include <cstring>

#include "device_info_clients.h"
#include "devinfo_internal.h"
#include "devinfo_module.h"
#include "devinfo_task.h"
#include "hw/hw.h"
#include "osal.h"
#include "rcinit.h"
#include "zelt.h"
#include "zelt_txm.h"

extern "C" {

void svc_wait_notify(bxp_client_handle, const bxp_idl_service_object *, uint32_t event, void *data) {
  DEVINFO_LOG(DEVINFO_LOW, "device info: service event");
  auto *w = static_cast<svc_wait_t *>(data);
  if (!w) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: service event without a wait record");
    return;
  }
  DEVINFO_LOG(DEVINFO_LOW, "device info: service event %u", (unsigned)event);
  if (w->done) {
    DEVINFO_LOG(DEVINFO_LOW, "device info: wait already complete");
    return;
  }
  if (event != BXP_CLIENT_SERVICE_NEW) {
    DEVINFO_LOG(DEVINFO_MED, "device info: service event %u ignored", (unsigned)event);
    return;
  }
  const bool self = zelt_thread_get_id() == w->waiter;
  w->done = 1;
  if (!self) ds_os_signal_set_log(&w->signal, 1);
}

void init_device_info_services_task(uintptr_t) {
  rcinit_handshake_startup();
  if (zelt_module_stopped_hook_add(devinfo_module_stopped) != 0)
    DEVINFO_LOG(DEVINFO_ERR, "device info: no module-stop hook: a stopped module's handles stay");
  devinfo::nas_connect();
  devinfo::dms_client_connect();
  devinfo::card_client_connect();
  devinfo::wds_client_connect();
  client_c::device_info_client_start();
  devinfo::wms_client_connect();
  client_b::device_info_client_start();
  client_a::device_info_client_start();
  devinfo::set_ready();
  DEVINFO_LOG(DEVINFO_HIGH, "device info: service ready");
  client_d::device_info_client_start();
  client_e::device_info_client_start();
  zelt_thread_exit();
}

zelt_signal_t ryx_task_signal;

void ryx_task_signal_init(void) {
  DEVINFO_LOG(DEVINFO_LOW, "device info: bridge task signal");
  zelt_signal_init(&ryx_task_signal);
}

}  // extern "C"

namespace devinfo {

bool client_start(device_info_client_t &c, const bxp_idl_service_object *svc, bxp_client_ind_cb ind, const char *name) {
  c.users++;
  if (c.handle) return true;
  const int e = bxp_client_init_wait(svc, BXP_CLIENT_INSTANCE_ANY, ind, nullptr, nullptr, kTimeoutMs, &c.handle);
  if (e != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: %s client not bound (%d)", name, e);
    c.handle = 0;
    return false;
  }
  return true;
}

bool wait_for_service(const bxp_idl_service_object *svc) {
  svc_wait_t w{};
  w.waiter = zelt_thread_get_id();
  ds_os_signal_init_log(&w.signal);
  bxp_client_handle n = 0;
  bool ok = false;
  if (bxp_client_notifier_init(svc, nullptr, &n) == BXP_NO_ERR &&
      bxp_client_register_notify_cb(n, svc_wait_notify, &w) == BXP_NO_ERR) {
    uint32_t bits = 0;
    for (int i = 0; !w.done && i < 50; i++)
      zelt_signal_wait_timed(&w.signal, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(1000));
    ok = w.done != 0;
  }
  if (n) bxp_client_release(n);
  ds_os_signal_destroy_log(&w.signal);
  return ok;
}

}  // namespace devinfo
