// Buffered modes: the ring of compressed entries and the mode's rules.
// Chains of random bytes (which LZ4 cannot shrink, so each entry is about
// its chain's size) make the ring wrap on purpose; every drained packet is
// unframed and inflated back, so a dropped, partly overwritten or
// reordered entry shows up as a chain that does not match.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

#include "diag.h"
#include "diag_buffering.h"
#include "kernel_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_sent;  // the drained packets, unframed
bool g_refuse = false;

int collect(const uint8_t *frame, uint32_t len) {
  if (g_refuse) return 0;
  static uint8_t out[2 * DIAG_COMPRESS_STAGE_BYTES];
  diag_hdlc_decode_type d{frame, 0, len, out, 0, sizeof out, 0};
  EXPECT_EQ(1, diag_unframe_pkt(&d));
  g_sent.emplace_back(out, out + d.dest_idx);
  return 1;
}

Bytes random_chain(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng();
  return b;
}

// The chain a drained packet {0x9B, u16 length, kind, 0, u16 1, block} holds.
Bytes inflate(const Bytes &pkt) {
  EXPECT_GE(pkt.size(), 7u);
  EXPECT_EQ(DIAG_COMPRESSED_PKT_CODE, pkt[0]);
  const uint32_t n = pkt[1] | pkt[2] << 8;
  EXPECT_EQ(pkt.size(), 7u + n);
  Bytes out(DIAG_COMPRESS_STAGE_BYTES);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(pkt.data() + 7), reinterpret_cast<char *>(out.data()),
                                      (int)n, (int)out.size());
  EXPECT_GT(got, 0);
  out.resize(got > 0 ? got : 0);
  return out;
}

void drain_all() {
  while (diagcompressed_buffer_drain(collect) == 1) {
  }
}

struct Hooks {
  static inline int resumes = 0, announces = 0;
  static void resume() { resumes++; }
  static void announce(uint8_t, uint8_t) { announces++; }
};

void fresh(uint8_t mode) {
  diag_tx_mode_init();
  diagcompressed_buffer_init();
  diag_tx_mode_hooks_set(Hooks::resume, Hooks::announce);
  Hooks::resumes = Hooks::announces = 0;
  g_sent.clear();
  g_refuse = false;
  diag_set_tx_mode(mode);
  (void)diag_tx_mode_drain_take();
}

// Circular mode over several wraps keeps the newest whole entries, in order.
TEST(DiagBuffering, CircularRingWrapsAndKeepsOnlyWholeNewestEntries) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    fresh(DIAG_TX_MODE_CIRCULAR);
    std::mt19937 rng(7);
    std::vector<Bytes> chains;
    const uint32_t kChains = 4 * DIAG_COMPRESS_RING_BYTES / 7000;  // about four wraps
    for (uint32_t i = 0; i < kChains; i++) {
      chains.push_back(random_chain(rng, 5000 + rng() % 3000));
      EXPECT_EQ(DIAG_STAGE_OK, diagcompressed_buffer_stage(chains.back().data(), (uint32_t)chains.back().size(), 1));
      // Now and then the drain takes one, as the forwarding task would.
      if (i % 17 == 0) {
        ASSERT_EQ(1, diagcompressed_buffer_drain(collect));
      }
    }
    drain_all();
    EXPECT_EQ(0u, diagcompressed_buffer_bytes());
    diag_compress_stats s;
    diagcompressed_buffer_stats(&s);
    EXPECT_GE(s.wraps, 3u);
    EXPECT_GT(s.dropped, 0u);
    EXPECT_EQ(kChains, s.allocs);
    EXPECT_EQ(kChains, s.sent + s.dropped);
    // Every packet is one whole chain; they come in staging order, and the
    // last ones are the newest.
    size_t next = 0;
    for (const Bytes &pkt : g_sent) {
      const Bytes got = inflate(pkt);
      while (next < chains.size() && chains[next] != got) next++;
      ASSERT_LT(next, chains.size()) << "a drained entry matches no staged chain";
      next++;
    }
    EXPECT_EQ(chains.size(), next);
  }));
}

