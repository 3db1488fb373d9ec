// The trace blocks' structures of the device configuration: the cross
// triggers, the aggregator and the monitor (datasets 0x01, 0x02 and 0x08,
// feeding the aggregator's port 3), and the external host's lines by
// platform ({platform type, version, two further words, pins A, B, C, D},
// ended by a row of 255).
#include "devcfg_structs.h"

const vorx_cti_block g_vorx_ctis[2] = {{"cti0", HW_CTI0_BASE}, {"cti1", HW_CTI1_BASE}};
const vorx_tpda_device g_vorx_tpdas[1] = {{"vorx", HW_TPDA_BASE}};
const vorx_tpdm_device g_vorx_tpdms[1] = {{"vorx", HW_TPDM_BASE, 0x0B, "vorx", 3}};
const uint32_t g_host_pins[40] = {
    0,   0,       0,   0,   0,   0,   0,   0,    //
    1,   0x10000, 1,   1,   55,  57,  54,  56,   //
    8,   0x10000, 1,   1,   55,  57,  54,  56,   //
    33,  0x10000, 1,   1,   55,  57,  54,  56,   //
    255, 255,     255, 255, 255, 255, 255, 255,  //
};
