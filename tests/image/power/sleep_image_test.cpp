// Sleep in the booted image: the idle plugin held at the kernel idle step
// without the enable item; with it, the full cycle entering synthesized
// modes while timers still end on time; a latency vote holding the plugin
// at "SWFI only"; the rail and latency resources' conversions; the
// solver's table edges.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "ULogCore.h"
#include "ULogFront.h"
#include "efs.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "in_process_image.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "sleep.h"
#include "sleep_internal.h"
#include "smd.h"
#include "rtos/rtos.h"
#include "timer.h"
#include "ymra_ftpc.h"
#include "ymra_rm.h"
#include "timetick.h"
#include "usb_idle.h"
#include "zelt.h"
#include "zelt_tick.h"

using testsupport::run_in_process_image;

namespace {

std::string log_text(const char *name) {
  static char buf[65536];
  buf[0] = 0;
  ulog_text_snapshot(ULogCore_FindLog(name), buf, sizeof buf);
  return buf;
}

npa_resource_state state_of(const char *resource) {
  npa_query_result r{};
  EXPECT_EQ(NPA_QUERY_SUCCESS, npa_query_by_name(resource, NPA_QUERY_CURRENT_STATE, &r)) << resource;
  return r.data.state;
}

CLprm *synth_mode(uint32_t i) { return &CLprRegistry_getLpr(sleep_registry(), 0)->modes[i]; }

constexpr const char *kEnableItem = "/nv/item_files/sleep/enable";

TEST(SleepImage, WithoutTheEnableItemIdleOnlyRunsTheKernelIdleStep) {
  EXPECT_EQ(0, run_in_process_image([] {
    EXPECT_EQ(0, sleep_os_enabled());
    EXPECT_EQ(2u, state_of("/sleep/idle/plugin")) << "the start-up holdoff stays";
    EXPECT_EQ(2u, sleep_os_plugin_index());
    // At start-up with no votes the CPU rail's "pc_no_ret" is enabled, so
    // the one-component synthesized mode is; the others wait for the
    // crystal.
    EXPECT_FALSE(CLprm_isDisabled(synth_mode(2)));
    sleep_os_counts before{}, after{};
    sleep_os_get_counts(&before);
    zelt_sleep(50);
    sleep_os_get_counts(&after);
    EXPECT_GT(after.wait_only, before.wait_only);
    EXPECT_EQ(after.modes, before.modes);
  }));
}

// Start-up gives all five logs their buffers; giving them again keeps
// what they hold, and a level above the last is ignored.
TEST(SleepImage, LogsGetTheirBuffersOnce) {
  EXPECT_EQ(0, run_in_process_image([] {
    for (const char *name :
         {"Sleep WarningError", "Sleep Requests", "Sleep Info", "Sleep Profiling", "Sleep Debug"}) {
      ULogHandle h = ULogCore_FindLog(name);
      ASSERT_NE(nullptr, h) << name;
      EXPECT_EQ(1, ulog_buffer_attached(h, ULOG_BUFFER_DATA)) << name;
      EXPECT_EQ(3u, ulog_status(h) & 3u) << name << " created and enabled";
    }
    sleep_log_printf(kLogDebug, 1, "marker %d", 7);
    sleep_log_set_level(kLogDebug);
    sleep_log_set_level(9);
    EXPECT_NE(std::string::npos, log_text("Sleep Debug").find("marker 7"));
  }));
}

// The kernel's idle statistics count a wait up to its wake-up before the
// interrupt that ended it is taken: the timer callback it releases, which
// runs ahead of the idle thread's return (as CPU scaling's load sample
// does), already sees the whole sleep as idle.
TEST(SleepImage, AWaitIsIdleTimeBeforeTheWakeUpsHandlersRun) {
  EXPECT_EQ(0, run_in_process_image([] {
    static zelt_signal_t done;
    static uint64_t seen;
    zelt_signal_init(&done);
    timer_type t{};
    ASSERT_EQ(TE_SUCCESS, timer_def_osal(&t, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                                         (void *)+[](timer_cb_data_type) {
                                           seen = zelt_tick_state_get()->idle_time_total;
                                           zelt_signal_set(&done, 1);
                                         },
                                         0));
    const uint64_t before = zelt_tick_state_get()->idle_time_total;
    ASSERT_EQ(TE_SUCCESS, timer_set_64(&t, 200, 0, TIME_UNIT_MSEC));
    zelt_signal_wait(&done, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    EXPECT_GE(seen - before, 190ull * 19200) << "idle ticks counted when the callback ran: " << seen - before;
    timer_undef(&t);
  }));
}

TEST(SleepImage, LatencyAndRailResourcesConvertTheirVotes) {
  EXPECT_EQ(0, run_in_process_image([] {
    EXPECT_EQ(0xFFFFFFFFu, state_of("/core/cpu/latency")) << "no restriction";
    npa_client_handle lat = npa_create_sync_client("/core/cpu/latency", "test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, lat);
    npa_issue_required_request(lat, 0);
    EXPECT_EQ(0xFFFFFFFFu, state_of("/core/cpu/latency")) << "a vote of 0 is no restriction";
    npa_destroy_client(lat);

    npa_client_handle us = npa_create_sync_client("/core/cpu/latency/usec", "test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, us);
    struct {
      uint32_t usec, sclk;
    } const cases[] = {{31, 1}, {32, 2}, {62, 2}, {63, 3}};
    for (const auto &c : cases) {
      npa_issue_required_request(us, c.usec);
      EXPECT_EQ(c.sclk, state_of("/core/cpu/latency")) << c.usec << " us";
    }
    npa_destroy_client(us);

    // "/rail/vdd_dig": up to 1100 mV the rail may drop to its minimum.
    sleep_lpr *dig = sleep_target_lpr_by_name("vdd_dig");
    ASSERT_NE(nullptr, dig);
    npa_client_handle rail = npa_create_sync_client("/rail/vdd_dig", "test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, rail);
    npa_issue_required_request(rail, 1100);
    EXPECT_EQ(1, dig->modes[0].enabled);
    npa_issue_required_request(rail, 1101);
    EXPECT_EQ(0, dig->modes[0].enabled);
    EXPECT_TRUE(CLprm_isDisabled(synth_mode(0)));
    npa_complete_request(rail);
    EXPECT_EQ(1, dig->modes[0].enabled);

    // "/core/cpu/vdd" held active disables the CPU rail's collapse, and
    // with it every synthesized mode: the registry forbids full sleep.
    npa_client_handle vdd = npa_create_sync_client("/core/cpu/vdd", "test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, vdd);
    npa_issue_required_request(vdd, 1);
    EXPECT_FALSE(CLprRegistry_hasEnabledModes(sleep_registry(), 0));
    npa_complete_request(vdd);
    EXPECT_TRUE(CLprRegistry_hasEnabledModes(sleep_registry(), 0));
    npa_destroy_client(vdd);
    // The diagnostic service's streaming vote holds the same rail.
    sleep_diag_vdd_vote(1);
    EXPECT_FALSE(CLprRegistry_hasEnabledModes(sleep_registry(), 0));
    sleep_diag_vdd_vote(0);
    EXPECT_TRUE(CLprRegistry_hasEnabledModes(sleep_registry(), 0));

    EXPECT_EQ(1, sleep_lpr_register_by_name("no_such_lpr", nullptr));
    EXPECT_NE(std::string::npos, log_text("Sleep WarningError").find("Sleep LPR not found"));
  }));
}

TEST(SleepImage, SolverTableEdges) {
  EXPECT_EQ(0, run_in_process_image([] {
    struct {
      uint64_t duration;
      int row;  // -1: none
    } const cases[] = {{177275, 0}, {177274, 1}, {170369, 1}, {170368, 2}, {65000, 2}, {64999, -1}, {~0ull, 0}};
    for (const auto &c : cases) {
      const sleep_lut_row *row = sleep_lut_find_row(c.duration, 0);
      if (c.row < 0) {
        EXPECT_EQ(nullptr, row) << c.duration;
      }
      else EXPECT_EQ(sleep_lut_row_at((uint32_t)c.row), row) << c.duration;
    }
    // Row 1 never offers the crystal-only mode.
    const sleep_lut_row *row1 = sleep_lut_row_at(1);
    EXPECT_EQ(synth_mode(0), row1->modes[0]);
    EXPECT_EQ(synth_mode(2), row1->modes[1]);
    EXPECT_EQ(nullptr, row1->modes[2]);
    // A remembered row updates its statistics without a search.
    const uint32_t hits = sleep_lut_row_at(2)->hits;
    sleep_lut_find_row(70000, 0);
    sleep_lut_find_row(80000, 0);
    EXPECT_EQ(hits + 2, sleep_lut_row_at(2)->hits);
    EXPECT_LE(sleep_lut_row_at(2)->shortest, 70000u);

    struct {
      uint64_t min_duration;
      uint32_t budget, min_latency;
      int too_short;
    } const shorts[] = {{3296 + 100, ~0u, 100, 1}, {3297 + 100, ~0u, 100, 0}, {2082, ~0u, 0, 1},
                        {100000, 1224 + 100, 100, 1}, {100000, 1225 + 100, 100, 0}};
    for (const auto &s : shorts)
      EXPECT_EQ(s.too_short, sleep_os_too_short(s.min_duration, s.budget, s.min_latency)) << s.min_duration;
  }));
}

// The channel driver's interrupt of a processor across a collapse: the
// power processor's line off the controller while suspended, and back,
// raised once, at the resume; the indexes and processors it cannot serve.
TEST(SleepImage, ChannelInterruptSuspendsAndResumes) {
  EXPECT_EQ(0, run_in_process_image([] {
    constexpr uint32_t kRpmHost = 6, kRpmLine = 202;
    struct {
      uint32_t host;
      int32_t suspend, resume;
    } const refused[] = {{7, SMD_IRQ_BAD_HOST, SMD_IRQ_BAD_HOST},
                         {0xFFFFFFFFu, SMD_IRQ_BAD_HOST, SMD_IRQ_BAD_HOST},
                         {3, SMD_IRQ_BAD_HOST, 0}};  // no line: nothing suspended, nothing to resume
    for (const auto &c : refused) {
      EXPECT_EQ(c.suspend, smd_irq_suspend(c.host)) << c.host;
      EXPECT_EQ(0, smd_irq_is_suspended(c.host)) << c.host;
      EXPECT_EQ(c.resume, smd_irq_resume(c.host)) << c.host;
    }
    ASSERT_EQ(1, hw_intc_is_enabled(kRpmLine));
    EXPECT_EQ(0, smd_irq_resume(kRpmHost)) << "not suspended: nothing to do";
    ASSERT_EQ(0, smd_irq_suspend(kRpmHost));
    EXPECT_EQ(1, smd_irq_is_suspended(kRpmHost));
    EXPECT_EQ(0, hw_intc_is_enabled(kRpmLine)) << "the far side's interrupt does not reach the core";
    EXPECT_EQ(0, smd_irq_suspend(kRpmHost)) << "already suspended";
    // Masked, the raise stays pending where it can be seen.
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    const int32_t resumed = smd_irq_resume(kRpmHost);
    const int pending = hw_intc_is_pending(kRpmLine);
    rtos_interrupt_control(posture);
    ASSERT_EQ(0, resumed);
    EXPECT_EQ(1, pending) << "raised once for what came meanwhile";
    EXPECT_EQ(0, smd_irq_is_suspended(kRpmHost));
    EXPECT_EQ(1, hw_intc_is_enabled(kRpmLine));
  }));
}

// The power model runs at the rails the power processor holds: a corner
// voted on the logic rail reaches the stand-in as a level, and the
// model's level and running current follow it.
TEST(SleepImage, ThePowerModelFollowsTheRailsThePowerProcessorHolds) {
  EXPECT_EQ(0, run_in_process_image([] {
    // The CPU parked at 499.2 MHz: its own vote on the rail is then
    // NOMINAL, below the test's.
    npa_client_handle cpu = npa_create_sync_client("/clk/cpu.test", "power_model_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, cpu);
    npa_issue_required_request(cpu, 450000);
    npa_client_handle cx = npa_create_sync_client("/vdd/cx", "power_model_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, cx);
    const auto model_level_becomes = [](uint32_t want) {
      hw_power_stats st{};
      for (int i = 0; i < 500; i++) {
        hw_power_get_stats(&st);
        if (st.logic_level == want) break;
        zelt_sleep(1);
      }
      return st;
    };
    npa_issue_required_request(cx, 9);
    const hw_power_stats turbo = model_level_becomes(384);
    EXPECT_EQ(384u, turbo.logic_level);
    npa_issue_required_request(cx, 0);
    const hw_power_stats nominal = model_level_becomes(256);
    EXPECT_EQ(256u, nominal.logic_level);
    EXPECT_GT(turbo.current_ua, nominal.current_ua) << "the same rate costs more at the higher rail";
    npa_complete_request(cx);
    npa_complete_request(cpu);
  }));
}

// The enable item as start-up's end finds it: written, then the end of
// start-up's check run (the image boots once per process, with an empty
// file system).
void enable_by_item() {
  ASSERT_EQ(0, efs_put(kEnableItem, "1", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644));
  sleep_startup_done();
}

// Deep sleep with nothing to do: the crystal-off modes hand the core to the
// power processor, and a non-deferrable timer still ends on time.
// slack_ms: how late the timer may end. On virtual time the wake-up is
// exact; on the host's clock a loaded test machine may deschedule the
// image for a while, so that variant checks the road (held frames, the
// wake-up record's time), not the lateness figure.
// quiet: on virtual time nothing but the timer wakes the core, so no
// wake-up comes before its time, the average current falls and the
// power processor's record of the wake-up is in the log. On the host's
// clock the image's own traffic may wake it, a descheduled image counts
// as running, and a cycle that finds a message in flight to the power
// processor sleeps without handing over.
void deep_sleep_wakes_on_time(uint32_t slack_ms, bool quiet) {
    // The AT port's UART runs its core clock from the crystal: an open
    // port must not keep the crystal on through deep sleep.
    const auto at_uart_clock_on = [] {
      hw_clock_state s{};
      return hw_clock_get("gcc_blsp1_uart1_apps_clk", &s) == 0 && s.on;
    };
    for (int i = 0; i < 5000 && !at_uart_clock_on(); i++) zelt_sleep(1);
    EXPECT_TRUE(at_uart_clock_on()) << "the AT port opened its UART";
    enable_by_item();
    EXPECT_EQ(1, sleep_os_enabled()) << log_text("Sleep Debug");
    EXPECT_EQ(0u, sleep_os_plugin_index()) << "the holdoff ended";
    // No host on this bus: the USB stack releases its clocks and the
    // crystal when its low-power entry comes, a second after it saw VBUS low.
    ASSERT_TRUE(wait_for_usb_low_power());
    for (int i = 0; i < 3000 && state_of("/xo/cxo") != 0; i++) zelt_sleep(1);
    EXPECT_EQ(0u, state_of("/xo/cxo")) << "no clock holds the crystal through sleep" << log_text("usb_bus");
    // A cycle that finds a message in flight to the power processor sleeps
    // without handing over, and on virtual time one cycle is the whole
    // sleep: the answers to the votes above come first (the stand-in
    // answers on the host's clock).
    for (int i = 0; i < 3000 && !rpm_no_msg_in_flight(); i++) zelt_sleep(1);
    EXPECT_TRUE(rpm_no_msg_in_flight()) << "the power processor answered every message";
    sleep_os_counts before{};
    sleep_os_get_counts(&before);
    rpm_standin_sleep_stats rpm0{}, rpm1{};
    ASSERT_EQ(0, rpm_standin_sleep(&rpm0));
    hw_power_stats pw0{}, pw1{};
    hw_power_get_stats(&pw0);
    // A non-deferrable 2 s sleep ends at its time: with the crystal off the
    // timer frames are held, so only the wake-up record's time wakes it.
    const uint64_t t0 = timetick_get();
    timer_sleep(2000, TIME_UNIT_MSEC, 1);
    const uint64_t took = timetick_get() - t0;
    // Read at once: on the host's clock the cycles after the wake-up soon
    // push the wake-up's lines out of the 4 KB logs.
    const std::string info = log_text("Sleep Info");
    const std::string profiling = log_text("Sleep Profiling");
    EXPECT_GE(took, 2000ull * 19200);
    EXPECT_LT(took, (2000ull + slack_ms) * 19200);
    sleep_os_counts after{};
    sleep_os_get_counts(&after);
    EXPECT_GT(after.modes, before.modes);
    ASSERT_EQ(0, rpm_standin_sleep(&rpm1));
    hw_power_get_stats(&pw1);
    EXPECT_GT(rpm1.handovers, rpm0.handovers);
    EXPECT_GT(rpm1.xo_off, rpm0.xo_off) << "the crystal's sleep vote reached the power processor";
    EXPECT_EQ(1, rpm1.last_reason) << "woken by the wake-up block's timer";
    EXPECT_GT(rpm1.timer_wakes, rpm0.timer_wakes);
    if (quiet) {
      EXPECT_EQ(rpm0.rude_wakes, rpm1.rude_wakes) << "the answers to the hand-over did not end the collapse";
    }
    EXPECT_EQ(0, smd_irq_is_suspended(6)) << "the exit resumed the power processor's channel interrupt";
    EXPECT_EQ(1, hw_intc_is_enabled(202));
    EXPECT_GE(rpm1.wake_at, t0);
    EXPECT_LE(rpm1.wake_at, t0 + took);
    EXPECT_GT(pw1.entries[HW_CORE_COLLAPSE], pw0.entries[HW_CORE_COLLAPSE]);
    EXPECT_GT(pw1.xo_off_entries, pw0.xo_off_entries);
    EXPECT_GT(pw1.ticks[HW_CORE_COLLAPSE] - pw0.ticks[HW_CORE_COLLAPSE], 1000ull * 19200)
        << "most of the 2 s collapsed";
    if (quiet) {
      EXPECT_LT(pw1.average_ua, pw0.average_ua) << "sleeping lowers the average current";
    }
    EXPECT_EQ(1, sleep_target_lpr_by_name("cxo")->registered) << "the clock driver's crystal";
    EXPECT_NE(std::string::npos, info.find("Entering modes"));
    EXPECT_NE(std::string::npos, info.find("Exiting modes"));
    if (quiet) {
      EXPECT_NE(std::string::npos, profiling.find("RPM stats (wakeup_ind: 0x")) << "the power processor's record: " << profiling;
    }
}

TEST(SleepEnabled, IdleEntersModesAndTimersStillEndOnTime) {
  EXPECT_EQ(0, run_in_process_image([] {
    deep_sleep_wakes_on_time(5, true);
    EXPECT_EQ(std::string::npos, log_text("Sleep WarningError").find("Late sleep exit")) << log_text("Sleep WarningError");
  }));
}

TEST(SleepEnabled, OnHostTimeTheWakeUpRecordEndsTheTimerOnTime) {
  testsupport::InProcessImageOptions opt;
  opt.virtual_time = false;
  EXPECT_EQ(0, run_in_process_image([] { deep_sleep_wakes_on_time(500, false); }, opt));
}

// A precise sleep does not wait for the timer service's callbacks: after a
// deep sleep the wake-up expires the deferrable timers that came due
// meanwhile, and their callbacks keep the slave task busy as the sleep's
// own expiry comes. A callback that holds the slave for a second stands in
// for that work; the 200 ms sleep armed after it still ends at its time.
TEST(SleepEnabled, APreciseSleepEndsWhileTheTimerSlaveIsBusy) {
  EXPECT_EQ(0, run_in_process_image([] {
    enable_by_item();
    static zelt_signal_t release, held;
    zelt_signal_init(&release);
    zelt_signal_init(&held);
    timer_type busy{};
    ASSERT_EQ(TE_SUCCESS, timer_def_osal(&busy, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                                         (void *)+[](timer_cb_data_type) {
                                           zelt_signal_set(&held, 1);
                                           uint32_t bits = 0;
                                           zelt_signal_wait_timed(&release, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR,
                                                                  &bits, 1000ull * 19200);
                                         },
                                         0));
    ASSERT_EQ(TE_SUCCESS, timer_set_64(&busy, 10, 0, TIME_UNIT_MSEC));
    zelt_signal_wait(&held, 1, ZELT_SIGNAL_ANY);
    const uint64_t t0 = timetick_get();
    timer_sleep(200, TIME_UNIT_MSEC, 1);
    const uint64_t took = timetick_get() - t0;
    EXPECT_GE(took, 200ull * 19200);
    EXPECT_LT(took, 1000ull * 19200) << "the sleep waited for the slave's callback";
    zelt_signal_set(&release, 1);
    timer_sleep(10, TIME_UNIT_MSEC, 1);
    timer_undef(&busy);
  }));
}

// No cycle plans to sleep past the first timer that may wake the core: on
// the host's clock the counter moves between the timer service's answer
// and the cycle's own now, so a duration added to the wrong instant shows
// as a hard deadline after the timer's expiry (a late wake-up). Every
// "Entering modes" line of a cycle that began before the expiry must name
// a deadline at or before it.
TEST(SleepEnabled, OnHostTimeNoCycleDeadlineFallsAfterTheFirstTimer) {
  testsupport::InProcessImageOptions opt;
  opt.virtual_time = false;
  EXPECT_EQ(0, run_in_process_image([] {
    enable_by_item();
    ASSERT_EQ(0u, sleep_os_plugin_index());
    ASSERT_TRUE(wait_for_usb_low_power()) << "a quiet image: the USB stack's start-up is over";
    // And the rest of start-up: on a loaded host it can keep the core busy
    // well past the timer below, leaving no cycle to judge. Once a cycle
    // has entered modes the image is idle.
    sleep_os_counts c0{}, c{};
    sleep_os_get_counts(&c0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (c = c0; c.modes == c0.modes && std::chrono::steady_clock::now() < end; sleep_os_get_counts(&c)) zelt_sleep(10);
    ASSERT_GT(c.modes, c0.modes) << "the image went idle";
    // The timer's callback reads the log at the expiry, before the cycles
    // after it push the earlier ones out of the 4 KB log.
    static std::string info;
    static std::atomic<bool> read{false};
    info.clear();
    read = false;
    timer_type t{};
    ASSERT_EQ(TE_SUCCESS, timer_def_osal(&t, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                                         (void *)+[](timer_cb_data_type) {
                                           info = log_text("Sleep Info");
                                           read = true;
                                         }, 0));
    ASSERT_EQ(TE_SUCCESS, timer_set_64(&t, 400, 0, TIME_UNIT_MSEC));
    const uint64_t expiry = timer_get_expiry(&t);
    ASSERT_NE(0u, expiry);
    // A longer wait: the timer is the first that may wake the core. (A
    // deferrable one would not end on a quiet image: nothing after the
    // timer wakes the core in time for it.)
    timer_sleep(600, TIME_UNIT_MSEC, 1);
    ASSERT_TRUE(read);
    unsigned checked = 0;
    for (size_t p = info.find("Entering modes"); p != std::string::npos; p = info.find("Entering modes", p + 1)) {
      unsigned long long hard = 0, backoff_deadline = 0, backoff = 0, duration = 0;
      ASSERT_EQ(4, std::sscanf(info.c_str() + p,
                               "Entering modes (hard deadline: 0x%llx) (backoff deadline: 0x%llx) (backoff: 0x%llx) "
                               "(sleep duration: 0x%llx)",
                               &hard, &backoff_deadline, &backoff, &duration));
      const unsigned long long began = backoff_deadline - duration;
      if (began >= expiry) continue;
      checked++;
      EXPECT_LE(hard, expiry) << "a cycle that began at 0x" << std::hex << began << " slept past the timer";
    }
    EXPECT_NE(0u, checked) << info;
    timer_undef(&t);
  }, opt));
}

// An FTP handle's latency vote ("FTPC_client") holds the idle plugin at
// "SWFI only" while the handle exists.
TEST(SleepEnabled, AnFtpHandleHoldsTheWaitAtClockGating) {
  EXPECT_EQ(0, run_in_process_image([] {
    enable_by_item();
    // The FTP client takes its handles once the module API's support tasks run.
    while (!(ymra_rm_ready_word() & (1u << 1))) zelt_sleep(1);
    ymra_ftpc_handle h = nullptr;
    ASSERT_EQ(1, ymra_ftpc_init(&h, [](ymra_ftpc_handle, uint32_t, uint16_t, void *, void *) {}, nullptr));
    EXPECT_EQ(1u, sleep_os_plugin_index());
    EXPECT_NE(std::string::npos, log_text("Sleep Requests").find("(plugin: SWFI only)"));
    sleep_os_counts before{}, after{};
    sleep_os_get_counts(&before);
    timer_sleep(500, TIME_UNIT_MSEC, 1);
    sleep_os_get_counts(&after);
    EXPECT_EQ(before.modes, after.modes);
    EXPECT_GT(after.swfi, before.swfi);
    EXPECT_EQ(1, ymra_ftpc_deinit(h));
    EXPECT_EQ(0u, sleep_os_plugin_index());
  }));
}

}  // namespace
