// Transfer requests on a configured function's pipes: submission rules,
// suspend with and without remote wakeup, the remote-wakeup watchdog,
// abort and stall.
#include <gtest/gtest.h>

#include "core_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CoreRequest = ktest::BootTest;

using usbtest::control;
using usbtest::g_dcd;
using usbtest::g_pipes;
using usbtest::in_stack;

core_t *core() { return static_cast<core_t *>(g_dcd.core); }

void configure() { ASSERT_EQ(control(0x00, 9, 1, 0, 0).rc, 0); }

fd_pipe_desc *in_pipe() { return &g_pipes[0]; }
fd_pipe_desc *out_pipe() { return &g_pipes[1]; }

request_t *req(uint32_t size) {
  request_t *r = core_request_alloc(size, nullptr);
  EXPECT_NE(r, nullptr);
  r->transfer_size = size;
  return r;
}

TEST_F(CoreRequest, SubmittedRequestCannotBeSubmittedAgain) {
  in_stack([] {
    configure();
    request_t *r = req(64);
    ASSERT_EQ(core_send_data(core(), in_pipe(), r), 0);
    ASSERT_EQ(g_dcd.io.size(), 1u);
    EXPECT_EQ(r->status, REQUEST_SUBMITTED);
    EXPECT_EQ(core_send_data(core(), in_pipe(), r), HSU_EBUSY);
    EXPECT_EQ(g_dcd.io.size(), 1u);
    // A zero-length IN request needs no buffer.
    request_t *zlp = core_request_alloc(0, nullptr);
    EXPECT_EQ(core_send_data(core(), in_pipe(), zlp), 0);
    // A non-zero length without a buffer is refused.
    request_t *bad = core_request_alloc(0, nullptr);
    bad->transfer_size = 10;
    EXPECT_EQ(core_read_data(core(), out_pipe(), bad), HSU_EINVAL);
    EXPECT_EQ(core_request_alloc_for_ep0(8193, core()), nullptr);
    request_t *ep0 = core_request_alloc_for_ep0(8192, core());
    ASSERT_NE(ep0, nullptr);
    core_request_free(ep0);  // the core's EP0 buffer stays
    EXPECT_EQ(control(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
  });
}

TEST_F(CoreRequest, RequestsBeforeEnumerationOrOnAnAbortingPipeAreRefused) {
  in_stack([] {
    core_t *c = core();
    request_t *r = req(64);
    configure();
    in_pipe()->status = PIPE_ABORTING;
    EXPECT_EQ(core_send_data(c, in_pipe(), r), HSU_EFAIL);
    in_pipe()->status = PIPE_ENABLED;
    EXPECT_EQ(core_send_data(c, in_pipe(), r), 0);
    core_abort_pipe(c, in_pipe());
    EXPECT_EQ(g_dcd.aborts, 1);
    core_stall_pipe(c, in_pipe(), 1);
    EXPECT_EQ(g_dcd.stalls, 1);
  });
}

TEST_F(CoreRequest, SuspendedBusRefusesDataWithoutRemoteWakeup) {
  in_stack([] {
    configure();
    core_suspend(core());
    EXPECT_EQ(core_send_data(core(), in_pipe(), req(64)), HSU_ESUSPENDED);
    EXPECT_EQ(g_dcd.wakes, 0);
  });
}

TEST_F(CoreRequest, DataDuringSuspendWakesTheHostAndTheWatchdogAbortsUnansweredIn) {
  in_stack([] {
    configure();
    ASSERT_EQ(control(0x00, 3, 1, 0, 0).rc, 0);  // SET_FEATURE(remote wakeup)
    core_suspend(core());
    // OUT is refused even with remote wakeup enabled.
    EXPECT_EQ(core_read_data(core(), out_pipe(), req(512)), HSU_ESUSPENDED);
    request_t *r = req(64);
    ASSERT_EQ(core_send_data(core(), in_pipe(), r), 0);
    EXPECT_EQ(g_dcd.wakes, 1);
    EXPECT_TRUE(g_dcd.io.empty());  // queued until the bus resumes
    EXPECT_EQ(in_pipe()->req_queue, r);
    // The host never resumes: after 2 s the IN pipe is aborted.
    const int aborts = g_dcd.aborts;
    hsu_os_delay_ms(2100);
    EXPECT_GE(g_dcd.aborts, aborts + 2);  // EP0 and the IN pipe
    EXPECT_EQ(in_pipe()->req_queue, nullptr);
  });
}

TEST_F(CoreRequest, ResumeInTimeSendsTheQueuedRequest) {
  in_stack([] {
    configure();
    ASSERT_EQ(control(0x00, 3, 1, 0, 0).rc, 0);
    core_suspend(core());
    request_t *r = req(64);
    ASSERT_EQ(core_send_data(core(), in_pipe(), r), 0);
    hsu_os_delay_ms(100);
    ASSERT_EQ(core_resume(core()), 0);
    ASSERT_EQ(g_dcd.io.size(), 1u);
    EXPECT_EQ(g_dcd.io[0].second, r);
    const int aborts = g_dcd.aborts;
    hsu_os_delay_ms(2100);
    EXPECT_EQ(g_dcd.aborts, aborts);  // the watchdog was stopped
  });
}

// The cable goes while a remote wake-up is in progress and comes back: the
// restart ends the old session's wake-up, so the new session's data goes
// to the controller at once and no watchdog of the old one aborts it.
TEST_F(CoreRequest, RestartAfterAReplugEndsTheWakeupInProgress) {
  in_stack([] {
    configure();
    ASSERT_EQ(control(0x00, 3, 1, 0, 0).rc, 0);
    core_suspend(core());
    ASSERT_EQ(core_send_data(core(), in_pipe(), req(64)), 0);
    ASSERT_EQ(g_dcd.wakes, 1);
    core_disconnect(core());
    core_stop_wakeups(core_get_index(core()));
    configure();
    request_t *r = req(64);
    ASSERT_EQ(core_send_data(core(), in_pipe(), r), 0);
    ASSERT_EQ(g_dcd.io.size(), 1u);
    EXPECT_EQ(g_dcd.io[0].second, r);
    const int aborts = g_dcd.aborts;
    hsu_os_delay_ms(2100);
    EXPECT_EQ(g_dcd.aborts, aborts);
  });
}

// The remote wake-up of a SuperSpeed function: only interfaces the host
// function-suspended ask for a function wake, and only once the host
// enabled function remote wake-up; at high speed nothing is asked.
TEST_F(CoreRequest, FunctionWakeIsAskedForSuspendedInterfacesAtSuperSpeed) {
  struct Case {
    uint8_t speed;
    uint16_t suspend_options;  // FUNCTION_SUSPEND options: bit 0 suspend, bit 1 remote wake-up
    size_t wakes;
  } cases[] = {
      {SPEED_HIGH, 3, 0},   // no function suspend below SuperSpeed
      {SPEED_SUPER, 0, 0},  // not suspended
      {SPEED_SUPER, 1, 0},  // suspended, function remote wake-up not enabled
      {SPEED_SUPER, 3, 1},
  };
  in_stack([&] {
    for (const Case &k : cases) {
      SCOPED_TRACE(testing::Message() << "speed " << int(k.speed) << " options " << k.suspend_options);
      g_dcd.func_wakes.clear();
      ASSERT_EQ(control(0x00, 9, 1, 0, 0, {}, k.speed).rc, 0);
      // SET_FEATURE(FUNCTION_SUSPEND) on interface 0.
      control(0x01, 3, 0, static_cast<uint16_t>(k.suspend_options << 8), 0, {}, k.speed);
      core_function_request_remote_wakeup_all_iface(core_get_index(core()));
      EXPECT_EQ(g_dcd.func_wakes.size(), k.wakes);
      if (!g_dcd.func_wakes.empty()) {
        EXPECT_EQ(g_dcd.func_wakes[0], 0u);
      }
    }
  });
}

}  // namespace
