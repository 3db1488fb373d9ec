// Bus bandwidth in the booted image: a client's Ib/Ab for a master/slave
// pair reaches the power processor as "bmas" and "bslv" requests, the bus
// clocks get their votes, bad requests zero the client, a pair without a
// route makes no client, and a bus switches its clock-driver clocks and
// power domain on and off.
#include <gtest/gtest.h>

#include <vector>

#include "ClockDriver.h"
#include "DALProp.h"
#include "DDIClock.h"
#include "hw/bus_qos.h"
#include "hw/hw.h"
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
    // CPU scaling votes the same pair through "/core/cpu/bus": set to 0
    // here, so the test's request is the pair's only one.
    npa_client_handle quiet = npa_create_sync_client("/core/cpu/bus", "icb_quiet", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, quiet);
    npa_issue_required_request(quiet, 0);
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

// A watcher on the crypto master sees its Ab sum rise onto the threshold
// in the update that carries it, and nothing more while the flag is set.
TEST(IcbImage, AWatcherOnAMasterSeesItsAbCrossAThreshold) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    icb_arb_node *crypto = icb_arb_node_find(1, 23);
    ASSERT_NE(nullptr, crypto);
    EXPECT_EQ(nullptr, icb_arb_node_find(1, 5000));
    static std::vector<icb_threshold_report> seen;
    icb_threshold_watcher w{};
    w.kind = ICB_WATCH_AB_SUM;
    w.thresholds[0][0] = 500;
    w.thresholds[0][1] = 1000000;
    w.callback = [](icb_threshold_watcher *, const icb_threshold_report *r, void *) { seen.push_back(*r); };
    icb_arb_watcher_attach(crypto, &w);
    const ICBArb_MasterSlaveType pair[] = {{23, 0}};
    npa_client_handle c = icb_arb_create_client("icb_watch", pair, 1);
    ASSERT_NE(nullptr, c);
    ICBArb_RequestType r = bandwidth(800, 50);  // Ab 400: below
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    EXPECT_TRUE(seen.empty());
    // Ab 400, then 500 again.
    auto dip_and_rise = [&] {
      for (uint64_t b : {800u, 1000u}) {
        r = bandwidth(b, 50);
        EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
      }
    };
    r = bandwidth(1000, 50);  // Ab 500: onto the first threshold
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(1, seen[0].crossed[0]);
    EXPECT_EQ(0, seen[0].crossed[1]);
    EXPECT_EQ(500u, seen[0].ab_sum);
    dip_and_rise();
    EXPECT_EQ(1u, seen.size()) << "the first flag is still set";
    icb_arb_watcher_clear(&w);
    dip_and_rise();
    EXPECT_EQ(2u, seen.size()) << "cleared, the next rise is seen";
    icb_arb_watcher_detach(crypto, &w);
    icb_arb_watcher_clear(&w);
    dip_and_rise();
    EXPECT_EQ(2u, seen.size()) << "detached";
    npa_destroy_client(c);
  }));
}

// A class-2 vote leaves the class-0-and-1 sum (set 3) below the whole
// (set 0): the bus configuration posts it, and the RPM client, which knows
// sets 0 to 2 only, sends nothing for it; sets 0 and 1 reach the power
// processor.
TEST(IcbImage, TheSetThreeValueIsNotSentToThePowerProcessor) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    ICBArb_MasterSlaveType pair[] = {{23, 0}};
    npa_client_handle c = npa_create_sync_client_ex(ICBARB_RESOURCE, "icb_class2", NPA_CLIENT_SUPPRESSIBLE2_VECTOR, 8, pair);
    ASSERT_NE(nullptr, c);
    const uint32_t before = rpm_standin_request_count();
    ICBArb_RequestType r = bandwidth(1000, 50);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    EXPECT_EQ(500u, value(kBmas, 23, 0, 500));
    const uint32_t s = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_NE(0u, s);
    rpm_barrier(s);
    EXPECT_EQ(0u, value(kBmas, 23, RPM_SLEEP_SET, 0)) << "the class-0 sum";
    uint64_t v = 0;
    EXPECT_EQ(-1, rpm_standin_value(kBmas, 23, 3, kBw, &v, sizeof v));
    for (uint32_t i = before; i < rpm_standin_request_count(); i++) {
      rpm_standin_req q{};
      if (rpm_standin_request(i, &q) == 0) {
        EXPECT_GT(3u, q.set) << "request " << i;
      }
    }
    EXPECT_EQ(0u, rpm_force_sync(3));
    npa_destroy_client(c);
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

namespace {

// The board's master configuration records.
icb_master_cfg *const *board_masters() {
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandleStr(ICBARB_DEVICE_NAME, &h) != 0 || DALSYS_GetPropertyValue(&h, "icb_cfg_master_list", 0, &v) != 0)
    return nullptr;
  return reinterpret_cast<icb_master_cfg *const *>(v.value);
}

