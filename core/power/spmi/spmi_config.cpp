// The SPMI configuration of this chip: one bus, the arbiter the board
// models, its channels owned by the application processor.
#include "hw/spmi.h"
#include "spmi_internal.h"

namespace spmi_internal {
namespace {

constexpr BusConfig kBuses[] = {
    {HW_SPMI_BASE, HW_SPMI_CHANNELS, HW_SPMI_IRQ, false, 0},
};
constexpr Config kChip = {HW_SPMI_APPS_OWNER, kBuses, 1};
const Config *g_config = &kChip;

}  // namespace

const Config *config() { return g_config; }
void set_config(const Config *cfg) { g_config = cfg ? cfg : &kChip; }

}  // namespace spmi_internal
