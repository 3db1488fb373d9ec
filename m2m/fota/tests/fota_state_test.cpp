// The update state record in its two copies: the state words that count
// as idle or in progress, the defaults of an erased partition, what the
// accessors keep, the boot probe, and writes cut short by a power loss.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fota_api.h"
#include "fota_fixture.h"

namespace {

YMRA_FOTA_HANDLE *handle() {
  YMRA_FOTA_HANDLE *h = nullptr;
  EXPECT_EQ(1, ymra_fota_init(&h, nullptr, 0));
  return h;
}

uint16_t state() {
  YMRA_FOTA_STATE_RECORD r;
  EXPECT_EQ(1, ymra_fota_state_record_read(&r));
  return r.state;
}

TEST(FotaState, StateWordsCountAsIdleOrInProgress) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = handle();
    EXPECT_EQ(1, ymra_fota_state_is_idle()) << "an erased partition reads idle";
    struct Case {
      uint16_t state;
      int in_progress, idle;
    };
    for (const Case &c : {Case{0x0000, 1, 0}, Case{0x0003, 1, 0}, Case{0xF000, 1, 0}, Case{0xF001, 0, 0},
                          Case{0xFF00, 0, 0}, Case{0xFF50, 0, 0}, Case{0xFFFF, 0, 1}}) {
      ASSERT_EQ(1, ymra_fota_state_set(h, c.state));
      EXPECT_EQ(c.in_progress, ymra_fota_state_in_progress()) << std::hex << c.state;
      EXPECT_EQ(c.idle, ymra_fota_state_is_idle()) << std::hex << c.state;
    }
  }));
}

TEST(FotaState, ErasedPartitionAndErasedRecordReadTheDefaults) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = handle();
    for (int round = 0; round < 2; round++) {
      YMRA_FOTA_STATE_RECORD r;
      ASSERT_EQ(1, ymra_fota_state_record_read(&r));
      EXPECT_EQ(0xFFFFu, r.state);
      EXPECT_EQ(3u, r.speed);
      EXPECT_EQ(0u, r.verbose);
      EXPECT_EQ(0x3322u, r.skip_restore);
      EXPECT_EQ(0xFFFFu, r.checked_status);
      // A written record, then the record erased again.
      ASSERT_EQ(1, ymra_fota_config_set(h, 2, 9));
      ASSERT_EQ(1, ymra_fota_state_set(h, 0x0000));
      ASSERT_EQ(1, ymra_fota_state_record_erase(h));
    }
  }));
}

TEST(FotaState, SetKeepsTheBackupOffsetsAndTheMarkerAndResetsTheRest) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = handle();
    ASSERT_EQ(1, ymra_fota_state_set_offset_partitions(h, 1, 2, 3, 4));
    ASSERT_EQ(1, ymra_fota_state_skip_backup_restore_set(h, YMRA_FOTA_SKIP_RESTORE));
    ASSERT_EQ(1, ymra_fota_state_checked_status_set(h, YMRA_FOTA_CHECKED_APPLY));
    ASSERT_EQ(1, ymra_fota_state_attempts_set(4, 2));
    uint8_t count = 0;
    ASSERT_EQ(1, ymra_fota_state_attempts_get(4, &count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(1, ymra_fota_state_attempts_get(5, &count));
    EXPECT_EQ(0u, count) << "the count is of one entry";
    ASSERT_EQ(1, ymra_fota_state_set(h, 5));
    YMRA_FOTA_STATE_RECORD r;
    ASSERT_EQ(1, ymra_fota_state_record_read(&r));
    EXPECT_EQ(5u, r.state);
    EXPECT_EQ((uint16_t)~5u, r.check);
    EXPECT_EQ(1u, r.backup_apps);
    EXPECT_EQ(4u, r.backup_tz_devcfg);
    EXPECT_EQ(YMRA_FOTA_SKIP_RESTORE, r.skip_restore);
    EXPECT_EQ(YMRA_FOTA_CHECKED_NONE, r.checked_status);
    ASSERT_EQ(1, ymra_fota_state_attempts_get(4, &count));
    EXPECT_EQ(0u, count) << "advancing clears the attempts";
    // Verbose 4 and speed 0 leave both as they are.
    ASSERT_EQ(1, ymra_fota_config_set(h, 2, 7));
    ASSERT_EQ(1, ymra_fota_config_set(h, 4, 0));
    uint16_t verbose = 0, speed = 0;
    ASSERT_EQ(1, ymra_fota_config_get(h, &verbose, &speed));
    EXPECT_EQ(2u, verbose);
    EXPECT_EQ(7u, speed);
    EXPECT_EQ(0, ymra_fota_config_set(h, 65535, 1));
    uint8_t code = 0;
    ymra_fota_result_get(h, &code);
    EXPECT_EQ(YMRA_FOTA_RESULT_VERBOSE, code);
    EXPECT_EQ(0, ymra_fota_config_set(h, 1, 65535));
    ymra_fota_result_get(h, &code);
    EXPECT_EQ(YMRA_FOTA_RESULT_SPEED, code);
  }));
}

