// Messaging clients of the module API (ymra_bxp.h): the kind table's
// lookup, client creation and release with the shared kind-4 client, the
// module-wide client of service 0xEB and the counted sends.
//
// Locks: g_kind_lock (created on first use, never destroyed) guards the
// shared client and its holder count; nothing under it waits except
// ymra_bxp_init's bounded wait for a new client's service. The 0xEB client
// has its own, g_eb_lock, taken alone.
#include <cstring>

#include "mkr_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_bxp_internal.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using namespace ymra_bxp;

constexpr uint32_t kAppearMs = 2000;
constexpr uint32_t kEbAppearMs = 10000;
constexpr uint32_t kEbOpenMs = 1000;
constexpr uint32_t kWaitSig = 1u << 0, kTimerSig = 1u << 1;

zelt_lazy_pimutex g_kind_lock;
ymra_bxp_client_t g_shared = 0;
uint32_t g_shared_holders = 0;

zelt_lazy_pimutex g_eb_lock;
ymra_bxp_client_t g_eb_client = 0;
// The shared and the service clients are clients of one boot's messaging
// layer: a later boot opens its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_shared = 0;
  g_shared_holders = 0;
  g_eb_client = 0;
});

void trace(uint32_t line, const char *text) {
  ymra_trace_log(kFile, line, TC_BXP, YMRA_TRACE_LEVEL_ERROR, "%s", text);
}

zelt_mutex_t *kind_lock() { return g_kind_lock.get(); }
zelt_mutex_t *eb_lock() { return g_eb_lock.get(); }

// Waits (bounded) until the service is listed; true when it is.
bool wait_for_service(const bxp_idl_service_object *svc, uint32_t timeout_ms, bool trace_failure) {
  bxp_service_info listed{};
  if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &listed) == BXP_NO_ERR) return true;
  bxp_client_os_params wait{};
  wait.sig = kWaitSig;
  wait.timer_sig = kTimerSig;
  bxp_client_handle notifier = 0;
  if (bxp_client_notifier_init(svc, &wait, &notifier) != BXP_NO_ERR) {
    if (trace_failure) trace(__LINE__, "[WDS] Can not get bxp_client_notifier_init \n");
    return false;
  }
  bool found = false;
  for (;;) {
    bxp_client_os_signal_clear(&wait);
    bxp_service_info info{};
    if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &info) == BXP_NO_ERR) {
      found = true;
      break;
    }
    bxp_client_os_signal_wait(&wait, timeout_ms);
    if (wait.timed_out) break;
  }
  bxp_client_release(notifier);
  return found;
}

}  // namespace

extern "C" {

const bxp_idl_service_object *ymra_bxp_kind_service(uint32_t kind) {
  if (kind == 0 || kind > kKindCount) return nullptr;
  const KindRow &r = kKinds[kind - 1];
  const bxp_idl_service_object *s = r.descriptor ? r.descriptor() : nullptr;
  if (!s || s->library_version != BXP_IDL_LIB_VERSION || s->service_id != r.service_id ||
      s->idl_version != r.major || s->idl_minor_version != r.minor || s->max_msg_len != r.max_msg_len)
    return nullptr;
  return s;
}

ymra_bxp_client_t ymra_bxp_init(const bxp_idl_service_object *svc, bxp_client_ind_cb ind_cb, void *ind_data) {
  if (!svc) {
    trace(__LINE__, "[WDS] ymra_bxp_init service_obj ERROR \n");
    return 0;
  }
  if (!wait_for_service(svc, kAppearMs, true)) return 0;
  bxp_service_info info{};
  if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &info) != BXP_NO_ERR) {
    trace(__LINE__, "[WDS] Can not get bxp_client_get_any_service \n");
    return 0;
  }
  bxp_client_handle h = 0;
  if (bxp_client_init(&info, svc, ind_cb, ind_data, nullptr, &h) != BXP_NO_ERR) {
    trace(__LINE__, "[WDS] Can not get bxp_client_init \n");
    return 0;
  }
  return h;
}

