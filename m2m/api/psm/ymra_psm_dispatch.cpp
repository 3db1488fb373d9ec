// Router module 18: power saving for application modules (ymra_svc_api.h).
// A read or write waits here for its event and answers with it; the
// status indication (event 7) goes to the handler the application named at
// open, in its callback thread, as words {handle, 7, periodic_valid |
// active_valid << 8 | status_received << 16, periodic timer, active timer}.
#include <cstring>

#include "ymra_os.h"
#include "ymra_psm.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace {

// Turns the asynchronous service into calls that return with the answer. Opening creates a
// Binding, which is both the user data of the PSM handle and the object the registry finds for the
// application. A read or write sends its request and sleeps on the binding's signal until on_event
// has stored the answer there and set it. Both sides use the same fields, so a binding must
// outlive its pending answers.
constexpr uint32_t kModule = YMRA_SVC_PSM_MODULE_ID;
constexpr uint32_t kDoneBit = 1u << 0;
ymra_rm_svc::Handles g_handles{0x50530001};  // "PS" and a count

struct Binding {
  // Null until ymra_psm_init succeeds, which destroy relies on.
  YMRA_PSM_HANDLE *psm;
  uintptr_t side;
  uintptr_t handler;  // in the application's code, or 0
  rtos_module_instance *app;
  zelt_signal_t done;
  volatile uint32_t event;
  volatile uint8_t result;
  volatile uint32_t value;
};

void on_event(YMRA_PSM_HANDLE *, uint32_t event, uint32_t size, void *payload, uintptr_t user) {
  auto *b = reinterpret_cast<Binding *>(user);
  if (event == YMRA_PSM_EV_STATUS) {
    if (!b->handler || !payload || size != sizeof(YMRA_PSM_INFO)) return;
    const auto *i = static_cast<const YMRA_PSM_INFO *>(payload);
    ymra_rm_event ev{};
    ev.words[0] = b->side;
    ev.words[1] = event;
    // With all three flags at 1 the word is 1 + 256 + 65536 = 0x010101.
    ev.words[2] = (uintptr_t)i->periodic_valid | (uintptr_t)i->active_valid << 8 | (uintptr_t)i->status_received << 16;
    ev.words[3] = i->periodic_timer;
    ev.words[4] = i->active_timer;
    ev.handler = b->handler;
    ev.instance = b->app;
    ymra_deliver_callback(&ev);
    return;
  }
  b->event = event;
  // Differs from the service's result bytes 0 to 2, so an event without payload is answered as a
  // failure with value2 0xFF.
  b->result = 0xFF;
  b->value = 0;
  // The size tells the payload types apart: 8 bytes with padding for the u32 form, 2 for the u8
  // form.
  if (payload && size == sizeof(YMRA_PSM_RESULT_U32)) {
    b->result = static_cast<const YMRA_PSM_RESULT_U32 *>(payload)->result;
    b->value = static_cast<const YMRA_PSM_RESULT_U32 *>(payload)->value;
  } else if (payload && size == sizeof(YMRA_PSM_RESULT_U8)) {
    b->result = static_cast<const YMRA_PSM_RESULT_U8 *>(payload)->result;
    b->value = static_cast<const YMRA_PSM_RESULT_U8 *>(payload)->value;
  }
  // Set last, because dispatch reads the three fields as soon as it wakes.
  zelt_signal_set(&b->done, kDoneBit);
}

void destroy(Binding *b) {
  if (!b) return;
  if (b->psm && b->psm->pending) return;  // answers still due keep the binding
  if (b->psm) ymra_psm_deinit(b->psm);
  zelt_signal_destroy(&b->done);
  ymra_os_free(b);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    const auto handler = reinterpret_cast<uintptr_t>(q->buffer);
    if (handler && !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
    auto *b = static_cast<Binding *>(ymra_os_calloc(sizeof(Binding)));
    if (!b) return YMRA_RM_OK;
    zelt_signal_init(&b->done);
    b->side = g_handles.next();
    b->handler = handler;
    b->app = ymra_rm_caller_instance(caller);
    // The fields above are filled first, since a status event can arrive before ymra_psm_init
    // returns. If that call fails, bind is skipped and destroy finds psm null.
    if (ymra_psm_init(&b->psm, on_event, reinterpret_cast<uintptr_t>(b)) != 1 ||
        !ymra_rm_svc::bind(caller, kModule, b, b->side, *r))
      destroy(b);
    return YMRA_RM_OK;
  }
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (sub > YMRA_SVC_SET) return YMRA_RM_UNKNOWN_SUB;
  if (!b) return YMRA_RM_OK;
  if (sub == YMRA_SVC_CLOSE) {
    // Checked before unbinding: destroy would keep a busy binding while the application had
    // already lost its handle to it.
    if (b->psm->pending) return YMRA_RM_OK;
    ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
    destroy(b);
    r->result = 1;
    return YMRA_RM_OK;
  }
  using Get = int32_t (*)(YMRA_PSM_HANDLE *);
  using Set = int32_t (*)(YMRA_PSM_HANDLE *, uint32_t);
  static constexpr Get kGets[] = {ymra_psm_get_psm_enabled, ymra_psm_get_active_timer, ymra_psm_get_periodic_timer};
  static constexpr Set kSets[] = {ymra_psm_set_psm_enabled, ymra_psm_set_active_timer, ymra_psm_set_periodic_timer};
  // Guards the index into both tables, whose order must follow the setting numbers with the
  // periodic timer last.
  if (q->value > YMRA_SVC_PSM_PERIODIC) {
    r->result = -1;
    return YMRA_RM_OK;
  }
  // Cleared before sending, because the answer may come before the wait begins and a later clear
  // would lose it.
  zelt_signal_clear(&b->done, kDoneBit);
  r->result = sub == YMRA_SVC_GET ? kGets[q->value](b->psm) : kSets[q->value](b->psm, q->value2);
  // Nothing was sent, so no event would end the wait.
  if (r->result != 1) return YMRA_RM_OK;
  zelt_signal_wait(&b->done, kDoneBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  // value: what was read (or 1 when a write was taken); value2: the result byte.
  r->value = b->value;
  r->value2 = b->result;
  r->result = b->event == YMRA_PSM_EV_FAILURE || b->result != 0 ? 0 : 1;
  return YMRA_RM_OK;
}

// Teardown of a stopping application goes through the same destroy as an explicit close.
constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_psm_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