// The serial engine's NoC master (41) put under local control, as this
// board never has it: its port 5 with the given QoS record, in the NoC's
// layout 1 (the board skips mapping, so the routine set-up is done here).
icb_master_cfg *local_noc_master(icb_noc_qos *qos) {
  icb_master_cfg *const *masters = board_masters();
  icb_master_cfg *blsp = nullptr;
  for (uint32_t i = 0; masters && i < 16; i++)
    if (masters[i]->mid == 41) blsp = masters[i];
  if (!blsp || blsp->bus->hal_type != 1) return nullptr;
  blsp->bus->hal->layout_offset = 0x7000;
  blsp->bus->hal->layout_stride = 0x1000;
  static const uint32_t kPorts[] = {5};
  blsp->ports = kPorts;
  blsp->port_count = 1;
  blsp->qos = qos;
  blsp->rpm_managed = 0;
  return blsp;
}
constexpr uint32_t kNocPort5 = HW_PCNOC_BASE + 0x7000 + 5 * 0x1000;

// A NoC master port under local control: the bandwidth of its pair lands
// in the NoC's QoS registers as the bandwidth and saturation fields.
TEST(IcbImage, ALocalQosPortGetsItsRegistersWritten) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    static icb_noc_qos qos = {1, 1, 1, 0, 0, 1000, 0};
    ASSERT_NE(nullptr, local_noc_master(&qos));
    const ICBArb_MasterSlaveType pair[] = {{41, 0}};
    npa_client_handle c = icb_arb_create_client("icb_local", pair, 1);
    ASSERT_NE(nullptr, c);
    ICBArb_RequestType r = bandwidth(10000000, 100);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    std::vector<hw_bus_qos_write> w(HW_BUS_QOS_LOG);
    w.resize(hw_bus_qos_writes(w.data(), HW_BUS_QOS_LOG));
    const uint32_t port = kNocPort5 - HW_PCNOC_BASE;
    auto wrote = [&](uint32_t off, uint32_t val) {
      for (const hw_bus_qos_write &x : w)
        if (x.block == HW_BUS_QOS_PCNOC && x.offset == off && x.value == val) return true;
      return false;
    };
    EXPECT_TRUE(wrote(port + 0x8, 1 | 1 << 2)) << "priorities";
    EXPECT_TRUE(wrote(port + 0x10, 67)) << "10,000,000 bytes/s at 19.2 MHz";
    EXPECT_TRUE(wrote(port + 0x14, 1)) << "saturation over 1000 ns";
    EXPECT_TRUE(wrote(port + 0xC, 1)) << "the limiter mode";
  }));
}

// With a port-limiter block in front of it, the master's limiter mode
// moves to the block: its ports get the bandwidth's share as a threshold
// at the record's level, the NoC port runs in mode 0, and no bandwidth
// opens the block wide.
TEST(IcbImage, APortLimiterBlockTakesTheLimitFromTheNocPort) {
  EXPECT_EQ(0, run_in_process_image([] {
    ensure_bus_clocks();
    static icb_noc_qos qos = {1, 1, 1, 0, 0, 1000, 0};
    icb_master_cfg *blsp = local_noc_master(&qos);
    ASSERT_NE(nullptr, blsp);
    // A block past the NoC's master registers, two ports, level 2 (the
    // high half of each port's word at +0x20).
    static icb_port_limiter lim = {"LIMITER", HW_PCNOC_BASE + 0x1A000, 2, 2};
    blsp->limiter = &lim;
    hw_write32(kNocPort5 + 0xC, 3);
    const ICBArb_MasterSlaveType pair[] = {{41, 0}};
    npa_client_handle c = icb_arb_create_client("icb_limiter", pair, 1);
    ASSERT_NE(nullptr, c);
    ICBArb_RequestType r = bandwidth(10000000, 100);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    for (uint32_t port : {0u, 1u}) EXPECT_EQ(5u << 16, hw_read32(lim.base + port * 0x200 + 0x20)) << "5 MB/s on port " << port;
    EXPECT_EQ(0u, hw_read32(kNocPort5 + 0xC)) << "mode 0 on the NoC port";
    EXPECT_EQ(0u, hw_read32(kNocPort5 + 0x10)) << "no bandwidth field";
    r = bandwidth(0, 100);
    EXPECT_EQ(0u, icb_arb_issue_request(c, &r, 1));
    for (uint32_t port : {0u, 1u}) EXPECT_EQ(0xFFFFu << 16, hw_read32(lim.base + port * 0x200 + 0x20)) << "wide open";
    npa_destroy_client(c);
  }));
}

