// The crypto client's transport: loading Quillon on the first command and
// sending one command per invoke, with the crypto-engine clocks voted on
// around it.
#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto_clk_vote.h"
#include "lorn_invoke.h"
#include "ymra_crypto.h"
#include "ymra_info.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kClockLevel = 0;  // the clock-vote client of the crypto client
constexpr uint32_t kBusyRetryMs = 2;    // a busy Quillon is asked again this often,
constexpr uint32_t kBusyWaitMs = 10000; // for this long before it counts as failed

struct Client {
  zelt_lazy_pimutex load_lock;  // held through the load: a caller meanwhile waits for its end
  std::atomic<bool> loading{false};
  std::atomic<bool> loaded{false};
  BroltObject opener{}, controller{}, app{};
};
Client g;

// The loaded objects are proxies in the boot's heap over handles of the
// boot's trusted OS: a later boot loads Quillon afresh (with the last boot's
// marks it sent through a proxy the new heap no longer held).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g.loading = false;
  g.loaded = false;
  g.opener = g.controller = g.app = BroltObject{};
});

void release(BroltObject &o) {
  if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
  o = BroltObject{};
}

}  // namespace

extern "C" {

int32_t ymra_crypto_tz_load(void) {
  if (g.loaded.load(std::memory_order_acquire)) return 0;
  // Only the first caller loads. A caller that comes while it loads waits
  // for the load to end (a start-up task and an application's first
  // command meet here) and then finds the object, or, when that load
  // failed, finds none, as every later caller does.
  zelt_pimutex_guard lock(g.load_lock.get());
  if (g.loaded.load(std::memory_order_acquire)) return 0;
  if (g.loading.exchange(true)) return YMRA_CRYPTO_E_NOT_LOADED;
  int32_t rc = lorn_get_client_opener(&g.opener);
  if (rc == 0 && g.opener.invoke) {
    g.controller = ta_util_load_ta(YMRA_CRYPTO_IMAGE);
    if (g.controller.invoke) g.app = IOpener_open(g.opener, YMRA_CRYPTO_CLASS);
  } else if (rc == 0) {
    rc = YMRA_CRYPTO_E_NO_APP;
  }
  if (!g.app.invoke) {
    release(g.controller);
    release(g.opener);
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Quillon load failed %d", (int)rc);
    return rc != 0 ? rc : YMRA_CRYPTO_E_NO_APP;
  }
  g.loaded.store(true, std::memory_order_release);
  return 0;
}

BroltObject ymra_crypto_tz_app(void) { return g.loaded.load(std::memory_order_acquire) ? g.app : BroltObject{}; }

int32_t ymra_crypto_tz_invoke(BroltObject app, uint32_t word, const void *req, uint32_t req_len, void *rsp,
                              uint32_t rsp_len, uint32_t *produced) {
  if (!app.invoke) return TEE_OS_ENOCLASS;
  BroltArg a[3] = {};
  a[0].b = BroltBuf{&word, sizeof word};
  a[1].b = BroltBuf{const_cast<void *>(req), req_len};
  a[2].b = BroltBuf{rsp, rsp_len};
  const int32_t r = app.invoke(app.context, 0, a, BROLT_COUNTS(2, 1, 0, 0));
  if (produced) *produced = (uint32_t)a[2].b.size;
  return r;
}

int32_t ymra_crypto_tz_send(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len) {
  // Checked before anything is sent: host input never reaches the restart
  // below, which is for a failed invoke of a well-formed request.
  if (!req || !rsp || req_len < 4 || rsp_len < 12) return YMRA_CRYPTO_E_ARGS;
  uint32_t id;
  std::memcpy(&id, req, 4);
  if (id >= YMRA_CRYPTO_CMD_COUNT) return YMRA_CRYPTO_E_ARGS;  // Quillon would not dispatch it
  if (req_len > YMRA_CRYPTO_MAX_REQUEST) return YMRA_CRYPTO_E_TOO_LARGE;
  if (!g.loaded.load(std::memory_order_acquire)) {
    if (const int32_t rc = ymra_crypto_tz_load(); rc != 0) {
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_crypto load %d", (int)rc);
      return rc;
    }
  }
  crypto_clk_vote(kClockLevel, 1);
  uint32_t produced = 0;
  // Quillon runs one session's work at a time: while another caller's
  // command is under way (parked on a listener of the normal world, say)
  // the trusted OS refuses the next one as busy. That is no failure of
  // Quillon; the caller waits its turn.
  int32_t r = ymra_crypto_tz_invoke(g.app, 1, req, req_len, rsp, rsp_len, &produced);
  for (uint32_t waited = 0; r == TEE_OS_EBUSY && waited < kBusyWaitMs; waited += kBusyRetryMs) {
    ymra_os_taskSleep(ymra_os_ms2ticks(kBusyRetryMs));
    r = ymra_crypto_tz_invoke(g.app, 1, req, req_len, rsp, rsp_len, &produced);
  }
  crypto_clk_vote(kClockLevel, 0);
  if (r != 0) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Quillon invoke failed %d", (int)r);
    ymra_os_taskSleep(ymra_os_ms2ticks(2000));
    ymra_sys_reboot();
  }
  return 0;
}

void crypto_utility_log_tee_error(int32_t error, const char *what) {
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s: %d", what, (int)error);
}

void crypto_utility_log_ta_error(int32_t status, int8_t result, const char *what) {
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s: status %d result %d", what, (int)status, (int)result);
}

int32_t ymra_crypto_run(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len, const char *what) {
  if (const int32_t rc = ymra_crypto_tz_send(req, req_len, rsp, rsp_len); rc != 0) {
    crypto_utility_log_tee_error(rc, what);
    return 0;
  }
  const auto *p = static_cast<const uint8_t *>(rsp);
  int32_t status;
  std::memcpy(&status, p + 4, 4);
  const auto result = static_cast<int8_t>(p[8]);
  if (status != 0 || result != 1) crypto_utility_log_ta_error(status, result, what);
  return status != 0 ? 0 : result;
}

}  // extern "C"
