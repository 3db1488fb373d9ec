// The multiplexer's pipe records: made per direction from the channel's
// configuration and handed to the pipe initialisation; refused directions
// and failed initialisations give nothing back (and keep no memory).
#include <gtest/gtest.h>

#include <string>

#include "bam_mux_pipe.h"
#include "kernel_harness.h"
#include "memheap.h"

namespace {

// What the initialisation saw of the record it was handed.
struct Seen {
  bool zeroed = true, locks = false;
  uint32_t direction = 99;
} g_seen;
bool g_init_ok = true;

uint32_t used_blocks() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  return st.used_blocks;
}

int init(bam_mux_pipe *p, uint32_t direction) {
  g_seen.direction = direction;
  for (uintptr_t w : p->init_words) g_seen.zeroed &= w == 0;
  g_seen.locks = zelt_pimutex_lock(p->mutex) == 0 && zelt_pimutex_unlock(p->mutex) == 0;
  p->init_words[0] = 0xB0B;  // the initialisation's own words stay the record's
  return g_init_ok ? 1 : 0;
}

TEST(BamMuxPipe, RecordsByDirectionAndRefusals) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    int channel = 0;
    const bam_mux_pipe_config cfg{4, 5, 0xC0FFEE};
    const struct {
      uint32_t direction;
      const char *label;
      uint32_t pipe;
    } cases[] = {{BAM_MUX_DIR_RX, "RX", 5}, {BAM_MUX_DIR_TX, "TX", 4}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      g_seen = {};
      bam_mux_pipe *p = bam_mux_pipe_create(&channel, &cfg, c.direction, init);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p->label), c.label);
      EXPECT_EQ(p->pipe_num, c.pipe);
      EXPECT_EQ(p->config_word, 0xC0FFEEu);
      EXPECT_EQ(p->owner, &channel);
      EXPECT_EQ(p->init_words[0], 0xB0Bu);
      EXPECT_EQ(g_seen.direction, c.direction);
      EXPECT_TRUE(g_seen.zeroed && g_seen.locks) << "handed over zeroed, with its mutex ready";
      bam_mux_pipe_destroy(p);
    }

    // Refused: nothing is made, and a failed initialisation's record and
    // mutex are given back to the heap.
    const uint32_t before = used_blocks();
    g_init_ok = false;
    EXPECT_EQ(bam_mux_pipe_create(&channel, &cfg, BAM_MUX_DIR_RX, init), nullptr);
    g_init_ok = true;
    EXPECT_EQ(bam_mux_pipe_create(&channel, &cfg, 2, init), nullptr);
    EXPECT_EQ(bam_mux_pipe_create(&channel, nullptr, BAM_MUX_DIR_TX, init), nullptr);
    EXPECT_EQ(bam_mux_pipe_create(&channel, &cfg, BAM_MUX_DIR_TX, nullptr), nullptr);
    bam_mux_pipe_destroy(nullptr);
    EXPECT_EQ(used_blocks(), before);
  }));
}

}  // namespace
