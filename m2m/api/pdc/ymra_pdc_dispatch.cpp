// Router module 24: configuration packages for application modules
// (ymra_svc_api.h). Each call runs its operations on the application's
// own PDC handle and waits here for their events, so mbnList is read and
// copied into the application's buffer only inside the call. The calls of
// all applications are serialised (g_lock): mbnList is module-wide and one
// configuration command runs at a time. Each wait is bounded by 200 s, as
// the configuration AT commands bound theirs; the modem leaving fails the
// request at once.
#include <cstring>

#include "hw/hw.h"
#include "ymra_os.h"
#include "ymra_pdc.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_PDC_MODULE_ID;
constexpr uint32_t kEventBit = 1u << 0;
constexpr uint32_t kWaitMs = 200000;
ymra_rm_svc::Handles g_handles{0x50440001};  // "PD" and a count
zelt_lazy_pimutex g_lock;

// One application handle: the PDC handle and the last event it heard.
struct Binding {
  YMRA_PDC_HANDLE *pdc;
  zelt_signal_t sig;
  volatile uint32_t event;
  volatile uint32_t size;
  volatile bool data;
};

void on_event(YMRA_PDC_HANDLE *, uint32_t event, uint32_t size, void *data, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_PDC_EV_CONFIG_CHANGE) return;  // another client's activation: not an outcome
  b->event = event;
  b->size = size;
  b->data = data != nullptr;
  zelt_signal_set(&b->sig, kEventBit);
}

// Sends with op and waits for the event; true when it came with data.
template <typename Op>
bool run(Binding *b, uint32_t event, Op op) {
  zelt_signal_clear(&b->sig, kEventBit);
  b->event = 0xFFFFFFFFu;
  if (op() != 1) return false;
  for (;;) {
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(&b->sig, kEventBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                               hw::ms_to_ticks(kWaitMs)) != ZELT_EOK)
      return false;
    if (b->event == event) return b->data;
    if (b->event == YMRA_PDC_EV_BAD_INDICATION) return false;
  }
}

void destroy(Binding *b) {
  if (!b) return;
  // With answers still due the binding stays for them (their callback
  // writes it); it is not reused.
  if (b->pdc && ymra_pdc_deinit(b->pdc) != 1) return;
  zelt_signal_destroy(&b->sig);
  ymra_os_free(b);
}

Binding *binding_of(uint32_t caller, uint32_t side) {
  return ymra_rm_svc::bound<Binding>(caller, kModule, side);
}

// List, selection flags and versions, copied out as records.
int32_t list(Binding *b, uint32_t caller, const YMRA_SVC_REQ &q, uint32_t *count) {
  if (!q.buffer || q.length > YMRA_SVC_BUFFER_MAX || !ymra_rm_caller_owns(caller, q.buffer, q.length)) return -1;
  if (!run(b, YMRA_PDC_EV_LIST, [b] { return ymra_pdc_list_configs(b->pdc); })) return 0;
  if (!mbnList->count) {
    *count = 0;
    return 1;
  }
  if (!run(b, YMRA_PDC_EV_SELECTED, [b] { return ymra_pdc_get_selected_config(b->pdc); })) return 0;
  // The versions (and with them the order) come with each entry's information.
  for (uint32_t i = 0; i < mbnList->count; i++)
    if (mbnList->entries[i].id && !run(b, YMRA_PDC_EV_CONFIG_INFO, [b, i] { return ymra_pdc_get_config_info(b->pdc, i); }))
      return 0;
  const uint32_t n = mbnList->count;
  if (n * sizeof(YMRA_SVC_PDC_MBN) > q.length) return -1;
  auto *out = static_cast<YMRA_SVC_PDC_MBN *>(ymra_os_calloc(n * sizeof(YMRA_SVC_PDC_MBN)));
  if (!out) return 0;
  for (uint32_t i = 0; i < n; i++) {
    const YMRA_PDC_MBN &e = mbnList->entries[i];
    out[i].version = e.version;
    out[i].active = e.active ? 1 : 0;
    out[i].pending = e.pending ? 1 : 0;
    out[i].id_len = static_cast<uint8_t>(e.idLen);
    if (e.id) std::memcpy(out[i].id, e.id, e.idLen);
  }
  const int32_t rc = ymra_rm_copy_to_caller(caller, q.buffer, out, n * sizeof(YMRA_SVC_PDC_MBN)) == 0 ? 1 : 0;
  ymra_os_free(out);
  *count = n;
  return rc;
}

