// The short-message requests of the device-information service (38 to
// 46): the modem's message store (write, read, delete, list), the routes
// of new messages, the service-centre address and the acknowledgement
// 0x37 of a routed message. Each
// is one synchronous request on the short-message client.
//
// Results: -13 without a client, -2 for a missing or malformed record
// (nothing sent), -3 for memory, -1 (logged with the send result, result
// and error words) when the modem refuses or the request fails. Arrays an
// operation gives a firmware caller (lists, routes) are heap arrays the
// caller frees; none is made for an empty answer.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "devinfo_internal.h"
#include "sms_codec.h"
#include "wms_service_v01.h"

namespace {

template <typename T>
std::unique_ptr<T> zeroed() {
  return std::unique_ptr<T>(new (std::nothrow) T());
}

// One request and its answer; 0 when the modem took it.
template <typename Req, typename Resp>
int call(uint32_t msg, const Req &req, Resp &resp) {
  const bxp_client_handle h = devinfo::sms_client();
  if (!h) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: no client for message 0x%x", (unsigned)msg);
    return DEVINFO_NOT_READY;
  }
  const int e = bxp_client_send_msg_sync(h, msg, &req, sizeof req, &resp, sizeof resp, devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || resp.resp.result != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: message 0x%x failed (%d, %u, %u)", (unsigned)msg, e, resp.resp.result,
                resp.resp.error);
    return DEVINFO_FAILED;
  }
  return DEVINFO_OK;
}

int write_message(const devinfo_sms_message *m, uint32_t *index) {
  if (!m || !index) return DEVINFO_BAD_ARG;
  auto req = zeroed<wms_raw_write_req_msg_v01>();
  auto resp = zeroed<wms_raw_write_resp_msg_v01>();
  if (!req || !resp) return DEVINFO_NO_MEMORY;
  const int n = sms_encode_submit(m, req->pdu, sizeof req->pdu);
  if (n < 0) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: message to store does not encode");
    return DEVINFO_FAILED;
  }
  req->storage_type = m->storage_type;
  req->format = m->format ? m->format : WMS_FORMAT_GW_PP_V01;
  req->pdu_len = (uint32_t)n;
  req->tag_valid = m->tag_valid;
  req->tag = m->tag;
  if (const int rc = call(WMS_RAW_WRITE_REQ_V01, *req, *resp)) return rc;
  *index = resp->storage_index;
  return DEVINFO_OK;
}

int read_message(const devinfo_sms_read_in *in, devinfo_sms_read_out *out) {
  if (!in || !out) return DEVINFO_BAD_ARG;
  wms_raw_read_req_msg_v01 req{};
  req.storage_type = in->storage_type;
  req.storage_index = in->index;
  req.mode_valid = in->mode_valid;
  req.mode = in->mode;
  req.flag_valid = in->flag_valid;
  req.flag = in->flag;
  auto resp = zeroed<wms_raw_read_resp_msg_v01>();
  if (!resp) return DEVINFO_NO_MEMORY;
  if (const int rc = call(WMS_RAW_READ_REQ_V01, req, *resp)) return rc;
  if (sms_decode_stored(resp->pdu, resp->pdu_len, out) != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "sms: stored message %u of storage %u does not decode", (unsigned)in->index,
                (unsigned)in->storage_type);
    std::memset(out, 0, sizeof *out);
    return DEVINFO_FAILED;
  }
  out->format = resp->format;
  out->tag = resp->tag;
  return DEVINFO_OK;
}

int delete_messages(const devinfo_sms_delete_in *in) {
  if (!in) return DEVINFO_BAD_ARG;
  wms_delete_req_msg_v01 req{};
  req.storage_type = in->storage_type;
  req.index_valid = in->index_valid;
  req.index = in->index;
  req.tag_valid = in->tag_valid;
  req.tag = in->tag;
  req.mode_valid = in->mode_valid;
  req.mode = in->mode;
  wms_result_resp_msg_v01 resp{};
  return call(WMS_DELETE_REQ_V01, req, resp);
}

