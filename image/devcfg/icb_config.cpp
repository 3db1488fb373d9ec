// The board's buses for the bandwidth arbiter and the bus configuration:
// the memory bus ("/clk/bimc") and the peripheral NoC ("/clk/pcnoc"), the
// crypto master's bus without registers, the masters and slaves with
// their divisors and clocks, the routes between them, and the ports'
// configuration records (every master and most slaves are managed by the
// power processor; none has a local QoS record).
#include "devcfg_structs.h"
#include "hw/bus_qos.h"
#include "zelt_boot.h"

namespace {

// Bit 31 is a flag carried in the divisor field, with the number in the bits below it. The crypto
// master's kRaw | 648 is stored as 0x80000288, so a plain divisor has to stay below 0x80000000.
constexpr uint32_t kRaw = 0x80000000u;
const char *const kBimcClk[] = {"/clk/bimc"};
const char *const kPcnocClk[] = {"/clk/pcnoc"};

// ---- arbiter nodes -----------------------------------------------------------
#define ICB_CLOCK(res) {res, {nullptr, nullptr, nullptr}}
// Runs parallel to kMasterRows: entry i belongs to master i. The null at index 2 is the crypto
// master, whose clock count therefore becomes 0.
const icb_clock_record kMasterClockRows[16] = {
    ICB_CLOCK("/clk/bimc"),  ICB_CLOCK("/clk/bimc"),  ICB_CLOCK(nullptr),     ICB_CLOCK("/clk/pcnoc"),
    ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"),
    ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"),
    ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"), ICB_CLOCK("/clk/pcnoc"),
};
icb_clock_record kMasterClocks[16];
// The last argument must equal the row's own position, because it selects both the clock row that
// decides the count (1 or 0) and the live clock record the node points at.
#define ICB_MASTER(name, mid, div, i) \
  icb_arb_node{name, mid, 1, div, kMasterClockRows[i].resource ? 1u : 0u, &kMasterClocks[i], 0, nullptr, 0, {}, {}, {}, {}, 0, 0, nullptr}
// A row's position is the index that m(), the routes and g_icb_masters use, so inserting or moving
// a row means renumbering all of them.
const icb_arb_node kMasterRows[16] = {
    ICB_MASTER("/icb/master/apps_proc", 0, 8, 0),         ICB_MASTER("/icb/master/pcnoc_bimc_1", 139, 8, 1),
    ICB_MASTER("/icb/master/crypto_c0", 23, kRaw | 648, 2), ICB_MASTER("/icb/master/audio", 78, 4, 3),
    ICB_MASTER("/icb/master/qpic", 58, 4, 4),             ICB_MASTER("/icb/master/blsp_1", 41, 4, 5),
    ICB_MASTER("/icb/master/vorx_bam", 19, 4, 6),         ICB_MASTER("/icb/master/bimc_pcnoc", 140, 8, 7),
    ICB_MASTER("/icb/master/cr_virt_pcnoc", 155, 8, 8),   ICB_MASTER("/icb/master/vorx_etr", 31, 8, 9),
    ICB_MASTER("/icb/master/usb_hs1", 137, 8, 10),        ICB_MASTER("/icb/master/pcnoc_m_0", 87, 4, 11),
    ICB_MASTER("/icb/master/pcnoc_int_0", 85, 4, 12),     ICB_MASTER("/icb/master/pcnoc_int_1", 86, 4, 13),
    ICB_MASTER("/icb/master/pcnoc_int_2", 124, 4, 14),    ICB_MASTER("/icb/master/pcnoc_int_3", 125, 4, 15),
};

struct SlaveRow {
  const char *name;
  uint32_t sid, divisor;
  const char *clock;
};
// Positions matter here as they do for the masters: s(1) is id 202, s(3) is id 39, s(15) is id 203
// and s(16) is id 26.
constexpr SlaveRow kSlaveRows[23] = {
    {"/icb/slave/ebi", 0, 4, "/clk/bimc"},          {"/icb/slave/bimc_pcnoc", 202, 8, "/clk/bimc"},
    {"/icb/slave/cr_virt_pcnoc", 239, 8, nullptr},  {"/icb/slave/blsp_1", 39, 4, "/clk/pcnoc"},
    {"/icb/slave/tcsr", 50, 4, "/clk/pcnoc"},       {"/icb/slave/message_ram", 55, 4, "/clk/pcnoc"},
    {"/icb/slave/pdm", 41, 4, "/clk/pcnoc"},        {"/icb/slave/prng", 44, 4, "/clk/pcnoc"},
    {"/icb/slave/usb_phy", 95, 4, "/clk/pcnoc"},    {"/icb/slave/audio", 105, 4, "/clk/pcnoc"},
    {"/icb/slave/vorx_cfg", 63, 4, "/clk/pcnoc"},   {"/icb/slave/tlmm", 51, 4, "/clk/pcnoc"},
    {"/icb/slave/imem_cfg", 54, 4, "/clk/pcnoc"},   {"/icb/slave/pmic_arb", 59, 4, "/clk/pcnoc"},
    {"/icb/slave/usb_hs", 40, 4, "/clk/pcnoc"},     {"/icb/slave/pcnoc_bimc_1", 203, 8, "/clk/pcnoc"},
    {"/icb/slave/imem", 26, 8, "/clk/pcnoc"},       {"/icb/slave/vorx_stm", 30, 4, "/clk/pcnoc"},
    {"/icb/slave/pcnoc_m_0", 116, 4, "/clk/pcnoc"}, {"/icb/slave/pcnoc_int_0", 114, 4, "/clk/pcnoc"},
    {"/icb/slave/pcnoc_int_1", 115, 4, "/clk/pcnoc"}, {"/icb/slave/pcnoc_int_2", 184, 4, "/clk/pcnoc"},
    {"/icb/slave/pcnoc_int_3", 185, 4, "/clk/pcnoc"},
};
// Routes, buses and the exported tables hold the addresses of these live records, so build()
// overwrites them in place and never moves them.
icb_arb_node kMasters[16];
icb_clock_record kSlaveClocks[23];
icb_arb_node kSlaves[23];

icb_arb_node &m(uint32_t i) { return kMasters[i]; }
icb_arb_node &s(uint32_t i) { return kSlaves[i]; }

// ---- routes --------------------------------------------------------------------
const icb_hop kAppsEbi[] = {{&m(0), &s(0)}};
// Crossing buses takes two hops: master 0 reaches slave 202, then master 140 carries on from there
// to slave 26.
const icb_hop kAppsImem[] = {{&m(0), &s(1)}, {&m(7), &s(16)}};
const icb_hop kAppsBlsp[] = {{&m(0), &s(1)}, {&m(7), &s(3)}};
const icb_hop kCryptoEbi[] = {{&m(2), &s(0)}};
// The opposite crossing goes from master 41 to slave 203, then from master 139 to slave 0.
const icb_hop kBlspEbi[] = {{&m(5), &s(15)}, {&m(1), &s(0)}};
const icb_hop kUsbEbi[] = {{&m(10), &s(15)}, {&m(1), &s(0)}};
// Each leading number is the hop count and must match the length of its array. The tree nodes pick
// routes by position in this list.
const icb_route kRoutes[] = {{1, kAppsEbi}, {2, kAppsImem}, {2, kAppsBlsp}, {1, kCryptoEbi}, {2, kBlspEbi}, {2, kUsbEbi}};

// Keys (master << 32 | slave), smaller to the left.
const icb_route_tree_node kTree01 = {26, 0, &kRoutes[1], nullptr, nullptr};
// The initialiser gives the slave first, although the master is the high half of the key. Slave 26
// of master 0 is larger than slave 0 of master 0, so it hangs on the right.
const icb_route_tree_node kTree00 = {0, 0, &kRoutes[0], nullptr, &kTree01};
const icb_route_tree_node kTree230 = {0, 23, &kRoutes[3], nullptr, nullptr};
const icb_route_tree_node kTree1370 = {0, 137, &kRoutes[5], nullptr, nullptr};
// Master 23 sorts below 41 and master 137 above it, whatever their slaves are.
const icb_route_tree_node kTree410 = {0, 41, &kRoutes[4], &kTree230, &kTree1370};

// ---- bus configuration -------------------------------------------------------------
const icb_hal_info kBimcHalRow = {HW_BIMC_BASE, 0, 0, 0, 0, nullptr, 0, 0, 0, 19200};
// The length has to agree with the 15 given beside the pointer in kNocHalRow.
constexpr uint32_t kNocModeMasks[15] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
const icb_hal_info kNocHalRow = {HW_PCNOC_BASE, 19200, 1, 0, 0, kNocModeMasks, 15, 0, 0, 0};
icb_hal_info kBimcHal, kNocHal;
npa_client_handle kBimcClients[1], kPcnocClients[1];
// The buses' clocks are the power processor's ("/clk/bimc", "/clk/pcnoc");
// none has a clock or power domain of this processor's clock driver.
const icb_bus kBimcRow = {"BIMC", 1, 0, HW_BIMC_SIZE, 0, 8, &kBimcHal, 1, kBimcClk, kBimcClients,
                          0, nullptr, nullptr, {1, 153, 100, nullptr}, 0, nullptr, nullptr};
// With no HAL record, clock list or client array, this bus has a 0 or null wherever the other two
// point at live data.
const icb_bus kCryptoRow = {"CRYPTO", 1, 0, 0, 2, 8, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, {0, 0, 0, nullptr},
                            0, nullptr, nullptr};
const icb_bus kPcnocRow = {"PC_NOC", 1, 0, HW_PCNOC_SIZE, 1, 8, &kNocHal, 1, kPcnocClk, kPcnocClients,
                           0, nullptr, nullptr, {0, 0, 0, nullptr}, 0, nullptr, nullptr};
icb_bus kBimc, kCrypto, kPcnoc;

// Picks the bus from the first letter after "/clk/": 'b' in "/clk/bimc" gives kBimc, while 'p' or
// a null clock gives kPcnoc. A new clock name starting with 'b' would land on kBimc too.
icb_bus *bus_of(const char *clock, uint32_t mid) {
  // Has to come before the clock test, since the crypto master has a null clock and would
  // otherwise fall through to kPcnoc.
  if (mid == 23) return &kCrypto;
  return clock && clock[5] == 'b' ? &kBimc : &kPcnoc;
}

icb_master_cfg kMasterCfg[16];
icb_slave_cfg kSlaveCfg[23];
// Slave ids whose configuration record gets managed = 0; the other 17 slaves keep 1.
constexpr uint32_t kLocalSlaves[] = {239, 95, 63, 54, 40, 30};

// The records the arbiter and the bus configuration change as they run (the
// nodes' totals and request states, the clients, the HAL's counts) are built
// from the rows above when the program loads and again for every boot: a
// later boot met the last one's votes and its states in the last heap.
void build() {
  for (uint32_t i = 0; i < 16; i++) {
    kMasterClocks[i] = kMasterClockRows[i];
    kMasters[i] = kMasterRows[i];
  }
  for (uint32_t i = 0; i < 23; i++) {
    kSlaveClocks[i] = ICB_CLOCK(kSlaveRows[i].clock);
    // Assigning the whole node also clears its totals and request states. The clock count follows
    // the name: "/icb/slave/cr_virt_pcnoc" has none and gets 0.
    kSlaves[i] = icb_arb_node{kSlaveRows[i].name, kSlaveRows[i].sid, 0, kSlaveRows[i].divisor,
                              kSlaveRows[i].clock ? 1u : 0u, &kSlaveClocks[i], 0, nullptr, 0, {}, {}, {}, {}, 0, 0, nullptr};
  }
  kBimcHal = kBimcHalRow;
  kNocHal = kNocHalRow;
  // The old handles are simply forgotten, not destroyed through the client interface.
  kBimcClients[0] = kPcnocClients[0] = nullptr;
  // The row already points at kBimcHal and kBimcClients, so the copy refers to the live records
  // refreshed just above.
  kBimc = kBimcRow;
  kCrypto = kCryptoRow;
  kPcnoc = kPcnocRow;
  // Must follow the first loop, because it reads the ids and clock names from the live nodes and
  // clock records.
  for (uint32_t i = 0; i < 16; i++)
    kMasterCfg[i] = icb_master_cfg{kMasters[i].id, bus_of(kMasterClocks[i].resource, kMasters[i].id), 0, nullptr, 1,
                                   nullptr, 0, 0, {0, 0, 0, nullptr}, nullptr};
  for (uint32_t i = 0; i < 23; i++) {
    uint8_t managed = 1;
    // Once an id matches, the 0 sticks: for slave 95 the value is 1 after 239, 0 after 95, and
    // stays 0 for the rest of the list.
    for (uint32_t l : kLocalSlaves) managed = kSlaveRows[i].sid == l ? 0 : managed;
    // Slaves pass 0 as the master id, so the crypto test in bus_of() cannot match and the clock
    // name alone decides.
    kSlaveCfg[i] = icb_slave_cfg{kSlaveRows[i].sid, bus_of(kSlaveRows[i].clock, 0), 0, nullptr, managed, nullptr, 0, {0, 0, 0, nullptr}};
  }
}
// The comma expression runs build() during static initialisation, after the tables defined above
// it in this file. Until then the live records hold no row data.
[[maybe_unused]] const bool g_built = (build(), true);
// Registers the same function for later boots; the variable exists only to give the call an
// initialiser to run from.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(build);

}  // namespace

