// The intrusive list with its link inside the item rather than first:
// every operation goes through the item's link word at the list's offset
// and leaves the bytes around it alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "smem_list.h"

namespace {

struct Item {
  uint32_t before;
  smem_list_link_type link;
  uint32_t key;
  uint32_t after;
};

std::vector<uint32_t> keys(smem_list_type *l) {
  std::vector<uint32_t> out;
  for (void *i = smem_list_first(l); i; i = smem_list_next(l, i)) out.push_back(static_cast<Item *>(i)->key);
  EXPECT_EQ(out.size(), smem_list_count(l));
  return out;
}

int smaller(void *node, void *listed) { return static_cast<Item *>(node)->key < static_cast<Item *>(listed)->key; }

TEST(SmemList, AnInnerLinkCarriesEveryOperation) {
  Item it[6];
  for (uint32_t i = 0; i < 6; i++) it[i] = {0xAAAAAAAAu, {}, i * 10, 0x55555555u};
  smem_list_type a, b;
  smem_list_init_at(&a, offsetof(Item, link));
  smem_list_init_at(&b, offsetof(Item, link));
  EXPECT_EQ(list_item_link(&a, &it[2]), &it[2].link);

  smem_list_append(&a, &it[1]);
  smem_list_append(&a, &it[3]);
  smem_list_insert_sorted(&a, &it[2], smaller);  // between 10 and 30
  smem_list_insert_sorted(&a, &it[0], smaller);  // in front
  smem_list_insert_sorted(&a, &it[5], smaller);  // nothing larger: appended
  EXPECT_EQ(keys(&a), (std::vector<uint32_t>{0, 10, 20, 30, 50}));

  EXPECT_EQ(smem_list_remove(&a, &it[0]), 0);  // the head
  EXPECT_EQ(smem_list_remove(&a, &it[5]), 0);  // the tail
  EXPECT_EQ(smem_list_remove(&a, &it[4]), -1);  // never listed
  EXPECT_EQ(keys(&a), (std::vector<uint32_t>{10, 20, 30}));
  smem_list_append(&a, &it[5]);  // the tail after a removed tail
  EXPECT_EQ(keys(&a), (std::vector<uint32_t>{10, 20, 30, 50}));

  smem_list_append(&b, &it[0]);
  smem_list_concat(&a, &b);
  EXPECT_EQ(keys(&b), (std::vector<uint32_t>{0, 10, 20, 30, 50}));
  EXPECT_EQ(keys(&a), std::vector<uint32_t>{});
  smem_list_append(&a, &it[4]);  // the emptied list keeps its offset
  EXPECT_EQ(keys(&a), std::vector<uint32_t>{40});

  for (const Item &i : it) {
    EXPECT_EQ(i.before, 0xAAAAAAAAu);
    EXPECT_EQ(i.after, 0x55555555u);
  }
}

}  // namespace
