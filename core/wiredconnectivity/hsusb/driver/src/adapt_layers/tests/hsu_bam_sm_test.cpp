// The BAM flow state machine driven event by event: the bus's paths with
// the pipe operations they make, the filters, the reset redirection, the
// active flag, and injected events the machine cannot take.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hsu_bam_sm.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "jos_internal.h"
#include "kernel_harness.h"
#include "time_harness.h"

namespace {

std::string g_ops;
int g_ecm_held = 0;
std::vector<uint32_t> g_ready;

void note(const char *what) { g_ops += g_ops.empty() ? what : std::string(" ") + what; }

const hsu_bam_sm_ops kOps = {
    [] { note("all_on"); },  [] { note("all_off"); },  [] { note("peer_on"); }, [] { note("peer_off"); },
    [] { note("reset"); },   [] { note("endless"); },  [] { return g_ecm_held; },
};

constexpr uint32_t host(uint32_t code) { return HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_HOST_READY, code); }
constexpr uint32_t bus(uint32_t code) { return HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_BUS, code); }
constexpr uint32_t kRise = host(HSU_HOST_READY_RISE_EVT), kFall = host(HSU_HOST_READY_FALL_EVT),
                   kSuspend = bus(HSU_BUS_SUSPEND_EVT), kResume = bus(HSU_BUS_RESUME_EVT),
                   kReset = bus(HSU_BUS_RESET_EVT), kConfigured = bus(HSU_BUS_CONFIGURED_EVT);

struct Step {
  uint32_t event;
  int result;
  uint8_t state;
  const char *ops;  // the pipe operations it made, in order
};

void fresh(bool active) {
  hsu_bam_sm_init();
  hsu_bam_sm_set_ops(&kOps);
  hsu_bam_sm_set_active(active ? 1 : 0);
  hsu_bam_sm_set_device_ready_cb([](uint32_t r) { g_ready.push_back(r); });
  g_ops.clear();
  g_ready.clear();
  g_ecm_held = 0;
}

void walk(const char *name, bool active, const std::vector<Step> &steps) {
  fresh(active);
  for (size_t i = 0; i < steps.size(); i++) {
    g_ops.clear();
    const Step &s = steps[i];
    EXPECT_EQ(hsu_bam_sm_transition(s.event), s.result) << name << " step " << i;
    EXPECT_EQ(hsu_bam_sm_state(), s.state) << name << " step " << i << ": "
                                           << hsu_bam_sm_state_name(hsu_bam_sm_state());
    EXPECT_EQ(g_ops, s.ops) << name << " step " << i;
  }
}

int run(const std::function<void()> &body) {
  return ttest::run([&] {
    hsu_os_sync_init();
    hsu_al_lock_leave();
    hsu_os_bus_init();  // the suspend entry schedules the bus's low-power timer
    body();
  });
}

constexpr int T = HSU_BAM_SM_TAKEN, D = HSU_BAM_SM_DISCARDED, R = HSU_BAM_SM_REFUSED;

TEST(HsuBamSm, BusPathsMoveThePipes) {
  ASSERT_EQ(run([] {
              walk("enumerate, configure, suspend, resume, host gone", true,
                   {{kRise, T, ENUMERATION_WITH_AP, ""},
                    {kSuspend, D, ENUMERATION_WITH_AP, ""},  // the filter drops it
                    {kConfigured, T, FLOW_ENABLED_STATE, "peer_off reset all_on peer_on endless"},
                    {kSuspend, T, FLOW_DISABLED_FROM_SUSPEND, ""},
                    {kResume, T, FLOW_ENABLED_STATE, "endless"},
                    {kFall, T, FLOW_DISABLED_FROM_FORCE_SHUTDOWN, "peer_off all_off"}});
              EXPECT_EQ(g_ready, (std::vector<uint32_t>{1, 0}));
              walk("suspended, then configured again or host gone", true,
                   {{kRise, T, ENUMERATION_WITH_AP, ""},
                    {kConfigured, T, FLOW_ENABLED_STATE, "peer_off reset all_on peer_on endless"},
                    {kSuspend, T, FLOW_DISABLED_FROM_SUSPEND, ""},
                    {kReset, D, FLOW_DISABLED_FROM_SUSPEND, ""},
                    {kConfigured, T, FLOW_ENABLED_STATE, "peer_on all_on endless"},
                    {kSuspend, T, FLOW_DISABLED_FROM_SUSPEND, ""},
                    {kFall, T, FLOW_DISABLED_FROM_FORCE_SHUTDOWN, "peer_off all_off"},
                    {kFall, D, FLOW_DISABLED_FROM_FORCE_SHUTDOWN, ""}});
              // A reset lands in the forced shutdown without the suspend
              // entry; configured from there resets the BAM.
              walk("reset while enabled", true,
                   {{kRise, T, ENUMERATION_WITH_AP, ""},
                    {kConfigured, T, FLOW_ENABLED_STATE, "peer_off reset all_on peer_on endless"},
                    {kReset, T, FLOW_DISABLED_FROM_FORCE_SHUTDOWN, ""},
                    {kConfigured, T, FLOW_ENABLED_STATE, "peer_off reset all_on peer_on endless"}});
              // Not active: configured after enumeration leaves the BAM alone.
              walk("not active", false,
                   {{kRise, T, ENUMERATION_WITH_AP, ""}, {kConfigured, T, FLOW_ENABLED_STATE, ""}});
              fresh(true);
              g_ecm_held = 1;
              EXPECT_EQ(hsu_bam_sm_transition(kRise), T);
              EXPECT_EQ(hsu_bam_sm_transition(kConfigured), T);
              EXPECT_EQ(g_ops, "") << "an Ethernet flow flag held";
            }),
            0);
}

