// The network service's handles over the one shared network-access client:
// requests and their answers, the event records each handle owns, and the
// registration and mode-preference indications broadcast to the handles
// that enabled them.
#include "ymra_net.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "nas_service_v01.h"
#include "net_internal.h"
#include "ymra_bxp.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

// Indication flags and enable-request bits.
constexpr uint32_t kDeliver7 = 1u << 0, kEnabled7 = 1u << 1, kDeliver13 = 1u << 2, kEnabled13 = 1u << 3;
constexpr uint32_t kReq7 = 1u << 0, kVal7 = 1u << 1, kReq13 = 1u << 2, kVal13 = 1u << 3;

struct Service {
  zelt_mutex_t m;  // the handle list; never held across a callback or a send
  std::vector<ymra_net_handle> list;
  bool at_up = false;
  Service() { zelt_pimutex_init(&m); }
};

// Made at the boot's first use: its mutex (and signal) are objects of the
// boot's kernel and its lists hold the boot's handles, so a later boot makes
// its own.
Service *g_service = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_service;
  g_service = nullptr;
});

Service &N() {
  if (!g_service) g_service = new Service();
  return *g_service;
}

bool listed(ymra_net_handle h) { return std::find(N().list.begin(), N().list.end(), h) != N().list.end(); }

uint32_t record_size(uint32_t event) {
  switch (event) {
    case 1: return sizeof(YMRA_NET_SIGNAL_INFO);
    case 2: return sizeof(YMRA_NET_BER);
    case 3: return sizeof(YMRA_NET_OPERATOR);
    case 4:
    case 5: return sizeof(YMRA_NET_LIST_HEAD);
    case 6:
    case 7: return sizeof(YMRA_NET_REG_STATUS_INFO);
    case 8: return sizeof(YMRA_NET_EDRX);
    case 9:
    case 10:
    case 12: return sizeof(YMRA_NET_SET_RESULT);
    case 11:
    case 13: return sizeof(YMRA_NET_MODE_PREFERENCE);
    default: return 0;
  }
}

// Releases a record with what hangs off it (signal detail, node lists).
void free_record(uint32_t event, void *rec) {
  if (rec == nullptr) return;
  if (event == 1) {
    auto *s = static_cast<YMRA_NET_SIGNAL_INFO *>(rec);
    if (s->detail) ymra_os_free(s->detail);
  } else if (event == 4 || event == 5) {
    net_free_list(event, static_cast<YMRA_NET_LIST_HEAD *>(rec));
  }
  ymra_os_free(rec);
}

void ymra_net_free_handle_records(ymra_net_handle h) {
  for (uint32_t e = 1; e <= 13; e++) {
    void *&slot = net_record_slot(h, e);
    free_record(e, slot);
    slot = nullptr;
  }
}

struct Pending {
  ymra_net_handle h;
  uint32_t msg_id;
  uint32_t event;
  net_fill_fn fill;
};

void deliver(ymra_net_handle h, uint32_t event, void *rec) {
  if (h->cb) h->cb(h, event, rec ? record_size(event) : 0, rec, h->user_data);
}

// The common steps of every answer: match, record, fill, deliver, count.
void on_answer(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error err) {
  auto *p = static_cast<Pending *>(data);
  ymra_net_handle h = p->h;
  if (h == nullptr) {
    TRACE_ERR("%s@%d: error, handle is NULL.", __func__, __LINE__);
    ymra_os_free(resp);
    ymra_os_free(p);
    return;
  }
  if (resp == nullptr || msg_id != p->msg_id || err != 0) {
    TRACE_ERR("%s:%d: received resp pointer is NULL, or wrong msg_id: %d", __func__, __LINE__, (int)msg_id);
    deliver(h, YMRA_NET_ERROR_RESP, nullptr);
  } else {
    void *&slot = net_record_slot(h, p->event);
    if (slot == nullptr) slot = ymra_os_calloc(record_size(p->event));
    if (slot == nullptr) {
      TRACE_ERR("%s@%d: memory allocation error.", __func__, __LINE__);
      deliver(h, YMRA_NET_ERROR_RESP, nullptr);
    } else {
      p->fill(h, slot, resp);
      deliver(h, p->event, slot);
    }
  }
  h->pending--;
  ymra_os_free(resp);
  ymra_os_free(p);
}

// The answer to an asynchronous indication registration (event 10): on
// success the registration asked for takes effect.
void ymra_bxp_net_set_event_report_resp(ymra_net_handle h, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_SET_RESULT *>(rec);
  const auto *m = static_cast<const nas_result_resp_msg_v01 *>(resp);
  r->result = m->resp.result == 0 ? 0 : 1;
  if (r->result == 0) {
    ymra_net_apply_ind_enable(h, h->enable_req);
    h->enable_req = 0;
    r->applied = 1;
  } else {
    r->applied = 0;
    TRACE_ERR("%s@%d: error, Enable Ind operation has been failed.", "ymra_net", 0);
  }
}

// The shared network-access client, and the internal AT channel that the
// service's AT-based calls need; 0 when either is missing.
ymra_bxp_client_t ymra_net_create_client() {
  const ymra_bxp_client_t c = ymra_bxp_init_client(YMRA_BXP_KIND_NAS, ymra_net_indication_cb, nullptr);
  if (c == 0 || at_internal_init() == 0) {
    if (c) ymra_bxp_release_client(c);
    return 0;
  }
  net_set_at_channel_up();
  return c;
}

}  // namespace

// ---- shared with the message builders ------------------------------------------

void *&net_record_slot(ymra_net_handle h, uint32_t event) {
  static void *none = nullptr;
  if (event >= 1 && event <= 13) return h->records[event];
  none = nullptr;
  return none;
}

int32_t net_send(ymra_net_handle h, uint32_t msg_id, const void *req, uint32_t req_len, uint32_t resp_len,
                 uint32_t event, net_fill_fn fill) {
  if (h == nullptr || h->client == 0 || fill == nullptr) return -1;
  void *resp = ymra_os_calloc(resp_len);
  auto *p = static_cast<Pending *>(ymra_os_calloc(sizeof(Pending)));
  if (resp == nullptr || p == nullptr) {
    TRACE_ERR("%s@%d: memory allocation error.", __func__, __LINE__);
    ymra_os_free(resp);
    ymra_os_free(p);
    return 0;
  }
  *p = Pending{h, msg_id, event, fill};
  h->pending++;
  const int32_t rc = bxp_client_send_msg_async(h->client, msg_id, req, req_len, resp, resp_len, on_answer, p, nullptr);
  if (rc != 0) {
    h->pending--;
    ymra_os_free(resp);
    ymra_os_free(p);
    return 0;
  }
  return 1;
}

void ymra_net_apply_ind_enable(ymra_net_handle h, uint32_t word) {
  if (word & kReq7) {
    if (word & kVal7) {
      h->ind_flags |= kEnabled7;
    } else {
      h->ind_flags &= ~kEnabled7;
      free_record(7, h->records[7]);
      h->records[7] = nullptr;
    }
  }
  if (word & kReq13) {
    if (word & kVal13) {
      h->ind_flags |= kEnabled13;
    } else {
      h->ind_flags &= ~kEnabled13;
      free_record(13, h->records[13]);
      h->records[13] = nullptr;
    }
  }
}

// Delivers a broadcast record to one handle that enabled its event. The
// caller has set the delivering bit under the list lock.
void ymra_net_sendInd(ymra_net_handle h, uint32_t event, const void *rec) {
  if (h == nullptr) {
    TRACE_ERR("%s got NULL handler", __func__);
    return;
  }
  const uint32_t deliver_bit = event == 7 ? kDeliver7 : kDeliver13;
  const uint32_t enabled_bit = event == 7 ? kEnabled7 : kEnabled13;
  if (h->cb == nullptr) {
    TRACE_ERR("%s got NULL callback", __func__);
  } else if (h->ind_flags & enabled_bit) {
    void *&slot = h->records[event];
    if (slot == nullptr) slot = ymra_os_calloc(record_size(event));
    if (slot != nullptr) {
      if (rec != nullptr) {
        std::memcpy(slot, rec, record_size(event));
      } else {
        TRACE_ERR("%s got NULL data", __func__);
        *static_cast<uint8_t *>(slot) = 1;
      }
    }
    h->cb(h, event, record_size(event), slot, h->user_data);
  }
  zelt_lock_guard g(N().m);
  h->ind_flags &= ~deliver_bit;
}

void net_broadcast(uint32_t event, const void *rec) {
  const uint32_t deliver_bit = event == 7 ? kDeliver7 : kDeliver13;
  size_t n;
  {
    zelt_lock_guard g(N().m);
    n = N().list.size();
  }
  for (size_t i = 0; i < n; i++) {
    ymra_net_handle h = nullptr;
    {
      zelt_lock_guard g(N().m);
      if (i >= N().list.size()) break;
      h = N().list[i];
      h->ind_flags |= deliver_bit;  // deinit waits while it is set
    }
    ymra_net_sendInd(h, event, rec);
  }
}