ymra_bxp_client_t ymra_bxp_init_client(uint32_t kind, bxp_client_ind_cb ind_cb, void *ind_data) {
  zelt_pimutex_guard g(kind_lock());
  ymra_bxp_client_t c = 0;
  if (kind >= 1 && kind <= kKindCount) {
    const bxp_idl_service_object *svc = ymra_bxp_kind_service(kind);
    if (kind == YMRA_BXP_KIND_NAS) {
      // The shared client keeps the callback of the call that made it.
      if (!g_shared) g_shared = ymra_bxp_init(svc, ind_cb, nullptr);
      if (g_shared) g_shared_holders++;
      c = g_shared;
    } else {
      c = ymra_bxp_init(svc, ind_cb, ind_data);
    }
  }
  return c;
}

int ymra_bxp_release_client(ymra_bxp_client_t client) {
  zelt_pimutex_guard g(kind_lock());
  int ok = 1;
  if (client != 0 && client == g_shared) {
    if (g_shared_holders > 1) {
      g_shared_holders--;
    } else {
      g_shared = 0;
      g_shared_holders = 0;
      ok = bxp_client_release(client) == BXP_NO_ERR;
    }
  } else {
    const int32_t rc = bxp_client_release(client);
    if (rc != BXP_NO_ERR) {
      ymra_trace_log(kFile, __LINE__, TC_BXP, YMRA_TRACE_LEVEL_ERROR, "error %d in deinit client\n", (int)rc);
      ok = 0;
    }
  }
  return ok;
}

int ymra_bxp_svc_eb_open(void) {
  zelt_pimutex_guard g(eb_lock());
  if (g_eb_client) return 0;
  const bxp_idl_service_object *svc = ymra_bxp_kind_service(YMRA_BXP_KIND_MKR);
  if (!svc) return -1;
  bxp_service_info info{};
  uint32_t n = 1, total = 0;
  if (bxp_client_get_service_list(svc, &info, &n, &total) != BXP_NO_ERR || n == 0) return -1;
  bxp_client_handle h = 0;
  if (bxp_client_init(&info, svc, ymra_bxp_eb_indication, nullptr, nullptr, &h) != BXP_NO_ERR) return -2;
  mkr_open_req_msg_v01 req{};
  req.value = MKR_OPEN_AT_CHANNEL;
  mkr_open_resp_msg_v01 resp{};
  if (bxp_client_send_msg_sync(h, MKR_OPEN_REQ_V01, &req, sizeof req, &resp, sizeof resp, kEbOpenMs) !=
          BXP_NO_ERR ||
      resp.resp.result != 0) {
    bxp_client_release(h);
    return -3;
  }
  g_eb_client = h;
  return 0;
}

int ymra_bxp_svc_eb_ready(void) {
  {
    zelt_pimutex_guard g(eb_lock());
    if (g_eb_client) return 1;
  }
  const bxp_idl_service_object *svc = ymra_bxp_kind_service(YMRA_BXP_KIND_MKR);
  if (!svc || !wait_for_service(svc, kEbAppearMs, false)) return 0;
  return ymra_bxp_svc_eb_open() == 0 ? 1 : 0;
}

ymra_bxp_client_t ymra_bxp_svc_eb_client(void) {
  zelt_pimutex_guard g(eb_lock());
  return g_eb_client;
}

int32_t ymra_bxp_decode_msg(ymra_bxp_client_t client, uint32_t msg_type, uint32_t msg_id, const void *buf,
                            uint32_t len, void *out, uint32_t out_len) {
  return bxp_msg_decode(client, msg_type, msg_id, buf, len, out, out_len);
}

int32_t ymra_bxp_send_sync_counted(ymra_bxp_client_t client, uint32_t msg_id, const void *req, uint32_t req_len,
                                   void *resp, uint32_t resp_len, uint32_t timeout_ms, uint8_t *pending) {
  if (pending) (*pending)++;
  const int32_t rc = bxp_client_send_msg_sync(client, msg_id, req, req_len, resp, resp_len, timeout_ms);
  if (rc != BXP_NO_ERR && pending) (*pending)--;
  return rc;
}

int32_t ymra_bxp_send_async_counted(ymra_bxp_client_t client, uint32_t msg_id, const void *req, uint32_t req_len,
                                    void *resp, uint32_t resp_len, bxp_client_recv_msg_async_cb cb, void *cb_data,
                                    bxp_txn_handle *txn, uint8_t *pending) {
  if (pending) (*pending)++;
  const int32_t rc = bxp_client_send_msg_async(client, msg_id, req, req_len, resp, resp_len, cb, cb_data, txn);
  if (rc != BXP_NO_ERR && pending) (*pending)--;
  return rc;
}

}  // extern "C"
