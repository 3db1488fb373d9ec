// The RPM client over the G-Link transport to the power processor's
// stand-in: what goes on the wire, what is cached, the message queue's
// order rules, rejections and version-0 answers, and the bounded start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ULogFront.h"
#include "dsr.h"
#include "err.h"
#include "glink.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "xport_rpm.h"
#include "zelt_tick.h"
#include "hw/hw.h"

namespace {

// Each case stands for a fresh boot.
using RpmClient = ktest::BootTest;
using RpmClientDeathTest = ktest::BootTest;

constexpr uint32_t kClk = RPM_FOURCC('c', 'l', 'k', 'a');
constexpr uint32_t kKhz = RPM_FOURCC('K', 'H', 'z', 0);

void boot(bool with_rpm = true) {
  modem_hw_install();
  if (with_rpm) {
    ASSERT_EQ(0, rpm_standin_start());
  }
  dsr_init();
  glink_init();
  xport_rpm_init();
  rpm_init();
}

int run(const std::function<void()> &body) {
  return ktest::run_in_kernel([&] {
    boot();
    body();
  });
}

std::string rpm_log() {
  static char buf[8192];
  ulog_text_snapshot(ULogCore_FindLog("RPMMasterLog"), buf, sizeof buf);
  return buf;
}

uint32_t post(uint32_t set, uint32_t id, uint32_t value) {
  kvp_t *k = kvp_create(0);
  kvp_put(k, kKhz, 4, &value);
  const uint32_t msg = rpm_post_request(set, kClk, id, k);
  kvp_destroy(k);
  return msg;
}

// Waits (kernel time) until the stand-in has seen n requests.
bool requests_seen(uint32_t n) {
  for (int i = 0; i < 2000 && rpm_standin_request_count() < n; i++) zelt_sleep(1);
  return rpm_standin_request_count() >= n;
}

TEST_F(RpmClient, ActiveRequestOnTheWireAndChangesOnly) {
  EXPECT_EQ(0, run([] {
    EXPECT_TRUE(rpm_is_up());
    EXPECT_TRUE(npa_resource_available("/init/rpm"));
    const uint32_t m1 = post(RPM_ACTIVE_SET, 0x1234, 19200);
    ASSERT_NE(0u, m1);
    rpm_barrier(m1);
    EXPECT_EQ(0u, post(RPM_ACTIVE_SET, 0x1234, 19200));  // the same value: nothing sent
    ASSERT_TRUE(requests_seen(1));
    rpm_standin_req r{};
    ASSERT_EQ(0, rpm_standin_request(0, &r));
    // Header {length 24, request, version 1, id, "clka", data 12, id 0x234 | set 0} and one pair.
    const uint8_t expect[28] = {24,  0,   0,   1,   (uint8_t)m1, 0, 0, 0, 'c', 'l', 'k', 'a', 12, 0,
                                0x34, 0x02, 'K', 'H', 'z', 0,    4, 0, 0, 0, 0x00, 0x4B, 0, 0};
    ASSERT_EQ(28u, r.bytes);
    EXPECT_EQ(0, std::memcmp(expect, r.raw, 28));
    uint32_t v = 0;
    EXPECT_EQ(4, rpm_standin_value(kClk, 0x234, RPM_ACTIVE_SET, kKhz, &v, 4));
    EXPECT_EQ(19200u, v);
    // A zero-length value for a key never sent changes nothing.
    kvp_t *k = kvp_create(0);
    kvp_put(k, RPM_FOURCC('n', 'e', 'w', 0), 0, nullptr);
    EXPECT_EQ(0u, rpm_post_request(RPM_ACTIVE_SET, kClk, 0x1234, k));
    // A null buffer after a value: a full invalidation with no data.
    const uint32_t m2 = rpm_post_request(RPM_ACTIVE_SET, kClk, 0x1234, nullptr);
    ASSERT_NE(0u, m2);
    rpm_barrier(m2);
    ASSERT_TRUE(requests_seen(2));
    ASSERT_EQ(0, rpm_standin_request(1, &r));
    EXPECT_EQ(16u, r.bytes);
    EXPECT_EQ(12u, smem_le16(r.raw));
    EXPECT_EQ(0u, smem_le16(r.raw + 12));
    EXPECT_EQ(-1, rpm_standin_value(kClk, 0x234, RPM_ACTIVE_SET, kKhz, nullptr, 0));
    EXPECT_EQ(0u, rpm_post_request(3, kClk, 1, k));  // no such set
    kvp_destroy(k);
    EXPECT_TRUE(rpm_is_mq_empty());
  }));
}

// The RPM transport's own events stay out of the G-Link log unless its
// bit of the log filter's mask is set.
TEST_F(RpmClient, TransportEventsReachTheGlinkLogOnlyWithTheirMaskBit) {
  EXPECT_EQ(0, run([] {
    static char buf[20000];
    const auto rpm_lines = [] {
      const std::string text(buf, glink_log_snapshot(0, buf, sizeof buf));
      for (size_t at = text.find("[GLINK_EVENT_XPORT_INTERNAL, "); at != std::string::npos;
           at = text.find("[GLINK_EVENT_XPORT_INTERNAL, ", at + 1))
        if (text.substr(at, text.find(']', at) - at).find(", RPM, rpm, ") != std::string::npos) return true;
      return false;
    };
    rpm_barrier(post(RPM_ACTIVE_SET, 1, 100));
    EXPECT_FALSE(rpm_lines());
    ASSERT_EQ(0, glink_log_filter_set(nullptr, nullptr, GLINK_LOG_FILTER_XPORT_DEFAULT | 0x1u));
    rpm_barrier(post(RPM_ACTIVE_SET, 1, 200));
    EXPECT_TRUE(rpm_lines());
  }));
}

TEST_F(RpmClient, SleepAndNextActiveWaitForTheSync) {
  EXPECT_EQ(0, run([] {
    EXPECT_EQ(0u, post(RPM_SLEEP_SET, 1, 100));
    EXPECT_EQ(0u, post(RPM_NEXT_ACTIVE_SET, 1, 200));
    EXPECT_EQ(0u, post(RPM_NEXT_ACTIVE_SET, 2, 300));
    EXPECT_EQ(28u + 12u, rpm_get_request_size(RPM_NEXT_ACTIVE_SET, kClk, 1));
    EXPECT_EQ(0u, rpm_standin_request_count());
    const uint32_t s = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_NE(0u, s);
    rpm_barrier(s);
    const uint32_t n = rpm_force_sync(RPM_NEXT_ACTIVE_SET);
    ASSERT_NE(0u, n);
    rpm_churn_queue(n);
    EXPECT_TRUE(rpm_is_mq_empty());
    ASSERT_TRUE(requests_seen(3));
    uint32_t v = 0;
    rpm_standin_value(kClk, 1, RPM_SLEEP_SET, kKhz, &v, 4);
    EXPECT_EQ(100u, v);
    rpm_standin_value(kClk, 2, RPM_NEXT_ACTIVE_SET, kKhz, &v, 4);
    EXPECT_EQ(300u, v);
    EXPECT_EQ(0u, rpm_force_sync(RPM_SLEEP_SET));  // nothing dirty any more
  }));
}

TEST_F(RpmClient, AcksOutOfOrderRetireOnlyWithTheOldest) {
  EXPECT_EQ(0, run([] {
    rpm_standin_hold();
    for (uint32_t id = 1; id <= 3; id++) post(RPM_SLEEP_SET, id, id);
    const uint32_t last = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_TRUE(requests_seen(3));
    const uint32_t first = last - 2, second = last - 1;
    bool returned = false;
    std::function<void()> waiter = [&] {
      rpm_barrier(second);
      returned = true;
    };
    ktest::spawn("barrier", 90, &waiter);
    zelt_sleep(2);
    EXPECT_FALSE(returned);
    const uint32_t order1[2] = {last, second};
    ASSERT_EQ(0, rpm_standin_release(order1, 2));
    // 3 and 2 are acknowledged but 1 is not: nothing retires.
    zelt_sleep(5);
    EXPECT_FALSE(returned);
    EXPECT_FALSE(rpm_is_mq_empty());
    ASSERT_EQ(0, rpm_standin_release(&first, 1));
    for (int i = 0; i < 500 && !returned; i++) zelt_sleep(1);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(rpm_is_mq_empty());
    const std::string log = rpm_log();
    EXPECT_NE(std::string::npos, log.find("rpm_retire_msg")) << log;
  }));
}

TEST_F(RpmClient, AThirdActiveRequestWaitsForAnAcknowledgement) {
  EXPECT_EQ(0, run([] {
    rpm_standin_hold();
    const uint32_t a = post(RPM_ACTIVE_SET, 1, 1), b = post(RPM_ACTIVE_SET, 2, 2), c = post(RPM_ACTIVE_SET, 3, 3);
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(b + 1, c);
    ASSERT_TRUE(requests_seen(2));
    zelt_sleep(5);
    EXPECT_EQ(2u, rpm_standin_request_count());  // the third is held here
    EXPECT_NE(std::string::npos, rpm_log().find("rpm_holding_message"));
    ASSERT_EQ(0, rpm_standin_release(nullptr, 0));
    rpm_barrier(c);
    EXPECT_EQ(3u, rpm_standin_request_count());
  }));
}

TEST_F(RpmClient, RejectionsAndVersionZeroAnswersComplete) {
  EXPECT_EQ(0, run([] {
    rpm_standin_nack(kClk, 7, 4);
    const uint32_t m = post(RPM_ACTIVE_SET, 7, 1);
    rpm_barrier(m);  // a rejection still completes
    EXPECT_NE(std::string::npos, rpm_log().find("(error: resource does not exist)")) << rpm_log();
    rpm_standin_set_v0(1);
    const uint32_t v0 = post(RPM_ACTIVE_SET, 8, 1);
    rpm_barrier(v0);
    rpm_standin_nack(kClk, 8, 2);
    const uint32_t v0n = post(RPM_ACTIVE_SET, 8, 2);
    rpm_barrier(v0n);
    const std::string log = rpm_log();
    EXPECT_NE(std::string::npos, log.find("rpm_msg_v0")) << log;
    EXPECT_NE(std::string::npos, log.find("(error: \"reason 2\")")) << log;
    EXPECT_TRUE(rpm_is_mq_empty());
  }));
}

TEST_F(RpmClientDeathTest, ASilentRpmStopsStartUpNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ktest::run_in_kernel([] {
                ktest::echo_console();
                boot(false);  // no table of contents: no transport to the RPM
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "RPM did not open rpm_requests");
}

// A barrier on a message the power processor never answers gives up after
// its time-out, and the answer that comes later completes the message and
// wakes no one; the next barrier on a fresh message works as before.
TEST_F(RpmClient, ABarrierGivesUpWhenTheAnswerNeverComes) {
  ASSERT_EQ(0, run([] {
    rpm_standin_hold();
    const uint32_t m = post(RPM_ACTIVE_SET, 1, 7);
    ASSERT_NE(m, 0u);
    const uint64_t t0 = zelt_timetick_get();
    EXPECT_EQ(rpm_barrier(m), -1);
    EXPECT_GE(zelt_timetick_get() - t0, hw::ms_to_ticks(RPM_BARRIER_TIMEOUT_MS));
    EXPECT_NE(std::string::npos, rpm_log().find("rpm_barrier timed out"));
    ASSERT_EQ(0, rpm_standin_release(nullptr, 0));
    for (int i = 0; i < 500 && !rpm_is_mq_empty(); i++) zelt_sleep(1);
    EXPECT_TRUE(rpm_is_mq_empty());
    const uint32_t n = post(RPM_ACTIVE_SET, 1, 8);
    EXPECT_EQ(rpm_barrier(n), 0);
  }));
}

}  // namespace

