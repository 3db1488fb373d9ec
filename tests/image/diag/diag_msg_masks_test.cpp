// The message-mask commands in a booted in-process image: the preset's
// room beyond each range, the legacy level, and the subsystem forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "diag_requests.h"
#include "in_process_image.h"
#include "msg.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;

void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

using testsupport::diagcap::answer;
using testsupport::diagcap::le32;
using testsupport::diagcap::rd32;
using testsupport::diagcap::le16;

Bytes set_one(uint16_t ssid, uint32_t mask) {
  Bytes r = {0x7D, 4};
  le16(r, ssid);
  le16(r, ssid);
  le16(r, 0);
  le32(r, mask);
  return r;
}

Bytes read_runtime(uint16_t first, uint16_t last) {
  Bytes r = {0x7D, 3};
  le16(r, first);
  le16(r, last);
  return r;
}

// Set by SSID: inside a range it takes effect; above a range but within
// its preset entry (200 SSIDs, never into the next range) only the preset
// keeps it, and the ranges report it as the last SSID set; beyond every
// entry nothing is found. 10301 lies in the entry of range 10300 (which
// ends before 10350).
TEST(DiagMsgMasks, SetsInsideBeyondAndBetweenRanges) {
  run([] {
    struct Case {
      uint16_t ssid;
      uint8_t status;
      bool runtime;
    } const cases[] = {{7, 1, true}, {150, 1, false}, {300, 0, false}, {10301, 1, false}, {2300, 0, false}, {10200, 1, true}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.ssid);
      const Bytes a = answer(set_one(c.ssid, 0x0C));
      ASSERT_EQ(a.size(), 12u);
      EXPECT_EQ(a[6], c.status);
      const Bytes m = answer(read_runtime(c.ssid, c.ssid));
      ASSERT_EQ(m.size(), 12u);
      EXPECT_EQ(m[6], c.runtime ? 1 : 0);
      EXPECT_EQ(rd32(m, 8), c.runtime ? 0x0Cu : 0u);
    }
    const Bytes r = answer({0x7D, 1});
    ASSERT_EQ(r.size(), 8u + 4 * msg_ssid_range_count());
    EXPECT_EQ(rd32(r, 4), msg_ssid_range_count());
    EXPECT_EQ(r[8] | r[9] << 8, 0);
    EXPECT_EQ(r[10] | r[11] << 8, 150);  // range 0's last SSID so far
    EXPECT_EQ(r[14] | r[15] << 8, 506);  // range 1 untouched
    // Build masks: every category compiled in; outside a range, status 0.
    Bytes b = {0x7D, 2};
    le16(b, 129);
    le16(b, 130);
    const Bytes bm = answer(b);
    ASSERT_EQ(bm.size(), 16u);
    EXPECT_EQ(bm[6], 0);
    EXPECT_EQ(rd32(bm, 8), 0xFFFFFFFFu);
    EXPECT_EQ(rd32(bm, 12), 0u);
  });
}

// Legacy level 3: error and fatal for every SSID, and legacy mode until
// the next extended command.
TEST(DiagMsgMasks, LegacyLevelSetsEverySsidUntilTheNextExtendedCommand) {
  run([] {
    const Bytes l = answer({0x1F, 3, 0});
    ASSERT_EQ(l.size(), 87u);
    EXPECT_EQ(l[1] | l[2] << 8, 0);  // quantity
    EXPECT_EQ(msg_legacy_mode(), 1);
    for (uint16_t ssid : {0, 129, 500, 10415}) {
      uint32_t m = 0;
      EXPECT_EQ(msg_mask_read(1, ssid, ssid, &m, 1, 1, 0), 1);
      EXPECT_EQ(m, 0x18u) << ssid;
    }
    answer(read_runtime(0, 0));
    EXPECT_EQ(msg_legacy_mode(), 0);
    answer({0x1F, 9, 0});  // level 5 and above: nothing
    uint32_t m = 1;
    msg_mask_read(1, 5, 5, &m, 1, 1, 0);
    EXPECT_EQ(m, 0u);
  });
}

