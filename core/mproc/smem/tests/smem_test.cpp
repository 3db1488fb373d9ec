// Shared memory driven against the layout the modem stand-in's boot writes.
#include <gtest/gtest.h>

#include <cstring>

#include "err.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "smem.h"
#include "smem_log.h"

namespace {

// Each case stands for a fresh boot.
using Smem = ktest::BootTest;
using SmemDeathTest = ktest::BootTest;
using SmemLog = ktest::BootTest;

int run(const std::function<void()> &body, const modem_config *cfg = nullptr) {
  return ktest::run_in_kernel([&] {
    modem_config c;
    modem_config_default(&c);
    if (cfg) c = *cfg;
    c.glink = 0;
    c.state_bits = 0;  // the bare layout: no state-bit items
    ASSERT_EQ(0, modem_start(&c));
    body();
  });
}

// Turns an offset from the start of shared memory into a pointer, so that a case can read or alter
// the raw layout without going through the driver. The length handed to hw_phys_ptr is 1 whatever
// the caller goes on to access.
uint8_t *smem_at(uint32_t off) {
  return static_cast<uint8_t *>(hw_phys_ptr(MODEM_SMEM_PHYS_BASE + off, 1));
}

TEST_F(Smem, InitFindsLayoutAndAgreesOnVersion) {
  EXPECT_EQ(0, run([] {
    smem_init();
    EXPECT_EQ(SMEM_STATE_INITIALIZED, smem_state());
    EXPECT_EQ(MODEM_SMEM_PHYS_BASE, smem_phys_base());
    EXPECT_EQ(MODEM_SMEM_SIZE, smem_size());
    EXPECT_EQ(MODEM_SMEM_MODEM_PART_SIZE, smem_get_partition_size(SMEM_HOST_MODEM));
    EXPECT_EQ(MODEM_SMEM_COMMON_PART_SIZE, smem_get_partition_size(0));
    // A processor without a partition reports size 0 rather than an error.
    EXPECT_EQ(0u, smem_get_partition_size(SMEM_HOST_RPM));
    EXPECT_EQ(8u, smem_get_num_hosts());
    // This processor's slot of the version item.
    EXPECT_EQ(SMEM_VERSION_ID & SMEM_VERSION_MASK, smem_le32(smem_at(0x40 + 8 * 4)));
  }));
}

TEST_F(SmemDeathTest, VersionMismatchStopsTheSystem) {
  // The threadsafe style starts the test binary again for the child and reruns this case up to
  // EXPECT_EXIT, instead of carrying on in a forked copy of a process that may already have
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  modem_config c;
  modem_config_default(&c);
  c.smem_version = 0x000C0000u;  // version 12 in the upper half
  EXPECT_EXIT(run([] {
                // EXPECT_EXIT checks the exit code and also looks for "smem" in the child's
                // stderr, so the console echo is turned on before the call that stops the system.
                ktest::echo_console(); smem_init(); }, &c), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smem");
}

TEST_F(SmemDeathTest, BadPartitionTableVersionStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  modem_config c;
  modem_config_default(&c);
  c.toc_version = 2;
  EXPECT_EXIT(run([] {
                ktest::echo_console(); smem_init(); }, &c), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smem");
}

TEST_F(SmemDeathTest, UninitialisedSharedMemoryStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] {
                ktest::echo_console();
                // This has to come after the boot has written the layout and before smem_init
                // looks at it.
                std::memset(smem_at(0xC0), 0, 4);  // heap information "initialized"
                smem_init();
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smem");
}

TEST_F(Smem, DefaultAreaAllocationAndLookup) {
  EXPECT_EQ(0, run([] {
    // There is no smem_init call in this case: the first allocation has to work without one. The
    // 8,190 bytes are rounded up to 8,192, which is why the next item starts at a + 8192.
    auto *a = static_cast<uint8_t *>(smem_alloc(404, 8190));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(MODEM_SMEM_PHYS_BASE + MODEM_SMEM_DEFAULT_AREA_START, hw_phys_addr(a));
    // Same size after rounding up to 8: the same item, nothing allocated.
    EXPECT_EQ(a, smem_alloc(404, 8192));
    auto *b = static_cast<uint8_t *>(smem_alloc(405, 4));
    EXPECT_EQ(a + 8192, b);
    // Item 404 exists with 8,192 bytes, so a request for 16 is refused even though it would fit
    // inside the item.
    EXPECT_EQ(nullptr, smem_alloc(404, 16));  // another size
    uint32_t size = 0;
    EXPECT_EQ(a, smem_get_addr(404, &size));
    EXPECT_EQ(8192u, size);
    EXPECT_EQ(nullptr, smem_get_addr(406, &size));
    // A failed lookup must overwrite size, which still held 8,192 from the lookup before.
    EXPECT_EQ(0u, size);
    // Fixed items: only their exact size.
    EXPECT_EQ(smem_at(0x40), smem_alloc(3, 128));
    // A smaller size is refused as well, unlike a default-area item, whose size may differ by the
    // rounding to 8.
    EXPECT_EQ(nullptr, smem_alloc(3, 64));
    EXPECT_EQ(smem_at(0x21A4), smem_get_addr(7, &size));
    EXPECT_EQ(32u, size);
    // The area fills up.
    EXPECT_EQ(nullptr, smem_alloc(407, MODEM_SMEM_DEFAULT_AREA_END));
  }));
}

TEST_F(Smem, ForeignDefaultItemsAuxAndOutOfRange) {
  EXPECT_EQ(0, run([] {
    smem_init();
    // The item table starts at 0xD0 with 16 bytes per item: allocated flag, offset, size, base
    // address. Item 421 is therefore at 0xD0 + 6,736 = 0x1B20.
    uint8_t *table = smem_at(0xD0);
    // Item 421 placed by another processor in the auxiliary region.
    uint8_t *e = table + 421 * 16;
    smem_put32(e + 4, 0x100);
    smem_put32(e + 8, 64);
    smem_put32(e + 12, SMEM_AUX_PHYS_BASE);
    // The flag is set last, once offset, size and base are in place, so the entry never reads as
    // allocated while half filled.
    smem_put32(e, 1);
    uint32_t size = 0;
    EXPECT_EQ(hw_phys_ptr(SMEM_AUX_PHYS_BASE + 0x100, 64), smem_get_addr(421, &size));
    EXPECT_EQ(64u, size);
    // Item 423 whose range leaves shared memory reads as absent.
    e = table + 423 * 16;
    // The item would start 8 bytes before the end of shared memory and run 56 bytes past it.
    smem_put32(e + 4, MODEM_SMEM_SIZE - 8);
    smem_put32(e + 8, 64);
    smem_put32(e, 1);
    EXPECT_EQ(nullptr, smem_get_addr(423, &size));
    EXPECT_EQ(0u, size);
    // An item another processor allocates later is found.
    void *m = modem_smem_default_alloc(430, 24);
    EXPECT_EQ(m, smem_get_addr(430, &size));
    EXPECT_EQ(24u, size);
  }));
}

TEST_F(Smem, PartitionAllocationLookupAndErrors) {
  EXPECT_EQ(0, run([] {
    smem_alloc_params p{};
    p.remote_host = SMEM_HOST_MODEM;
    p.smem_type = 478;
    p.size = 30;
    p.flags = SMEM_FLAG_XPORT;
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_alloc_ex(&p));
    // The rounded size is written back into the request: 30 becomes 32.
    EXPECT_EQ(32u, p.size);
    // Data of the first uncached item follows the 32-byte partition header and its own 16-byte
    // item header.
    EXPECT_EQ(smem_at(MODEM_SMEM_MODEM_PART_OFFSET + 32 + 16), p.buffer);
    // The item header is exact.
    const uint8_t *h = smem_at(MODEM_SMEM_MODEM_PART_OFFSET + 32);
    EXPECT_EQ(0xA5A5, smem_le16(h));
    EXPECT_EQ(478, smem_le16(h + 2));
    EXPECT_EQ(32u, smem_le32(h + 4));
    // The padding, 32 - 30 = 2 bytes, is kept in the header, so the size first asked for can be
    // recovered.
    EXPECT_EQ(2, smem_le16(h + 8));
    // The uncached free offset at byte 12 of the partition header now stands just past the item,
    // at 80.
    EXPECT_EQ(32u + 16 + 32, smem_le32(smem_at(MODEM_SMEM_MODEM_PART_OFFSET + 12)));

    // Cached item: at the top, header above the data.
    smem_alloc_params c{};
    c.remote_host = SMEM_HOST_MODEM;
    c.smem_type = 481;
    c.size = 100;
    c.flags = SMEM_FLAG_CACHED;
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_alloc_ex(&c));
    EXPECT_EQ(104u, c.size);
    // The 104 data bytes take up 128, and another 64 hold the header. As the header lies above,
    // the data starts a whole block below the partition's end.
    const uint32_t block = 128 + 64;
    EXPECT_EQ(smem_at(MODEM_SMEM_MODEM_PART_OFFSET + MODEM_SMEM_MODEM_PART_SIZE - block), c.buffer);

    // The flags are left at 0: the lookup has to find the item among the cached ones by itself and
    // report that in flags.
    smem_alloc_params q{};
    q.remote_host = SMEM_HOST_MODEM;
    q.smem_type = 481;
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_get_addr_ex(&q));
    EXPECT_EQ(c.buffer, q.buffer);
    EXPECT_TRUE(q.flags & SMEM_FLAG_CACHED);
    EXPECT_EQ(104u, q.size);

    // Existing item with another size; a missing one; bad requests.
    p.size = 64;
    // p still names item 478, which holds 32 bytes, so the existing item is compared and no second
    // one is made.
    EXPECT_EQ(SMEM_STATUS_SIZE_MISMATCH, smem_alloc_ex(&p));
    q.smem_type = 490;
    EXPECT_EQ(SMEM_STATUS_NOT_FOUND, smem_get_addr_ex(&q));
    // One request that must be refused before anything is allocated. The rows cover an item number
    // of 498, a size of 0, a host of 7 and a size one byte larger than shared memory.
    struct Bad {
      uint16_t host, type;
      uint32_t size;
    };
    for (Bad b : {Bad{1, 498, 8}, Bad{1, 480, 0}, Bad{7, 480, 8}, Bad{1, 480, MODEM_SMEM_SIZE + 1}}) {
      smem_alloc_params r{};
      r.remote_host = b.host;
      r.smem_type = b.type;
      r.size = b.size;
      EXPECT_EQ(SMEM_STATUS_INVALID_PARAM, smem_alloc_ex(&r)) << b.host << " " << b.type;
    }
    // An item the modem allocates afterwards is seen (free offsets re-read).
    void *m = modem_smem_part_alloc(480, 0x4000);
    ASSERT_NE(nullptr, m);
    q.smem_type = 480;
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_get_addr_ex(&q));
    EXPECT_EQ(m, q.buffer);
    EXPECT_EQ(0x4000u, q.size);
    // Host 0 and 0xFFFF go to the default area.
    smem_alloc_params d{};
    d.remote_host = SMEM_INVALID_HOST;
    d.smem_type = 420;
    d.size = 12;
    d.flags = SMEM_FLAG_XPORT;
    ASSERT_EQ(SMEM_STATUS_SUCCESS, smem_alloc_ex(&d));
    EXPECT_EQ(smem_get_addr(420, nullptr), d.buffer);
    // The default area hands back flags as 0, although the request had SMEM_FLAG_XPORT set.
    EXPECT_EQ(0u, d.flags);
  }));
}

