// What the booted image leaves in shared memory for the other processors:
// its SMSM word after boot and at shutdown, the LOOPBACK channel the modem
// asked for, and both SMP2P items.
#include <gtest/gtest.h>

#include <cstring>

#include "in_process_image.h"
#include "npa.h"
#include "zelt.h"
#include "smd.h"
#include "smem_items.h"
#include "smem.h"
#include "smp2p.h"
#include "smsm.h"

using testsupport::run_in_process_image;

namespace {

using ktest::modem_part_item;

// The data multiplexer's power vote (0x2) and acknowledge toggle (0x800)
// move with the data path; they are its tests' business.
constexpr uint32_t kDataPathBits = 0x2u | 0x800u;

TEST(StateBitsImage, OwnWordAfterBootAndAtShutdown) {
  uint8_t *words = nullptr;
  EXPECT_EQ(0, run_in_process_image([&] {
    words = static_cast<uint8_t *>(smem_alloc(SMSM_ITEM_STATES, SMSM_DEFAULT_ENTRIES * 4));
    ASSERT_NE(nullptr, words);
    EXPECT_EQ(0x08000009u, smem_le32(words) & ~kDataPathBits);  // init, channel layer ready, run
  }));
  ASSERT_NE(nullptr, words);
  EXPECT_EQ(0x08040009u, smem_le32(words) & ~kDataPathBits);  // the power-off path marked the cut
}

TEST(StateBitsImage, LoopbackChannelAndBothSmp2pItems) {
  EXPECT_EQ(0, run_in_process_image([] {
    const uint8_t *t = modem_part_item(SMD_ITEM_ALLOC_TABLE);
    for (int i = 0; i < 500 && (t == nullptr || smem_le32(t + 32 + 28) < 2); i++) {
      zelt_sleep(1);
      t = modem_part_item(SMD_ITEM_ALLOC_TABLE);
    }
    ASSERT_NE(nullptr, t);
    const uint8_t entry[32] = {'L', 'O', 'O', 'P', 'B', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0,
                               0,   0,   0,   0,   1,   0,   0,   0,   0, 2, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(entry, t + 32, 32));
    uint32_t size = 0;
    const uint8_t *hdr = modem_part_item(SMD_ITEM_HEADER_BASE + 1, &size);
    ASSERT_NE(nullptr, hdr);
    EXPECT_EQ(40u, size);
    for (const uint8_t *half : {hdr, hdr + SMD_HALF_SIZE}) {
      EXPECT_EQ(SMD_SS_OPENED, smem_le32(half + SMD_H_STATE));
      EXPECT_EQ(1, half[SMD_H_DTR]);
      EXPECT_EQ(1, half[SMD_H_CTS]);
      EXPECT_EQ(0u, smem_le32(half + SMD_H_READ_INDEX));
      EXPECT_EQ(0u, smem_le32(half + SMD_H_WRITE_INDEX));
    }
    ASSERT_NE(nullptr, modem_part_item(SMD_ITEM_FIFO_BASE + 1, &size));
    EXPECT_EQ(16384u, size);

    // The modem's item, published at its boot.
    const uint8_t *m = modem_part_item(SMP2P_ITEM_MODEM, &size);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(344u, size);  // 340 bytes, rounded to 8
    const uint8_t modem_header[20] = {'$', 'S', 'M', 'P', 1, 1, 0, 0, 1, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(modem_header, m, 20));
    EXPECT_EQ(0, std::memcmp("slave-kernel\0\0\0\0\0\0\0\0", m + 20, 20));
    // This processor's: its entry for the system monitor.
    smp2p_context *h = nullptr;
    const int rc = smp2p_create(&h, SMP2P_HOST_MODEM, "master-kernel");
    EXPECT_TRUE(rc == SMP2P_OK || rc == SMP2P_ERR_IN_USE) << rc;
    const uint8_t *a = modem_part_item(SMP2P_ITEM_APPS_BASE + 1);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, std::memcmp("$SMP\x01\x01\0\0\0\0\x01\0\x10\0", a, 14));
    bool found = false;
    for (uint32_t i = 0; i < smem_le16(a + SMP2P_OFF_VALID); i++)
      found = found || std::memcmp("master-kernel\0\0\0", a + 20 + 20 * i, 16) == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(SMP2P_STATE_OPEN, smp2p_conn_state(SMP2P_HOST_MODEM));
    // The system monitor's marker: its entries towards the modem are set up.
    for (int i = 0; i < 500 && !npa_resource_available("/ssr/smp2p/inited"); i++) zelt_sleep(1);
    EXPECT_TRUE(npa_resource_available("/ssr/smp2p/inited"));
  }));
}

}  // namespace
