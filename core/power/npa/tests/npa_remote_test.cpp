// Remote resources over "/protocol/rpm/rpm" against the power processor's
// stand-in: what the active, sleep and next-active sets receive, waiting
// and not waiting for acknowledgements, and the next-active budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "dsr.h"
#include "glink.h"
#include "kernel_harness.h"
#include "npa_rpm_harness.h"
#include "modem/modem.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "xport_rpm.h"
#include "zelt.h"

namespace {

constexpr uint32_t kClk0 = RPM_FOURCC('c', 'l', 'k', '0');
constexpr uint32_t kKhz = RPM_FOURCC('K', 'H', 'z', 0);
constexpr uint32_t kMax = RPM_FOURCC('m', 'a', 'x', 0);

int run(const std::function<void()> &body) { return npatest::run_with_rpm(body); }

uint32_t value(uint32_t set, uint32_t key, uint32_t id = 7) {
  uint32_t v = 0xDEAD;
  for (int i = 0; i < 500; i++) {
    if (rpm_standin_value(kClk0, id, set, key, &v, sizeof v) == 4) return v;
    zelt_sleep(1);
  }
  return 0xDEAD;
}

// "clk0" id 7, units "KHz" (the key), max 1000.
npa_remote_resource_definition make_def(const char *local, const char *remote, npa_resource_driver_fcn driver) {
  return {local, remote, NPA_RPM_PROTOCOL, &npa_max_plugin, driver, "KHz", 1000, 0, nullptr, nullptr};
}

TEST(NpaRemote, ActiveRequestsCarryTheKeyAndMaxAndNextAwakeGoesToSetTwo) {
  EXPECT_EQ(0, run([] {
    static npa_remote_resource_definition def =
        make_def("/test/clk0", "clk0\x07\x00\x00\x00", npa_remote_resource_local_aggregation_no_initial_request_driver_fcn);
    // The pass-through that makes an identity resource posts at creation.
    npa_remote_define_resource_cb(&def, nullptr, nullptr);
    ASSERT_NE(nullptr, def.handle);
    EXPECT_EQ(1000u, value(0, kMax));
    npa_client_handle c = npa_create_sync_client("/test/clk0", "t", NPA_CLIENT_REQUIRED);
    npa_issue_required_request(c, 400);
    EXPECT_EQ(400u, value(0, kKhz));
    EXPECT_EQ(1000u, value(0, kMax));
    // Next wake-up: set 2, and set 0 keeps 400.
    const uint32_t before = rpm_standin_request_count();
    npa_set_request_attribute(c, NPA_REQUEST_NEXT_AWAKE);
    npa_issue_required_request(c, 600);
    rpm_force_sync(2);
    EXPECT_EQ(600u, value(2, kKhz));
    EXPECT_EQ(400u, value(0, kKhz));
    EXPECT_GT(rpm_standin_request_count(), before);
    // Fire-and-forget: the next waiting request waits for it too.
    npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_required_request(c, 100);
    npa_issue_required_request(c, 200);
    EXPECT_EQ(200u, value(0, kKhz));
    EXPECT_TRUE(rpm_is_mq_empty());
  }));
}

TEST(NpaRemote, LocalAggregationOnlyPostsNothingAtStart) {
  EXPECT_EQ(0, run([] {
    static npa_remote_resource_definition def =
        make_def("/test/local", "clk0\x08\x00\x00\x00", npa_remote_resource_local_aggregation_driver_fcn);
    const uint32_t before = rpm_standin_request_count();
    npa_remote_define_resource_cb(&def, nullptr, nullptr);
    ASSERT_NE(nullptr, def.handle);
    EXPECT_EQ(0u, def.handle->definition->attributes & NPA_RESOURCE_REMOTE_NO_INIT) << "cleared once created";
    zelt_sleep(20);
    EXPECT_EQ(before, rpm_standin_request_count());
    npa_client_handle c = npa_create_sync_client("/test/local", "t", NPA_CLIENT_REQUIRED);
    npa_issue_required_request(c, 5);
    EXPECT_EQ(5u, value(0, kKhz, 8));
  }));
}

TEST(NpaRemote, NextActiveRequestsBeyondTheBudgetAreDeferred) {
  EXPECT_EQ(0, run([] {
    // 40 next-active requests of at least 40 bytes each cannot all fit in
    // the 800-byte budget: those past it are deferred and counted.
    static char names[40][9];
    static char locals[40][16];
    static npa_remote_resource_definition defs[40];
    static npa_client_handle clients[40];
    for (uint32_t i = 0; i < 40; i++) {
      std::memcpy(names[i], "clk0", 4);
      names[i][4] = static_cast<char>(20 + i);
      std::snprintf(locals[i], sizeof locals[i], "/test/nas/%u", i);
      defs[i] = make_def(locals[i], names[i], npa_remote_resource_local_aggregation_driver_fcn);
      npa_remote_define_resource_cb(&defs[i], nullptr, nullptr);
      clients[i] = npa_create_sync_client(locals[i], "t", NPA_CLIENT_REQUIRED);
      npa_issue_required_request(clients[i], 1);
    }
    for (uint32_t i = 0; i < 40; i++) {
      npa_set_request_attribute(clients[i], NPA_REQUEST_NEXT_AWAKE);
      npa_issue_required_request(clients[i], 2);
    }
    // The total is what the RPM client counts for each accepted request.
    uint32_t accepted = 0, bytes = 0;
    for (uint32_t i = 0; i < 40; i++) {
      const uint32_t n = rpm_get_request_size(2, kClk0, 20 + i);
      accepted += n != 0;
      bytes += n;
    }
    EXPECT_EQ(bytes, npa_rpm_nas_bytes());
    EXPECT_LE(npa_rpm_nas_bytes(), NPA_RPM_NAS_BUDGET_BYTES);
    EXPECT_GT(npa_rpm_nas_bytes() + 40, NPA_RPM_NAS_BUDGET_BYTES) << "the next one would not fit";
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(40u - accepted, npa_rpm_nas_deferred());
  }));
}

}  // namespace