// Hashed messages count among the messages sent, which the legacy
// answer reports as its total.
TEST(DiagMsgMasks, HashedMessagesCountAmongTheMessagesSent) {
  run([] {
    const uint32_t before = rd32(answer({0x1F, 0, 0}), 7);
    Bytes all = {0x7D, 5, 0, 0};
    le32(all, 0x1F);
    answer(all);
    for (uint32_t i = 0; i < 5; i++) MSG_HASH(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "counted %u", i);
    exchange({0x00});
    EXPECT_GE(rd32(answer({0x1F, 9, 0}), 7), before + 5);
  });
}

// The modem's ranges: a range with its build masks becomes a row of the
// dynamic table, whose build masks 0x7D op 2 answers; a report for a range
// whose first id is there adds no row but ORs its masks in; the image's own
// ranges answer every category; stream 2 and preset 2 change no mask.
TEST(DiagMsgMasks, TheModemsRangesExtendTheBuildMasks) {
  run([] {
    const uint32_t rows = msg_ssid_range_find(65535, 1);
    Bytes rep = {1, 0, 0, 0};
    le32(rep, 1);
    le16(rep, 20000);
    le16(rep, 20001);
    le32(rep, 0x10);
    le32(rep, 0x18);
    diag_ctrl_report(25, rep.data(), (uint32_t)rep.size());
    Bytes again = {1, 0, 0, 0};
    le32(again, 1);
    le16(again, 20000);
    le16(again, 20005);
    le32(again, 0x03);
    for (int i = 0; i < 5; i++) le32(again, 0);
    diag_ctrl_report(25, again.data(), (uint32_t)again.size());
    Bytes plain = {1, 0, 0, 0};
    le32(plain, 1);
    le16(plain, 9900);
    le16(plain, 9901);
    diag_ctrl_report(24, plain.data(), (uint32_t)plain.size());
    EXPECT_EQ(msg_ssid_range_find(65535, 1), rows + 2);
    EXPECT_LT(msg_ssid_range_find(20001, 1), rows + 2);
    Bytes build = {0x7D, 2};
    le16(build, 20000);
    le16(build, 20001);
    Bytes b = answer(build);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(rd32(b, 8), 0x13u);
    EXPECT_EQ(rd32(b, 12), 0x18u);
    build = {0x7D, 2};
    le16(build, 9900);
    le16(build, 9902);
    b = answer(build);
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(b[6], 0);  // 9902 lies in no range
    EXPECT_EQ(rd32(b, 8), 0u);
    build = {0x7D, 2};
    le16(build, 129);
    le16(build, 130);
    b = answer(build);
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(rd32(b, 8), 0xFFFFFFFFu);
    // Streams and presets the image keeps no masks for.
    msg_set_all_masks(0, 1, 0);
    msg_set_all_masks(0x1F, 2, 0);
    msg_set_all_masks(0x1F, 1, 2);
    uint32_t m = 1;
    msg_mask_read(1, 5, 5, &m, 1, 1, 0);
    EXPECT_EQ(m, 0u);
  });
}