// Injected values the machine cannot take are refused and change nothing;
// the bus events go on afterwards.
TEST(HsuBamSm, EventsItCannotTakeAreRefused) {
  ASSERT_EQ(run([] {
              struct Case {
                const char *what;
                uint32_t event;
              };
              const Case kCases[] = {
                  {"nil", HSU_BAM_SM_NIL_EVT},
                  {"code 7, no group", HSU_IPA_SUSPEND_COMPLETE_IND_EVT},
                  {"timer", HSU_TIMER_EVT},
                  {"unknown code", bus(0x1234)},
                  {"group without a transition", HSU_BAM_SM_EVENT(9, HSU_HOST_READY_RISE_EVT)},
                  {"code the entry does not expect", HSU_BAM_SM_EVENT(1, HSU_TIMER_EVT)},
                  {"second rise", kRise},
              };
              for (const Case &c : kCases) {
                fresh(true);
                ASSERT_EQ(hsu_bam_sm_transition(kRise), T);
                g_ops.clear();
                EXPECT_EQ(hsu_bam_sm_inject(c.event), R) << c.what;
                EXPECT_EQ(hsu_bam_sm_transition(c.event), R) << c.what;
                EXPECT_EQ(hsu_bam_sm_state(), ENUMERATION_WITH_AP) << c.what;
                EXPECT_EQ(hsu_bam_sm_prev_state(), FLOW_DISABLED_FROM_FORCE_SHUTDOWN) << c.what;
                EXPECT_EQ(g_ops, "") << c.what;
                EXPECT_EQ(hsu_bam_sm_transition(kConfigured), T) << c.what;
                EXPECT_EQ(hsu_bam_sm_state(), FLOW_ENABLED_STATE) << c.what;
              }
              // Rise while enabled: group 1 leads to the forced shutdown,
              // whose entry takes only a fall.
              EXPECT_EQ(hsu_bam_sm_transition(kRise), R);
              EXPECT_EQ(hsu_bam_sm_state(), FLOW_ENABLED_STATE);
            }),
            0);
}

// The bus notification: reset only while active, modes 2 and 3 nothing.
TEST(HsuBamSm, BusModesBecomeEventsInTheTask) {
  ASSERT_EQ(run([] {
              static std::function<void()> task = [] { hsu_al_task_main(0); };
              ktest::spawn("hsu_al_task", ktest::kBodyPriority + 1, &task);
              fresh(false);
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_CONNECTED, nullptr);
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_CONFIGURED, nullptr);
              ttest::sleep_ms(10);
              EXPECT_EQ(hsu_bam_sm_state(), FLOW_ENABLED_STATE);
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_RESET, nullptr);  // not active: none
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_RESUMED, nullptr);
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_UNCONFIGURED, nullptr);
              ttest::sleep_ms(10);
              EXPECT_EQ(hsu_bam_sm_state(), FLOW_ENABLED_STATE);
              hsu_bam_sm_set_active(1);
              hsu_bam_sm_notify_bus_event(HSU_BUS_MODE_RESET, nullptr);
              ttest::sleep_ms(10);
              EXPECT_EQ(hsu_bam_sm_state(), FLOW_DISABLED_FROM_FORCE_SHUTDOWN);
              EXPECT_EQ(hsu_bam_sm_inject(kRise), T);
              ttest::sleep_ms(10);
              EXPECT_EQ(hsu_bam_sm_state(), ENUMERATION_WITH_AP);
            }),
            0);
}

}  // namespace
