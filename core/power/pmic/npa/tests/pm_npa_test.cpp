// The PMIC's rails and mode nodes against the power processor's stand-in:
// how the votes of several clients combine into what the active and sleep
// sets receive, and which rail votes a mode node's requests drive.
#include <gtest/gtest.h>

#include <vector>

#include "DALProp.h"

#include "npa.h"
#include "npa_rpm_harness.h"
#include "pm_npa.h"
#include "pm_npa_test_config.h"
#include "pm_target.h"
#include "pm_virtual_platform.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "run/control.h"
#include "zelt.h"

namespace {

constexpr uint32_t kLdoa = RPM_FOURCC('l', 'd', 'o', 'a');
constexpr uint32_t kSmpa = RPM_FOURCC('s', 'm', 'p', 'a');

int run(const std::function<void()> &body) { return npatest::run_with_rpm(body); }

// The value the stand-in holds, once it has arrived (the sleep set is
// sent when this processor goes to sleep: here, at once).
uint32_t held(uint32_t type, uint32_t id, uint32_t set, uint32_t key, uint32_t want) {
  if (set == RPM_SLEEP_SET) rpm_barrier(rpm_force_sync(RPM_SLEEP_SET));
  uint32_t v = 0xDEAD;
  for (int i = 0; i < 500; i++) {
    if (rpm_standin_value(type, id, set, key, &v, sizeof v) == 4 && v == want) return v;
    zelt_sleep(1);
  }
  return v;
}

npa_remote_resource_definition rail(const char *local, const char *remote, const npa_resource_plugin *plugin,
                                    uint32_t words) {
  return {local, remote, NPA_RPM_PROTOCOL, plugin, npa_remote_resource_local_aggregation_driver_fcn, "kvps", words,
          NPA_RESOURCE_VECTOR_STATE | NPA_RESOURCE_SUPPRESSIBLE, nullptr, nullptr};
}

// A vote: the kind's keys with the given values (in key order).
std::vector<npa_resource_state> vote(int (*init)(npa_resource_state *), uint32_t words,
                                     const std::vector<uint32_t> &values) {
  std::vector<npa_resource_state> v(words);
  init(v.data());
  for (size_t i = 0; i < values.size(); i++) v[3 * i + 2] = values[i];
  return v;
}

constexpr uint32_t K(char a, char b, char c = 0, char d = 0) { return PM_NPA_KEY(a, b, c, d); }

TEST(PmNpa, LdoVotesCombineByEachKeysRuleAndAClientsOwnVoteStays) {
  EXPECT_EQ(0, run([] {
    static npa_remote_resource_definition def = rail("/pm/ldoa3", "ldoa\x03\0\0\0", &pm_npa_ldo_plugin, PM_NPA_LDO_WORDS);
    npa_remote_define_resource_cb(&def, nullptr, nullptr);
    ASSERT_TRUE(npa_resource_available("/pm/ldoa3"));
    npa_client_handle a = npa_create_sync_client("/pm/ldoa3", "a", NPA_CLIENT_VECTOR);
    npa_client_handle b = npa_create_sync_client("/pm/ldoa3", "b", NPA_CLIENT_VECTOR);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    //            swen lsmd pcen pcmd uv       ma  hr bypa
    auto va = vote(pm_npa_ldo_kvps_init, PM_NPA_LDO_WORDS, {1, 0, 1, 0, 1800000, 10, 0, 7});
    auto vb = vote(pm_npa_ldo_kvps_init, PM_NPA_LDO_WORDS, {0, 1, 2, 0, 1200000, 20, 0, 9});
    npa_issue_vector_request(a, PM_NPA_LDO_WORDS, va.data());
    npa_issue_vector_request(b, PM_NPA_LDO_WORDS, vb.data());
    const struct {
      uint32_t key, want;
    } cases[] = {{K('m', 'a'), 30}, {K('u', 'v'), 1800000}, {K('p', 'c', 'e', 'n'), 3}, {K('s', 'w', 'e', 'n'), 1},
                 {K('l', 's', 'm', 'd'), 1}, {K('b', 'y', 'p', 'a'), 9}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(held(kLdoa, 3, 0, c.key, c.want), c.want);  // active set
      EXPECT_EQ(held(kLdoa, 3, 1, c.key, c.want), c.want);  // sleep set: both are required votes
    }
    // "rpm show" lists the rail with its keys' values.
    rpm_register_control_commands();
    const std::string show = control::execute("rpm show");
    const size_t row = show.find("{\"type\":\"ldoa\",\"id\":3,\"set\":0,");
    ASSERT_NE(row, std::string::npos) << show;
    const std::string active = show.substr(row, show.find('}', row) - row);
    for (const char *kv : {"\"ma\":30", "\"uv\":1800000", "\"pcen\":3", "\"swen\":1", "\"bypa\":9"})
      EXPECT_NE(active.find(kv), std::string::npos) << kv << " in " << active;
    // Voting again sums the same two votes, not the aggregate.
    npa_issue_vector_request(a, PM_NPA_LDO_WORDS, va.data());
    EXPECT_EQ(held(kLdoa, 3, 0, K('m', 'a'), 30), 30u);
    EXPECT_EQ(held(kLdoa, 3, 0, K('b', 'y', 'p', 'a'), 7), 7u);
    // A short vector is taken as far as it goes.
    auto shortv = vote(pm_npa_ldo_kvps_init, PM_NPA_LDO_WORDS, {1, 0, 0, 0, 900000, 1});
    npa_issue_vector_request(b, 18, shortv.data());
    EXPECT_EQ(held(kLdoa, 3, 0, K('m', 'a'), 11), 11u);
  }));
}

TEST(PmNpa, SmpsFrequencyFollowsTheHigherResolutionVote) {
  EXPECT_EQ(0, run([] {
    static npa_remote_resource_definition def = rail("/pm/smpa1", "smpa\x01\0\0\0", &pm_npa_smps_plugin, PM_NPA_SMPS_WORDS);
    npa_remote_define_resource_cb(&def, nullptr, nullptr);
    npa_client_handle a = npa_create_sync_client("/pm/smpa1", "a", NPA_CLIENT_VECTOR);
    npa_client_handle b = npa_create_sync_client("/pm/smpa1", "b", NPA_CLIENT_VECTOR);
    const struct {
      uint32_t a_freq, a_resn, b_freq, b_resn, freq, resn;
    } cases[] = {
        {3200, 0, 1600, 0, 1600, 0},  // neither insists: the smaller non-zero one
        {3200, 0, 0, 0, 3200, 0},     // a zero vote takes nothing away
        {3200, 0, 1600, 2, 1600, 2},  // the higher resolution wins
        {3200, 3, 1600, 1, 3200, 3},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.a_freq * 10 + c.a_resn);
      auto va = vote(pm_npa_smps_kvps_init, PM_NPA_SMPS_WORDS, {1, 0, 0, 0, 1000000, 0, c.a_freq, c.a_resn});
      auto vb = vote(pm_npa_smps_kvps_init, PM_NPA_SMPS_WORDS, {1, 0, 0, 0, 1000000, 0, c.b_freq, c.b_resn});
      npa_issue_vector_request(b, PM_NPA_SMPS_WORDS, vb.data());
      npa_issue_vector_request(a, PM_NPA_SMPS_WORDS, va.data());
      EXPECT_EQ(held(kSmpa, 1, 0, K('f', 'r', 'e', 'q'), c.freq), c.freq);
      EXPECT_EQ(held(kSmpa, 1, 0, K('r', 'e', 's', 'n'), c.resn | c.a_resn | c.b_resn), c.resn | c.a_resn | c.b_resn);
    }
  }));
}

