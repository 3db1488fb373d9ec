// The pipe memory's layout: each kind's entries follow each other in its
// memory; a kind that does not fit is refused (the start stops on it).
#include <gtest/gtest.h>

#include "hsu_al_bam_utils.h"

namespace {

using Table = hsu_al_bam_mem_entry[HSU_AL_BAM_MEM_GROUPS][HSU_AL_BAM_MEM_ENTRIES];

TEST(HsuAlBamUtils, PipeMemoryLayout) {
  struct Case {
    const char *what;
    hsu_al_bam_mem_entry g0[HSU_AL_BAM_MEM_ENTRIES];
    hsu_al_bam_mem_entry g1[HSU_AL_BAM_MEM_ENTRIES];
    int rc;
    uint32_t data_addr, desc_addr;  // group 0 entries 2 and 3 when laid out
  };
  const Case cases[] = {
      {"the board's: data FIFO then descriptors, 2 KB",
       {{255, 0, 0}, {255, 0, 0}, {2, 0, 1536}, {2, 0, 512}},
       {{255, 0, 12288}, {255, 0, 4096}, {255, 0, 0}, {255, 0, 0}}, 0, 0x08627800u, 0x08627E00u},
      {"one byte past the pipe memory",
       {{255, 0, 0}, {255, 0, 0}, {2, 0, 1536}, {2, 0, 512}},
       {{2, 0, 1}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, -1, 0, 0},
      {"a kind with no memory on this board",
       {{0, 0, 16}, {255, 0, 0}, {2, 0, 1536}, {2, 0, 512}},
       {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Table t{};
    for (uint32_t e = 0; e < HSU_AL_BAM_MEM_ENTRIES; e++) {
      t[0][e] = c.g0[e];
      t[1][e] = c.g1[e];
      t[2][e] = t[3][e] = {255, 0, 0};
    }
    EXPECT_EQ(hsu_al_bam_layout(t, HSU_AL_BAM_MEM_GROUPS), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(t[0][2].addr, c.data_addr);
    EXPECT_EQ(t[0][3].addr, c.desc_addr);
    EXPECT_EQ(t[1][0].addr, 0u);  // kind 255: no address
  }
}

}  // namespace
