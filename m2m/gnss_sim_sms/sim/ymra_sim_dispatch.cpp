// Router module 8: the SIM API for the application that plays the card
// (ymra_sim_api.h). A binding holds the firmware handle, the module's
// handler and the event area it named at init; an event's record (and a
// personalisation's data right behind it) is copied into the area with
// the checked copy and handed to the module's handler.
//
// Ownership: a binding is allocated by init and freed by the router's
// release when the module stops; the firmware handle stays (it has no
// deinit) with its client released, so nothing is delivered to the
// stopped module. g_lock orders a delivery against that release.
#include <cstring>

#include "memheap.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_sim_api.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kModule = YMRA_SIM_MODULE_ID;
ymra_rm_svc::Handles g_handles{0x53490001};  // "SI" and a count
zelt_lazy_pimutex g_lock;

struct Binding {
  YMRA_SIM_HANDLE sim;
  uintptr_t side, handler, user;
  rtos_module_instance *app;
  uint32_t caller;
  uint8_t *area;
  uint32_t area_len;
};

void on_event(YMRA_SIM_HANDLE, uint32_t event, uint16_t size, void *payload, void *user) {
  auto *b = static_cast<Binding *>(user);
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->handler) return;
    if (event == YMRA_SIM_EV_APDU) {
      if (!payload || sizeof(YMRA_SIM_API_APDU) > b->area_len ||
          ymra_rm_copy_to_caller(b->caller, b->area, payload, sizeof(YMRA_SIM_API_APDU)) != 0)
        return;
    } else if (event == YMRA_SIM_EV_PERSO) {
      const auto *p = static_cast<const YMRA_SIM_PERSO *>(payload);
      const size_t data_at = (sizeof(YMRA_SIM_API_PERSO) + 7u) & ~size_t{7};
      if (!p || data_at + p->size > b->area_len) return;
      YMRA_SIM_API_PERSO rec{p->size, b->area + data_at};
      if (ymra_rm_copy_to_caller(b->caller, b->area + data_at, p->data, p->size) != 0 ||
          ymra_rm_copy_to_caller(b->caller, b->area, &rec, sizeof rec) != 0)
        return;
      size = sizeof rec;
    }
    ymra_rm_svc::fill_event(ev, b, event, size, b->area);
  }
  ymra_deliver_callback(&ev);
}

void destroy(Binding *b) {
  if (!b) return;
  {
    zelt_pimutex_guard g(g_lock.get());
    b->handler = 0;
  }
  if (YMRA_SIM_HANDLE h = b->sim) {
    YMRA_SIM_HANDLE open = h;
    state().handle.compare_exchange_strong(open, nullptr);
    // The handle stays for a late timer; its client goes, so no indication
    // reaches it any more.
    if (h->client) ymra_bxp_release_client(h->client);
    h->client = 0;
    h->callback = nullptr;
  }
  zelt_free(b);
}

// The module's bytes copied in; false when missing, over max or not the module's.
bool bytes_in(const Binding &b, const YMRA_SVC_REQ &q, uint8_t *out, uint32_t max) {
  return q.buffer && q.length && q.length <= max && ymra_rm_copy_from_caller(b.caller, out, q.buffer, q.length) == 0;
}

int32_t open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  YMRA_SIM_API_INIT init{};
  if (!q.buffer || q.length != sizeof init || ymra_rm_copy_from_caller(caller, &init, q.buffer, sizeof init) != 0) {
    r.result = -1;
    return YMRA_RM_OK;
  }
  const auto handler = reinterpret_cast<uintptr_t>(init.handler);
  if (!handler || !ymra_rm_caller_code(caller, handler) || !init.area ||
      !ymra_rm_caller_owns(caller, init.area, init.area_len)) {
    r.result = -1;
    return YMRA_RM_OK;
  }
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return YMRA_RM_OK;
  b->side = g_handles.next();
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->caller = caller;
  b->area = static_cast<uint8_t *>(init.area);
  b->area_len = init.area_len;
  const int rc = ymra_sim_init(&b->sim, on_event, b);
  if (rc != 1 || !ymra_rm_svc::bind(caller, kModule, b, b->side, r)) {
    if (rc != 1) b->sim = nullptr;
    destroy(b);
    r.result = rc == 1 ? 0 : rc;
  }
  return YMRA_RM_OK;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  static const char *const kNames[] = {"SIM_INIT", "SIM_1", "SIM_SEND_APDU", "SIM_SEND_APDU_RESP",
                                       "SIM_SELECT_SIM", "SIM_5", "SIM_REMOTE_SIM_RESET", "SIM_EXECUTE_CRYPTO_RESP",
                                       "SIM_REMOTE_WATCHDOG_RESET", "SIM_SAVE_ATR"};
  if (!request) SIM_TRACE(" %s sim_data NULL", sub <= YMRA_SIM_REQ_SAVE_ATR ? kNames[sub] : "SIM_UNKNOWN");
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub > YMRA_SIM_REQ_SAVE_ATR) return YMRA_RM_UNKNOWN_SUB;
  if (sub == YMRA_SIM_REQ_INIT) return open(*q, *r, caller);
  if (sub == 1 || sub == 5) {
    r->result = 2;
    return YMRA_RM_OK;
  }
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  YMRA_SIM_HANDLE h = b->sim;
  static uint8_t bytes[YMRA_SIM_APDU_RESP_MAX];  // requests of the one SimOs module, under g_request
  static zelt_lazy_pimutex g_request;
  zelt_pimutex_guard g(g_request.get());
  switch (sub) {
    case YMRA_SIM_REQ_SEND_APDU: r->result = 1; break;
    case YMRA_SIM_REQ_SEND_APDU_RESP:
      r->result = bytes_in(*b, *q, bytes, YMRA_SIM_APDU_RESP_MAX) ? ymra_sim_send_apdu_resp(h, bytes, q->length) : -1;
      break;
    case YMRA_SIM_REQ_SELECT_SIM: r->result = ymra_sim_select(h, q->value); break;
    case YMRA_SIM_REQ_REMOTE_SIM_RESET: r->result = ymra_sim_card_reset(h); break;
    case YMRA_SIM_REQ_EXECUTE_CRYPTO_RESP:
      if (q->length && !bytes_in(*b, *q, bytes, YMRA_SIM_APDU_RESP_MAX)) {
        r->result = -1;
        break;
      }
      ymra_sim_crypto_resp(static_cast<int8_t>(q->value), q->length ? bytes : nullptr,
                           static_cast<uint16_t>(q->length));
      r->result = 1;
      break;
    case YMRA_SIM_REQ_REMOTE_WATCHDOG_RESET: r->result = ymra_sim_watchdog(h, q->value); break;
    case YMRA_SIM_REQ_SAVE_ATR:
      r->result = bytes_in(*b, *q, bytes, YMRA_SIM_ATR_MAX) ? ymra_sim_set_atr_buf(h, bytes, q->length) : -1;
      break;
    default: break;
  }
  return YMRA_RM_OK;
}

constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_sim_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }
