// The board's PMIC rails and mode nodes (pmic_npa_config.cpp), pointed at
// by the target sets' properties 0x71 to 0x76 (pmic.devcfg).
#pragma once

#include "pm_npa.h"

extern const pm_npa_rail_list g_pm_rpm_ldo;
extern const pm_npa_rail_list g_pm_rpm_smps;
extern const pm_npa_rail_list g_pm_rpm_clk_buff;
extern const pm_npa_rail_list g_pm_rpm_vs;
extern pm_npa_node_desc g_pm_npa_nodes[2];
extern const uint32_t g_pm_npa_node_count;