bool net_at_channel_up() {
  zelt_lock_guard g(N().m);
  return N().at_up;
}

void net_set_at_channel_up() {
  zelt_lock_guard g(N().m);
  N().at_up = true;
}

extern "C" {

int32_t ymra_net_init(ymra_net_handle *out, ymra_net_event_cb cb, void *user_data) {
  if (out == nullptr) {
    TRACE_ERR("%s got NULL handler pointer", __func__);
    return -1;
  }
  *out = nullptr;
  if (cb == nullptr) return 0;
  void *mem = ymra_os_calloc(sizeof(ymra_net_handle_s));
  if (mem == nullptr) return 0;
  auto *h = new (mem) ymra_net_handle_s{};
  const ymra_bxp_client_t c = ymra_net_create_client();
  if (c == 0) {
    h->~ymra_net_handle_s();
    ymra_os_free(h);
    return 0;
  }
  h->client = c;
  h->cb = cb;
  h->user_data = user_data;
  zelt_lock_guard g(N().m);
  N().list.push_back(h);
  *out = h;
  return 1;
}

int32_t ymra_net_deinit(ymra_net_handle h) {
  if (h == nullptr) return 0;
  int32_t rc;
  {
    zelt_lock_guard g(N().m);
    if (!listed(h) || (h->ind_flags & (kDeliver7 | kDeliver13)) || h->pending != 0) return 0;
    N().list.erase(std::find(N().list.begin(), N().list.end(), h));
  }
  ymra_net_free_handle_records(h);
  rc = ymra_bxp_release_client(h->client);
  h->~ymra_net_handle_s();
  ymra_os_free(h);
  return rc == 1 ? 1 : 0;
}

int32_t ymra_net_conf(ymra_net_handle h, uint32_t, uint8_t option, uintptr_t value) {
  if (h == nullptr) {
    TRACE_ERR("BAD POINTER");
    return -1;
  }
  if (option == 1) {
    if (value > 1) return 0;
    h->async_enable = (uint8_t)value;
    return 1;
  }
  if (option == 2) {
    if (value == 0) return 0;
    *reinterpret_cast<uint8_t *>(value) = h->async_enable;
    return 1;
  }
  return 1;
}

int32_t ymra_net_release_handle(ymra_net_handle h) {
  if (h == nullptr) return 11;
  return ymra_net_deinit(h) == 1 ? 0 : 16;
}

int32_t ymra_net_freeDataResponse(ymra_net_handle h, uint32_t event) {
  if (h == nullptr) return 0;
  switch (event) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case 12:
      free_record(event, h->records[event]);
      h->records[event] = nullptr;
      return 1;
    default:
      TRACE_ERR("ymra_net_freeDataResponse: invalid event");
      return 0;
  }
}

int32_t ymra_net_enable_ind(ymra_net_handle h, uint32_t event, uint8_t enable) {
  if (h == nullptr) {
    TRACE_ERR("%s failed. INVALID ARGS", __func__);
    return -1;
  }
  const bool on = enable != 0;
  uint32_t word;
  if (event == 7) {
    if (h->ind_flags & kDeliver7) return 0;
    word = kReq7 | (on ? kVal7 : 0);
  } else if (event == 13) {
    if (h->ind_flags & kDeliver13) return 0;
    word = kReq13 | (on ? kVal13 : 0);
  } else {
    TRACE_ERR("%s@%d: unknown case", __func__, __LINE__);
    return 0;
  }
  nas_indication_register_req_msg_v01 req{};
  if (event == 7) {
    req.sys_info_valid = 1;
    req.sys_info = on ? 1 : 0;
  } else {
    req.reg_sys_sel_pref_valid = 1;
    req.reg_sys_sel_pref = on ? 1 : 0;
  }
  if (h->async_enable == 0) {
    nas_result_resp_msg_v01 resp{};
    if (bxp_client_send_msg_sync(h->client, NAS_INDICATION_REGISTER_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                 0) != 0) {
      TRACE_ERR("ymra_bxp_net_set_event_report_sync failure");
      return 0;
    }
    ymra_net_apply_ind_enable(h, word);
    return 1;
  }
  h->enable_req |= word;
  const int32_t rc = net_send(h, NAS_INDICATION_REGISTER_REQ_V01, &req, sizeof req, sizeof(nas_result_resp_msg_v01),
                              YMRA_NET_ENABLE_IND_RESP, ymra_bxp_net_set_event_report_resp);
  if (rc != 1) TRACE_ERR("ymra_bxp_net_set_event_report_async failure");
  return rc;
}

}  // extern "C"
