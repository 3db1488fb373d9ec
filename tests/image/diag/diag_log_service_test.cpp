// The log service in a booted in-process image: codes and lengths at their
// limits, the set operation's record and preset, the subsystem form, the
// stop marker and the sleep vote.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "diag_requests.h"
#include "err.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "rcevt.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;

void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

using testsupport::diagcap::answer;
using testsupport::diagcap::le32;
using testsupport::diagcap::rd32;

// 0x73 op 3 {equipment, count, mask}.
Bytes set_mask(uint32_t equip, uint32_t count, const Bytes &mask) {
  Bytes r = {0x73, 0, 0, 0};
  le32(r, 3);
  le32(r, equip);
  le32(r, count);
  r.insert(r.end(), mask.begin(), mask.end());
  return r;
}

TEST(DiagLogService, CodesAndLengthsAtTheirLimits) {
  run([] {
    exchange({0x73, 0, 0, 0, 0, 0, 0, 0});
    for (int32_t code : {0x1000, 0x1C8A, 0x1C8B}) log_mask_set(code, 1, 1, 1);
    EXPECT_EQ(log_status(0x1000), 1);
    EXPECT_EQ(log_status(0x1C8A), 1);
    EXPECT_EQ(log_status(0x1C8B), 0);
    struct Case {
      uint32_t length;
      bool record;
    } const cases[] = {{12, false}, {13, true}, {6172, true}, {6173, false}};
    for (const Case &c : cases) {
      void *l = log_alloc(0x1000, c.length);
      EXPECT_EQ(l != nullptr, c.record) << c.length;
      if (l) diagbuf_shorten(static_cast<uint8_t *>(l) - 4, 0);
    }
    EXPECT_EQ(log_alloc(0x1001, 20), nullptr);  // code off
  });
}

// Set with 10 items on equipment 13: the record keeps the 10 bits, the
// used count is the last item, every item from 10 on is off; op 4 reads
// the record back; equipment 14 is refused.
TEST(DiagLogService, SetMaskKeepsTheRecordAndDisablesTheRest) {
  run([] {
    for (uint32_t i = 0; i <= 511; i++) log_mask_set((int32_t)(0xD000 | i), 1, 1, 1);
    const Bytes r = answer(set_mask(13, 10, {0xFF, 0x03}));
    ASSERT_EQ(r.size(), 20u + (511 + 7) / 8);
    EXPECT_EQ(rd32(r, 12), 13u);
    EXPECT_EQ(rd32(r, 16), 511u);
    EXPECT_EQ(r[20], 0xFF);
    EXPECT_EQ(r[21], 0x03);
    EXPECT_EQ(r[22], 0x00);
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(log_status((uint16_t)(0xD000 | i)), 1) << i;
    for (uint32_t i : {10u, 11u, 200u, 511u}) EXPECT_EQ(log_status((uint16_t)(0xD000 | i)), 0) << i;
    Bytes get = {0x73, 0, 0, 0};
    le32(get, 4);
    le32(get, 13);
    const Bytes g = answer(get);
    ASSERT_EQ(g.size(), 21u + 511 / 8);
    EXPECT_EQ(g[20], 0xFF);
    EXPECT_EQ(g[21], 0x03);
    get[8] = 14;
    EXPECT_EQ(answer(get).at(0), DIAG_BAD_PARM_F);
    // The sleep vote follows: held while a code is on, released by op 0.
    EXPECT_NE(diag_sleep_votes_held() & (1u << DIAG_SLEEP_CLIENT_LOG), 0u);
    answer({0x73, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(diag_sleep_votes_held() & (1u << DIAG_SLEEP_CLIENT_LOG), 0u);
    EXPECT_EQ(log_status(0xD000), 0);
  });
}

// Subsystem 18 0x62: version 1's operations with their preset, sizes as
// the plain form's less four; op 2 and other versions refused.
TEST(DiagLogService, SubsystemForm) {
  run([] {
    const Bytes ranges = answer({0x4B, 18, 0x62, 0, 1, 1, 1, 0});
    ASSERT_EQ(ranges.size(), 72u);
    EXPECT_EQ(rd32(ranges, 8 + 4 * 10), 906u);
    Bytes set = {0x4B, 18, 0x62, 0, 1, 3, 1, 0};
    le32(set, 11);
    le32(set, 4);
    set.push_back(0x0A);
    const Bytes s = answer(set);
    ASSERT_EQ(s.size(), 16u + (769 + 7) / 8);
    EXPECT_EQ(rd32(s, 12), 769u);
    EXPECT_EQ(log_status(0xB001), 1);
    EXPECT_EQ(log_status(0xB003), 1);
    EXPECT_EQ(log_status(0xB002), 0);
    EXPECT_EQ(answer({0x4B, 18, 0x62, 0, 1, 0, 0, 0}).size(), 8u);  // disable every preset
    EXPECT_EQ(log_status(0xB001), 0);
    const Bytes bad[] = {
        {0x4B, 18, 0x62, 0, 1, 2, 1, 0, 1, 0, 0, 0},  // valid mask: plain form only
        {0x4B, 18, 0x62, 0, 3, 1, 1, 0},              // version 3
        {0x4B, 18, 0x62, 0, 1, 0, 2, 0},              // preset 2
        {0x4B, 18, 0x62, 0, 1, 5, 1, 0},              // op 5
    };
    for (const Bytes &b : bad) EXPECT_EQ(answer(b).at(0), DIAG_BAD_PARM_F);
  });
}

// A stop marked on the last committed record: logging goes on until that
// record has left, then every code is off and logging is on again.
TEST(DiagLogService, StopTakesEffectWhenTheMarkedRecordHasLeft) {
  run([] {
    exchange({0x00});
    log_mask_set(0x1005, 1, 1, 1);
    void *l = log_alloc(0x1005, 16);
    ASSERT_NE(l, nullptr);
    log_commit(l);
    log_mark_stop(0);
    EXPECT_EQ(log_service_state(), 2);
    EXPECT_EQ(log_status(0x1005), 1);
    for (int i = 0; i < 300 && log_service_state() == 2; i++) zelt_sleep(5);
    EXPECT_EQ(log_service_state(), 1);
    EXPECT_EQ(log_status(0x1005), 0);
  });
}

// Records built by hand: a freed record never leaves; a shortened record
// leaves with its new length in both length words and nothing of its tail;
// a shortening that would not shorten, or would cut into the header,
// changes nothing; a record built beside the ring is submitted under the
// same checks (plain, extended, code off, a bad version).
TEST(DiagLogService, ShortenedAndSubmittedRecords) {
  run([] {
    exchange({0x00});
    log_mask_set(0x1006, 1, 1, 1);
    diagbuf_free_log(log_alloc(0x1006, 30));  // given back: never leaves, never holds the drain up
    auto *l = static_cast<uint8_t *>(log_alloc(0x1006, 100));
    ASSERT_NE(l, nullptr);
    for (int k = 12; k < 100; k++) l[k] = (uint8_t)k;
    log_shorten(l, 200);
    log_shorten(l, 12);
    log_shorten(l, 40);
    log_commit(l);
    uint8_t built[24] = {};
    log_set_length(built, sizeof built);
    log_set_code(built, 0x1006);
    log_set_timestamp(built, 0x0102030405060708ull);
    built[12] = 0xAB;
    const uint32_t id = 7;
    EXPECT_EQ(log_submit(built), 1);
    EXPECT_EQ(log_submit_ext(built, 1, &id), 1);
    EXPECT_EQ(log_submit_ext(built, 2, &id), 0);
    const Bytes submitted(built, built + sizeof built);
    log_set_code(built, 0x1007);
    EXPECT_EQ(log_submit(built), 0);
    std::vector<Bytes> logs, ext;
    for (const Bytes &p : exchange({0x00})) {
      if (p.size() >= 8 && p[0] == 0x10) logs.push_back(p);
      if (p.size() >= 16 && p[0] == 0x98 && p[8] == 0x10) ext.push_back(p);
    }
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].size(), 4u + 40);
    EXPECT_EQ(logs[0][2] | logs[0][3] << 8, 40);
    EXPECT_EQ(logs[0][4] | logs[0][5] << 8, 40);
    EXPECT_EQ(logs[0].back(), 39);
    EXPECT_EQ(Bytes(logs[1].begin() + 4, logs[1].end()), submitted);
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0][4], 7);
    EXPECT_EQ(ext[0].size(), 8u + 4 + sizeof built);
  });
}

