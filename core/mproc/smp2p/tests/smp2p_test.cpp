// SMP2P against the modem's half: the published item, entries both ways,
// handles that wait for the connection or the entry, the full item, the
// restart handshake and spurious interrupts.
#include <gtest/gtest.h>

#include <cstring>

#include "dsr.h"
#include "bare_modem_harness.h"
#include "modem/modem.h"
#include "modem/modem_smsm.h"
#include "smem.h"
#include "smem_items.h"
#include "smp2p.h"

namespace {

uint8_t *item(uint32_t id) { return ktest::modem_part_item(id); }

// Gives back the harness's result, which the tests expect to be 0. An ASSERT that fails inside a
// body leaves only that lambda, not the whole test.
int run(const std::function<void()> &body, const std::function<void()> &before_init = {}) {
  return ktest::run_beside_bare_modem(smp2p_init, body, before_init);
}

TEST(Smp2p, OutboundEntryIsPublishedAndItsChangesReachTheModem) {
  EXPECT_EQ(0, run([] {
    smp2p_context *h = nullptr;
    ASSERT_EQ(SMP2P_OK, smp2p_create(&h, SMP2P_HOST_MODEM, "master-kernel"));
    EXPECT_EQ(SMP2P_STATE_OPEN, smp2p_conn_state(SMP2P_HOST_MODEM));
    ASSERT_EQ(SMP2P_OK, smp2p_modify(h, 0, 0x11, 0));
    uint32_t v = 0;
    ASSERT_EQ(0, modem_smp2p_apps_value("master-kernel", &v));
    EXPECT_EQ(0x11u, v);
    const uint8_t *a = item(SMP2P_ITEM_APPS_BASE + 1);
    ASSERT_NE(nullptr, a);
    // By the offsets in smp2p_wire.h: magic, version 1, feature byte 1 (restart acknowledgement),
    // writer 0, reader 1, total 16 entries, 1 valid entry, flags 0. The 16-bit fields are
    // little-endian, so 16 is stored as 16, 0.
    const uint8_t header[20] = {'$', 'S', 'M', 'P', 1, 1, 0, 0, 0, 0, 1, 0, 16, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(header, a, sizeof header));
    // The 13 letters of the name are padded with NULs to 16 bytes, then the value 0x11 follows as
    // a little-endian word.
    const uint8_t entry[20] = {'m', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'r', 'n', 'e', 'l', 0, 0, 0, 0x11, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(entry, a + 20, sizeof entry));
    // A name can be created once per host; the second attempt is refused even for the same caller.
    EXPECT_EQ(SMP2P_ERR_IN_USE, smp2p_create(&h, SMP2P_HOST_MODEM, "master-kernel"));
  }));
}

TEST(Smp2p, BadArgumentsAndAFullItem) {
  EXPECT_EQ(0, run([] {
    smp2p_context *h = nullptr;
    EXPECT_EQ(SMP2P_ERR_PARAM, smp2p_create(&h, 0, "x"));
    EXPECT_EQ(SMP2P_ERR_PARAM, smp2p_create(&h, 7, "x"));
    EXPECT_EQ(SMP2P_ERR_PARAM, smp2p_create(&h, 1, ""));
    // The second argument is checked before the connection: 7 is a parameter error although
    // nothing is open yet, while 1 gets as far as NOT_OPEN.
    EXPECT_EQ(SMP2P_ERR_PARAM, smp2p_write_host(1, 7));
    EXPECT_EQ(SMP2P_ERR_NOT_OPEN, smp2p_write_host(1, 1));
    char name[8];
    // Sixteen entries use up the item: 20 header bytes + 16 * 20 = 340, which is SMP2P_ITEM_SIZE.
    // The seventeenth name must be refused, not written past the end.
    for (int i = 0; i < 16; i++) {
      std::snprintf(name, sizeof name, "e%d", i);
      ASSERT_EQ(SMP2P_OK, smp2p_create(&h, 1, name)) << i;
    }
    EXPECT_EQ(SMP2P_ERR_FULL, smp2p_create(&h, 1, "e16"));
    // An inbound handle names the modem's entry: it is never written here.
    smp2p_context *in = nullptr;
    ASSERT_EQ(SMP2P_OK, smp2p_register(&in, 1, "slave-kernel"));
    EXPECT_EQ(SMP2P_ERR_PARAM, smp2p_modify(in, 0, 1, 0));
  }));
}

TEST(Smp2p, HandleWaitsForTheModemToPublish) {
  EXPECT_EQ(0, run(
                   [] {
                     smp2p_context *h = nullptr;
                     ASSERT_EQ(SMP2P_OK, smp2p_create(&h, 1, "master-kernel"));
                     EXPECT_EQ(SMP2P_STATE_OPENING, smp2p_conn_state(1));
                     // Creating an entry works before the modem has published, but changing its
                     // value needs an open connection.
                     EXPECT_EQ(SMP2P_ERR_NOT_OPEN, smp2p_modify(h, 0, 1, 0));
                     // The version has to be in place before the ring, or the driver would be
                     // woken to look at an item that still says version 0.
                     item(SMP2P_ITEM_MODEM)[SMP2P_OFF_VERSION] = SMP2P_VERSION;  // the modem publishes
                     modem_smp2p_set("slave-kernel", 0, 0);                      // and rings
                     ASSERT_EQ(SMP2P_OK, smp2p_wait(h));
                     EXPECT_EQ(SMP2P_STATE_OPEN, smp2p_conn_state(1));
                     EXPECT_EQ(SMP2P_OK, smp2p_modify(h, 0, 1, 0));
                   },
                   [] { item(SMP2P_ITEM_MODEM)[SMP2P_OFF_VERSION] = 0; }));
}

TEST(Smp2p, InboundEntriesFoundNowOrWhenTheModemCreatesThem) {
  EXPECT_EQ(0, run([] {
    modem_smp2p_set("slave-kernel", 0, 0x80);
    smp2p_context *sk = nullptr, *late = nullptr;
    ASSERT_EQ(SMP2P_OK, smp2p_register(&sk, 1, "slave-kernel"));
    uint32_t v = 0;
    ASSERT_EQ(SMP2P_OK, smp2p_read(sk, &v));
    EXPECT_EQ(0x80u, v);
    ASSERT_EQ(SMP2P_OK, smp2p_wait(sk));  // signalled at registration
    // NOT_FOUND still leaves a usable handle: it is waited on below and bound once the modem
    // creates the entry.
    ASSERT_EQ(SMP2P_ERR_NOT_FOUND, smp2p_register(&late, 1, "later"));
    modem_smp2p_set("later", 0, 5);
    smp2p_context *hs[2] = {sk, late};
    // 9 is no valid index for two handles, so reading 1 afterwards proves that the call stored it.
    // The earlier wait consumed the signal of sk, which is why index 0 is not reported here.
    uint32_t idx = 9;
    ASSERT_EQ(SMP2P_OK, smp2p_wait_multiple(hs, 2, &idx));
    EXPECT_EQ(1u, idx);
    ASSERT_EQ(SMP2P_OK, smp2p_read(late, &v));
    EXPECT_EQ(5u, v);
    // An interrupt that changes no bound entry is spurious.
    const uint32_t spurious = smp2p_spurious_count(1);
    modem_smp2p_set("unbound", 0, 1);
    // The interrupt is handled asynchronously, so poll for a bounded time; the check after it then
    // demands exactly one more.
    for (int i = 0; i < 100 && smp2p_spurious_count(1) == spurious; i++) zelt_sleep(1);
    EXPECT_EQ(spurious + 1, smp2p_spurious_count(1));
    modem_smp2p_set("slave-kernel", 0x80, 0x10);
    ASSERT_EQ(SMP2P_OK, smp2p_wait_multiple(hs, 2, &idx));
    EXPECT_EQ(0u, idx);
    smp2p_read(sk, &v);
    EXPECT_EQ(0x10u, v);
  }));
}

TEST(Smp2p, RestartWhileTheModemKeptItsItemVoidsOldValues) {
  EXPECT_EQ(0, run(
                   [] {
                     smp2p_context *h = nullptr;
                     ASSERT_EQ(SMP2P_OK, smp2p_create(&h, 1, "fresh"));
                     const uint8_t *a = item(SMP2P_ITEM_APPS_BASE + 1);
                     // Offset 20 + 16 = 36 is the value of entry 0, which the preparation step
                     // below set to 0x77.
                     EXPECT_EQ(0u, smem_le32(a + 20 + 16));  // the old value reads 0
                     EXPECT_EQ(SMP2P_FLAG_RESTART_DONE, smem_le32(a + SMP2P_OFF_FLAGS) & SMP2P_FLAG_RESTART_DONE);
                     // The modem acknowledges; the connection opens and places the handle.
                     ASSERT_EQ(SMP2P_OK, smp2p_wait(h));
                     EXPECT_EQ(SMP2P_STATE_OPEN, smp2p_conn_state(1));
                     EXPECT_EQ(SMP2P_FLAG_RESTART_ACK,
                               smem_le32(item(SMP2P_ITEM_MODEM) + SMP2P_OFF_FLAGS) & SMP2P_FLAG_RESTART_ACK);
                     EXPECT_EQ(SMP2P_OK, smp2p_modify(h, 0, 3, 0));
                   },
                   [] {
                     // What the previous run of this processor left.
                     smem_alloc_params p{};
                     // The item must exist before smp2p_init runs, so that the driver finds an old
                     // item instead of allocating a new one.
                     p.remote_host = 1;
                     p.smem_type = SMP2P_ITEM_APPS_BASE + 1;
                     p.size = SMP2P_ITEM_SIZE;
                     ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_alloc_ex(&p));
                     auto *a = static_cast<uint8_t *>(p.buffer);
                     smem_put32(a, SMP2P_MAGIC);
                     a[4] = 1;
                     a[5] = 1;
                     // Reader 1, total 16 and one valid entry: the header of an item that was in
                     // use, matching the single entry written below.
                     smem_put16(a + 10, 1);
                     smem_put16(a + 12, 16);
                     smem_put16(a + 14, 1);
                     std::strcpy(reinterpret_cast<char *>(a + 20), "master-kernel");
                     smem_put32(a + 36, 0x77);
                   }));
}

TEST(Smp2p, ModemRestartIsAcknowledged) {
  EXPECT_EQ(0, run([] {
    smp2p_context *h = nullptr;
    ASSERT_EQ(SMP2P_OK, smp2p_register(&h, 1, "slave-kernel"));
    modem_smp2p_republish();
    const uint8_t *a = item(SMP2P_ITEM_APPS_BASE + 1);
    for (int i = 0; i < 100 && !(smem_le32(a + SMP2P_OFF_FLAGS) & SMP2P_FLAG_RESTART_ACK); i++) zelt_sleep(1);
    // The whole flags word is compared, so RESTART_DONE must be clear as well.
    EXPECT_EQ(SMP2P_FLAG_RESTART_ACK, smem_le32(a + SMP2P_OFF_FLAGS));
  }));
}

}  // namespace
