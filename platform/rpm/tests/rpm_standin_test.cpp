// The power processor's stand-in driven the way this processor's RPM
// transport drives it: commands written into its FIFO in message RAM, the
// doorbell rung, answers read back from the other FIFO.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hw/hw.h"
#include "rpm/rpm_standin.h"
#include "smem_layout.h"

namespace {

constexpr uint32_t kIpcReg = 0x0B011008u;
uint32_t toc(uint32_t i) { return hw_read32(RPM_MSG_RAM_PHYS + RPM_TOC_OFFSET + 4 * i); }
// The two FIFOs as the table of contents gives them.
uint32_t kApps = 0, kRpm = 0;

void put(std::vector<uint32_t> words) {
  while (words.size() % 2) words.push_back(0);
  uint32_t w = hw_read32(kApps + 4);
  for (uint32_t v : words) {
    hw_write32(kApps + 8 + w, v);
    w = (w + 4) % RPM_FIFO_SIZE;
  }
  hw_write32(kApps + 4, w);
}

std::vector<uint32_t> take() {
  std::vector<uint32_t> out;
  uint32_t r = hw_read32(kRpm);
  const uint32_t w = hw_read32(kRpm + 4);
  while (r != w) {
    out.push_back(hw_read32(kRpm + 8 + r));
    r = (r + 4) % RPM_FIFO_SIZE;
  }
  hw_write32(kRpm, r);
  return out;
}

TEST(RpmStandin, NegotiatesOpensAndAcknowledgesRequests) {
  ASSERT_EQ(0, rpm_standin_start());
  EXPECT_EQ(RPM_TOC_ID, toc(0));
  EXPECT_EQ(2u, toc(1));
  EXPECT_EQ(RPM_FIFO_APPS_TO_RPM, toc(2));
  EXPECT_EQ(RPM_FIFO_RPM_TO_APPS, toc(5));
  kApps = RPM_MSG_RAM_PHYS + toc(3);
  kRpm = RPM_MSG_RAM_PHYS + toc(6);
  // Neither FIFO covers the wake-up record at 0x1C0-0x1EF.
  for (uint32_t off : {toc(3), toc(6)}) EXPECT_TRUE(off >= 0x1F0u || off + 8 + RPM_FIFO_SIZE <= 0x1C0u) << off;
  char name[16] = RPM_CHANNEL;
  uint32_t nw[4];
  std::memcpy(nw, name, sizeof nw);
  // VERSION {1, features 0}, OPEN "rpm_requests" (lcid 3), one request.
  put({0u | (1u << 16), 0});
  put({2u | (3u << 16), 13, nw[0], nw[1], nw[2], nw[3]});
  const uint32_t req[4] = {12u | (1u << 24), 0x1234, 0x6373696D /* "misc" */, 0};
  put({9u | (3u << 16), 0, 16, 0, req[0], req[1], req[2], req[3]});
  hw_write32(kIpcReg, 1u);  // target 8, interrupt 0
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rpm_standin_acks() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(1u, rpm_standin_acks());
  EXPECT_EQ(0x1234u, rpm_standin_last_msg_id());
  EXPECT_TRUE(rpm_standin_channel_open());
  const std::vector<uint32_t> got = take();
  ASSERT_GE(got.size(), 16u);
  EXPECT_EQ(1u | (1u << 16), got[0]);  // VERSION_ACK 1, features 0
  EXPECT_EQ(0u, got[1]);
  EXPECT_EQ(4u | (3u << 16), got[2]);  // OPEN_ACK of lcid 3
  EXPECT_EQ(2u, got[4] & 0xFFFF);      // its own OPEN of the channel
  EXPECT_EQ(13u, got[5]);
  // TX_DATA with the acknowledgement {version 1, type 3; message id}.
  const size_t d = 10;
  EXPECT_EQ(9u, got[d] & 0xFFFF);
  EXPECT_EQ(8u, got[d + 2]);
  EXPECT_EQ((1u << 24) | (3u << 16), got[d + 4]);
  EXPECT_EQ(0x1234u, got[d + 5]);
}

// This processor reads the FIFO indices as whole words while the power
// processor writes them. An index written a byte at a time passes through
// values it never meant (0x1F8 -> 0x100 -> 0x200): a reader that samples
// one goes round the ring again and takes old commands (an old OPEN_ACK,
// old answers) a second time. The test spins on the index the way the
// transport's receive pass does, consumes exactly the commands each sample
// covers, and checks every request is answered once, in order, with
// nothing else in between, across many crossings of the index's bytes.
TEST(RpmStandin, IndexWordsAreWrittenWhole) {
  ASSERT_EQ(0, rpm_standin_start());
  kApps = RPM_MSG_RAM_PHYS + toc(3);
  kRpm = RPM_MSG_RAM_PHYS + toc(6);
  auto *rpm_hdr = static_cast<uint8_t *>(hw_phys_ptr(kRpm, 8));
  auto *apps_hdr = static_cast<uint8_t *>(hw_phys_ptr(kApps, 8));
  ASSERT_NE(nullptr, rpm_hdr);
  ASSERT_NE(nullptr, apps_hdr);
  char name[16] = RPM_CHANNEL;
  uint32_t nw[4];
  std::memcpy(nw, name, sizeof nw);
  put({0u | (1u << 16), 0});
  put({2u | (3u << 16), 13, nw[0], nw[1], nw[2], nw[3]});
  hw_write32(kIpcReg, 1u);
  // The handshake's three answers: VERSION_ACK, OPEN_ACK, OPEN (40 bytes).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (smem_shared_load32(rpm_hdr + 4) != 40u && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(40u, smem_shared_load32(rpm_hdr + 4));
  smem_shared_store32(rpm_hdr, 40u);
  auto *rpm_data = rpm_hdr + 8;
  auto word = [&](uint32_t at) { return smem_shared_load32(rpm_data + at % RPM_FIFO_SIZE); };
  uint32_t r = 40, aw = smem_shared_load32(apps_hdr + 4);
  constexpr uint32_t kRequests = 20000;
  for (uint32_t id = 1; id <= kRequests; id++) {
    // One request, its words stored whole, then the doorbell.
    const uint32_t req[8] = {9u | (3u << 16), 0, 16, 0, 12u | (1u << 24), id, 0x6373696D, 0};
    for (uint32_t v : req) {
      smem_shared_store32(apps_hdr + 8 + aw, v);
      aw = (aw + 4) % RPM_FIFO_SIZE;
    }
    smem_shared_store32(apps_hdr + 4, aw);
    hw_write32(kIpcReg, 1u);
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no answer to request " << id;
      const uint32_t w = smem_shared_load32(rpm_hdr + 4);
      ASSERT_EQ(0u, w % 8) << "request " << id;
      while (r != w) {
        // Each answer: TX_DATA of lcid 1 carrying {version 1, type 3; id}.
        ASSERT_EQ(9u | (1u << 16), word(r)) << "request " << id << " at " << r << " write index " << w;
        ASSERT_EQ(8u, word(r + 8));
        ASSERT_EQ(id, word(r + 20)) << "an answer taken twice or out of order";
        ASSERT_FALSE(answered) << "two answers to request " << id;
        answered = true;
        r = (r + 24) % RPM_FIFO_SIZE;
      }
      smem_shared_store32(rpm_hdr, r);
    }
  }
  EXPECT_EQ(kRequests, rpm_standin_acks());
}

}  // namespace
