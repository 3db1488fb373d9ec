// Shape of the parameter-size tables: the function-id ranges of each API
// module id 0..36. The sizes themselves belong to each API module's public
// structures and arrive with ymra_rm_register_sizes; this table fixes only
// which function ids exist, so that a registration of the wrong shape is
// refused and an id outside every range is unknown whoever registered.
#include "ymra_rm_internal.h"

namespace ymra_rm {

namespace {

constexpr SizeRange kOsRanges[] = {
    {256, 27}, {512, 7}, {768, 8}, {1024, 9}, {1280, 8}, {1536, 7}, {1792, 11},
};

// One range from 0 for every other module (module 7's entry is unused).
constexpr SizeRange kSingle[YMRA_RM_MODULE_COUNT] = {
    {0, 2}, {0, 30}, {0, 19}, {0, 13}, {0, 22}, {0, 30},  // 0..5
    {0, 15}, {0, 0}, {0, 12}, {0, 17}, {0, 3}, {0, 8},  // 6..11
    {0, 25}, {0, 6}, {0, 5}, {0, 6}, {0, 5}, {0, 5},  // 12..17
    {0, 6}, {0, 3}, {0, 3}, {0, 4}, {0, 6}, {0, 13},  // 18..23
    {0, 4}, {0, 39}, {0, 71}, {0, 10}, {0, 16}, {0, 13},  // 24..29
    {0, 13}, {0, 4}, {0, 6}, {0, 17}, {0, 4}, {0, 10},  // 30..35
    {0, 25},  // 36..36
};

}  // namespace

Shape shape_of(uint32_t module_id) {
  if (module_id >= YMRA_RM_MODULE_COUNT) return {};
  if (module_id == YMRA_RM_MODULE_OS) return {kOsRanges, sizeof kOsRanges / sizeof kOsRanges[0]};
  return {&kSingle[module_id], 1};
}

}  // namespace ymra_rm
