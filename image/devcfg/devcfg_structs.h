// The structures and driver records the board's device configuration
// (board.devcfg) points at, one definition each in this folder or in the
// driver's own library.
#pragma once

#include <stdint.h>

#include "DalChipInfo.h"
#include "DalHWIO.h"
#include "DalTimetick.h"
#include "hw/trace.h"
#include "icbarb.h"
#include "intc_dal.h"
#include "tlmm.h"
#include "vcs.h"
#include "vorx_dal.h"

extern const VCSBSPConfig g_vcs_bsp;
extern const InterruptConfigData g_intc_config;
extern const DalHWIOBase g_hwio_base_map[];
extern const TlmmPlatformGroup g_tlmm_platform_groups[3];
extern const TlmmPlatformGroup g_tlmm_default_group;
extern const vorx_cti_block g_vorx_ctis[2];
extern const vorx_tpda_device g_vorx_tpdas[1];
extern const vorx_tpdm_device g_vorx_tpdms[1];
extern const uint32_t g_host_pins[40];
extern icb_arb_node *const g_icb_masters[16];
extern icb_arb_node *const g_icb_slaves[23];
extern const icb_route_tree_node g_icb_route_tree;
extern const char *const g_icb_clocks[2];
extern icb_bus *const g_icb_buses[3];
extern icb_master_cfg *const g_icb_master_cfg[16];
extern icb_slave_cfg *const g_icb_slave_cfg[23];

// The addresses the hardware-event block may write: the trace blocks' own
// register windows, {first, last address} each.
#define DEVCFG_TRACE_WINDOW_END(base) ((base) + HW_TRACE_WINDOW_BYTES - 1u)
