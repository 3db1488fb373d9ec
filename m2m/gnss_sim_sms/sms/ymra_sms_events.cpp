// The SMS API's answers and indications: each answer of the short-message
// service becomes its kind's result record (the result code first) and
// event, each message indication an event 12 and the memory-full and
// transport indications events 13 and 14, for handles that enabled them.
// Every delivery runs under the list lock with the handle looked up in
// the list (ymra_sms_internal.h), and the callback is called there.
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "ymra_sms_internal.h"

namespace {

using namespace ymra_sms;

constexpr uint32_t kErrNotSupported = 94;
constexpr uint8_t kNoCause = 0, kAckFailed = 3;

template <typename T>
T *record(T *&slot) {
  if (!slot) slot = static_cast<T *>(zelt_calloc(1, sizeof(T)));
  return slot;
}

void deliver(YMRA_SMS_HANDLE h, uint32_t event, uint16_t size, void *payload) {
  h->callback(h, event, size, payload, h->user);
}

// A copy of n bytes with a 0 after them; null without memory.
uint8_t *copy(const void *p, size_t n) {
  auto *c = static_cast<uint8_t *>(zelt_calloc(1, n + 1));
  if (c && n) std::memcpy(c, p, n);
  return c;
}

template <typename Resp>
uint8_t code(const Resp *r) {
  return getSmsErr(r->resp.result, r->resp.error);
}

// The answer of one request into its record and event; false when no
// record could be had (event 0 then).
bool answer(YMRA_SMS_HANDLE h, uint32_t msg_id, const void *resp) {
  switch (msg_id) {
    case WMS_RAW_SEND_REQ_V01:
    case WMS_SEND_FROM_MEM_STORE_REQ_V01: {
      auto *rec = record(h->send);
      if (!rec) return false;
      if (msg_id == WMS_RAW_SEND_REQ_V01) {
        const auto *r = static_cast<const wms_raw_send_resp_msg_v01 *>(resp);
        rec->result = code(r);
        if (rec->result == YMRA_SMS_RC_OK) rec->reference = r->message_id;
      } else {
        const auto *r = static_cast<const wms_send_from_mem_store_resp_msg_v01 *>(resp);
        rec->result = code(r);
        if (rec->result == YMRA_SMS_RC_OK) rec->reference = r->message_id;
      }
      deliver(h, msg_id == WMS_RAW_SEND_REQ_V01 ? YMRA_SMS_EV_SEND : YMRA_SMS_EV_SEND_FROM_MEM, sizeof *rec, rec);
      return true;
    }
    case WMS_RAW_WRITE_REQ_V01: {
      const auto *r = static_cast<const wms_raw_write_resp_msg_v01 *>(resp);
      auto *rec = record(h->write);
      if (!rec) return false;
      rec->result = code(r);
      if (rec->result == YMRA_SMS_RC_OK) rec->index = r->storage_index;
      deliver(h, YMRA_SMS_EV_WRITE, sizeof *rec, rec);
      return true;
    }
    case WMS_SEND_ACK_REQ_V01: {
      const auto *r = static_cast<const wms_send_ack_resp_msg_v01 *>(resp);
      auto *rec = record(h->ack);
      if (!rec) return false;
      rec->result = code(r);
      rec->value = r->failure_cause_valid ? static_cast<uint8_t>(r->failure_cause + 1)
                   : rec->result == YMRA_SMS_RC_OK ? kNoCause
                                                   : kAckFailed;
      deliver(h, YMRA_SMS_EV_ACK, sizeof *rec, rec);
      return true;
    }
    case WMS_RAW_READ_REQ_V01: {
      const auto *r = static_cast<const wms_raw_read_resp_msg_v01 *>(resp);
      auto *rec = record(h->read);
      if (!rec) return false;
      zelt_free(rec->data);
      *rec = {};
      rec->result = code(r);
      if (rec->result == YMRA_SMS_RC_OK) {
        const uint32_t n = r->pdu_len < WMS_PDU_MAX_V01 ? r->pdu_len : WMS_PDU_MAX_V01;
        rec->index = h->last_read_index;
        rec->tag = static_cast<uint8_t>(r->tag);
        rec->data = copy(r->pdu, n);
        rec->length = rec->data ? static_cast<uint16_t>(n) : 0;
      }
      deliver(h, YMRA_SMS_EV_READ, sizeof *rec, rec);
      return true;
    }
    case WMS_DELETE_REQ_V01:
    case WMS_MODIFY_TAG_REQ_V01:
    case WMS_SET_SMSC_ADDRESS_REQ_V01: {
      const auto *r = static_cast<const wms_result_resp_msg_v01 *>(resp);
      YMRA_SMS_CODE_RESULT *&slot = msg_id == WMS_DELETE_REQ_V01       ? h->del
                                    : msg_id == WMS_MODIFY_TAG_REQ_V01 ? h->tag
                                                                       : h->set_smsc;
      auto *rec = record(slot);
      if (!rec) return false;
      rec->result = code(r);
      rec->value = rec->result == YMRA_SMS_RC_OK ? 1 : 0;
      deliver(h,
              msg_id == WMS_DELETE_REQ_V01       ? YMRA_SMS_EV_DELETE
              : msg_id == WMS_MODIFY_TAG_REQ_V01 ? YMRA_SMS_EV_SET_TAG
                                                 : YMRA_SMS_EV_SET_SMSC,
              sizeof *rec, rec);
      return true;
    }
    case WMS_GET_SMSC_ADDRESS_REQ_V01: {
      const auto *r = static_cast<const wms_get_smsc_resp_msg_v01 *>(resp);
      auto *rec = record(h->get_smsc);
      if (!rec) return false;
      zelt_free(rec->address);
      *rec = {};
      rec->result = code(r);
      if (rec->result == YMRA_SMS_RC_OK) {
        const size_t n = strnlen(r->digits, sizeof r->digits);
        std::memcpy(rec->type, r->type, sizeof rec->type);
        if (n == 0) {
          rec->result = YMRA_SMS_RC_SMSC_EMPTY;
        } else if (!(rec->address = reinterpret_cast<char *>(copy(r->digits, n)))) {
          rec->result = YMRA_SMS_RC_SMSC_NO_MEMORY;
        } else {
          rec->length = static_cast<uint16_t>(n + 1);
        }
        if (rec->result != YMRA_SMS_RC_OK)
          MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                      "%s@%d: error, SMSC get operation has been failed, YMRA_OS_RESULT_E res = %d.", __func__,
                      __LINE__, rec->result);
      }
      deliver(h, YMRA_SMS_EV_GET_SMSC, sizeof *rec, rec);
      return true;
    }
    case WMS_GET_STORE_MAX_SIZE_REQ_V01: {
      const auto *r = static_cast<const wms_get_store_max_size_resp_msg_v01 *>(resp);
      auto *rec = record(h->storage_stat);
      if (!rec) return false;
      *rec = {};
      rec->result = code(r);
      if (rec->result == YMRA_SMS_RC_OK) {
        rec->storage = h->storage;
        rec->max_entries = r->max_size;
        rec->free_entries = r->used_valid && r->used <= r->max_size ? r->max_size - r->used : 0;
      }
      deliver(h, YMRA_SMS_EV_STORAGE_STAT, sizeof *rec, rec);
      return true;
    }
    case WMS_LIST_MESSAGES_REQ_V01: {
      const auto *r = static_cast<const wms_list_resp_msg_v01 *>(resp);
      auto *rec = record(h->list);
      if (!rec) return false;
      zelt_free(rec->indexes);
      *rec = {};
      rec->result = code(r);
      if (rec->result == YMRA_SMS_RC_OK) {
        const uint32_t n = r->entries_len < WMS_LIST_MAX_V01 ? r->entries_len : WMS_LIST_MAX_V01;
        rec->storage = h->storage;
        rec->indexes = static_cast<uint8_t *>(zelt_calloc(1, n + 1));
        for (uint32_t i = 0; rec->indexes && i < n; i++) rec->indexes[i] = static_cast<uint8_t>(r->entries[i].index);
        rec->count = rec->indexes ? static_cast<uint16_t>(n) : 0;
      }
      deliver(h, YMRA_SMS_EV_LIST, sizeof *rec, rec);
      return true;
    }
    default:
      return true;  // not an answer of ours: nothing to deliver
  }
}