// The subsystem forms: 0x61's operations, 0x208's range read and 0x20A's
// ranges; every other case is refused with bad parameters.
TEST(DiagMsgMasks, SubsystemFormsAndTheirRefusals) {
  run([] {
    Bytes set = {0x4B, 18, 0x61, 0, 1, 4, 1};
    le16(set, 20);
    le16(set, 21);
    le32(set, 0x06);
    le32(set, 0x1E);
    const Bytes s = answer(set);
    ASSERT_EQ(s.size(), 8u + 4 + 8);
    EXPECT_EQ(s[7], 1);
    Bytes rd = {0x4B, 18, 0x61, 0, 2, 3};
    le16(rd, 20);
    le16(rd, 21);
    const Bytes g = answer(rd);
    ASSERT_EQ(g.size(), 20u);
    EXPECT_EQ(rd32(g, 12), 0x06u);
    EXPECT_EQ(rd32(g, 16), 0x1Eu);
    Bytes r208 = {0x4B, 18, 0x08, 0x02};
    le16(r208, 21);
    le16(r208, 21);
    r208.push_back(1);
    const Bytes a = answer(r208);
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[9], 1);
    EXPECT_EQ(rd32(a, 12), 0x1Eu);
    const Bytes rs = answer({0x4B, 18, 0x0A, 0x02});
    ASSERT_EQ(rs.size(), 12u + 4 * msg_ssid_range_count());
    EXPECT_EQ(rd32(rs, 8), msg_ssid_range_count());
    Bytes all = {0x4B, 18, 0x61, 0, 2, 5, 1};
    le32(all, 0x10);
    EXPECT_EQ(answer(all).size(), 12u);
    uint32_t m = 0;
    msg_mask_read(1, 4000, 4000, &m, 1, 1, 0);
    EXPECT_EQ(m, 0x10u);
    const Bytes bad[] = {
        {0x4B, 18, 0x61, 0, 3, 1},        // version 3
        {0x4B, 18, 0x61, 0, 2, 1},        // ranges want version 1
        {0x4B, 18, 0x61, 0, 1, 6, 1},     // op 6
        {0x4B, 18, 0x61, 0, 1, 3, 2, 0, 0, 0, 0},  // preset 2
        {0x4B, 18, 0x08, 0x02, 0, 0, 0, 0, 2},     // preset 2
        {0x4B, 18, 0x0A, 0x02, 0},                 // 0x20A takes no fields
    };
    for (const Bytes &b : bad) {
      const Bytes e = answer(b);
      ASSERT_FALSE(e.empty());
      EXPECT_EQ(e[0], 0x14);
      EXPECT_EQ(Bytes(e.begin() + 1, e.end()), b);
    }
  });
}

// Text messages leave as 0x79 with their arguments, format and file; in
// legacy mode as the 87-byte legacy message.
TEST(DiagMsgMasks, TextRecordsLeaveAsTextOrLegacyMessages) {
  run([] {
    exchange({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
    MSG_TEXT(7, MSG_LEGACY_HIGH, "text %d and %d", 11, 22);
    const int line = __LINE__ - 1;
    zelt_sleep(30);
    const Bytes *t = nullptr;
    auto pk = testsupport::diagcap::take_packets();
    for (const Bytes &p : pk)
      if (p.size() > 28 && p[0] == 0x79 && p[2] == 2) t = &p;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((*t)[12] | (*t)[13] << 8, line);
    EXPECT_EQ((*t)[14] | (*t)[15] << 8, 7);
    EXPECT_EQ(rd32(*t, 20), 11u);
    EXPECT_EQ(rd32(*t, 24), 22u);
    const char *fmt = reinterpret_cast<const char *>(t->data() + 28);
    EXPECT_STREQ(fmt, "text %d and %d");
    const std::string file(fmt + std::strlen(fmt) + 1);
    EXPECT_NE(file.find("diag_msg_masks_test.cpp"), std::string::npos) << file;
    EXPECT_EQ(t->size(), 28 + std::strlen(fmt) + 1 + file.size() + 1);

    answer({0x1F, 2, 0});  // high and above
    MSG_TEXT(7, MSG_LEGACY_HIGH, "legacy %d", 5);
    MSG_TEXT(7, MSG_LEGACY_MED, "below the level");
    zelt_sleep(30);
    std::vector<Bytes> legacy;
    for (const Bytes &p : testsupport::diagcap::take_packets())
      if (p.size() == 87 && p[0] == 0x1F && (p[1] | p[2] << 8) == 1) legacy.push_back(p);
    ASSERT_EQ(legacy.size(), 1u);
    const Bytes &l = legacy[0];
    EXPECT_EQ(l[11], 2);  // level of the high bit
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l.data() + 12), 13), "diag_msg_mask");
    EXPECT_STREQ(reinterpret_cast<const char *>(l.data() + 27), "legacy %d");
    EXPECT_EQ(rd32(l, 67), 5u);
    EXPECT_EQ(rd32(l, 7), msg_sent_count());
  });
}