// The two kinds of item grow towards each other, and a 4 KB page mapped for one kind is closed to
// the other. With the free offsets at 56 and 6,144, the 4,500-byte uncached item would end beyond
// 4,096, in the cached page. The 2,000-byte cached one needs at least 2,064 bytes with its header
// and would start at 4,080 or lower, in the uncached page.
TEST_F(Smem, UncachedAndCachedNeverSharePage) {
  EXPECT_EQ(0, run([] {
    auto req = [](uint16_t type, uint32_t size, bool cached) {
      smem_alloc_params p{};
      p.remote_host = SMEM_HOST_MODEM;
      p.smem_type = type;
      p.size = size;
      p.flags = cached ? SMEM_FLAG_CACHED : 0;
      return smem_alloc_ex(&p);
    };
    // A cached item bringing the cached free offset to 6 KB: page 1 is
    // mapped cached from 4 KB up.
    ASSERT_EQ(0, req(100, MODEM_SMEM_MODEM_PART_SIZE - 6144 - 64, true));
    ASSERT_EQ(0, req(101, 8, false));  // maps page 0 uncached, free offset 56
    // 4,516 bytes lie between the free offsets, but only up to 4 KB is not
    // mapped cached.
    EXPECT_EQ(SMEM_STATUS_PARTITION_FULL, req(102, 4500, false));
    // Likewise a cached item may not reach down into page 0.
    EXPECT_EQ(SMEM_STATUS_PARTITION_FULL, req(103, 2000, true));
    // The refused requests must not have moved the free offset from 56: 56 + 16 + 4,000 = 4,072
    // still ends inside page 0.
    EXPECT_EQ(0, req(104, 4000, false));
  }));
}

