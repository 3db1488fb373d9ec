// Crypto-engine votes (crypto_clk_vote.h). State: the active count, the
// clock driver's handle and the three clock ids, the bus client and its
// request record, under the vote mutex; what the votes did to each clock
// (the switches the driver accepted) in atomics, which the control socket
// reads from its own thread.
#include "crypto_clk_vote.h"

#include <atomic>

#include "DDIClock.h"
#include "icbarb.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

enum Which { kAhb, kAxi, kCore };
constexpr const char *kNames[CLOCK_CRYPTO_CLOCKS] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk", "gcc_crypto_clk"};

struct Clock {
  ClockIdType id = 0;
  std::atomic<uint32_t> on{0}, enables{0}, disables{0}, resets{0};
};

// The engine's route to memory and the bandwidth {Ib, Ab} of each level,
// in bytes per second.
constexpr ICBArb_MasterSlaveType kBusRoute = {23, 0};
constexpr const char *kBusClientName = "/node/apss/crypto";
constexpr uint32_t kBusRequestType = 8;  // {Ib, Ab} as two 64-bit values
constexpr uint64_t kBandwidth[CRYPTO_CLK_LEVELS][2] = {
    {2400000000ull, 111000000ull}, {1600000000ull, 55250000ull}, {300000000ull, 12350000ull}};

struct Votes {
  zelt_mutex_t mutex{};
  std::atomic<int> mutex_state{0};  // 0 none, 1 being made, 2 ready
  uint32_t active = 0;
  DalDeviceHandle *clk = nullptr;
  Clock clocks[CLOCK_CRYPTO_CLOCKS];
  std::atomic<bool> bus_asked{false};  // the arbiter's availability callback is registered
  npa_client_handle bus = nullptr;
  ICBArb_RequestType bus_req{};
  std::atomic<uint64_t> bus_ib{0}, bus_ab{0};  // the bandwidth last issued
  std::atomic<uint32_t> bus_requests{0};
};
Votes g;

// The votes belong to one boot: the next one attaches the clock driver and
// makes its bus client and its mutex again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g.mutex = zelt_mutex_t{};
  g.mutex_state = 0;
  g.active = 0;
  g.clk = nullptr;
  for (Clock &c : g.clocks) {
    c.id = 0;
    c.on = c.enables = c.disables = c.resets = 0;
  }
  g.bus_asked = false;
  g.bus = nullptr;
  g.bus_req = ICBArb_RequestType{};
  g.bus_ib = g.bus_ab = 0;
  g.bus_requests = 0;
});

int32_t enable(Which w) {
  Clock &c = g.clocks[w];
  const int32_t rc = DalClock_EnableClock(g.clk, c.id);
  if (rc == 0) {
    c.enables++;
    c.on = 1;
  }
  return rc;
}
int32_t disable(Which w) {
  Clock &c = g.clocks[w];
  const int32_t rc = DalClock_DisableClock(g.clk, c.id);
  if (rc == 0) {
    c.disables++;
    c.on = 0;
  }
  return rc;
}
int32_t out_of_reset(Which w) {
  Clock &c = g.clocks[w];
  const int32_t rc = DalClock_ResetClock(g.clk, c.id, CLOCK_RESET_DEASSERT);
  if (rc == 0) c.resets++;
  return rc;
}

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
  if (dal_attach_by_id(DALDEVICEID_CLOCK, &h) != 0 || !h) return false;
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++)
    if (DalClock_GetClockId(h, kNames[i], &g.clocks[i].id) != 0) {
      DAL_DeviceDetach(h);
      return false;
    }
  g.clk = h;
  return true;
}

// Under the vote mutex.
bool issue_bus_locked(uint64_t ib, uint64_t ab) {
  ICBArb_RequestType &q = g.bus_req;
  q.type = kBusRequestType;
  q.w[0] = static_cast<uint32_t>(ib);
  q.w[1] = static_cast<uint32_t>(ib >> 32);
  q.w[2] = static_cast<uint32_t>(ab);
  q.w[3] = static_cast<uint32_t>(ab >> 32);
  if (icb_arb_issue_request(g.bus, &q, 1) != ICBARB_ERROR_SUCCESS) return false;
  g.bus_ib = ib;
  g.bus_ab = ab;
  g.bus_requests++;
  return true;
}

}  // namespace

extern "C" {

void crypto_bus_client_create(void *, uint32_t, void *, uint32_t) {
  Lock l;
  if (!l.ok() || g.bus) return;
  g.bus = icb_arb_create_client(kBusClientName, &kBusRoute, 1);
  g.bus_req = ICBArb_RequestType{};
  g.bus_req.type = kBusRequestType;
  if (!g.bus) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "crypto vote: no bus client");
}

int crypto_clk_vote_on(uint32_t level) {
  // The bus client is made once the arbiter exists. The framework may call
  // back at once, on this thread, and the callback takes the vote mutex:
  // it is asked for before the mutex is taken.
  bool asked = false;
  if (g.bus_asked.compare_exchange_strong(asked, true))
    npa_resource_available_cb(ICBARB_RESOURCE, crypto_bus_client_create, nullptr);
  Lock l;
  if (!l.ok() || level >= CRYPTO_CLK_LEVELS) return -1;
  if (g.active == 0) {
    if (g.bus && !issue_bus_locked(kBandwidth[level][0], kBandwidth[level][1])) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "crypto vote: bus request refused");
      return -1;
    }
    if (!attach_locked()) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "crypto vote: no clock driver");
      return -1;
    }
    if (out_of_reset(kCore) != 0 || enable(kAxi) != 0 || enable(kAhb) != 0 || enable(kCore) != 0) return -1;
  }
  g.active++;
  return 0;
}

int crypto_clk_vote_off(void) {
  Lock l;
  if (!l.ok()) return -1;
  if (g.active) g.active--;
  if (g.active == 0 && g.clk) {
    if (disable(kAxi) != 0 || disable(kAhb) != 0 || disable(kCore) != 0) return -1;
    if (g.bus) issue_bus_locked(0, 0);
  }
  return 0;
}

int crypto_clk_vote(uint32_t level, int on) { return on ? crypto_clk_vote_on(level) : crypto_clk_vote_off(); }

uint32_t crypto_clk_votes(void) { return g.active; }

void clock_crypto_state_get(clock_crypto_state out[CLOCK_CRYPTO_CLOCKS]) {
  for (uint32_t i = 0; i < CLOCK_CRYPTO_CLOCKS; i++) {
    const Clock &c = g.clocks[i];
    out[i] = clock_crypto_state{kNames[i], c.on.load(), c.enables.load(), c.disables.load(), c.resets.load()};
  }
}

void crypto_clk_vote_reset(void) {
  g.mutex_state = 0;
  g.active = 0;
  g.clk = nullptr;
  // The power-resource graph is the boot's: its client goes with it.
  g.bus = nullptr;
  g.bus_asked = false;
  g.bus_ib = g.bus_ab = 0;
  g.bus_requests = 0;
  ensure_mutex();
}

void crypto_bus_vote_state_get(crypto_bus_vote_state *out) {
  if (!out) return;
  out->client = g.bus != nullptr;
  out->ib = g.bus_ib.load();
  out->ab = g.bus_ab.load();
  out->requests = g.bus_requests.load();
}

}  // extern "C"