const Bytes *find_packet(const std::vector<Bytes> &pk, const std::function<bool(const Bytes &)> &fit) {
  for (const Bytes &p : pk)
    if (fit(p)) return &p;
  return nullptr;
}

MSG_HASH_DEF(g_ext_msg, 7, MSG_LEGACY_HIGH, "extended %d %d");
const msg_qsr_const_type g_qsr_text = {41, 7, MSG_LEGACY_HIGH, 0xABCD1234u, "where.c:qsr %d and %d"};
const msg_qsr_const_type g_qsr_bare = {42, 7, MSG_LEGACY_HIGH, 0x5555AAAAu, nullptr};
const msg_const_type g_fmt_ext = {43, 7, MSG_LEGACY_HIGH, "formatted %s", "f.c"};

// The extended senders put the record behind the identified wrapper for
// version 1 only. A hashed record with text leaves expanded into a text
// message ("file:format" cut at the first colon), or hashed when the
// constant keeps no text; behind the wrapper it is turned the same way.
TEST(DiagMsgMasks, ExtendedSendersAndHashedRecordsWithText) {
  run([] {
    exchange({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
    testsupport::diagcap::take_packets();
    const uint32_t id = 0x01020304;
    msg_send_ext_2(&g_ext_msg, 1, &id, 5, 6);
    msg_send_ext_1(&g_ext_msg, 0, &id, 7);
    msg_qsr_send(&g_qsr_text, 2, 11, 22);
    msg_qsr_send(&g_qsr_bare, 1, 33);
    msg_qsr_send(&g_qsr_text, 0);
    msg_sprintf_ext(&g_fmt_ext, 1, &id, "here");
    msg_sprintf_ext(&g_fmt_ext, 0, &id, "plain");
    zelt_sleep(30);
    const auto pk = testsupport::diagcap::take_packets();
    const Bytes *w = find_packet(pk, [](const Bytes &p) { return p.size() > 26 && p[0] == 0x98 && p[8] == 0x99; });
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(rd32(*w, 4), id);
    EXPECT_EQ((*w)[10] & 0x0F, 2);
    EXPECT_NE(find_packet(pk, [](const Bytes &p) { return p.size() == 19 && p[0] == 0x99 && (p[2] & 0x0F) == 1 && p[18] == 7; }),
              nullptr);

    const Bytes *t = find_packet(pk, [](const Bytes &p) { return p.size() > 28 && p[0] == 0x79 && p[12] == 41 && p[2] == 2; });
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rd32(*t, 20), 11u);
    EXPECT_EQ(rd32(*t, 24), 22u);
    const char *fmt = reinterpret_cast<const char *>(t->data() + 28);
    EXPECT_STREQ(fmt, "qsr %d and %d");
    EXPECT_STREQ(fmt + std::strlen(fmt) + 1, "where.c");
    EXPECT_NE(find_packet(pk, [](const Bytes &p) { return p.size() > 20 && p[0] == 0x79 && p[12] == 41 && p[2] == 0; }),
              nullptr);

    const Bytes *h = find_packet(pk, [](const Bytes &p) { return p.size() == 28 && p[0] == 0x92; });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((*h)[12], 42);
    EXPECT_EQ(rd32(*h, 20), 0x5555AAAAu);
    EXPECT_EQ(rd32(*h, 24), 33u);

    const Bytes *f = find_packet(pk, [](const Bytes &p) { return p.size() > 28 && p[0] == 0x98 && p[8] == 0x79; });
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rd32(*f, 4), id);
    EXPECT_STREQ(reinterpret_cast<const char *>(f->data() + 28), "formatted here");
    const Bytes *plain = find_packet(pk, [](const Bytes &p) { return p.size() > 20 && p[0] == 0x79 && p[12] == 43; });
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(plain->data() + 20), "formatted plain");
  });
}

}  // namespace
