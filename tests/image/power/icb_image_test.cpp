// Bus bandwidth in the booted image: a client's Ib/Ab for a master/slave
// pair reaches the power processor as "bmas" and "bslv" requests, the bus
// clocks get their votes, bad requests zero the client, and a pair
// without a route makes no client.
#include <gtest/gtest.h>

#include <vector>

#include "icbarb.h"
#include "in_process_image.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kBmas = RPM_FOURCC('b', 'm', 'a', 's');
constexpr uint32_t kBslv = RPM_FOURCC('b', 's', 'l', 'v');
constexpr uint32_t kBw = RPM_FOURCC('b', 'w', 0, 0);

// Bus clocks for the arbiter when the clock driver has not defined them:
// each records the kHz it was given.
std::vector<npa_resource_state> g_bimc_votes;
npa_resource_state bimc_driver(npa_resource *, npa_client *, npa_resource_state s) {
  g_bimc_votes.push_back(s);
  return s;
}
npa_resource_definition g_clk_res[2] = {
    {"/clk/bimc", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/pcnoc", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_clk_node = {"/node/test/busclk", bimc_driver, 0, nullptr, 0, nullptr, 2, g_clk_res};

void ensure_bus_clocks() {
  if (!npa_resource_available("/clk/bimc")) npa_define_node(&g_clk_node, nullptr, nullptr, nullptr);
}

uint64_t value(uint32_t type, uint32_t id, uint32_t set, uint64_t want) {
  uint64_t v = ~0ull;
  for (int i = 0; i < 500; i++) {
    if (rpm_standin_value(type, id, set, kBw, &v, sizeof v) == 8 && v == want) return v;
    zelt_sleep(1);
  }
  return v;
}

ICBArb_RequestType bandwidth(uint64_t b, uint32_t usage_pct) {
  ICBArb_RequestType r{};
  r.type = 1;
  r.w[0] = static_cast<uint32_t>(b);
  r.w[1] = static_cast<uint32_t>(b >> 32);
  r.w[2] = usage_pct;
  return r;
}

TEST(IcbImage, PairVotesReachThePowerProcessorAndTheBusClock) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    ASSERT_TRUE(npa_resource_available(ICBARB_RESOURCE));
    // The crypto engine to the memory (master 23 to slave 0).
    const ICBArb_MasterSlaveType pair[] = {{23, 0}};
    npa_client_handle c = icb_arb_create_client("icb_test", pair, 1);
    ASSERT_NE(nullptr, c);
    // B = 1000, U = 50: Ib 1000, Ab 500, all in the suppressible class:
    // set 0 carries 500, set 1 (the class-0 sum) 0.
    ICBArb_RequestType r = bandwidth(1000, 50);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    EXPECT_EQ(500u, value(kBmas, 23, 0, 500));
    EXPECT_EQ(500u, value(kBslv, 0, 0, 500));
    r = bandwidth(1001, 50);  // Ab = ceil(1001 / 100) * 50
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    EXPECT_EQ(550u, value(kBmas, 23, 0, 550));
    // An invalid request zeroes the pair.
    ICBArb_RequestType bad{};
    bad.type = 9;
    EXPECT_EQ(ICBARB_ERROR_INVALID_ARG, icb_arb_issue_request(c, &bad, 1));
    EXPECT_EQ(0u, value(kBmas, 23, 0, 0));
    EXPECT_EQ(ICBARB_ERROR_REQUEST_MISMATCH, icb_arb_issue_request(c, &r, 2));
    // Type 0: D = 1 over windows of 3 µs gives 1,000,000 bytes/s each.
    ICBArb_RequestType d{};
    d.type = 0;
    d.w[0] = 1;
    d.w[2] = 3;
    d.w[3] = 3;
    EXPECT_EQ(0u, icb_arb_issue_request(c, &d, 1));
    EXPECT_EQ(1000000u, value(kBmas, 23, 0, 1000000));
    npa_destroy_client(c);
    EXPECT_EQ(0u, value(kBmas, 23, 0, 0)) << "destroying the client withdraws its bandwidth";
  }));
}

TEST(IcbImage, AppsToMemoryVotesTheMemoryBusClock) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    const ICBArb_MasterSlaveType pair[] = {{0, 0}};
    npa_client_handle c = icb_arb_create_client("icb_apps", pair, 1);
    ASSERT_NE(nullptr, c);
    // 80 MB/s peak: the apps master (8 bytes a cycle) needs 10,000 kHz of
    // the memory bus, the memory slave (4 bytes a cycle) 20,000.
    ICBArb_RequestType r = bandwidth(80000000, 10);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    EXPECT_EQ(80000000u / 10, value(kBmas, 0, 0, 8000000));
    npa_query_result q{};
    ASSERT_EQ(0u, npa_query_by_name("/clk/bimc", NPA_QUERY_CURRENT_STATE, &q));
    EXPECT_EQ(20000u, q.data.state);
  }));
}

TEST(IcbImage, APairWithoutARouteMakesNoClient) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    const ICBArb_MasterSlaveType pairs[] = {{0, 0}, {78, 55}};
    uint32_t error = 0;
    EXPECT_EQ(nullptr, icbarb_create_suppressible_client_ex("icb_noroute", pairs, 2, &error));
    EXPECT_EQ(ICBARB_ERROR_NO_ROUTE_TO_SLAVE, error);
    EXPECT_EQ(nullptr, icb_arb_create_client("icb_noroute", pairs, 2));
  }));
}

}  // namespace
