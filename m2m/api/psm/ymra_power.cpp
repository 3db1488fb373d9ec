// Power service (ymra_power.h).
//
// Ownership: the context (state, mutex) is created by the first handle and
// destroyed with the last; handles belong to the handle list, which frees
// them when they leave it. Lock: g_ctx->mutex serialises the requests; the
// list has its own lock, taken after it.
#include <cstring>

#include "sys_m.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "ymra_trace.h"
#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "ymra_power";
constexpr uint32_t kRestartPollMs = 1000;

struct Context {
  volatile uint8_t state;
  YMRA_OS_MTX_HANDLE mutex;
  YMRA_OS_MTX_ATTR_HANDLE attr;
  uint32_t refs;
};

Context *g_ctx = nullptr;
YMRA_HANDLE_LIST *g_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ctx = nullptr;
  g_list = nullptr;
});
ymra_pdp_backup_fn g_backup = nullptr;

// The list's item comparison: 0 for two handles of the same callback and
// user data (the handle's first 8 bytes on the module's 32-bit processor,
// the whole record here), -1 otherwise.
int compare_handles(void *key, void *item) {
  return std::memcmp(key, item, sizeof(YMRA_POWER_HANDLE)) == 0 ? 0 : -1;
}
void free_handle(void *item) { ymra_os_free(item); }
YMRA_LIST_CALLBACKS g_callbacks = {compare_handles, free_handle};

void fatal(const char *what) {
  ymra_trace_log(kFile, __LINE__, TC_POWER, 1, "Pwr_Fatal: %s", what);
}
void err(const char *what) { ymra_trace_log(kFile, __LINE__, TC_POWER, YMRA_TRACE_LEVEL_ERROR, "Pwr_Err: %s", what); }

bool listed(YMRA_POWER_HANDLE *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

int32_t backup() {
  const int32_t rc = g_backup ? g_backup() : 1;
  if (rc != 1) err("pdp stats backup not performed");
  return rc;
}

// Takes the power mutex for a request of `state`; false (and the words of
// the refusal logged) when it must be refused.
bool begin(YMRA_POWER_HANDLE *h, uint8_t state, const char *wrong_handle, const char *wrong_status) {
  if (!g_ctx) {
    err(wrong_handle);
    return false;
  }
  // A request after the first is refused at once rather than waiting
  // behind it for ever.
  if (g_ctx->state != YMRA_POWER_STATE_IDLE) {
    err(wrong_status);
    return false;
  }
  ymra_os_mtx_get(g_ctx->mutex, YMRA_OS_WAIT_FOREVER);
  if (!listed(h)) {
    err(wrong_handle);
    ymra_os_mtx_put(g_ctx->mutex);
    return false;
  }
  if (g_ctx->state != YMRA_POWER_STATE_IDLE) {
    err(wrong_status);
    ymra_os_mtx_put(g_ctx->mutex);
    return false;
  }
  g_ctx->state = state;
  return true;
}

}  // namespace

extern "C" {

void ymra_power_set_backup(ymra_pdp_backup_fn fn) { g_backup = fn; }

uint32_t ymra_power_state(void) { return g_ctx ? g_ctx->state : YMRA_POWER_STATE_IDLE; }

int32_t ymra_power_init(YMRA_POWER_HANDLE **out, YMRA_POWER_CB cb, uintptr_t user_data) {
  if (!out || *out) {
    fatal("Bad argument");
    return -1;
  }
  if (!g_ctx) {
    auto *c = static_cast<Context *>(ymra_os_calloc(sizeof(Context)));
    if (!c) {
      err("No memory available");
      return 0;
    }
    if (ymra_os_mtx_setAttrItem(&c->attr, 1, YMRA_OS_ATTR_CREATE, YMRA_OS_V(0)) != 0) {
      err("Setting mtx Attr");
      ymra_os_free(c);
      return 0;
    }
    if (ymra_os_mtx_init(&c->mutex, &c->attr) != 0) {
      err("Creating mtx");
      ymra_os_mtx_setAttrItem(&c->attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      ymra_os_free(c);
      return 0;
    }
    g_ctx = c;
  }
  auto *h = static_cast<YMRA_POWER_HANDLE *>(ymra_os_calloc(sizeof(YMRA_POWER_HANDLE)));
  if (!h) {
    err("No memory available");
    return 0;
  }
  h->callback = cb;
  h->user_data = user_data;
  if (ymra_AddHandleIntoList(&g_list, &g_callbacks, h) != 1) {
    err("Impossible to add handle to the list");
    err("Free handle");
    ymra_os_free(h);
    return 0;
  }
  g_ctx->refs++;
  *out = h;
  return 1;
}

int32_t ymra_power_deinit(YMRA_POWER_HANDLE *h) {
  if (!listed(h)) return 1;
  const int at = ymra_FindHandleInList(g_list, h);
  if (at < 0 || ymra_DeleteItemFromList(g_list, at) < 0) return 0;
  ymra_DeinitList(&g_list);  // only when that was the last handle
  if (g_ctx && --g_ctx->refs == 0) {
    ymra_os_mtx_deinit(g_ctx->mutex);
    ymra_os_mtx_setAttrItem(&g_ctx->attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    ymra_os_free(g_ctx);
    g_ctx = nullptr;
  }
  return 1;
}

int32_t ymra_power_reboot(YMRA_POWER_HANDLE *h) {
  if (!begin(h, YMRA_POWER_STATE_RESTART, "No Reboot - Wrong handle", "No Reboot - Wrong status")) return 0;
  backup();
  sys_m_request_restart();
  // The mutex stays taken: nothing else may be asked until the reset.
  for (;;) zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kRestartPollMs));
}

int32_t ymra_power_shutdown(YMRA_POWER_HANDLE *h) {
  if (!begin(h, YMRA_POWER_STATE_SHUTDOWN, "No Shutdown - Wrong handle", "No Shutdown - Wrong status")) return 0;
  const int32_t rc = backup();
  sys_m_request_shutdown();
  ymra_os_mtx_put(g_ctx->mutex);
  return rc;
}

int32_t ymra_power_syshalt(YMRA_POWER_HANDLE *) {
  err(g_ctx ? "Syshalt command not available." : "No Syshalt - NULL handle");
  return 0;
}

int32_t ymra_power_syshalt_check(YMRA_POWER_HANDLE *) { return 0; }

}  // extern "C"
