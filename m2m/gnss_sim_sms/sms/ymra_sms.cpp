// The SMS API's handles and requests (ymra_sms.h). Each request builds its
// message of the short-message service and sends it through the counting
// asynchronous send, with ymra_sms_async_resp (ymra_sms_events.cpp) to
// turn the answer into the handle's event; the count and the send run
// under the list lock, so deinit sees every request in flight.
#include <cstring>
#include <initializer_list>
#include <new>

#include "memheap.h"
#include "msg.h"
#include "ymra_sms_internal.h"
#include "zelt_boot.h"

namespace ymra_sms {

namespace {

std::atomic<YMRA_HANDLE_LIST *> g_list{nullptr};
std::atomic<int> g_users{0};
YMRA_LIST_CALLBACKS g_list_cb{nullptr, nullptr};
// The handle list lives in the module-API pool, which each boot makes
// afresh, and its users were the last boot's tasks.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_list = nullptr;
  g_users = 0;
});
constexpr uint32_t kSyncTimeoutMs = 5000;
constexpr uint32_t kModeGw = 1;  // the mode element of the store's requests: GSM/UMTS


uint32_t storage_of(YMRA_SMS_HANDLE h) { return h->storage - 1u; }

// One asynchronous request: a response buffer of the answer's structure,
// the count raised while it is out. 1 sent, 0 not (nothing counted, no
// event).
template <typename Req, typename Resp>
int send_async(YMRA_SMS_HANDLE h, uint32_t msg_id, const Req &req) {
  ListLock lock;
  if (!listed(lock, h)) return 0;
  auto *resp = static_cast<Resp *>(zelt_calloc(1, sizeof(Resp)));
  if (!resp) return 0;
  const int32_t rc = ymra_bxp_send_async_counted(h->client, msg_id, &req, sizeof req, resp, sizeof(Resp),
                                                 ymra_sms_async_resp, h, nullptr, &h->pending);
  if (rc != BXP_NO_ERR) {
    zelt_free(resp);
    return 0;
  }
  return 1;
}

bool open_handle(YMRA_SMS_HANDLE h) {
  ListLock lock;
  return listed(lock, h);
}

// Adds h to the list, making the list when there is none.
bool add(YMRA_SMS_HANDLE h) {
  g_users++;
  YMRA_HANDLE_LIST *l = g_list.load();
  if (!l) {
    YMRA_HANDLE_LIST *made = ymra_createList(YMRA_LIST_FLAGS_HANDLES, &g_list_cb);
    if (made && !g_list.compare_exchange_strong(l, made)) ymra_FreeList(&made);  // another init was first
    else if (made) l = made;
  }
  const bool ok = l && ymra_AddItemIntoList(l, h) >= 0 && ymra_ListStatus(l) == YMRA_LIST_OK;
  g_users--;
  return ok;
}

}  // namespace

std::atomic<YMRA_HANDLE_LIST *> &list() { return g_list; }
std::atomic<int> &users() { return g_users; }

void free_records(YMRA_SMS_HANDLE h) {
  if (h->read) zelt_free(h->read->data);
  if (h->get_smsc) zelt_free(h->get_smsc->address);
  if (h->list) zelt_free(h->list->indexes);
  if (h->message) zelt_free(h->message->data);
  for (void *p : {(void *)h->read, (void *)h->write, (void *)h->send, (void *)h->ack, (void *)h->del, (void *)h->tag,
                  (void *)h->set_smsc, (void *)h->get_smsc, (void *)h->storage_stat, (void *)h->list,
                  (void *)h->message, (void *)h->notice})
    zelt_free(p);
}

}  // namespace ymra_sms

using namespace ymra_sms;

