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

// The last event the PDC handle heard.
struct Heard {
  volatile uint32_t event;
  volatile uint32_t size;
  volatile bool data;
};
// One application handle: the PDC handle and the last event it heard.
using Binding = ymra_rm_svc::Waiter<YMRA_PDC_HANDLE, Heard, ymra_pdc_deinit>;

void on_event(YMRA_PDC_HANDLE *, uint32_t event, uint32_t size, void *data, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_PDC_EV_CONFIG_CHANGE) return;  // another client's activation: not an outcome
  b->got.event = event;
  b->got.size = size;
  b->got.data = data != nullptr;
  zelt_signal_set(&b->sig, kEventBit);
}

// Sends with op and waits for the event; true when it came with data.
template <typename Op>
bool run(Binding *b, uint32_t event, Op op) {
  zelt_signal_clear(&b->sig, kEventBit);
  b->got.event = 0xFFFFFFFFu;
  if (op() != 1) return false;
  for (;;) {
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(&b->sig, kEventBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                               hw::ms_to_ticks(kWaitMs)) != ZELT_EOK)
      return false;
    if (b->got.event == event) return b->got.data;
    if (b->got.event == YMRA_PDC_EV_BAD_INDICATION) return false;
  }
}

// List, selection flags and versions, copied out as records.
int32_t list(Binding *b, uint32_t caller, const YMRA_SVC_REQ &q, uint32_t *count) {
  if (!q.buffer || q.length > YMRA_SVC_BUFFER_MAX || !ymra_rm_caller_owns(caller, q.buffer, q.length)) return -1;
  if (!run(b, YMRA_PDC_EV_LIST, [b] { return ymra_pdc_list_configs(b->obj); })) return 0;
  if (!mbnList->count) {
    *count = 0;
    return 1;
  }
  if (!run(b, YMRA_PDC_EV_SELECTED, [b] { return ymra_pdc_get_selected_config(b->obj); })) return 0;
  // The versions (and with them the order) come with each entry's information.
  for (uint32_t i = 0; i < mbnList->count; i++)
    if (mbnList->entries[i].id && !run(b, YMRA_PDC_EV_CONFIG_INFO, [b, i] { return ymra_pdc_get_config_info(b->obj, i); }))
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
  if (!run(b, YMRA_PDC_EV_CONFIG_INFO, [b, index] { return ymra_pdc_get_config_info(b->obj, index); })) return 0;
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

void select(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t) {
  Binding *p = &b;
  const uint32_t index = q.value;
  r.result = run(p, YMRA_PDC_EV_SET_SELECTED, [p, index] { return ymra_pdc_set_selected_config(p->obj, index); }) ? 1 : 0;
}

void deactivate(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) {
  Binding *p = &b;
  // The outcome is reported with the list; without one there is nothing to tell it by.
  if (!mbnList && !run(p, YMRA_PDC_EV_LIST, [p] { return ymra_pdc_list_configs(p->obj); })) return;
  r.result = run(p, YMRA_PDC_EV_DEACTIVATE, [p] { return ymra_pdc_deactivate_config(p->obj); }) ? 1 : 0;
}

// The calls of all applications run one at a time (g_lock).
constexpr ymra_rm_svc::Request<Binding> kRequests[] = {
    {YMRA_SVC_CLOSE, ymra_rm_svc::close_waiter<Binding, kModule>},
    {YMRA_SVC_PDC_LIST,
     [](Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) { r.result = list(&b, caller, q, &r.value); }},
    {YMRA_SVC_PDC_DESCRIPTION,
     [](Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
       r.result = description(&b, caller, q, &r.value);
     }},
    {YMRA_SVC_PDC_SELECT, select},
    {YMRA_SVC_PDC_DEACTIVATE, deactivate},
};
constexpr ymra_rm_svc::Table<Binding> kTable{kModule, 0, YMRA_SVC_OPEN,
                                             ymra_rm_svc::open_waiter<Binding, kModule, g_handles, ymra_pdc_init, on_event>,
                                             kRequests, ymra_rm_svc::release<Binding, Binding::destroy>, &g_lock};

}  // namespace

extern "C" int32_t ymra_pdc_api_register(void) { return ymra_rm_svc::register_table<kTable>(); }
