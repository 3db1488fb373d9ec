// Crypto-engine votes (crypto_clk_vote.h). State: the active count, the
// clock driver's handle and the three clock ids, under the vote mutex.
#include "crypto_clk_vote.h"

#include <atomic>

#include "msg.h"
#include "rtos/rtos.h"
#include "sys_reset.h"
#include "sys_reset_dal.h"
#include "zelt.h"

namespace {

constexpr const char *kAhb = "gcc_crypto_ahb_clk", *kAxi = "gcc_crypto_axi_clk", *kCore = "gcc_crypto_clk";
constexpr uint32_t kResetDeassert = 0;

struct Votes {
  zelt_mutex_t mutex{};
  std::atomic<int> mutex_state{0};  // 0 none, 1 being made, 2 ready
  uint32_t active = 0;
  DalDeviceHandle *clk = nullptr;
  uint32_t ahb = 0, axi = 0, core = 0;
};
Votes g;

bool ensure_mutex() {
  for (;;) {
    int st = g.mutex_state.load();
    if (st == 2) return true;
    if (st == 1) {
      rtos_thread_relinquish();
      continue;
    }
    if (g.mutex_state.compare_exchange_strong(st, 1)) {
      if (zelt_pimutex_init(&g.mutex) != 0) {
        g.mutex_state = 0;
        return false;
      }
      g.mutex_state = 2;
      return true;
    }
  }
}

class Lock {
 public:
  Lock() : ok_(ensure_mutex() && zelt_pimutex_lock(&g.mutex) == 0) {}
  ~Lock() {
    if (ok_) zelt_pimutex_unlock(&g.mutex);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

bool attach_locked() {
  if (g.clk) return true;
  DalDeviceHandle *h = nullptr;
  if (dal_attach_by_id(SYS_RESET_DEVICE_ID, &h) != 0 || !h) return false;
  if (clock_get_id(h, kAhb, &g.ahb) != 0 || clock_get_id(h, kAxi, &g.axi) != 0 ||
      clock_get_id(h, kCore, &g.core) != 0) {
    DAL_DeviceDetach(h);
    return false;
  }
  g.clk = h;
  return true;
}

}  // namespace

extern "C" {

int crypto_clk_vote_on(uint32_t level) {
  Lock l;
  if (!l.ok() || level >= CRYPTO_CLK_LEVELS) return -1;
  if (g.active == 0) {
    if (!attach_locked()) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "crypto vote: no clock driver");
      return -1;
    }
    if (clock_reset(g.clk, g.core, kResetDeassert) != 0 || clock_enable(g.clk, g.axi) != 0 ||
        clock_enable(g.clk, g.ahb) != 0 || clock_enable(g.clk, g.core) != 0)
      return -1;
  }
  g.active++;
  return 0;
}

int crypto_clk_vote_off(void) {
  Lock l;
  if (!l.ok()) return -1;
  if (g.active) g.active--;
  if (g.active == 0 && g.clk) {
    if (clock_disable(g.clk, g.axi) != 0 || clock_disable(g.clk, g.ahb) != 0 || clock_disable(g.clk, g.core) != 0)
      return -1;
  }
  return 0;
}

int crypto_clk_vote(uint32_t level, int on) { return on ? crypto_clk_vote_on(level) : crypto_clk_vote_off(); }

uint32_t crypto_clk_votes(void) { return g.active; }

void crypto_clk_vote_reset(void) {
  g.mutex_state = 0;
  g.active = 0;
  g.clk = nullptr;
  ensure_mutex();
}

}  // extern "C"
