// The adapters' pending-message gate on the timer service (virtual time):
// a start message is held while the integrity wait or the modem engine's
// pending delay asks, re-posted once the pending timer expires, never held
// twice, and not at all once the resend limit is reached.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "loc_lumo_api.h"
#include "time_harness.h"
#include "zelt.h"

namespace {

struct Hooks {
  bool assistance = true;
  uint32_t integrity = 0;
  uint32_t engineDelay = 0;
  int downloads = 0;
};
Hooks g_hooks;

struct Adapter;

// A start message: held once when the gate asks, else runs.
struct Start : LocEngineMsg {
  Start(Adapter *a, std::vector<int> *ran, int id) : adapter(a), ran(ran), id(id) {}
  void proc() const override;
  Adapter *adapter;
  std::vector<int> *ran;
  int id;
};

struct Adapter : LocEngineAdapter {
  Adapter(MsgTask *t, uint32_t wait, uint32_t limit) : LocEngineAdapter(0, nullptr, nullptr, t, wait, limit) {}
};

void Start::proc() const {
  if (const uint32_t s = adapter->gateTest(*this)) {
    adapter->holdBackAndWait(new Start(*this), s);
    return;
  }
  ran->push_back(id * 10 + retried);
}

void drain(MsgTask &t) {
  struct Marker : LocEngineMsg {
    explicit Marker(std::atomic<bool> *d) : done(d) {}
    void proc() const override { done->store(true); }
    std::atomic<bool> *done;
  };
  std::atomic<bool> done{false};
  t.post(new Marker(&done));
  while (!done.load()) ttest::sleep_ms(10);
}

TEST(LumoGate, HeldWhileAskedRepostedOnceAndNotPastTheLimit) {
  EXPECT_EQ(ttest::run([] {
              LocAdapterGateHooks hooks;
              hooks.integrityDelay = [](uint32_t *d) {
                *d = g_hooks.integrity;
                return g_hooks.assistance;
              };
              hooks.enginePendingDelay = [] { return g_hooks.engineDelay; };
              hooks.requestIntegrityDownload = [] { g_hooks.downloads++; };
              loc_adapter_set_gate_hooks(hooks);
              MsgTask task("LumoGateTest", true);
              std::vector<int> ran;
              {
                Adapter never(&task, 4, 0);  // a retry limit of 0 never holds
                task.post(new Start(&never, &ran, 1));
                drain(task);
                EXPECT_EQ(ran, (std::vector<int>{10}));
              }
              Adapter a(&task, 4, 2);
              // An integrity file due now: both starts wait 4 s, one download.
              task.post(new Start(&a, &ran, 2));
              task.post(new Start(&a, &ran, 3));
              drain(task);
              EXPECT_EQ(a.pendingCount(), 2u);
              EXPECT_EQ(g_hooks.downloads, 1);
              ttest::sleep_ms(3500);
              drain(task);
              EXPECT_EQ(ran.size(), 1u) << "still held";
              ttest::sleep_ms(1000);
              drain(task);
              EXPECT_EQ(ran, (std::vector<int>{10, 21, 31})) << "re-posted once, marked as retried";
              EXPECT_EQ(a.resendCount(), 1u);
              // No assistance client, or its delay not 0: runs at once.
              g_hooks.assistance = false;
              task.post(new Start(&a, &ran, 4));
              g_hooks.assistance = true;
              g_hooks.integrity = 60;
              drain(task);
              task.post(new Start(&a, &ran, 5));
              drain(task);
              EXPECT_EQ(ran.size(), 5u);
              // The modem engine not ready holds too; then the limit of 2 is reached.
              g_hooks.engineDelay = 1;
              task.post(new Start(&a, &ran, 6));
              drain(task);
              EXPECT_EQ(a.pendingCount(), 1u);
              ttest::sleep_ms(1500);
              drain(task);
              EXPECT_EQ(ran.back(), 61);
              EXPECT_EQ(a.resendCount(), 2u);
              task.post(new Start(&a, &ran, 7));
              drain(task);
              EXPECT_EQ(ran.back(), 70) << "the resend limit reached";
              task.stop();
              loc_adapter_set_gate_hooks(LocAdapterGateHooks{});
            }),
            0);
}

}  // namespace