TEST_F(Smem, NoPartitionTableFallsBackToDefaultArea) {
  modem_config c;
  modem_config_default(&c);
  c.partitions = 0;
  EXPECT_EQ(0, run([] {
    EXPECT_EQ(0u, smem_get_partition_size(SMEM_HOST_MODEM));
    smem_alloc_params p{};
    p.remote_host = SMEM_HOST_MODEM;
    p.smem_type = 478;
    p.size = 32;
    // The request names the modem as remote host and still succeeds; the plain default-area lookup
    // below then finds the same buffer.
    ASSERT_EQ(0, smem_alloc_ex(&p));
    EXPECT_EQ(smem_get_addr(478, nullptr), p.buffer);
  }, &c));
}

TEST_F(SmemDeathTest, BadCanaryStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] {
                ktest::echo_console();
                smem_init();
                ASSERT_NE(nullptr, modem_smem_part_alloc(480, 64));
                // The modem's item is the first in the partition, so its header is at offset 32
                // and starts with the canary 0xA5A5. It is spoilt after smem_init, which leaves
                // the lookup to notice it.
                smem_put16(smem_at(MODEM_SMEM_MODEM_PART_OFFSET + 32), 0x1234);
                smem_alloc_params q{};
                q.remote_host = SMEM_HOST_MODEM;
                q.smem_type = 480;
                smem_get_addr_ex(&q);
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "smem");
}

