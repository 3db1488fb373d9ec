// The board's voltage rails: "/vdd/cx" (logic) and "/vdd/mx" (memory),
// corners LOW to TURBO starting at NOMINAL on every chip version, their
// floors and levels at the power processor ("ldoa" ids 1 and 4), and the
// one CPU, fed by the logic rail.
#include "devcfg_structs.h"
#include "rpm_wire.h"

namespace {

constexpr uint32_t kLdoa = RPM_FOURCC('l', 'd', 'o', 'a');
constexpr VCSRailConfig kRailConfig[] = {
    {VCS_CORNER_LOW, VCS_CORNER_TURBO, VCS_CORNER_NOMINAL, 0, nullptr, 0, {0, 0xFFFFFFFFu, 0}},
};
constexpr VCSRemoteDef kCxFloor = {"/vdd/cx/active_floor", kLdoa, 1, "vfl"};
constexpr VCSRemoteDef kCxLevel = {"/vdd/cx/vlvl", kLdoa, 1, "vlvl"};
constexpr VCSRemoteDef kMxFloor = {"/vdd/mx/active_floor", kLdoa, 4, "vfl"};
constexpr VCSRemoteDef kMxLevel = {"/vdd/mx/vlvl", kLdoa, 4, "vlvl"};
constexpr VCSRailBSP kRails[] = {
    {VCS_RAIL_CX, "/vdd/cx", kRailConfig, 1, &kCxFloor, &kCxLevel, 0, 1},
    {VCS_RAIL_MX, "/vdd/mx", kRailConfig, 1, &kMxFloor, &kMxLevel, 0, 1},
};
constexpr VCSCpuBSP kCpus[] = {{2, "/vdd/cpu", VCS_RAIL_CX}};

}  // namespace

const VCSBSPConfig g_vcs_bsp = {kRails, 2, kCpus, 1};