// One mode node on LDO 5: rows off, 1.2 V at 5 mA, 1.8 V at 100 mA.
#define ROW(swen, uv, ma)                                                                                      \
  K('s', 'w', 'e', 'n'), 4, swen, K('l', 's', 'm', 'd'), 4, 0, K('p', 'c', 'e', 'n'), 4, 0, K('p', 'c', 'm', 'd'), 4, \
      0, K('u', 'v'), 4, uv, K('m', 'a'), 4, ma, K('h', 'r'), 4, 0, K('b', 'y', 'p', 'a'), 4, 0,                   \
      K('c', 'o', 'r', 'n'), 4, 0, K('v', 'f', 'c'), 4, 0, K('v', 'l', 'v', 'l'), 4, 0, K('v', 'f', 'l'), 4, 0
const uint32_t kRows[] = {ROW(0, 0, 0), ROW(1, 1200000, 5), ROW(1, 1800000, 100)};
const pm_npa_mode_table kTable[] = {{kRows, PM_NPA_LDO}};

TEST(PmNpa, AModeNodesVotesDriveTheRailsOfTheirClass) {
  EXPECT_EQ(0, run([] {
    static npa_remote_resource_definition def = rail("/pm/ldoa5", "ldoa\x05\0\0\0", &pm_npa_ldo_plugin, PM_NPA_LDO_WORDS);
    npa_remote_define_resource_cb(&def, nullptr, nullptr);
    static npa_node_dependency deps[] = {{"/pm/ldoa5", NPA_CLIENT_VECTOR, nullptr},
                                         {"/pm/ldoa5", NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};
    static npa_resource_definition res = {"/pm/mode", "ModeID", 2, &npa_max_plugin, 0,
                                          const_cast<pm_npa_mode_table *>(kTable), nullptr, nullptr, nullptr};
    static npa_node_definition node = {"/node/pm/mode", pm_npa_resource_set, 0, nullptr, 2, deps, 1, &res};
    npa_define_node(&node, nullptr, nullptr, nullptr);
    ASSERT_TRUE(npa_resource_available("/pm/mode"));
    npa_client_handle sup = npa_create_sync_client("/pm/mode", "sup", NPA_CLIENT_SUPPRESSIBLE);
    npa_client_handle req = npa_create_sync_client("/pm/mode", "req", NPA_CLIENT_REQUIRED);
    // A suppressible vote: only the suppressible rail client, so the sleep set stays off.
    npa_issue_suppressible_request(sup, 1);
    EXPECT_EQ(held(kLdoa, 5, 0, K('u', 'v'), 1200000), 1200000u);
    rpm_barrier(rpm_force_sync(RPM_SLEEP_SET));
    uint32_t v = 0;
    EXPECT_LT(rpm_standin_value(kLdoa, 5, RPM_SLEEP_SET, K('s', 'w', 'e', 'n'), &v, sizeof v), 0);
    // A required vote above the active max is clipped to row 2 and reaches the sleep set.
    npa_issue_required_request(req, 5);
    EXPECT_EQ(held(kLdoa, 5, 1, K('u', 'v'), 1800000), 1800000u);
    EXPECT_EQ(held(kLdoa, 5, 0, K('m', 'a'), 105), 105u);  // both rows' currents on the active set
    npa_issue_required_request(req, 0);
    EXPECT_EQ(held(kLdoa, 5, 1, K('s', 'w', 'e', 'n'), 0), 0u);
    EXPECT_EQ(held(kLdoa, 5, 0, K('u', 'v'), 1200000), 1200000u);
  }));
}

}  // namespace