// Events 12 to 14, for a handle that enabled their kind: marked as being
// delivered while the callback runs.
void deliver_message(YMRA_SMS_HANDLE h, const wms_event_report_ind_msg_v01 &m) {
  if (!(h->ind_flags & kMessageEnabled)) return;
  auto *rec = record(h->message);
  if (!rec) return;
  const bool routed = m.route_data_valid != 0;
  uint8_t *data = nullptr;
  if (routed) {
    const uint32_t n = m.route_data_len < WMS_ROUTE_DATA_MAX_V01 ? m.route_data_len : WMS_ROUTE_DATA_MAX_V01;
    data = static_cast<uint8_t *>(zelt_calloc(1, n + 2));
    if (!data) return;
    std::memcpy(data + 1, m.route_data, n);  // behind a leading 0
  }
  zelt_free(rec->data);
  *rec = {};
  rec->gw_mode = m.mode_valid && m.mode == 0 ? 1 : 0;
  rec->on_ims = m.on_ims_valid && m.on_ims ? 1 : 0;
  const bool stored = m.storage_type_valid && m.storage_index_valid;
  rec->storage = stored ? static_cast<uint8_t>(m.storage_type + 1) : 0;
  rec->transaction_id = m.transaction_id_valid ? m.transaction_id : 0xFFFFFFFFu;
  rec->index = stored ? m.storage_index : 0xFFFFFFFFu;
  rec->data = data;
  rec->length = routed ? static_cast<uint16_t>(m.route_data_len + 1) : 0;
  h->ind_flags |= kDeliveringMessage;
  deliver(h, YMRA_SMS_EV_MESSAGE, sizeof *rec, rec);
  h->ind_flags &= ~kDeliveringMessage;
}

