// The module requests 0x10259..0x10276 (map in sdk/include/ymra_dss_api.h).
// Every request on a handle first checks that the handle is the calling
// module's (ds_data_call_get_owner); every record and text is copied from
// and to the module's own memory with the checked copies, into firmware
// buffers of the sizes the operation expects. A module's event callback
// and its dispatcher must lie in its code; the dispatcher runs behind a
// trampoline on the module's callback thread.
#include <cstring>

#include "dss.h"
#include "ds_utils.h"
#include "msg.h"
#include "netmgr.h"

extern "C" int dss_handle_create(netmgr_client_ctx *ctx, dss_hndl *out);

namespace {

constexpr uint32_t kNameMax = 64;
constexpr uint32_t kAddrMax = 2;
constexpr uint32_t kTransferMax = 8;

template <typename T>
int out(uintptr_t to, const T &v) {
  return to && zelt_copy_to_user(reinterpret_cast<void *>(to), sizeof v, &v, sizeof v) == 0 ? 0 : -1;
}
template <typename T>
int in(T &v, uintptr_t from) {
  return from && zelt_copy_from_user(&v, sizeof v, reinterpret_cast<const void *>(from), sizeof v) == 0 ? 0 : -1;
}

int32_t get_handle(uintptr_t out_h, uintptr_t user, uintptr_t dispatcher, uintptr_t cb) {
  if (!out_h || !cb) return -2;
  if (!zelt_module_code_contains(cb) || !zelt_module_code_contains(dispatcher)) return -1;
  uintptr_t tramp = 0;
  if (plix_callback_register(DSS_MODULE_CALLBACK_ID, 0, 0, 0, dispatcher, &tramp) != 0) return -1;
  auto *ctx = static_cast<netmgr_client_ctx *>(ds_malloc(sizeof(netmgr_client_ctx), __LINE__));
  if (ctx == nullptr) return -3;
  ctx->cb = reinterpret_cast<dss_net_cb_fcn>(cb);
  ctx->user = reinterpret_cast<void *>(user);
  ctx->deliver = reinterpret_cast<plix_trampoline_t>(tramp);
  dss_hndl h = 0;
  if (dss_handle_create(ctx, &h) != 0) {
    ds_free(ctx, __LINE__);
    return -1;
  }
  if (out(out_h, h) != 0) {
    dss_rel_data_srvc_hndl(h);
    return -2;
  }
  return 0;
}

int32_t set_param(dss_hndl h, int id, uintptr_t rec) {
  struct ModuleValue {
    uintptr_t buf;
    uint32_t num;
  } mv{};
  static_assert(sizeof(ModuleValue) == sizeof(dss_call_param_value_t), "the module's value record");
  if (in(mv, rec) != 0) return -2;
  char text[DSS_APN_MAX + 1] = {};
  dss_call_param_value_t v{nullptr, mv.num};
  if (id == PLIX_DSS_CALL_INFO_APN_NAME_E || id == PLIX_DSS_CALL_INFO_USERNAME_E ||
      id == PLIX_DSS_CALL_INFO_PASSWORD_E) {
    const uint32_t max = id == PLIX_DSS_CALL_INFO_APN_NAME_E ? DSS_APN_MAX : DSS_USERNAME_MAX;
    if (mv.num < 1 || mv.num > max || !mv.buf) return -1;
    if (zelt_copy_from_user(text, sizeof text, reinterpret_cast<const void *>(mv.buf), mv.num) != 0) return -2;
    v.buf_val = text;
  }
  const int rc = dss_set_data_call_param(h, id, &v);
  std::memset(text, 0, sizeof text);  // a password does not stay on the stack
  return rc;
}

int32_t text_out(int (*fn)(dss_hndl, char *, uint32_t), dss_hndl h, uintptr_t buf, uint32_t size) {
  if (!buf) return -2;
  char name[kNameMax] = {};
  const uint32_t n = size < kNameMax ? size : kNameMax;
  const int rc = fn(h, name, n);
  if (rc != 0) return rc;
  return zelt_copy_to_user(reinterpret_cast<void *>(buf), n, name, n) == 0 ? 0 : -2;
}

int32_t add_filters(dss_hndl h, uintptr_t in_p, uintptr_t out_p) {
  uint32_t head[2];
  if (in(head, in_p) != 0 || !out_p) return -2;
  if (head[1] > DSS_FILTERS_MAX) return -1;
  auto *fin = static_cast<dss_filter_input_t *>(ds_malloc(sizeof(dss_filter_input_t), __LINE__));
  auto *fout = static_cast<dss_filter_output_t *>(ds_malloc(sizeof(dss_filter_output_t), __LINE__));
  int32_t rc = -3;
  const size_t n = 8 + (size_t)head[1] * DSS_FILTER_RULE_BYTES;
  if (fin && fout) {
    rc = zelt_copy_from_user(fin, sizeof *fin, reinterpret_cast<const void *>(in_p), n) == 0 ? 0 : -2;
    if (rc == 0) {
      fin->count = head[1];
      rc = dss_add_filters(h, fin, fout);
      if (out(out_p, *fout) != 0) rc = -2;
    }
  }
  ds_free(fin, __LINE__);
  ds_free(fout, __LINE__);
  return rc;
}

int32_t remove_filters(dss_hndl h, uintptr_t in_p) {
  uint32_t count = 0;
  if (in(count, in_p) != 0) return -2;
  if (count > DSS_FILTERS_MAX) return -1;
  dss_filter_remove_t r{};
  if (zelt_copy_from_user(&r, sizeof r, reinterpret_cast<const void *>(in_p), 4 + (size_t)count * 4) != 0) return -2;
  r.count = count;
  return dss_remove_filters(h, &r);
}

int32_t send_nipd(dss_hndl h, uintptr_t data, uint32_t len, int flag) {
  if (!data) return -2;
  if (len > DSS_NIPD_MAX) return -1;
  void *k = ds_malloc(len ? len : 1, __LINE__);
  if (k == nullptr) return -3;
  int32_t rc = zelt_copy_from_user(k, len, reinterpret_cast<const void *>(data), len) == 0 ? 0 : -2;
  if (rc == 0) rc = dss_send_nipd_data(h, k, len, flag);
  ds_free(k, __LINE__);
  return rc;
}

int32_t fetch(dss_hndl h, uint32_t key, uintptr_t buf, uint32_t size) {
  if (!buf || size > DSS_NIPD_MAX) return -1;
  void *k = ds_malloc(size ? size : 1, __LINE__);
  if (k == nullptr) return -3;
  uint32_t len = 0;
  int32_t rc = netmgr_event_data_take(h, key, k, size, &len);
  if (rc == 0 && zelt_copy_to_user(reinterpret_cast<void *>(buf), size, k, len) != 0) rc = -2;
  ds_free(k, __LINE__);
  return rc;
}

}  // namespace