// Streams and presets the image keeps no masks for: every code asked for
// stream 2 or preset 2 changes nothing, yet the log-mask notice still goes
// out; a code beyond its equipment's last item changes nothing either.
TEST(DiagLogService, OtherStreamsAndPresetsChangeNoMask) {
  run([] {
    log_mask_set(-1, 0, 1, 0);
    const uint32_t notices = rcevt_getcount_name("diag:log_mask_change");
    EXPECT_EQ(log_mask_set(-1, 1, 2, 0), 1);
    EXPECT_EQ(log_mask_set(-1, 1, 1, 2), 1);
    EXPECT_EQ(log_mask_set(0x1005, 1, 2, 1), 0);
    EXPECT_EQ(log_mask_set(0x1005, 1, 1, 2), 0);
    EXPECT_EQ(log_mask_set(0x1C8B, 1, 1, 1), 0);
    for (uint16_t code : {0x1000, 0x1005, 0x1C8A, 0xD000}) EXPECT_EQ(log_status(code), 0) << code;
    for (int i = 0; i < 100 && rcevt_getcount_name("diag:log_mask_change") == notices; i++) zelt_sleep(2);
    EXPECT_GT(rcevt_getcount_name("diag:log_mask_change"), notices);
  });
}

// The modem's report of its log equipment ids raises the last items the
// tool is told (0x73 op 1, 0x20B), never lowers them, and gives no code
// beyond the image's own table a mask (equipment 14 stays off).
TEST(DiagLogService, TheModemsLogItemsRaiseWhatTheToolIsTold) {
  run([] {
    Bytes rep = {1, 0, 0, 0, 15, 0, 0, 0};
    le32(rep, 3);
    for (uint32_t v : {1u, 3300u, 10u, 5u, 14u, 40u}) le32(rep, v);
    diag_ctrl_report(23, rep.data(), (uint32_t)rep.size());
    Bytes ranges = {0x73, 0, 0, 0};
    le32(ranges, 1);
    const Bytes r = answer(ranges);
    ASSERT_EQ(r.size(), 76u);
    EXPECT_EQ(rd32(r, 12 + 4 * 1), 3300u);
    EXPECT_EQ(rd32(r, 12 + 4 * 10), 906u);
    EXPECT_EQ(rd32(r, 12 + 4 * 14), 40u);
    log_mask_set(-1, 1, 1, 0);
    EXPECT_EQ(log_status(0xE001), 0);
    EXPECT_EQ(log_status(0x1CE4), 0);  // 3300: the image's table ends at 3210
  });
}

TEST(DiagLogService, MoreThanFifteenModemLogEquipmentIdsStopTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          const Bytes rep = {1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
          diag_ctrl_report(23, rep.data(), (uint32_t)rep.size());
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL diag_modem_reports");
}

}  // namespace