int32_t description(Binding *b, uint32_t caller, const YMRA_SVC_REQ &q, uint32_t *version) {
  if (!q.buffer || q.length == 0 || q.length > YMRA_SVC_BUFFER_MAX || !ymra_rm_caller_owns(caller, q.buffer, q.length))
    return -1;
  if (!mbnList || !mbnList->entries || q.value >= mbnList->count) return 0;
  // The information request reorders the list: the entry is found again by id.
  uint8_t id[YMRA_PDC_ID_MAX];
  const uint32_t len = mbnList->entries[q.value].idLen;
  if (!mbnList->entries[q.value].id) return 0;
  std::memcpy(id, mbnList->entries[q.value].id, len);
  const uint32_t index = q.value;
  if (!run(b, YMRA_PDC_EV_CONFIG_INFO, [b, index] { return ymra_pdc_get_config_info(b->pdc, index); })) return 0;
  for (uint32_t i = 0; i < mbnList->count; i++) {
    const YMRA_PDC_MBN &e = mbnList->entries[i];
    if (e.idLen != len || !e.id || std::memcmp(e.id, id, len) != 0 || !e.description) continue;
    const size_t n = std::strlen(e.description) + 1;
    if (n > q.length) return -1;
    *version = e.version;
    return ymra_rm_copy_to_caller(caller, q.buffer, e.description, n) == 0 ? 1 : 0;
  }
  return 0;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    auto *b = static_cast<Binding *>(ymra_os_calloc(sizeof(Binding)));
    if (!b) return YMRA_RM_OK;
    zelt_signal_init(&b->sig);
    if (ymra_pdc_init(&b->pdc, on_event, b) != 1 || !ymra_rm_svc::bind(caller, kModule, b, g_handles.next(), *r))
      destroy(b);
    return YMRA_RM_OK;
  }
  Binding *b = binding_of(caller, q->handle);
  if (!b) return sub <= YMRA_SVC_PDC_DEACTIVATE ? YMRA_RM_OK : YMRA_RM_UNKNOWN_SUB;
  zelt_pimutex_guard g(g_lock.get());
  switch (sub) {
    case YMRA_SVC_CLOSE:
      if (b->pdc->pending) return YMRA_RM_OK;
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      destroy(b);
      r->result = 1;
      return YMRA_RM_OK;
    case YMRA_SVC_PDC_LIST: r->result = list(b, caller, *q, &r->value); return YMRA_RM_OK;
    case YMRA_SVC_PDC_DESCRIPTION: r->result = description(b, caller, *q, &r->value); return YMRA_RM_OK;
    case YMRA_SVC_PDC_SELECT: {
      const uint32_t index = q->value;
      r->result = run(b, YMRA_PDC_EV_SET_SELECTED, [b, index] { return ymra_pdc_set_selected_config(b->pdc, index); })
                      ? 1
                      : 0;
      return YMRA_RM_OK;
    }
    case YMRA_SVC_PDC_DEACTIVATE:
      // The outcome is reported with the list; without one there is nothing to tell it by.
      if (!mbnList && !run(b, YMRA_PDC_EV_LIST, [b] { return ymra_pdc_list_configs(b->pdc); })) return YMRA_RM_OK;
      r->result = run(b, YMRA_PDC_EV_DEACTIVATE, [b] { return ymra_pdc_deactivate_config(b->pdc); }) ? 1 : 0;
      return YMRA_RM_OK;
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

constexpr auto release = ymra_rm_svc::release<Binding, destroy>;

}  // namespace

extern "C" int32_t ymra_pdc_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