// A write the power cuts leaves the record before it in force, whatever
// point of the write the cut falls on; the next write works.
TEST(FotaState, WriteCutShortLeavesThePreviousRecord) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = handle();
    hw_nand_set_power_cut_handler(nullptr);
    struct Cut {
      uint32_t after, torn;
    };
    uint16_t before = 3;
    ASSERT_EQ(1, ymra_fota_state_set(h, before));
    // The write erases the older copy's block (one operation), then
    // programs its first page (the next).
    for (const Cut &c : {Cut{0, 0}, Cut{0, 1}, Cut{1, 0}, Cut{1, 600}}) {
      hw_nand_cut_power_after(c.after, c.torn);
      EXPECT_EQ(0, ymra_fota_state_set(h, 0x0100));
      hw_nand_power_restore();
      EXPECT_EQ(before, state()) << c.after << "/" << c.torn;
      before = (uint16_t)(before + 1);
      ASSERT_EQ(1, ymra_fota_state_set(h, before));
      EXPECT_EQ(before, state());
    }
  }));
}

// The newer copy's first page torn at random lengths over the page and its
// spare area, half of them with arbitrary bits after the torn octets: a
// copy that does not read back whole is not taken, the older one is in
// force (a tear inside the record's own codeword always leaves it), and the
// next write goes over the torn copy.
TEST(FotaState, ATornNewerCopyFallsBackToTheOlder) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = handle();
    hw_nand_set_power_cut_handler(nullptr);
    const uint32_t raw = hw_nand_raw_page_size();
    std::mt19937 rng(77);
    int older = 0;
    for (int i = 0; i < 24; i++) {
      const uint16_t before = (uint16_t)(0x10 + 2 * i), after = (uint16_t)(before + 1);
      ASSERT_EQ(1, ymra_fota_state_set(h, before));
      const uint32_t torn = i < 4 ? (uint32_t)i * 170 : rng() % (raw + 1);
      const uint32_t noise = i % 2 ? rng() | 1 : 0;
      SCOPED_TRACE("torn " + std::to_string(torn) + ", noise " + std::to_string(noise));
      hw_nand_cut_power_tearing(1, torn, noise);
      EXPECT_EQ(0, ymra_fota_state_set(h, after));
      hw_nand_power_restore();
      const uint16_t now = state();
      EXPECT_TRUE(now == before || now == after) << now;
      if (torn < YMRA_FOTA_RECORD_BYTES + 256) {
        EXPECT_EQ(before, now);
      }
      older += now == before;
      ASSERT_EQ(1, ymra_fota_state_set(h, (uint16_t)(after + 0x100)));
      EXPECT_EQ(after + 0x100, state());
    }
    EXPECT_GT(older, 12);
  }));
}

TEST(FotaState, BootProbeSetsThePendingFlagForAnUpdateInProgress) {
  EXPECT_EQ(0, fotatest::run([] {
    ymra_fota_state_boot_probe();
    EXPECT_EQ(0, ymra_fota_update_pending());
    YMRA_FOTA_HANDLE *h = handle();
    ASSERT_EQ(1, ymra_fota_state_set(h, 2));
    ymra_fota_state_boot_probe();
    EXPECT_EQ(1, ymra_fota_update_pending());
  }));
}

}  // namespace