extern "C" int32_t dss_module_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                                              uintptr_t a1, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                              uintptr_t, uintptr_t, uintptr_t) {
  if (request == DSS_REQ_INIT) return 0;
  if (request == DSS_REQ_GET_HANDLE) return get_handle(p0, p1, a0, a1);
  const dss_hndl h = (dss_hndl)p0;
  uint32_t id = 0;
  rtos_module_instance *owner = nullptr;
  if (request < DSS_REQ_FIRST || request > DSS_REQ_FETCH) return -1;
  if (h == 0) return -2;
  if (ds_data_call_get_owner(h, &id, &owner) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dss: request 0x%x on a handle of another owner refused",
                (unsigned)request);
    return -1;
  }
  switch (request) {
    case DSS_REQ_REGISTER_DATA_CB:
      if (!zelt_module_code_contains(a0)) return -1;
      return dss_register_data_cb(h, reinterpret_cast<void *>(p1), reinterpret_cast<dss_net_cb_fcn>(a0));
    case DSS_REQ_RELEASE: return dss_rel_data_srvc_hndl(h);
    case DSS_REQ_SET_PARAM: return set_param(h, (int)p1, a0);
    case DSS_REQ_START: return dss_start_data_call(h);
    case DSS_REQ_STOP: return dss_stop_data_call(h);
    case DSS_REQ_PKT_STATS: {
      dss_data_pkt_stats_t s{};
      if (!p1) return -2;
      const int rc = dss_get_pkt_stats(h, &s);
      return rc != 0 ? rc : out(p1, s) == 0 ? 0 : -2;
    }
    case DSS_REQ_RESET_STATS: return dss_reset_pkt_stats(h);
    case DSS_REQ_END_REASON: {
      dss_ce_reason_t r{};
      if (!p1) return -2;
      const int rc = dss_get_call_end_reason(h, &r, (int)a0);
      return rc != 0 ? rc : out(p1, r) == 0 ? 0 : -2;
    }
    case DSS_REQ_CALL_TECH:
    case DSS_REQ_BEARER_TECH: {
      uint8_t t = 0;
      if (!p1) return -2;
      const int rc = request == DSS_REQ_CALL_TECH ? dss_get_call_tech(h, &t) : dss_get_current_data_bearer_tech(h, &t);
      return rc != 0 ? rc : out(p1, t) == 0 ? 0 : -2;
    }
    case DSS_REQ_DEVICE_NAME: return text_out(dss_get_device_name, h, p1, (uint32_t)a0);
    case DSS_REQ_PORT_NAME: return text_out(dss_get_port_name, h, p1, (uint32_t)a0);
    case DSS_REQ_ADDR_COUNT: {
      uint32_t n = 0;
      if (!p1) return -2;
      const int rc = dss_get_ip_addr_count(h, &n);
      return rc != 0 ? rc : out(p1, n) == 0 ? 0 : -2;
    }
    case DSS_REQ_ADDR: {
      dss_addr_info_t a[kAddrMax] = {};
      if (!p1) return -2;
      const int count = (int)a0 <= 0 ? (int)a0 : (int)a0 > (int)kAddrMax ? (int)kAddrMax : (int)a0;
      const int rc = dss_get_ip_addr(h, a, count);
      if (rc != 0) return rc;
      return zelt_copy_to_user(reinterpret_cast<void *>(p1), sizeof a[0] * (size_t)count, a,
                               sizeof a[0] * (size_t)count) == 0
                 ? 0
                 : -2;
    }
    case DSS_REQ_ADDR_BY_FAMILY: {
      dss_addr_info_t a{};
      if (!p1) return -2;
      const int rc = dss_get_ip_addr_by_family(h, &a, (int)a0);
      return rc != 0 ? rc : out(p1, a) == 0 ? 0 : -2;
    }
    case DSS_REQ_LINK_MTU: {
      uint32_t m = 0;
      if (!p1) return -2;
      const int rc = dss_get_link_mtu(h, &m);
      return rc != 0 ? rc : out(p1, m) == 0 ? 0 : -2;
    }
    case DSS_REQ_LINK_MTU_BY_FAMILY: {
      uint32_t m = 0;
      if (!a0) return -2;
      const int rc = dss_get_link_mtu_by_family(h, (int)p1, &m);
      return rc != 0 ? rc : out(a0, m) == 0 ? 0 : -2;
    }
    case DSS_REQ_ADD_FILTERS: return add_filters(h, p1, a0);
    case DSS_REQ_REMOVE_FILTERS: return remove_filters(h, p1);
    case DSS_REQ_SEND_NIPD: return send_nipd(h, p1, (uint32_t)a0, (int)a1);
    case DSS_REQ_SET_NIPD_RAI: return dss_set_nipd_rai(h, p1 <= 2 ? (int)p1 : -1);
    case DSS_REQ_TRANSFER_STATUS: return dss_set_data_transfer_status(h, (int)p1);
    case DSS_REQ_TRANSFER_STATUS_LIST: {
      dss_transfer_option_t e[kTransferMax];
      if (a0 > kTransferMax || !p1) return -2;
      if (a0 && zelt_copy_from_user(e, sizeof e, reinterpret_cast<const void *>(p1), sizeof e[0] * a0) != 0) return -2;
      return dss_set_data_transfer_status_list(h, e, (uint32_t)a0);
    }
    case DSS_REQ_FETCH: return fetch(h, (uint32_t)p1, a0, (uint32_t)a1);
    default: return -1;
  }
}