extern "C" {

int ymra_sms_init(YMRA_SMS_HANDLE *out, YMRA_SMS_CB cb, void *user) {
  if (!out) return -1;
  *out = nullptr;
  if (!cb) return 0;
  auto *h = static_cast<YMRA_SMS_HANDLE>(zelt_calloc(1, sizeof(YMRA_SMS_HANDLE_S)));
  if (!h) return 0;
  h->client = ymra_bxp_init_client(YMRA_BXP_KIND_SMS, ymra_sms_ind_cb, h);
  bool ok = h->client != 0;
  if (ok) {
    // Indications wanted, then event reports (new messages among them).
    wms_indication_register_req_msg_v01 reg{};
    reg.transport_layer_valid = reg.transport_nw_reg_valid = reg.call_status_valid = reg.service_ready_valid =
        reg.memory_full_valid = 1;
    reg.transport_layer = reg.transport_nw_reg = reg.call_status = reg.service_ready = reg.memory_full = 1;
    wms_result_resp_msg_v01 r{};
    ok = bxp_client_send_msg_sync(h->client, WMS_INDICATION_REGISTER_REQ_V01, &reg, sizeof reg, &r, sizeof r,
                                  kSyncTimeoutMs) == BXP_NO_ERR &&
         r.resp.result == 0;
    if (ok) {
      wms_set_event_report_req_msg_v01 ev{};
      ev.report_mt_message_valid = ev.report_call_control_valid = ev.report_mwi_valid = 1;
      ev.report_mt_message = ev.report_call_control = ev.report_mwi = 1;
      wms_result_resp_msg_v01 r2{};
      ok = bxp_client_send_msg_sync(h->client, WMS_SET_EVENT_REPORT_REQ_V01, &ev, sizeof ev, &r2, sizeof r2,
                                    kSyncTimeoutMs) == BXP_NO_ERR &&
           r2.resp.result == 0;
    }
  }
  h->callback = cb;
  h->user = user;
  h->write_tag = WMS_TAG_MO_NOT_SENT_V01;
  h->storage = 1;
  if (ok && add(h)) {
    *out = h;
    return 1;
  }
  if (h->client) ymra_bxp_release_client(h->client);
  zelt_free(h);
  return 0;
}

int ymra_sms_deinit(YMRA_SMS_HANDLE h) {
  if (!h) return 0;
  YMRA_HANDLE_LIST *emptied = nullptr;
  {
    // Out of the list under its lock, so no delivery finds the handle any
    // more; the client goes after the lock is free, since its release
    // waits for a receive context that may be waiting for the lock.
    ListLock lock;
    YMRA_HANDLE_LIST *l = lock.get();
    const int idx = l ? ymra_FindHandleInList(l, h) : -1;
    if (idx < 0 || (h->ind_flags & (kDeliveringMessage | kDeliveringNotice)) || h->pending) return 0;
    if (!ymra_PullItemFromList(l, idx)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: can't delete handle from list", __func__, __LINE__);
      return 0;
    }
    if (ymra_GetListCount(l) == 0) {
      g_list.store(nullptr);
      emptied = l;
    }
  }
  const int released = ymra_bxp_release_client(h->client);
  free_records(h);
  zelt_free(h);
  if (emptied && g_users.load() == 0) ymra_FreeList(&emptied);
  return released;
}

int ymra_sms_conf(YMRA_SMS_HANDLE h, uint32_t item, uint32_t value, uint32_t *out) {
  if (!open_handle(h)) return 0;
  if (item >= 8) return 1;
  uint8_t *field[] = {&h->format_flag, &h->second_flag, &h->write_tag, &h->third_flag};
  const uint32_t max = item / 2 == 2 ? 3 : 1;
  uint8_t &f = *field[item / 2];
  if (item % 2) {
    if (!out) return 0;
    *out = f;
    return 1;
  }
  if (value > max) return 0;
  f = static_cast<uint8_t>(value);
  return 1;
}

int ymra_sms_enable_ind(YMRA_SMS_HANDLE h, uint32_t ind, uint32_t enable) {
  ListLock lock;
  if (!listed(lock, h)) return 0;
  const bool on = enable != 0;
  uint32_t delivering, enabled;
  if (ind == YMRA_SMS_EV_MESSAGE) {
    delivering = kDeliveringMessage;
    enabled = kMessageEnabled;
  } else if (ind == YMRA_SMS_EV_MEMORY_FULL || ind == YMRA_SMS_EV_TRANSPORT) {
    delivering = kDeliveringNotice;
    enabled = kNoticeEnabled;
  } else {
    return 0;
  }
  if (on) {
    h->ind_flags |= enabled;
    return 1;
  }
  if (h->ind_flags & delivering) return 0;
  h->ind_flags &= ~enabled;
  if (ind == YMRA_SMS_EV_MESSAGE && h->message) {
    zelt_free(h->message->data);
    zelt_free(h->message);
    h->message = nullptr;
  } else if (ind != YMRA_SMS_EV_MESSAGE && h->notice) {
    zelt_free(h->notice);
    h->notice = nullptr;
  }
  return 1;
}

int ymra_sms_send(YMRA_SMS_HANDLE h, uint32_t length, const uint8_t *message) {
  if (!message || length == 0 || length > YMRA_SMS_SEND_MAX) return -1;
  auto *req = new (std::nothrow) wms_raw_send_req_msg_v01{};
  if (!req) return 0;
  req->format = h && h->format_flag ? 0 : WMS_FORMAT_GW_PP_V01;
  req->pdu_len = length;
  std::memcpy(req->pdu, message, length);
  if (h && h->third_flag) {
    req->option_valid = 1;
    req->option = 5;
  }
  if (h && h->second_flag) {
    req->retry_valid = 1;
    req->retry = h->second_flag;
  }
  const int rc = send_async<wms_raw_send_req_msg_v01, wms_raw_send_resp_msg_v01>(h, WMS_RAW_SEND_REQ_V01, *req);
  delete req;
  return rc;
}

int ymra_sms_write(YMRA_SMS_HANDLE h, uint32_t length, const uint8_t *message) {
  if (!message || length == 0 || length > YMRA_SMS_WRITE_MAX) return -1;
  if (!open_handle(h)) return 0;
  auto *req = new (std::nothrow) wms_raw_write_req_msg_v01{};
  if (!req) return 0;
  req->storage_type = storage_of(h);
  req->format = h->format_flag ? 0 : WMS_FORMAT_GW_PP_V01;
  req->pdu_len = length;
  std::memcpy(req->pdu, message, length);
  req->tag_valid = 1;
  req->tag = h->write_tag;
  const int rc = send_async<wms_raw_write_req_msg_v01, wms_raw_write_resp_msg_v01>(h, WMS_RAW_WRITE_REQ_V01, *req);
  delete req;
  return rc;
}

int ymra_sms_send_from_mem(YMRA_SMS_HANDLE h, uint32_t index) {
  if (!open_handle(h)) return 0;
  wms_send_from_mem_store_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.storage_index = index;
  req.mode = kModeGw;
  if (h->second_flag) {
    req.retry_valid = 1;
    req.retry = h->second_flag;
  }
  return send_async<wms_send_from_mem_store_req_msg_v01, wms_send_from_mem_store_resp_msg_v01>(
      h, WMS_SEND_FROM_MEM_STORE_REQ_V01, req);
}

int ymra_sms_send_ack(YMRA_SMS_HANDLE h, uint32_t success, uint32_t transaction_id, uint32_t cause1, uint32_t cause2) {
  if (!open_handle(h)) return 0;
  wms_send_ack_req_msg_v01 req{};
  req.transaction_id = transaction_id;
  req.message_protocol = 1;
  req.success = success ? 1 : 0;
  if (!success) {
    // The format flag chooses the group of the failure causes.
    uint8_t &valid = h->format_flag ? req.cause_a_valid : req.cause_b_valid;
    wms_ack_cause_v01 &c = h->format_flag ? req.cause_a : req.cause_b;
    valid = 1;
    c = {cause1, cause2};
  }
  if (h->second_flag) {
    req.retry_valid = 1;
    req.retry = h->second_flag;
  }
  return send_async<wms_send_ack_req_msg_v01, wms_send_ack_resp_msg_v01>(h, WMS_SEND_ACK_REQ_V01, req);
}

int ymra_sms_read(YMRA_SMS_HANDLE h, uint32_t index) {
  if (!open_handle(h)) return 0;
  wms_raw_read_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.storage_index = index;
  req.mode_valid = 1;
  req.mode = kModeGw;
  req.flag_valid = 1;
  req.flag = 0;
  {
    ListLock lock;
    h->last_read_index = index;
  }
  return send_async<wms_raw_read_req_msg_v01, wms_raw_read_resp_msg_v01>(h, WMS_RAW_READ_REQ_V01, req);
}

int ymra_sms_delete(YMRA_SMS_HANDLE h, uint32_t index) {
  if (!open_handle(h)) return 0;
  wms_delete_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.index_valid = 1;
  req.index = index;
  req.mode_valid = 1;
  req.mode = kModeGw;
  return send_async<wms_delete_req_msg_v01, wms_result_resp_msg_v01>(h, WMS_DELETE_REQ_V01, req);
}

int ymra_sms_set_tag(YMRA_SMS_HANDLE h, uint32_t index, uint32_t tag) {
  if (!open_handle(h)) return 0;
  wms_modify_tag_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.storage_index = index;
  req.tag = tag;
  req.mode_valid = 1;
  req.mode = kModeGw;
  return send_async<wms_modify_tag_req_msg_v01, wms_result_resp_msg_v01>(h, WMS_MODIFY_TAG_REQ_V01, req);
}

int ymra_sms_set_smsc(YMRA_SMS_HANDLE h, const char *address) {
  if (!address) return -1;
  const size_t n = strnlen(address, YMRA_SMS_SMSC_MAX + 1);
  if (n > YMRA_SMS_SMSC_MAX) return -1;
  if (!open_handle(h)) return 0;
  wms_set_smsc_req_msg_v01 req{};
  std::memcpy(req.digits, address, n);
  return send_async<wms_set_smsc_req_msg_v01, wms_result_resp_msg_v01>(h, WMS_SET_SMSC_ADDRESS_REQ_V01, req);
}

int ymra_sms_get_smsc(YMRA_SMS_HANDLE h) {
  if (!open_handle(h)) return 0;
  wms_get_smsc_req_msg_v01 req{};
  return send_async<wms_get_smsc_req_msg_v01, wms_get_smsc_resp_msg_v01>(h, WMS_GET_SMSC_ADDRESS_REQ_V01, req);
}

int ymra_sms_set_route(YMRA_SMS_HANDLE h, uint32_t message_class, uint32_t storage, uint32_t action) {
  if ((storage != 1 && storage != 2) || !open_handle(h)) return 0;
  wms_routes_msg_v01 req{};
  req.routes_len = 1;
  req.routes[0] = {{0, message_class, storage - 1, action}};
  wms_result_resp_msg_v01 resp{};
  return bxp_client_send_msg_sync(h->client, WMS_SET_ROUTES_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                  kSyncTimeoutMs) == BXP_NO_ERR &&
                 resp.resp.result == 0
             ? 1
             : 0;
}

int ymra_sms_get_route(YMRA_SMS_HANDLE h, uint32_t message_class, uint32_t *storage, uint32_t *action) {
  if (!storage || !action) return -1;
  if (!open_handle(h)) return 0;
  const wms_empty_req_msg_v01 req{};
  auto *resp = static_cast<wms_get_routes_resp_msg_v01 *>(zelt_calloc(1, sizeof(wms_get_routes_resp_msg_v01)));
  if (!resp) return 0;
  int rc = 0;
  if (bxp_client_send_msg_sync(h->client, WMS_GET_ROUTES_REQ_V01, &req, sizeof req, resp, sizeof *resp,
                               kSyncTimeoutMs) == BXP_NO_ERR &&
      resp->resp.result == 0) {
    rc = 1;
    const uint32_t n = resp->r.routes_len < WMS_ROUTES_MAX_V01 ? resp->r.routes_len : WMS_ROUTES_MAX_V01;
    for (uint32_t i = 0; i < n; i++)
      if (resp->r.routes[i].w[1] == message_class) {
        *storage = resp->r.routes[i].w[2] + 1;
        *action = resp->r.routes[i].w[3] & 0xFF;
        break;
      }
  }
  zelt_free(resp);
  return rc;
}

int ymra_sms_set_storage(YMRA_SMS_HANDLE h, uint32_t storage) {
  if (storage != 1 && storage != 2) return 0;
  ListLock lock;
  if (!listed(lock, h)) return 0;
  h->storage = static_cast<uint8_t>(storage);
  return 1;
}

int ymra_sms_get_storage_stat(YMRA_SMS_HANDLE h) {
  if (!open_handle(h)) return 0;
  wms_get_store_max_size_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.mode_valid = 1;
  req.mode = kModeGw;
  return send_async<wms_get_store_max_size_req_msg_v01, wms_get_store_max_size_resp_msg_v01>(
      h, WMS_GET_STORE_MAX_SIZE_REQ_V01, req);
}

int ymra_sms_list(YMRA_SMS_HANDLE h, uint32_t tag) {
  if (!open_handle(h)) return 0;
  wms_list_req_msg_v01 req{};
  req.storage_type = storage_of(h);
  req.tag_valid = 1;
  req.tag = tag;
  req.mode_valid = 1;
  req.mode = kModeGw;
  return send_async<wms_list_req_msg_v01, wms_list_resp_msg_v01>(h, WMS_LIST_MESSAGES_REQ_V01, req);
}

}  // extern "C"
