// Power-saving service (ymra_psm.h).
//
// Ownership: a handle record and its client belong to the PSM handle list
// from ymra_psm_init until ymra_psm_deinit (_psm_free_item frees the
// record and any result buffer). Response structures of asynchronous
// requests are allocated per request and freed by their response handler,
// on every path. The information record is module-wide and written in the
// messaging client's receive context without a lock: readers see single
// fields change independently.
#include <cstring>
#include <initializer_list>

#include "dms_service_v01.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_psm.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

// Turns calls on a handle into asynchronous requests to the modem and their answers into events
// for the handle's callback. ymra_psm_init makes the client, reads the current timers, registers
// for two indications and lists the handle last; requests on an unlisted handle are refused. An
// answer returns through one of three thin handlers to on_response, which picks the value by the
// Value constant it is given. Indications go through ymra_psm_callback into g_info, which all
// handles share. h->pending links sending and answering: the send gets its address and on_response
// counts it down.
constexpr const char *kFile = "ymra_psm";
// Limits the settings read at start-up alone; the two registrations for indications pass kNoLimit
// instead.
constexpr uint32_t kInfoReadMs = 500;
constexpr uint32_t kNoLimit = 0;

enum PsmRequest : uint32_t {
  YMRA_PSM_GET_STATUS_REQUEST = 0,
  YMRA_PSM_GET_CHANGE_CFG_REQUEST = 1,
  YMRA_PSM_GET_INFO_REQUEST = 2
};
// setPSMconfig checks its range against kSetPeriodic, which must therefore remain the highest
// value when a kind is added.
enum SetKind : uint32_t { kSetEnabled = 0, kSetActive = 1, kSetPeriodic = 2 };

// One record for the module, not one per handle: what one handle's start-up read or indication
// stores here shows in the status events of the others too.
YMRA_PSM_INFO g_info{};
YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_list = nullptr; });

// fmt must take a string and then an int, in that order.
void trace(uint32_t line, const char *fmt, const char *fn, int l) {
  ymra_trace_log(kFile, line, TC_PSM, YMRA_TRACE_LEVEL_ERROR, fmt, fn, l);
}
void trace1(uint32_t line, const char *text) {
  ymra_trace_log(kFile, line, TC_PSM, YMRA_TRACE_LEVEL_ERROR, "%s", text);
}

// Runs as the list's free callback when ymra_psm_deinit deletes the item. The buffer pointers live
// inside the record, so the buffers go first. A slot is filled only while its answer is being
// reported, since on_response clears it after freeing the buffer.
void _psm_free_item(void *item) {
  auto *h = static_cast<YMRA_PSM_HANDLE *>(item);
  if (!h) return;
  for (void *b : {(void *)h->enabled_get, (void *)h->active_get, (void *)h->periodic_get, (void *)h->set_result})
    if (b) ymra_os_free(b);
  if (ymra_os_free(h) != 0) trace1(__LINE__, "_psm_free_item resp free error");
}
YMRA_LIST_CALLBACKS g_callbacks = {nullptr, _psm_free_item};