// Threshold mode refuses what does not fit, asks for a drain and stops
// staging at half the ring; a drain refused by the port keeps the entry.
TEST(DiagBuffering, ThresholdRingRefusesWhenFullAndKeepsWhatThePortRefused) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    fresh(DIAG_TX_MODE_THRESHOLD);
    std::mt19937 rng(11);
    int refused = 0, kept = 0;
    bool stopped_staging = false;
    for (int i = 0; i < 60; i++) {
      const Bytes c = random_chain(rng, 8000);
      stopped_staging |= !diag_compress_can_stage();
      const int r = diagcompressed_buffer_stage(c.data(), (uint32_t)c.size(), 1);
      r == DIAG_STAGE_REFUSED ? refused++ : kept++;
    }
    EXPECT_TRUE(stopped_staging);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(1, diag_tx_mode_drain_take());
    diag_compress_stats s;
    diagcompressed_buffer_stats(&s);
    EXPECT_EQ((uint32_t)refused, s.refused);
    EXPECT_EQ(0u, s.dropped);
    const uint32_t held = diagcompressed_buffer_bytes();
    g_refuse = true;
    EXPECT_EQ(-1, diagcompressed_buffer_drain(collect));
    EXPECT_EQ(held, diagcompressed_buffer_bytes());
    g_refuse = false;
    drain_all();
    EXPECT_EQ((size_t)kept, g_sent.size());
    // An empty staging area makes no entry.
    EXPECT_EQ(DIAG_STAGE_OK, diagcompressed_buffer_stage(nullptr, 0, 1));
    EXPECT_EQ(0, diagcompressed_buffer_drain(collect));
    // More than the staging area holds is refused, not written past it.
    const Bytes big(DIAG_COMPRESS_STAGE_BYTES + 1, 1);
    EXPECT_EQ(DIAG_STAGE_NO_ROOM, diagcompressed_buffer_stage(big.data(), (uint32_t)big.size(), 0));
  }));
}

TEST(DiagBuffering, ModesAndMarks) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    fresh(DIAG_TX_MODE_STREAMING);
    EXPECT_EQ(DIAG_TX_MODE_STREAMING, diag_set_tx_mode(3));  // refused
    // The high mark stays below 95 and above the low mark.
    const struct {
      bool high;
      uint8_t value, expect;
    } rows[] = {{true, 95, 95}, {true, 94, 94}, {false, 94, 0}, {false, 40, 40}, {true, 40, 94}, {true, 41, 41}};
    for (const auto &r : rows) EXPECT_EQ(r.expect, r.high ? diag_set_hi_wm(r.value) : diag_set_lo_wm(r.value));
    EXPECT_EQ(41u * DIAG_COMPRESS_RING_BYTES / 100, diag_hi_wm_bytes());
    // Threshold to streaming while entries are held: forwarding resumes,
    // but the streaming settings wait until the ring is empty.
    diag_set_tx_mode(DIAG_TX_MODE_THRESHOLD);
    const Bytes c(100, 7);
    diagcompressed_buffer_stage(c.data(), (uint32_t)c.size(), 1);
    Hooks::resumes = Hooks::announces = 0;
    diag_set_tx_mode(DIAG_TX_MODE_STREAMING);
    EXPECT_EQ(1, Hooks::resumes);
    EXPECT_EQ(0, Hooks::announces);
    drain_all();
    diag_set_tx_mode(DIAG_TX_MODE_STREAMING);
    EXPECT_EQ(1, Hooks::announces);
    // Staging in streaming mode keeps nothing.
    EXPECT_EQ(DIAG_STAGE_STREAMING, diagcompressed_buffer_stage(c.data(), (uint32_t)c.size(), 1));
    // Voting: requested only after a tool request and while voting is on
    // (streaming); the buffered modes release it.
    EXPECT_EQ(1, diag_sleep_vote(0, 0));  // no request from a tool yet
    EXPECT_EQ(1, diag_sleep_vote(4, 0));  // no such client
    diag_set_tx_mode(DIAG_TX_MODE_CIRCULAR);
    EXPECT_EQ(1, diag_sleep_vote(0, 0));
  }));
}

}  // namespace
