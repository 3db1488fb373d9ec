// The board's PMIC rails on the power processor and the mode nodes that
// vote for them (pm_npa.h). A remote name is the power processor's
// resource: four bytes of type, then the id, little-endian.
#include "pmic_npa_config.h"

namespace {

constexpr pm_npa_rail_name kLdo[] = {{"/pmic/client/ldoa3", "ldoa\x03\0\0\0"}, {"/pmic/client/ldoa5", "ldoa\x05\0\0\0"}};
constexpr pm_npa_rail_name kSmps[] = {{"/pmic/client/smpa1", "smpa\x01\0\0\0"}};
constexpr pm_npa_rail_name kClk[] = {{"/pmic/client/clka2", "clka\x02\0\0\0"}};
constexpr pm_npa_rail_name kVs[] = {{"/pmic/client/vsa1", "vsa\0\x01\0\0\0"}};

// An LDO vector: swen lsmd pcen pcmd uv ma hr bypa corn vfc vlvl vfl.
#define PM_LDO_ROW(swen, lsmd, uv, ma)                                                                      \
  PM_NPA_KEY('s', 'w', 'e', 'n'), 4, swen, PM_NPA_KEY('l', 's', 'm', 'd'), 4, lsmd,                         \
      PM_NPA_KEY('p', 'c', 'e', 'n'), 4, 0, PM_NPA_KEY('p', 'c', 'm', 'd'), 4, 0, PM_NPA_KEY('u', 'v', 0, 0), 4, \
      uv, PM_NPA_KEY('m', 'a', 0, 0), 4, ma, PM_NPA_KEY('h', 'r', 0, 0), 4, 0, PM_NPA_KEY('b', 'y', 'p', 'a'), 4, \
      0, PM_NPA_KEY('c', 'o', 'r', 'n'), 4, 0, PM_NPA_KEY('v', 'f', 'c', 0), 4, 0,                            \
      PM_NPA_KEY('v', 'l', 'v', 'l'), 4, 0, PM_NPA_KEY('v', 'f', 'l', 0), 4, 0

// The sensor supply on LDO 5: off, low-power 1.8 V, full-power 1.8 V.
constexpr uint32_t kSensorRows[] = {PM_LDO_ROW(0, 0, 0, 0), PM_LDO_ROW(1, 0, 1800000, 5),
                                    PM_LDO_ROW(1, 1, 1800000, 100)};
constexpr pm_npa_mode_table kSensorTable[] = {{kSensorRows, PM_NPA_LDO}};
npa_node_dependency g_sensor_deps[] = {{"/pmic/client/ldoa5", NPA_CLIENT_VECTOR, nullptr},
                                       {"/pmic/client/ldoa5", NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};

// The USB PHY's 3.075 V supply on LDO 3, voted by the USB stack's
// regulator manager (its modes: off, active, standby).
constexpr uint32_t kUsbRows[] = {PM_LDO_ROW(0, 0, 0, 0), PM_LDO_ROW(1, 1, 3075000, 50),
                                 PM_LDO_ROW(1, 0, 3075000, 1)};
constexpr pm_npa_mode_table kUsbTable[] = {{kUsbRows, PM_NPA_LDO}};
npa_node_dependency g_usb_deps[] = {{"/pmic/client/ldoa3", NPA_CLIENT_VECTOR, nullptr},
                                    {"/pmic/client/ldoa3", NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr}};

}  // namespace

const pm_npa_rail_list g_pm_rpm_ldo = {kLdo, 2};
const pm_npa_rail_list g_pm_rpm_smps = {kSmps, 1};
const pm_npa_rail_list g_pm_rpm_clk_buff = {kClk, 1};
const pm_npa_rail_list g_pm_rpm_vs = {kVs, 1};

pm_npa_node_desc g_pm_npa_nodes[2] = {
    {"/pmic/client/sensor_vdd", 2, 0, kSensorTable, "/node/pmic/client/sensor_vdd", 0, nullptr, g_sensor_deps, 2},
    {"/pmic/client/usb_hs1", 2, 0, kUsbTable, "/node/pmic/client/usb_hs1", 0, nullptr, g_usb_deps, 2},
};
const uint32_t g_pm_npa_node_count = 2;