int list_messages(const devinfo_sms_list_in *in, devinfo_sms_list_out *out) {
  if (!in || !out) return DEVINFO_BAD_ARG;
  wms_list_req_msg_v01 req{};
  req.storage_type = in->storage_type;
  req.tag_valid = in->tag_valid;
  req.tag = in->tag;
  req.mode_valid = in->mode_valid;
  req.mode = in->mode;
  auto resp = zeroed<wms_list_resp_msg_v01>();
  if (!resp) return DEVINFO_NO_MEMORY;
  if (const int rc = call(WMS_LIST_MESSAGES_REQ_V01, req, *resp)) return rc;
  out->count = 0;
  out->entries = nullptr;
  const uint32_t n = resp->entries_len < WMS_LIST_MAX_V01 ? resp->entries_len : WMS_LIST_MAX_V01;
  if (!n) return DEVINFO_OK;
  auto *e = static_cast<devinfo_sms_list_entry *>(std::calloc(n, sizeof(devinfo_sms_list_entry)));
  if (!e) return DEVINFO_NO_MEMORY;
  for (uint32_t i = 0; i < n; i++) e[i] = {resp->entries[i].index, resp->entries[i].tag};
  out->count = n;
  out->entries = e;
  return DEVINFO_OK;
}

// At most the request's room of routes; a longer list is refused whole.
int set_routes(const devinfo_sms_routes *in) {
  if (!in || in->count > DEVINFO_SMS_ROUTES_MAX || (in->count && !in->routes)) return DEVINFO_BAD_ARG;
  wms_routes_msg_v01 req{};
  req.routes_len = in->count;
  for (uint32_t i = 0; i < in->count; i++) std::memcpy(req.routes[i].w, in->routes[i].w, sizeof req.routes[i].w);
  req.transfer_valid = in->transfer_valid;
  req.transfer = in->transfer;
  wms_result_resp_msg_v01 resp{};
  return call(WMS_SET_ROUTES_REQ_V01, req, resp);
}

int read_routes(devinfo_sms_routes *out) {
  if (!out) return DEVINFO_BAD_ARG;
  const wms_empty_req_msg_v01 req{};
  wms_get_routes_resp_msg_v01 resp{};
  if (const int rc = call(WMS_GET_ROUTES_REQ_V01, req, resp)) return rc;
  *out = {};
  const uint32_t n = resp.r.routes_len < WMS_ROUTES_MAX_V01 ? resp.r.routes_len : WMS_ROUTES_MAX_V01;
  if (n) {
    out->routes = static_cast<devinfo_sms_route *>(std::calloc(n, sizeof(devinfo_sms_route)));
    if (!out->routes) return DEVINFO_NO_MEMORY;
    for (uint32_t i = 0; i < n; i++) std::memcpy(out->routes[i].w, resp.r.routes[i].w, sizeof out->routes[i].w);
  }
  out->count = n;
  out->transfer_valid = resp.r.transfer_valid;
  out->transfer = resp.r.transfer;
  return DEVINFO_OK;
}

int setting(const devinfo_sms_setting_in *in, devinfo_sms_setting_out *out) {
  if (!in || !out) return DEVINFO_BAD_ARG;
  // The modem's 0x37 is the acknowledgement of a routed message: the
  // transaction id, the protocol, success, a cause of either group and
  // the retry flag; a refusal's failure cause comes back as the value.
  wms_send_ack_req_msg_v01 req{};
  req.transaction_id = in->word1;
  req.message_protocol = in->word2;
  req.success = in->byte1;
  req.cause_a_valid = in->opt1_valid;
  req.cause_a.cause1 = in->opt1;
  req.cause_b_valid = in->opt2_valid;
  req.cause_b.cause1 = in->opt2;
  req.retry_valid = in->opt3_valid;
  req.retry = in->opt3;
  wms_send_ack_resp_msg_v01 resp{};
  const int rc = call(WMS_SEND_ACK_REQ_V01, req, resp);
  out->value_valid = resp.failure_cause_valid;
  out->value = resp.failure_cause_valid ? resp.failure_cause : 0;
  return rc;
}