// The table is constant but the nodes it points at are not: only the addresses are fixed, which
// lets them be taken before build() has filled the nodes.
icb_arb_node *const g_icb_masters[16] = {&m(0), &m(1), &m(2), &m(3), &m(4), &m(5), &m(6), &m(7),
                                         &m(8), &m(9), &m(10), &m(11), &m(12), &m(13), &m(14), &m(15)};
icb_arb_node *const g_icb_slaves[23] = {&s(0),  &s(1),  &s(2),  &s(3),  &s(4),  &s(5),  &s(6),  &s(7),
                                        &s(8),  &s(9),  &s(10), &s(11), &s(12), &s(13), &s(14), &s(15),
                                        &s(16), &s(17), &s(18), &s(19), &s(20), &s(21), &s(22)};
// The root is master 0, slave 39. A search for master 23, slave 0 goes right because the master
// outweighs the slave, then left at master 41, and ends at kRoutes[3].
const icb_route_tree_node g_icb_route_tree = {39, 0, &kRoutes[2], &kTree00, &kTree410};
const char *const g_icb_clocks[2] = {"/clk/bimc", "/clk/pcnoc"};
icb_bus *const g_icb_buses[3] = {&kBimc, &kCrypto, &kPcnoc};
// Entry i describes the same master as g_icb_masters[i], since build() fills both from row i.
icb_master_cfg *const g_icb_master_cfg[16] = {&kMasterCfg[0],  &kMasterCfg[1],  &kMasterCfg[2],  &kMasterCfg[3],
                                              &kMasterCfg[4],  &kMasterCfg[5],  &kMasterCfg[6],  &kMasterCfg[7],
                                              &kMasterCfg[8],  &kMasterCfg[9],  &kMasterCfg[10], &kMasterCfg[11],
                                              &kMasterCfg[12], &kMasterCfg[13], &kMasterCfg[14], &kMasterCfg[15]};
// Follows the order of kSlaveRows, so a new slave needs an entry here, one in g_icb_slaves, and
// larger array sizes and loop bounds.
icb_slave_cfg *const g_icb_slave_cfg[23] = {
    &kSlaveCfg[0],  &kSlaveCfg[1],  &kSlaveCfg[2],  &kSlaveCfg[3],  &kSlaveCfg[4],  &kSlaveCfg[5],
    &kSlaveCfg[6],  &kSlaveCfg[7],  &kSlaveCfg[8],  &kSlaveCfg[9],  &kSlaveCfg[10], &kSlaveCfg[11],
    &kSlaveCfg[12], &kSlaveCfg[13], &kSlaveCfg[14], &kSlaveCfg[15], &kSlaveCfg[16], &kSlaveCfg[17],
    &kSlaveCfg[18], &kSlaveCfg[19], &kSlaveCfg[20], &kSlaveCfg[21], &kSlaveCfg[22]};