const pm_npa_rail_name kVirtualLdo[] = {{"/pm/vldoa9", "ldoa\x09\0\0\0"}};
const pm_npa_rail_list g_test_rpm_ldo = {kVirtualLdo, 1};
npa_node_dependency g_test_deps[] = {{"/pm/vldoa9", NPA_CLIENT_VECTOR, nullptr},
                                     {"/pm/vldoa9", NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};
pm_npa_node_desc g_test_nodes[1] = {
    {"/pm/vmode", 2, 0, kTable, "/node/pm/vmode", 0, nullptr, g_test_deps, 2}};
const uint32_t g_test_node_count = 1;
extern const DalPropInfoEntry pm_npa_board_devcfg_table[];

namespace {

// On a virtual platform the rails are still defined, but a mode node is an
// alias of "/dev/null": its requests reach no rail.
TEST(PmNpa, OnAVirtualPlatformAModeNodeIsAnAliasOfDevNull) {
  EXPECT_EQ(0, run([] {
    pmtest::map_chip_version();
    DALSYS_SetPropertyInfoTable(pm_npa_board_devcfg_table);
    ASSERT_GE(DALSYS_RegisterDriverList(&pmtest::kVirtualPlatform), 0);
    pm_target_information_init(1);
    pm_apps_proc_npa_init();
    ASSERT_TRUE(npa_resource_available("/pm/vldoa9"));
    ASSERT_TRUE(npa_resource_available("/pm/vmode"));
    npa_client_handle c = npa_create_sync_client("/pm/vmode", "c", NPA_CLIENT_REQUIRED);
    ASSERT_NE(c, nullptr);
    npa_issue_required_request(c, 2);
    zelt_sleep(5);
    uint32_t v = 0;
    EXPECT_LT(rpm_standin_value(kLdoa, 9, 0, K('u', 'v'), &v, sizeof v), 0);
  }));
}

TEST(PmNpa, InitialisedVectorsCarryTheKindsKeys) {
  EXPECT_EQ(pm_npa_ldo_kvps_init(nullptr), 115);
  EXPECT_EQ(pm_npa_smps_kvps_init(nullptr), 115);
  EXPECT_EQ(pm_npa_vs_kvps_init(nullptr), 115);
  EXPECT_EQ(pm_npa_clk_buff_kvps_init(nullptr), 115);
  npa_resource_state vs[PM_NPA_VS_WORDS] = {}, clk[PM_NPA_CLK_BUFF_WORDS] = {};
  ASSERT_EQ(pm_npa_vs_kvps_init(vs), 0);
  ASSERT_EQ(pm_npa_clk_buff_kvps_init(clk), 0);
  const npa_resource_state want_vs[] = {K('s', 'w', 'e', 'n'), 4, 0, K('p', 'c', 'e', 'n'), 4, 0,
                                        K('u', 'v'),           4, 0, K('m', 'a'),           4, 0};
  const npa_resource_state want_clk[] = {K('s', 'w', 'e', 'n'), 4, 0, K('p', 'c', 'e', 'n'), 4, 0};
  EXPECT_TRUE(std::equal(vs, vs + PM_NPA_VS_WORDS, want_vs));
  EXPECT_TRUE(std::equal(clk, clk + PM_NPA_CLK_BUFF_WORDS, want_clk));
}

}  // namespace