// A null handle or a null g_list, as after a boot reset, answers false without a search.
bool listed(YMRA_PSM_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

void ymra_psm_sendInd(YMRA_PSM_HANDLE *h) {
  if (!h) return trace1(__LINE__, "ymra_psm_sendInd got NULL handler");
  if (!h->callback) return trace1(__LINE__, "ymra_psm_sendInd got NULL callback");
  // The callback gets a copy, so it cannot alter the shared record and a later indication does not
  // change the payload under it.
  YMRA_PSM_INFO copy = g_info;
  h->callback(h, YMRA_PSM_EV_STATUS, sizeof copy, &copy, h->user_data);
}

// Receives the indications of a handle's client, with the handle as data. Messages are decoded
// into a zeroed local first, so one that fails to decode leaves g_info as it was. Other message
// ids are ignored.
void ymra_psm_callback(bxp_client_handle, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  auto *h = static_cast<YMRA_PSM_HANDLE *>(data);
  if (!h) return trace1(__LINE__, "ind_cb_data is NULL, returning.");
  const bxp_idl_service_object *svc = ymra_bxp_kind_service(YMRA_BXP_KIND_PSM);
  if (!svc) return;
  if (msg_id == DMS_PSM_STATUS_IND_V01) {
    dms_psm_status_ind_msg_v01 ind{};
    if (const int32_t rc = bxp_idl_message_decode(svc, BXP_IDL_IND, (uint16_t)msg_id, buf, len, &ind, sizeof ind)) {
      ymra_trace_log(kFile, __LINE__, TC_PSM, YMRA_TRACE_LEVEL_ERROR, "Decoding of %d failed: %d", (int)msg_id, (int)rc);
      return;
    }
    // A status other than 0 is dropped before g_info is touched and sends no event.
    if (ind.psm_status != 0) return;
    g_info.status_received = 1;
    // The flag is copied as it came, so a status without a periodic timer clears periodic_valid.
    // The active fields keep their earlier values: with active timer 10 stored at start-up and no
    // periodic timer in the indication, the event shows active_valid 1, active_timer 10 and
    // periodic_valid 0.
    g_info.periodic_valid = ind.periodic_update_timer_valid;
    g_info.periodic_timer = ind.periodic_update_timer;
    ymra_psm_sendInd(h);
  } else if (msg_id == DMS_PSM_CFG_CHANGE_IND_V01) {
    dms_psm_config_msg_v01 ind{};
    if (const int32_t rc = bxp_idl_message_decode(svc, BXP_IDL_IND, (uint16_t)msg_id, buf, len, &ind, sizeof ind)) {
      ymra_trace_log(kFile, __LINE__, TC_PSM, YMRA_TRACE_LEVEL_ERROR, "Decoding of %d failed: %d", (int)msg_id, (int)rc);
      return;
    }
    // Unlike the status above, a change report updates just the timers it carries and leaves an
    // absent one valid. It sends no event; the new values show in ymra_psm_info_get and in the
    // next status event.
    if (ind.active_timer_valid) {
      g_info.active_valid = 1;
      g_info.active_timer = ind.active_timer;
    }
    if (ind.periodic_update_timer_valid) {
      g_info.periodic_valid = 1;
      g_info.periodic_timer = ind.periodic_update_timer;
    }
  }
}

// One synchronous request of the handle's start-up sequence; true when done.
bool ymra_psm_request(ymra_bxp_client_t client, uint32_t kind) {
  if (kind == YMRA_PSM_GET_INFO_REQUEST) {
    dms_empty_req_msg_v01 req{};
    dms_get_psm_config_resp_msg_v01 resp{};
    if (bxp_client_send_msg_sync(client, DMS_GET_PSM_CONFIG_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                 kInfoReadMs) != BXP_NO_ERR ||
        resp.resp.error != 0)
      return false;
    if (resp.resp.result != 0) return true;  // refused without an error: nothing to store
    const bool both = resp.active_timer_valid && resp.periodic_update_timer_valid;
    // Both timers count or neither does: an answer with only the active timer valid sets both
    // flags to 0 and leaves the stored timer numbers alone.
    g_info.active_valid = g_info.periodic_valid = both ? 1 : 0;
    if (both) {
      g_info.active_timer = resp.active_timer;
      g_info.periodic_timer = resp.periodic_update_timer;
    }
    return true;
  }
  // Each call registers for one kind of indication, setting the field and its valid mark together.
  // Any kind but the change one means the status one.
  dms_indication_register_req_msg_v01 req{};
  if (kind == YMRA_PSM_GET_CHANGE_CFG_REQUEST)
    req.report_psm_cfg_change_valid = req.report_psm_cfg_change = 1;
  else req.report_psm_status_valid = req.report_psm_status = 1;
  dms_result_resp_msg_v01 resp{};
  return bxp_client_send_msg_sync(client, DMS_INDICATION_REGISTER_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                  kNoLimit) == BXP_NO_ERR &&
         resp.resp.result == 0 && resp.resp.error == 0;
}

// Which value a response handler reports.
struct Value {
  // Names the wrapper in traces, because the three values share the code of on_response.
  const char *fn;
  const char *name;
  uint32_t get_event, set_event;
};
// on_response compares the address of its argument with these constants, so a handler must pass
// the constant itself; a copy would be treated as the periodic timer.
constexpr Value kEnabled{"ymra_psm_async_psm_enabled_resp", "psm enabled", YMRA_PSM_EV_ENABLED_GET,
                         YMRA_PSM_EV_ENABLED_SET};
constexpr Value kActive{"ymra_psm_async_active_timer_resp", "active timer", YMRA_PSM_EV_ACTIVE_GET,
                        YMRA_PSM_EV_ACTIVE_SET};
constexpr Value kPeriodic{"ymra_psm_async_periodic_timer_resp", "periodic timer", YMRA_PSM_EV_PERIODIC_GET,
                          YMRA_PSM_EV_PERIODIC_SET};

void value_trace(const Value &v, uint32_t line, const char *what) {
  ymra_trace_log(kFile, line, TC_PSM, YMRA_TRACE_LEVEL_ERROR, "%s@%d: %s %s", v.fn, (int)line, v.name, what);
}

// Ends a request that has no usable answer. The router's dispatcher sleeps until an event comes,
// so a path that left this out would keep it waiting.
void fail_event(YMRA_PSM_HANDLE *h) {
  if (h->callback) h->callback(h, YMRA_PSM_EV_FAILURE, 0, nullptr, h->user_data);
}

// Returns the slot's buffer, made zeroed when the slot is empty, or null when memory is out.
// Zeroing makes the reported value 0 when none is filled in. Keeping the pointer in the handle
// lets _psm_free_item find the buffer.
template <typename Buf>
Buf *result_buffer(Buf *&slot) {
  if (!slot) slot = static_cast<Buf *>(ymra_os_calloc(sizeof(Buf)));
  return slot;
}

// Common end of the asynchronous requests. Each answer for a handle with a callback leads to one
// event, then the pending count drops by one and resp, owned here, is freed.
void on_response(const Value &v, bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data,
                 bxp_client_error err) {
  auto *h = static_cast<YMRA_PSM_HANDLE *>(data);
  // Without a handle there is no callback to tell and no count to lower, but resp still has to be
  // freed.
  if (!h) {
    trace(__LINE__, "%s@%d: error, handle is NULL.", v.fn, __LINE__);
    ymra_os_free(resp);
    return;
  }
  if (!resp) {
    trace(__LINE__, "%s:%d: received resp pointer is NULL!", v.fn, __LINE__);
    fail_event(h);
    h->pending--;
    return;
  }
  // Tested before the message id: resp was allocated zeroed, so after an error its result field
  // could read 0, which the branches below take as success.
  if (err != BXP_NO_ERR) {
    // No answer (the modem left, or it could not be decoded).
    fail_event(h);
  } else if (msg_id == DMS_GET_PSM_CONFIG_REQ_V01) {
    const auto *r = static_cast<const dms_get_psm_config_resp_msg_v01 *>(resp);
    const uint8_t result = r->resp.result != 0 ? 2 : 0;
    const bool ok = r->resp.result == 0 && r->resp.error == 0;
    if (&v == &kEnabled) {
      YMRA_PSM_RESULT_U8 *b = result_buffer(h->enabled_get);
      if (!b) {
        value_trace(v, __LINE__, "get memory allocation error.");
        fail_event(h);
      } else {
        b->result = result;
        if (!ok) value_trace(v, __LINE__, "get has failed.");
        else if (r->psm_enabled_valid) b->value = r->psm_enabled;
        else {
          value_trace(v, __LINE__, "param not valid.");
          // Reached only when the modem accepted the read but left the value out, so this replaces
          // a 0, never a 2.
          b->result = 1;
        }
        if (h->callback) h->callback(h, v.get_event, sizeof *b, b, h->user_data);
        ymra_os_free(b);
        // Cleared so that the next answer gets a fresh zeroed buffer and _psm_free_item does not
        // free this one again.
        h->enabled_get = nullptr;
      }
    } else {
      // A reference to the handle's own field, so that clearing slot below clears the field.
      // kEnabled is already ruled out, which leaves the periodic timer as the other choice.
      YMRA_PSM_RESULT_U32 *&slot = &v == &kActive ? h->active_get : h->periodic_get;
      YMRA_PSM_RESULT_U32 *b = result_buffer(slot);
      if (!b) {
        value_trace(v, __LINE__, "get memory allocation error.");
        fail_event(h);
      } else {
        b->result = result;
        const uint8_t valid = &v == &kActive ? r->active_timer_valid : r->periodic_update_timer_valid;
        const uint32_t value = &v == &kActive ? r->active_timer : r->periodic_update_timer;
        if (!ok) value_trace(v, __LINE__, "get has failed.");
        else if (valid) b->value = value;
        else {
          value_trace(v, __LINE__, "param not valid.");
          b->result = 1;
        }
        if (h->callback) h->callback(h, v.get_event, sizeof *b, b, h->user_data);
        ymra_os_free(b);
        slot = nullptr;
      }
    }
  } else if (msg_id == DMS_SET_PSM_CONFIG_REQ_V01) {
    const auto *r = static_cast<const dms_result_resp_msg_v01 *>(resp);
    YMRA_PSM_RESULT_U8 *b = result_buffer(h->set_result);
    if (!b) {
      value_trace(v, __LINE__, "set memory allocation error.");
      fail_event(h);
    } else {
      // A modem result of 0 is reported as {0, 1}, any other, such as 1, as {2, 0}.
      b->result = r->resp.result != 0 ? 2 : 0;
      b->value = r->resp.result == 0 ? 1 : 0;
      if (!b->value) value_trace(v, __LINE__, "set has failed.");
      if (h->callback) h->callback(h, v.set_event, sizeof *b, b, h->user_data);
      ymra_os_free(b);
      h->set_result = nullptr;
    }
  } else {
    ymra_trace_log(kFile, __LINE__, TC_PSM, YMRA_TRACE_LEVEL_ERROR, "%s@%d: Unhandled msg_id = %#06x.", v.fn,
                   __LINE__, (unsigned)msg_id);
    fail_event(h);
  }
  // Lowered after the callback, so the handle still counts as busy while its event is delivered.
  h->pending--;
  if (ymra_os_free(resp) != 0) value_trace(v, __LINE__, "resp free has failed.");
}

// The answer does not say which setting was asked for, as reads of all three use the same message.
// The wrapper chosen when sending carries that knowledge to on_response.
void ymra_psm_async_psm_enabled_resp(bxp_client_handle c, uint32_t id, void *r, uint32_t n, void *d,
                                     bxp_client_error e) {
  on_response(kEnabled, c, id, r, n, d, e);
}
void ymra_psm_async_active_timer_resp(bxp_client_handle c, uint32_t id, void *r, uint32_t n, void *d,
                                      bxp_client_error e) {
  on_response(kActive, c, id, r, n, d, e);
}
void ymra_psm_async_periodic_timer_resp(bxp_client_handle c, uint32_t id, void *r, uint32_t n, void *d,
                                        bxp_client_error e) {
  on_response(kPeriodic, c, id, r, n, d, e);
}

// Reads the whole configuration; cb decides which value is reported. resp comes from the heap
// because it is filled after this function has returned. Once the send succeeds it belongs to cb,
// and after a failed send it is freed here.
int32_t getPSMconfig(YMRA_PSM_HANDLE *h, bxp_client_recv_msg_async_cb cb) {
  if (!h || !cb) return -1;
  if (!listed(h)) return 0;
  auto *resp = static_cast<dms_get_psm_config_resp_msg_v01 *>(ymra_os_calloc(sizeof(dms_get_psm_config_resp_msg_v01)));
  if (!resp) return 0;
  static const dms_empty_req_msg_v01 req{};
  if (ymra_bxp_send_async_counted(h->client, DMS_GET_PSM_CONFIG_REQ_V01, &req, sizeof req, resp, sizeof *resp, cb, h,
                                  nullptr, &h->pending) != BXP_NO_ERR) {
    if (ymra_os_free(resp) != 0) trace1(__LINE__, "getPSMconfig resp free error");
    return 0;
  }
  return 1;
}

// Sends one setting, marked by its own valid flag. Enabled takes 0 or 1, while a timer takes any
// 32-bit value: 2 gives -1 for kSetEnabled but goes out unchanged for kSetActive.
int32_t setPSMconfig(YMRA_PSM_HANDLE *h, uint32_t kind, uint32_t value, bxp_client_recv_msg_async_cb cb) {
  if (!h || !cb || kind > kSetPeriodic || (kind == kSetEnabled && value > 1)) return -1;
  if (!listed(h)) return 0;
  dms_psm_config_msg_v01 req{};
  if (kind == kSetEnabled) {
    req.psm_enabled_valid = 1;
    req.psm_enabled = (uint8_t)value;
  } else if (kind == kSetActive) {
    req.active_timer_valid = 1;
    req.active_timer = value;
  } else {
    req.periodic_update_timer_valid = 1;
    req.periodic_update_timer = value;
  }
  auto *resp = static_cast<dms_result_resp_msg_v01 *>(ymra_os_calloc(sizeof(dms_result_resp_msg_v01)));
  if (!resp) return 0;
  if (ymra_bxp_send_async_counted(h->client, DMS_SET_PSM_CONFIG_REQ_V01, &req, sizeof req, resp, sizeof *resp, cb, h,
                                  nullptr, &h->pending) != BXP_NO_ERR) {
    if (ymra_os_free(resp) != 0) trace1(__LINE__, "setPSMconfig resp free error");
    return 0;
  }
  return 1;
}

// Creates the handle's client and runs the first exchanges with the
// service; the first failure ends the sequence.
bool ymra_psm_init_internal(YMRA_PSM_HANDLE *h) {
  h->client = ymra_bxp_init_client(YMRA_BXP_KIND_PSM, ymra_psm_callback, h);
  if (!h->client) trace1(__LINE__, "Error: PSM not initialized.");
  bool ok = h->client != 0;
  // The read comes before the registrations, so its answer cannot overwrite newer values from
  // indications this client has yet to ask for.
  if (ok && !ymra_psm_request(h->client, YMRA_PSM_GET_INFO_REQUEST)) {
    trace1(__LINE__, "ymra_psm_init_internal() YMRA_PSM_GET_INFO_REQUEST Error.");
    ok = false;
  }
  if (ok && !ymra_psm_request(h->client, YMRA_PSM_GET_CHANGE_CFG_REQUEST)) {
    trace1(__LINE__, "ymra_psm_init_internal(): YMRA_PSM_GET_CHANGE_CFG_REQUEST error.");
    ok = false;
  }
  if (ok && !ymra_psm_request(h->client, YMRA_PSM_GET_STATUS_REQUEST)) {
    trace1(__LINE__, "ymra_psm_init_internal(): YMRA_PSM_GET_STATUS_REQUEST error.");
    ok = false;
  }
  return ok;
}

}  // namespace