// Start-up maps the TCSR block, the bus blocks it does not skip and every
// port-limiter block by name; a name the register map does not know
// leaves the configuration incomplete.
TEST(IcbImage, StartUpMapsTheTcsrBusAndLimiterBlocksByName) {
  EXPECT_EQ(0, run_in_process_image([] {
    EXPECT_EQ(1u, icb_cfg_map_blocks(nullptr, nullptr, 0, board_masters(), 16)) << "the board's masters have no limiter";
    icb_tcsr_info tcsr{"CORE_TOP_CSR", 0};
    EXPECT_EQ(1u, icb_cfg_map_blocks(&tcsr, nullptr, 0, nullptr, 0));
    EXPECT_EQ(0x01900000u, tcsr.base);
    icb_hal_info hal{};
    icb_bus bus{};
    bus.name = "APCS";
    bus.offset = 0x100;
    bus.hal = &hal;
    bus.skip_mapping = 1;
    icb_bus *const buses[] = {&bus};
    EXPECT_EQ(1u, icb_cfg_map_blocks(nullptr, buses, 1, nullptr, 0));
    EXPECT_EQ(0u, hal.base) << "skipped";
    bus.skip_mapping = 0;
    EXPECT_EQ(1u, icb_cfg_map_blocks(nullptr, buses, 1, nullptr, 0));
    EXPECT_EQ(0x0B000100u, hal.base) << "the block plus the bus's offset";
    icb_port_limiter lim{"TLMM", 0, 1, 1};
    icb_master_cfg m{};
    m.limiter = &lim;
    icb_master_cfg *const ms[] = {&m};
    EXPECT_EQ(1u, icb_cfg_map_blocks(&tcsr, buses, 1, ms, 1));
    EXPECT_EQ(0x01000000u, lim.base);
    // One unknown name of each kind fails the step.
    for (const char **name : {&lim.name, &bus.name, &tcsr.name}) {
      const char *kept = *name;
      *name = "NO_SUCH_BLOCK";
      EXPECT_EQ(0u, icb_cfg_map_blocks(&tcsr, buses, 1, ms, 1));
      *name = kept;
    }
  }));
}

}  // namespace

namespace {

// This chip's clock driver has no power domain, so a bus record that names
// one needs the driver to know it: the driver is lent one node for the
// scenario (its array is given back before the image shuts down).
struct LentPowerDomain {
  ClockDriverContext &c = Clock_Context();
  ClockPowerDomainNode node{"test_bus_gdsc", nullptr, 0, 0, 0};
  ClockPowerDomainNode *kept;
  uint32_t kept_count;
  LentPowerDomain() {
    ClockLock lock(c);
    kept = c.power_domains, kept_count = c.power_domain_count;
    c.power_domains = &node, c.power_domain_count = 1;
  }
  ~LentPowerDomain() {
    ClockLock lock(c);
    c.power_domains = kept, c.power_domain_count = kept_count;
  }
};

// The bus's clock resource: each request records its value with whether
// the bus's clocks and power domain were on when it arrived.
struct AxiRequest {
  npa_resource_state state;
  uint32_t clock_refs, domain_on;
};
std::vector<AxiRequest> g_axi;
const ClockNode *g_axi_clock;
const ClockPowerDomainNode *g_axi_domain;
npa_resource_state axi_driver(npa_resource *, npa_client *, npa_resource_state s) {
  g_axi.push_back({s, g_axi_clock ? g_axi_clock->refs : 0, g_axi_domain ? g_axi_domain->on : 0u});
  return s;
}
npa_resource_definition g_axi_res = {"/clk/test_axi", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr,
                                     nullptr};
npa_node_definition g_axi_node = {"/node/test/axi", axi_driver, 0, nullptr, 0, nullptr, 1, &g_axi_res};

// A bus of the test's own: one clock resource, two of the driver's clocks
// (the SPI clock's plan starts at 960 kHz, the GP clock's at 19.2 MHz) and
// one power domain.
const char *const kAxiRes[] = {"/clk/test_axi"};
const char *const kBusClocks[] = {"gcc_blsp1_qup4_spi_apps_clk", "gcc_gp3_clk"};
const char *const kBusDomains[] = {"test_bus_gdsc"};
struct TestBus {
  npa_client_handle clients[1] = {};
  uintptr_t clock_ids[2] = {}, domain_ids[1] = {};
  icb_bus bus{};
  TestBus(const char *const *clocks, const char *const *domains) {
    bus.name = "TEST_BUS";
    bus.hal_type = 2;
    bus.clock_count = 1, bus.clocks = kAxiRes, bus.clients = clients;
    bus.clock_id_count = 2, bus.clock_names = clocks, bus.clock_ids = clock_ids;
    bus.power_domain_count = 1, bus.power_domain_names = domains, bus.power_domain_ids = domain_ids;
  }
};

struct ClockState {
  uint32_t enabled, hz;
};
ClockState clock_state(DalDeviceHandle *h, uintptr_t id) {
  ClockState s{};
  EXPECT_EQ(CLOCK_SUCCESS, DalClock_IsClockEnabled(h, id, &s.enabled));
  EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetClockFrequency(h, id, &s.hz));
  return s;
}