// A type of address is 1 to 3 decimal digits; an address 1 to 21
// characters, digits after an optional '+'.
bool type_ok(const char *t, size_t cap) {
  const size_t n = strnlen(t, cap);
  if (n == 0 || n > WMS_SMSC_TYPE_MAX_V01) return false;
  for (size_t i = 0; i < n; i++)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}
uint32_t digit_count(const char *d, size_t cap) {
  uint32_t n = 0;
  for (size_t i = 0; i < cap && d[i]; i++) n += d[i] >= '0' && d[i] <= '9';
  return n;
}
bool address_ok(const char *d, size_t cap) {
  const size_t n = strnlen(d, cap);
  const size_t first = n && d[0] == '+' ? 1 : 0;
  return n > first && n <= WMS_SMSC_DIGITS_MAX_V01 && digit_count(d, n) == n - first;
}

int read_smsc(const devinfo_smsc_in *in, devinfo_smsc *out) {
  if (!in || !out) return DEVINFO_BAD_ARG;
  wms_get_smsc_req_msg_v01 req{};
  req.which_valid = in->which_valid;
  req.which = in->which;
  wms_get_smsc_resp_msg_v01 resp{};
  if (const int rc = call(WMS_GET_SMSC_ADDRESS_REQ_V01, req, resp)) return rc;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->type, resp.type, strnlen(resp.type, sizeof out->type - 1));
  std::memcpy(out->digits, resp.digits, strnlen(resp.digits, sizeof out->digits - 1));
  out->digit_count = (uint8_t)digit_count(out->digits, sizeof out->digits);
  return DEVINFO_OK;
}

int set_smsc(const devinfo_smsc_set_in *in) {
  if (!in || !address_ok(in->digits, sizeof in->digits) || (in->type_valid && !type_ok(in->type, sizeof in->type)))
    return DEVINFO_BAD_ARG;
  wms_set_smsc_req_msg_v01 req{};
  std::memcpy(req.digits, in->digits, strnlen(in->digits, sizeof in->digits));
  req.type_valid = in->type_valid;
  if (in->type_valid) std::memcpy(req.type, in->type, strnlen(in->type, sizeof in->type));
  req.which_valid = in->which_valid;
  req.which = in->which;
  wms_result_resp_msg_v01 resp{};
  return call(WMS_SET_SMSC_ADDRESS_REQ_V01, req, resp);
}

}  // namespace

namespace devinfo {

int sms_request(uint16_t req, void *in, void *out) {
  switch (req) {
    case 38: return write_message(static_cast<const devinfo_sms_message *>(in), static_cast<uint32_t *>(out));
    case 39:
      return read_message(static_cast<const devinfo_sms_read_in *>(in), static_cast<devinfo_sms_read_out *>(out));
    case 40: return delete_messages(static_cast<const devinfo_sms_delete_in *>(in));
    case 41:
      return list_messages(static_cast<const devinfo_sms_list_in *>(in), static_cast<devinfo_sms_list_out *>(out));
    case 42: return set_routes(static_cast<const devinfo_sms_routes *>(in));
    case 43: return read_routes(static_cast<devinfo_sms_routes *>(out));
    case 44:
      return setting(static_cast<const devinfo_sms_setting_in *>(in), static_cast<devinfo_sms_setting_out *>(out));
    case 45: return read_smsc(static_cast<const devinfo_smsc_in *>(in), static_cast<devinfo_smsc *>(out));
    case 46: return set_smsc(static_cast<const devinfo_smsc_set_in *>(in));
    default: return DEVINFO_UNSUPPORTED;
  }
}

}  // namespace devinfo
