// The target set of the rails' virtual-platform test (pm_npa_board.devcfg):
// one LDO rail and one mode node on it.
#pragma once

#include "pm_npa.h"

extern const pm_npa_rail_list g_test_rpm_ldo;
extern pm_npa_node_desc g_test_nodes[1];
extern const uint32_t g_test_node_count;