extern "C" {

int32_t ymra_psm_init(YMRA_PSM_HANDLE **out, YMRA_PSM_CB cb, uintptr_t user_data) {
  if (!out) return -1;
  *out = nullptr;
  auto *h = static_cast<YMRA_PSM_HANDLE *>(ymra_os_calloc(sizeof(YMRA_PSM_HANDLE)));
  if (!h) return 0;
  bool ok = ymra_psm_init_internal(h);
  h->callback = cb;
  h->user_data = user_data;
  // Listing comes last because it opens the handle to requests. Until then the record is in no
  // list and has no result buffers, so a plain free is enough on failure.
  if (ok && ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) ok = false;
  if (!ok) {
    // The client made above goes with the record: a failed start leaves
    // nothing behind.
    if (h->client) ymra_bxp_release_client(h->client);
    ymra_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

// An unlisted handle answers 1, so closing twice is no error. The client goes before the record
// because it holds h as callback data; if its release does not answer 1, that result is returned
// and the handle stays listed.
int32_t ymra_psm_deinit(YMRA_PSM_HANDLE *h) {
  if (!h) return -1;
  if (!listed(h)) return 1;
  const int32_t rc = ymra_bxp_release_client(h->client);
  if (rc != 1) return rc;
  // The list deletes by index and frees the record through _psm_free_item, so h must not be used
  // after this.
  const int at = ymra_FindHandleInList(g_list, h);
  if (at < 0 || ymra_DeleteItemFromList(g_list, at) < 0) {
    trace(__LINE__, "%s@%d: can't delete handle from list", "ymra_psm_deinit", __LINE__);
    return 0;
  }
  ymra_DeinitList(&g_list);  // only when that was the last handle
  return 1;
}

int32_t ymra_psm_get_psm_enabled(YMRA_PSM_HANDLE *h) { return getPSMconfig(h, ymra_psm_async_psm_enabled_resp); }
int32_t ymra_psm_get_active_timer(YMRA_PSM_HANDLE *h) { return getPSMconfig(h, ymra_psm_async_active_timer_resp); }
int32_t ymra_psm_get_periodic_timer(YMRA_PSM_HANDLE *h) { return getPSMconfig(h, ymra_psm_async_periodic_timer_resp); }
int32_t ymra_psm_set_psm_enabled(YMRA_PSM_HANDLE *h, uint32_t v) {
  return setPSMconfig(h, kSetEnabled, v, ymra_psm_async_psm_enabled_resp);
}
int32_t ymra_psm_set_active_timer(YMRA_PSM_HANDLE *h, uint32_t v) {
  return setPSMconfig(h, kSetActive, v, ymra_psm_async_active_timer_resp);
}
int32_t ymra_psm_set_periodic_timer(YMRA_PSM_HANDLE *h, uint32_t v) {
  return setPSMconfig(h, kSetPeriodic, v, ymra_psm_async_periodic_timer_resp);
}

// Reads the stored record without asking the modem and needs no handle; a null out does nothing.
void ymra_psm_info_get(YMRA_PSM_INFO *out) {
  if (out) *out = g_info;
}

}  // extern "C"
