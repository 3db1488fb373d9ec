// Mask presets in a booted in-process image: the switch (subsystem 18
// command 524) with the message, log and event masks it moves, the flag of
// a set for every preset, and the log masks of the second stream.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "in_process_image.h"
#include "msg.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;

void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

// The last answer of a subsystem 18 command.
Bytes subsys_answer(const Bytes &req) {
  Bytes got;
  for (const Bytes &p : exchange(req))
    if (p.size() >= 4 && p[0] == 0x4B && p[1] == 18 && p[2] == req[2] && p[3] == req[3]) got = p;
  return got;
}

// The command byte of the last packet a request brings back (0 for none).
uint8_t last_code(const Bytes &req) {
  const auto got = exchange(req);
  return got.empty() || got.back().empty() ? 0 : got.back()[0];
}

uint8_t switch_to(uint8_t preset) {
  const Bytes r = subsys_answer({0x4B, 18, 0x0C, 0x02, preset});
  return r.size() == 6 ? r[5] : 0xEE;
}

uint32_t runtime_mask(uint16_t ssid, uint8_t preset) {
  uint32_t m = 0xDEAD;
  return msg_mask_read(1, ssid, ssid, &m, 1, preset, 0) ? m : 0xDEAD;
}

// A refused switch (preset 2, or 0) changes nothing; switching to the
// current preset again keeps its masks, and its event configuration's
// mode decides reporting: after a set all off by preset 1 it stays off,
// and the get answers the stored counts with the stored bytes all 0.
TEST(DiagPresets, SwitchMovesEveryKindOfMaskAndRefusesUnknownPresets) {
  run([] {
    exchange({0x7D, 4, 5, 0, 5, 0, 0, 0, 0x1F, 0, 0, 0});  // SSID 5: 0x1F
    log_mask_set(-1, 0, 1, 0);
    log_mask_set(0x1005, 1, 1, 1);
    exchange({0x4B, 18, 0x60, 0, 2, 2, 1, 0, 16, 0, 0xFF, 0xFF});  // by preset 1: ids 0-15
    const event_mask_config_type before = *event_mask_config(1);
    exchange({0x4B, 18, 0x60, 0, 2, 3, 1, 0});                     // set all off, preset 1
    EXPECT_EQ(event_reporting_enabled(), 0);
    EXPECT_EQ(event_mask_config(1)->mode, 1);

    for (uint8_t bad : {2, 0}) {
      EXPECT_EQ(switch_to(bad), 1) << +bad;
      EXPECT_EQ(diag_current_preset(), 1);
      EXPECT_EQ(runtime_mask(5, 1), 0x1Fu);
      EXPECT_EQ(log_status(0x1005), 1);
      EXPECT_EQ(event_reporting_enabled(), 0);
    }
    EXPECT_EQ(runtime_mask(5, 2), 0xDEADu);  // no such preset to read

    EXPECT_EQ(switch_to(1), 0);
    EXPECT_EQ(runtime_mask(5, 1), 0x1Fu);
    EXPECT_EQ(log_status(0x1005), 1);
    EXPECT_EQ(log_status(0x1006), 0);
    EXPECT_EQ(event_reporting_enabled(), 0);  // mode 1 keeps reporting off
    EXPECT_EQ(event_is_enabled(3), 0);

    const Bytes g = subsys_answer({0x4B, 18, 0x60, 0, 2, 1, 1});
    ASSERT_GE(g.size(), 10u + before.stored_bytes);
    EXPECT_EQ(g[8] | g[9] << 8, before.stored_ids);
    EXPECT_EQ(Bytes(g.begin() + 10, g.begin() + 10 + before.stored_bytes), Bytes(before.stored_bytes, 0));
    // Presets the image does not keep are refused by the preset reads.
    EXPECT_EQ(subsys_answer({0x4B, 18, 0x60, 0, 2, 1, 2}).size(), 0u);
    EXPECT_EQ(last_code({0x4B, 18, 0x08, 0x02, 5, 0, 5, 0, 2}), 0x14);
  });
}

// The message service's flag of a set for every preset: set all through
// 0x7D op 5 (every preset) and subsystem 18 0x61 version 2 with preset 0
// raise it; version 2 naming a preset beyond the image's is refused.
TEST(DiagPresets, SetForEveryPresetRaisesTheServiceFlag) {
  run([] {
    exchange({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
    EXPECT_EQ(msg_service_flags() & 0x03, 0x03);
    EXPECT_EQ(runtime_mask(10, 1), 0x1Fu);
    const Bytes r = subsys_answer({0x4B, 18, 0x61, 0, 2, 5, 0, 0, 0, 0, 0});
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[7], 1);
    EXPECT_EQ(msg_service_flags() & 0x03, 0x02);  // every mask off, flag kept
    EXPECT_EQ(last_code({0x4B, 18, 0x61, 0, 2, 5, 2, 0x1F, 0, 0, 0}), 0x14);
  });
}

// Stream 2's log masks: a set for every stream (stream 0) reaches them, a
// set for stream 1 does not, and a set naming stream 2 alone changes no
// mask; what producers test follows stream 1 only.
TEST(DiagPresets, TheSecondStreamsLogMasks) {
  run([] {
    const uint8_t *s1 = log_mask_block(1, 1), *s2 = log_mask_block(2, 1);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(log_mask_block(3, 1), nullptr);
    EXPECT_EQ(log_mask_block(1, 2), nullptr);
    log_mask_set(-1, 1, 0, 0);
    EXPECT_EQ(s1[0] & s1[688] & s2[0] & s2[688], 0xFF);
    log_mask_set(-1, 0, 1, 0);
    EXPECT_EQ(s1[0] | s1[688], 0);
    EXPECT_EQ(s2[0] & s2[688], 0xFF);
    EXPECT_EQ(log_status(0x1000), 0);
    log_mask_set(0x1000, 0, 2, 1);
    log_mask_set(-1, 0, 2, 0);
    EXPECT_EQ(s2[0] & s2[688], 0xFF);
    log_mask_set(0x1000, 0, 0, 1);  // item 0 of equipment 1: offset 1, bit 0
    EXPECT_EQ(s2[1], 0xFE);
  });
}

}  // namespace
