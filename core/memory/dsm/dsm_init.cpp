// The system pools and the start-up init function dsm that creates them.
//
// The pools' memory is declared in the image (static arrays here). It is
// placed 32 bytes off a 64-byte boundary, as the image's pool memory is, so
// each pool holds one item less than declared: the declaration leaves only
// 31 bytes for alignment. Users register callbacks on the level
// identifiers they need; start-up registers the thresholds only.
#include <array>
#include <cstdint>

#include "dsm.h"

dsm_pool_mgmt_table_type dsm_small_item_pool;
dsm_pool_mgmt_table_type dsm_large_item_pool;
dsm_pool_mgmt_table_type dsm_dup_item_pool;

namespace {

constexpr uint32_t kMisalignBytes = 32;

constexpr uint32_t kSmallMemBytes =
    DSM_POOL_MEM_SIZE(DSM_SMALL_ITEM_CNT, DSM_SMALL_ITEM_SIZ, DSM_DEFAULT_PAD_SIZE);
constexpr uint32_t kLargeMemBytes =
    DSM_POOL_MEM_SIZE(DSM_LARGE_ITEM_CNT, DSM_LARGE_ITEM_SIZ, DSM_DEFAULT_PAD_SIZE);
constexpr uint32_t kDupMemBytes = DSM_POOL_MEM_SIZE(DSM_DUP_ITEM_CNT, 0u, DSM_DEFAULT_PAD_SIZE);

alignas(DSM_POOL_ALIGN) uint8_t g_small_mem[kSmallMemBytes + kMisalignBytes];
alignas(DSM_POOL_ALIGN) uint8_t g_large_mem[kLargeMemBytes + kMisalignBytes];
alignas(DSM_POOL_ALIGN) uint8_t g_dup_mem[kDupMemBytes + kMisalignBytes];

struct LevelInit {
  uint8_t level;
  uint16_t threshold;
};

// Free-item thresholds per level identifier.
constexpr std::array<LevelInit, 12> kSmallLevels{{{0, 3},
                                                  {1, 6},
                                                  {2, 10},
                                                  {3, 10},
                                                  {4, 10},
                                                  {5, 10},
                                                  {6, 10},
                                                  {7, 10},
                                                  {8, 10},
                                                  {9, 20},
                                                  {10, 20},
                                                  {11, 20}}};
constexpr std::array<LevelInit, 7> kLargeLevels{
    {{0, 1}, {2, 3}, {3, 7}, {6, 7}, {7, 7}, {10, 11}, {11, 11}}};
constexpr std::array<LevelInit, 2> kDupLevels{{{6, 25}, {10, 50}}};

template <size_t N>
void register_levels(dsm_pool_mgmt_table_type *pool, const std::array<LevelInit, N> &levels) {
  for (const LevelInit &l : levels) dsm_reg_mem_event_level(pool, l.level, l.threshold);
}

}  // namespace

extern "C" void dsm_init(void) {
  DSM_INIT_POOL(DSM_SMALL_ITEM_POOL, g_small_mem + kMisalignBytes, kSmallMemBytes,
                DSM_SMALL_ITEM_SIZ, 0, nullptr);
  register_levels(DSM_SMALL_ITEM_POOL, kSmallLevels);
  DSM_INIT_POOL(DSM_LARGE_ITEM_POOL, g_large_mem + kMisalignBytes, kLargeMemBytes,
                DSM_LARGE_ITEM_SIZ, 0, nullptr);
  register_levels(DSM_LARGE_ITEM_POOL, kLargeLevels);
  DSM_INIT_POOL(DSM_DUP_ITEM_POOL, g_dup_mem + kMisalignBytes, kDupMemBytes, 0, 0, nullptr);
  register_levels(DSM_DUP_ITEM_POOL, kDupLevels);
}
