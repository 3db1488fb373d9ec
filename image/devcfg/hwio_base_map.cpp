// The board's register blocks for the register-mapping device: name,
// physical address, size, fixed address (none here) and modules.
#include "devcfg_structs.h"

namespace {
constexpr DalHWIOModule kTopCsrModules[] = {{"TCSR_MUTEX", 0x5000, 0}, {nullptr, 0, 0}};
constexpr DalHWIOModule kNone[] = {{nullptr, 0, 0}};
}  // namespace

const DalHWIOBase g_hwio_base_map[] = {
    {"CORE_TOP_CSR", 0x01900000u, 0x00058000u, 0, kTopCsrModules},
    {"TLMM", 0x01000000u, 0x00300000u, 0, kNone},
    {"APCS_QTMR", 0x0B020000u, 0x00009000u, 0, kNone},
    {"SOC_HW_VERSION", 0x0194D000u, 0x00001000u, 0, kNone},
    {"CLK_CTL", 0x01800000u, 0x00100000u, 0, kNone},
    {"APCS", 0x0B000000u, 0x00200000u, 0, kNone},
    {"APCS_GIC", 0x0B400000u, 0x00003000u, 0, kNone},
    {"MPM2_MPM", 0x004A0000u, 0x0000C000u, 0, kNone},
    {"SECURITY_CONTROL", 0x00058000u, 0x00008000u, 0, kNone},
    {"BLSP1_BLSP", 0x07880000u, 0x00040000u, 0, kNone},
    {nullptr, 0, 0, 0, nullptr},
};