void deliver_notice(YMRA_SMS_HANDLE h, uint32_t event, uint32_t value) {
  if (!(h->ind_flags & kNoticeEnabled)) return;
  auto *rec = record(h->notice);
  if (!rec) return;
  *rec = {{0, 0}, static_cast<uint8_t>(value + 1)};
  h->ind_flags |= kDeliveringNotice;
  deliver(h, event, sizeof *rec, rec);
  h->ind_flags &= ~kDeliveringNotice;
}

}  // namespace

extern "C" {

uint8_t getSmsErr(uint32_t result, uint32_t error) {
  if (result == 0) return YMRA_SMS_RC_OK;
  if (result == 1 && error == kErrNotSupported) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "%s@%d: API not available on this platform", __func__, __LINE__);
    return YMRA_SMS_RC_NOT_SUPPORTED;
  }
  return YMRA_SMS_RC_FAILED;
}

int sms_rc_is_ok(int code) { return code == 0 ? 1 : 0; }

void ymra_sms_async_resp(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error err) {
  auto *h = static_cast<YMRA_SMS_HANDLE>(data);
  {
    ListLock lock;
    if (listed(lock, h)) {
      if (h->pending) h->pending--;
      if (err != BXP_NO_ERR || !resp || !answer(h, msg_id, resp)) deliver(h, YMRA_SMS_EV_NO_ANSWER, 0, nullptr);
    }
  }
  zelt_free(resp);
}

void ymra_sms_ind_cb(bxp_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len, void *data) {
  auto *h = static_cast<YMRA_SMS_HANDLE>(data);
  if (!h) return;
  if (msg_id == WMS_EVENT_REPORT_IND_V01) {
    auto *m = static_cast<wms_event_report_ind_msg_v01 *>(zelt_calloc(1, sizeof(wms_event_report_ind_msg_v01)));
    if (!m) return;
    if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, ind, ind_len, m, sizeof *m) == 0 &&
        ((m->storage_type_valid && m->storage_index_valid) || m->route_data_valid)) {
      ListLock lock;
      if (listed(lock, h)) deliver_message(h, *m);
    }
    zelt_free(m);
  } else if (msg_id == WMS_MEMORY_FULL_IND_V01 || msg_id == WMS_TRANSPORT_NW_REG_IND_V01) {
    wms_word_ind_msg_v01 w{};
    if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, ind, ind_len, &w, sizeof w) != 0) return;
    ListLock lock;
    if (listed(lock, h))
      deliver_notice(h, msg_id == WMS_MEMORY_FULL_IND_V01 ? YMRA_SMS_EV_MEMORY_FULL : YMRA_SMS_EV_TRANSPORT, w.value);
  }
}

}  // extern "C"