// Switching a bus on issues 1 on its clock client before anything else,
// turns its power domain on and runs each clock at its lowest rate of at
// least 1 kHz; switching it off issues 0 while the clocks still run, then
// turns the clocks and the domain off.
TEST(IcbImage, ABusSwitchesItsClocksAndPowerDomainOnAndOff) {
  EXPECT_EQ(0, run_in_process_image([] {
    LentPowerDomain lent;
    npa_define_node(&g_axi_node, nullptr, nullptr, nullptr);
    ASSERT_TRUE(npa_resource_available("/clk/test_axi"));
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, dal_attach_by_id(DALDEVICEID_CLOCK, &h));
    TestBus t(kBusClocks, kBusDomains);
    ASSERT_EQ(1u, axicfg_bus_define(&t.bus));
    ASSERT_NE(nullptr, t.clients[0]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&lent.node), t.domain_ids[0]);
    for (uintptr_t id : t.clock_ids) {
      ASSERT_NE(0u, id);
      EXPECT_EQ(0u, clock_state(h, id).enabled) << "no one else runs the test's clocks";
    }
    uint32_t hz = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, t.clock_ids[0], 50, CLOCK_FREQUENCY_MHZ_AT_LEAST, &hz));
    g_axi_clock = reinterpret_cast<const ClockNode *>(t.clock_ids[0]);
    g_axi_domain = &lent.node;
    g_axi.clear();

    EXPECT_EQ(CLOCK_SUCCESS, axicfg_bus_clocks_on(&t.bus));
    ASSERT_EQ(1u, g_axi.size());
    EXPECT_EQ(1u, g_axi[0].state);
    EXPECT_EQ(0u, g_axi[0].clock_refs) << "the client's request comes first";
    EXPECT_EQ(0u, g_axi[0].domain_on);
    EXPECT_EQ(1u, lent.node.on);
    EXPECT_EQ(1u, lent.node.refs);
    const uint32_t want_hz[] = {960000, 19200000};
    for (int i = 0; i < 2; i++) {
      const ClockState s = clock_state(h, t.clock_ids[i]);
      EXPECT_EQ(1u, s.enabled) << kBusClocks[i];
      EXPECT_EQ(want_hz[i], s.hz) << kBusClocks[i];
      uint32_t on = 0;
      EXPECT_EQ(CLOCK_SUCCESS, DalClock_IsClockOn(h, t.clock_ids[i], &on));
      EXPECT_EQ(1u, on) << kBusClocks[i] << " runs in the clock controller";
    }

    EXPECT_EQ(CLOCK_SUCCESS, axicfg_bus_clocks_off(&t.bus));
    ASSERT_EQ(2u, g_axi.size());
    EXPECT_EQ(0u, g_axi[1].state);
    EXPECT_EQ(1u, g_axi[1].clock_refs) << "the client's request comes before the clocks go off";
    EXPECT_EQ(1u, g_axi[1].domain_on);
    for (int i = 0; i < 2; i++) EXPECT_EQ(0u, clock_state(h, t.clock_ids[i]).enabled) << kBusClocks[i];
    EXPECT_EQ(0u, lent.node.on);
    EXPECT_EQ(0u, lent.node.refs);
    g_axi_clock = nullptr, g_axi_domain = nullptr;
    npa_destroy_client(t.clients[0]);
    DAL_DeviceDetach(h);
  }));
}

// A clock or power domain the clock driver does not know fails the bus's
// definition (start-up then never completes).
TEST(IcbImage, ABusNamingAnUnknownClockOrPowerDomainIsNotDefined) {
  EXPECT_EQ(0, run_in_process_image([] {
    LentPowerDomain lent;
    const char *const unknown_clock[] = {"gcc_gp3_clk", "gcc_no_such_clk"};
    const char *const unknown_domain[] = {"no_such_gdsc"};
    const struct {
      const char *const *clocks, *const *domains;
    } cases[] = {{unknown_clock, kBusDomains}, {kBusClocks, unknown_domain}};
    for (const auto &c : cases) {
      TestBus t(c.clocks, c.domains);
      t.bus.clock_count = 0;
      EXPECT_EQ(0u, axicfg_bus_define(&t.bus)) << c.clocks[1] << " / " << c.domains[0];
    }
    TestBus known(kBusClocks, kBusDomains);
    known.bus.clock_count = 0;
    EXPECT_EQ(1u, axicfg_bus_define(&known.bus)) << "the fixture's names are known";
  }));
}

}  // namespace