TEST_F(Smem, HardwareMutexNestsAndExcludesTheModem) {
  EXPECT_EQ(0, run([] {
    smem_init();
    smem_spin_lock(SMEM_LOCK_ALLOC);
    // Taking the lock again while holding it must not block; the hardware mutex is given back with
    // the outermost release.
    smem_spin_lock(SMEM_LOCK_ALLOC);
    EXPECT_EQ(1u, smem_hw_mutex_owner(SMEM_LOCK_ALLOC));
    smem_spin_unlock(SMEM_LOCK_ALLOC);
    EXPECT_EQ(1u, smem_hw_mutex_owner(SMEM_LOCK_ALLOC)) << "inner release keeps it";
    smem_spin_unlock(SMEM_LOCK_ALLOC);
    EXPECT_EQ(0u, smem_hw_mutex_owner(SMEM_LOCK_ALLOC));
    // The modem holding it: this processor's write does not take it.
    modem_hw_mutex_lock(SMEM_LOCK_LOG);
    // Writes this processor's value straight to the mutex register. The registers are 0x1000 apart
    // from 0x5000 on, so lock 2 is at 0x7000.
    hw_write32(SMEM_CORE_TOP_CSR_BASE + 0x5000 + 0x1000 * SMEM_LOCK_LOG, 1);
    EXPECT_EQ(SMEM_HW_MUTEX_VALUE_MODEM, smem_hw_mutex_owner(SMEM_LOCK_LOG));
    modem_hw_mutex_unlock(SMEM_LOCK_LOG);
  }));
}

TEST_F(SmemLog, EventsWrapAndOtherLogsAreDropped) {
  EXPECT_EQ(0, run([] {
    smem_log_init();
    uint32_t size = 0;
    auto *events = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_EVENTS, &size));
    auto *index = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_INDEX, nullptr));
    auto *wrap = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_WRAP, nullptr));
    ASSERT_NE(nullptr, events);
    // 2,000 entries of 20 bytes.
    EXPECT_EQ(40000u, size);
    smem_log_event(0, 0x12, 1, 2, 3);
    EXPECT_EQ(0x80000012u, smem_le32(events));
    EXPECT_EQ(3u, smem_le32(events + 16));
    EXPECT_EQ(1u, smem_le32(index));
    // Starts at 1 because one event is already in the ring. The last of these 1,999 goes to slot
    // 1,999, which sets the index back to 0 and counts one wrap.
    for (uint32_t i = 1; i < SMEM_LOG_ENTRIES; i++) smem_log_event(0, 0x13, i, 0, 0);
    EXPECT_EQ(0u, smem_le32(index));
    EXPECT_EQ(1u, smem_le32(wrap));
    smem_log_event(0, 0x14, 7, 0, 0);  // the 2,001st goes to slot 0
    EXPECT_EQ(0x80000014u, smem_le32(events));
    // smem_log_init fills in the descriptor of log 0 alone. Log 1 has no buffer, so open_log
    // returns null and the event is dropped with the index unchanged.
    smem_log_event(1, 0x15, 0, 0, 0);
    EXPECT_EQ(1u, smem_le32(index));
    // An index another processor left out of range is reset without writing.
    smem_put32(index, 5000);
    // next_slot returns 5,000 as the slot, which fails the range check before the write, while the
    // index it stores is 0.
    smem_log_event(0, 0x16, 0, 0, 0);
    EXPECT_EQ(0u, smem_le32(index));
    EXPECT_EQ(0x80000014u, smem_le32(events));
  }));
}

// Six-word events take two entries reserved in one step: at the end of the
// ring the pair wraps, an index out of range writes neither, and the
// callback lock replaces the spinlock when asked for.
TEST_F(SmemLog, SixWordEventsWrapAsAPair) {
  EXPECT_EQ(0, run([] {
    smem_log_init();
    auto *events = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_EVENTS, nullptr));
    auto *index = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_INDEX, nullptr));
    auto *wrap = static_cast<uint8_t *>(smem_get_addr(SMEM_LOG_ITEM_WRAP, nullptr));
    ASSERT_NE(nullptr, events);
    // Reads one word of an entry: word 0 is the event id with its marker bits, word 1 the time
    // stamp, words 2 to 4 the data.
    auto entry = [&](uint32_t slot, uint32_t word) { return smem_le32(events + slot * SMEM_LOG_ENTRY_SIZE + 4 * word); };
    // A starting index with the slots the pair must land in, the index afterwards and the wraps
    // added. From 1,999 the second entry goes to slot 0 and the index becomes 1,999 + 2 - 2,000 =
    // 1.
    struct Case {
      uint32_t index, first, second, next, wraps;
    } const cases[] = {
        {4, 4, 5, 6, 0},
        {1998, 1998, 1999, 0, 1},
        {1999, 1999, 0, 1, 1},
    };
    for (const Case &c : cases) {
      std::memset(events, 0, SMEM_LOG_ENTRIES * SMEM_LOG_ENTRY_SIZE);
      smem_put32(index, c.index);
      // The wrap counter runs on from case to case, so the difference is checked rather than the
      // value.
      const uint32_t w0 = smem_le32(wrap);
      // The 99 is the reserved argument, which the writer ignores.
      smem_event_log_write(0, 0x21, 99, 1, 2, 3, 4, 5, 6, 0);
      EXPECT_EQ(entry(c.first, 0), 0x80000021u) << c.index;
      EXPECT_EQ(entry(c.first, 2), 1u) << c.index;
      EXPECT_EQ(entry(c.second, 0), 0x90000021u) << c.index;
      EXPECT_EQ(entry(c.second, 4), 6u) << c.index;
      EXPECT_EQ(entry(c.first, 1), entry(c.second, 1)) << c.index;  // one time stamp
      EXPECT_EQ(smem_le32(index), c.next) << c.index;
      EXPECT_EQ(smem_le32(wrap) - w0, c.wraps) << c.index;
    }
    std::memset(events, 0, SMEM_LOG_ENTRIES * SMEM_LOG_ENTRY_SIZE);
    // Here taking off one ring length is not enough: 5,002 - 2,000 = 3,002 is still out of range,
    // so the index is forced to 0.
    smem_put32(index, 5000);
    smem_event_log_write(0, 0x22, 0, 1, 2, 3, 4, 5, 6, 0);
    EXPECT_EQ(smem_le32(index), 0u);
    for (uint32_t slot : {0u, 1u}) EXPECT_EQ(entry(slot, 0), 0u);
    // Static, so that the lambdas can count without capturing; a lambda with captures would not
    // convert to a function pointer.
    static uint32_t locks, unlocks;
    smem_log_lock_callbacks_set([](uint32_t) { locks++; }, [](uint32_t) { unlocks++; });
    smem_event_log_write(0, 0x23, 0, 1, 2, 3, 4, 5, 6, 1);
    // With a last argument of 0 the spinlock is used even though callbacks are registered, so both
    // counters stay at 1.
    smem_event_log_write(0, 0x24, 0, 1, 2, 3, 4, 5, 6, 0);
    EXPECT_EQ(locks, 1u);
    EXPECT_EQ(unlocks, 1u);
    EXPECT_EQ(entry(0, 0), 0x80000023u);
    EXPECT_EQ(entry(2, 0), 0x80000024u);
    // The callbacks are kept in globals and stay in force until they are set again.
    smem_log_lock_callbacks_set(nullptr, nullptr);
  }));
}

TEST_F(SmemLog, ImageVersionRow) {
  EXPECT_EQ(0, run([] {
    smem_init();
    // Finding no table leaves the cached pointer null, so the next call looks again and can find
    // the table the modem allocates below.
    EXPECT_EQ(SMEM_IMAGE_VERSION_NO_TABLE, smem_image_version_set(10));
    auto *t = static_cast<uint8_t *>(modem_smem_default_alloc(SMEM_IMAGE_VERSION_TABLE, 4096));
    ASSERT_NE(nullptr, t);
    // The table is looked up before the row is checked; without a table this call would return
    // SMEM_IMAGE_VERSION_NO_TABLE instead. The valid rows are 0 to 31.
    EXPECT_EQ(SMEM_IMAGE_VERSION_BAD_ROW, smem_image_version_set(32));
    image_vers_init();
    // Row 10 starts at byte 1,280, and its first two characters are the row number in decimal.
    const uint8_t *r = t + 10 * 128;
    EXPECT_EQ('1', r[0]);
    EXPECT_EQ('0', r[1]);
    EXPECT_EQ(':', r[2]);
    EXPECT_EQ(':', r[95]);
    // put_text drops everything up to the first '=' and ends the field with a NUL, so the name in
    // front of the version text must not appear.
    EXPECT_STREQ("MPSS.AP.1.0-appsimage", reinterpret_cast<const char *>(r + 3));
    EXPECT_STREQ("appsimage", reinterpret_cast<const char *>(r + 96));
    // The row is copied as one block of 128 bytes, so the row before it must stay as it was, all
    // zeros.
    for (uint32_t i = 0; i < 128; i++) EXPECT_EQ(0, t[9 * 128 + i]);
  }));
}

}  // namespace
