// The calibration partition on the board's NAND: the item rules, the slot
// agent (which slot it writes, the settings rule, a reset after the backup,
// the payload limit) and the special-cases agent's slot erase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_main.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPackageBase = 0x680000;
constexpr uint32_t kSlots = 1024, kSettings = 992, kSlotBytes = 0x7800, kSlotData = 30708;
constexpr uint32_t kWorking = 0x40200;
constexpr uint16_t kCal = YMRA_FOTA_PART_CALIBRATION;
const char *const kCalName = "ico";

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t block_size() {
  uint32_t block = 0, size = 0;
  EXPECT_EQ(1, ymra_fota_base_partition_info_get(kCal, &block, &size));
  EXPECT_GE(size, kWorking);
  return block;
}

// A working area with a valid header, settings (4098, 4099 as given) and
// an empty slots record.
Bytes working_area(uint8_t s4098, uint8_t s4099) {
  const uint32_t block = block_size();
  Bytes a((kWorking + block - 1) / block * block, 0xFF);
  a[0] = 0xDC, a[1] = 0xFE, a[2] = 11;
  put32(&a[3], 992);
  put32(&a[kSettings], 0xDEADBEEF);
  put32(&a[kSettings + 4], 1);
  a[kSettings + 8] = s4098, a[kSettings + 9] = s4099, a[kSettings + 10] = 0;
  put32(&a[kSlots], 0xBACCBEEF);
  put32(&a[kSlots + 4], 1);
  for (uint32_t s = 0; s < 5; s++) {
    put32(&a[kSlots + 8 + s * kSlotBytes], 0xC5C5BEEF);
    put32(&a[kSlots + 12 + s * kSlotBytes], 4);
    std::memset(&a[kSlots + 20 + s * kSlotBytes], 0x30 + s, 4);
  }
  return a;
}

Bytes ico(uint32_t len) {
  Bytes b(len);
  EXPECT_EQ(1, ymra_fota_base_partition_data_read(kCal, 0, b.data(), len));
  return b;
}

std::vector<uint8_t> entry(uint16_t type, uint16_t slot, uint32_t size) {
  std::vector<uint8_t> e(256, 0);
  e[16] = (uint8_t)slot;
  put32(e.data() + 218, size);
  put32(e.data() + 222, 0);
  e[226] = (uint8_t)type;
  return e;
}

void lay_payload(const Bytes &payload) {
  Bytes area = payload;
  area.resize((payload.size() + block_size() - 1) / block_size() * block_size(), 0xFF);
  fotatest::program("scrub", kPackageBase, area);
}

uint16_t phase() {
  uint16_t p = 0;
  EXPECT_EQ(1, fota_cal_phase_get(&p));
  return p;
}

TEST(FotaCal, ItemRulesOfTheRecords) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
  Bytes a = working_area(1, 2);
  uint8_t *p = nullptr;
  EXPECT_EQ(0, fota_cal_item_get(&a[kSlots], 2, 0x2122, &p));
  EXPECT_EQ(&a[kSlots + 8 + 2 * kSlotBytes + 8], p);
  EXPECT_EQ(4, fota_cal_item_get(&a[kSlots], 2, 0x2130, &p));  // the unused slot base
  EXPECT_EQ(4, fota_cal_item_get(a.data(), 0, 9, &p));          // only below version 3
  EXPECT_EQ(0, fota_cal_item_get(a.data(), 0, 11, &p));
  EXPECT_EQ(3, fota_cal_item_get(a.data(), 4, 0, &p));
  EXPECT_EQ(1, fota_cal_item_get(nullptr, 0, 0, &p));
  Bytes bad = a;
  put32(&bad[kSlots], 0);
  EXPECT_EQ(2, fota_cal_item_get(&bad[kSlots], 2, 0x2100, &p));
  put32(&bad[kSlots], 0xBACCBEEF);
  put32(&bad[kSlots + 4], 0);
  EXPECT_EQ(6, fota_cal_item_get(&bad[kSlots], 2, 0x2100, &p));
  const struct {
    uint16_t group, id;
    uint32_t value;
    int32_t valid;
  } checks[] = {
      {2, 0x2101, kSlotData, 0}, {2, 0x2101, kSlotData + 1, 1}, {1, 4098, 4, 0}, {1, 4098, 5, 1},
      {1, 4097, 0, 1},           {1, 4097, 0xFFFFFFFF, 1},     {0, 2, 992, 0},  {0, 2, 993, 1},
      {2, 0x2A01, 0xBFE00, 0},   {2, 0x2A01, 0xBFE01, 1},      {7, 0x2B03, 0x20001, 1}, {2, 0x7777, 0, 1},
  };
  for (const auto &c : checks) {
    uint8_t v[4];
    put32(v, c.value);
    EXPECT_EQ(c.valid, fota_cal_item_check(c.group, c.id, v)) << c.id << " " << c.value;
  }
  uint8_t big[4];
  put32(big, kSlotData + 1);
  EXPECT_EQ(6, fota_cal_item_set(&a[kSlots], 2, 0x2121, big));
  EXPECT_EQ(4u, get32(&a[kSlots + 12 + kSlotBytes]));  // unchanged
  }));
}

// The XDLN file at 1 MiB: its header items checked, the item count and
// the 512-byte header size given back.
TEST(FotaCal, XdlnReaderChecksTheHeader) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    const uint32_t block = block_size();
    Bytes x(block, 0xFF);
    put32(&x[0], 0xA5A5BEEF);
    put32(&x[4], 7);
    put32(&x[8], 42);
    put32(&x[12], 0x1000);
    fotatest::program(kCalName, 0x100000, x);
    Bytes buf(4096);
    uint32_t items = 0, header = 0;
    EXPECT_EQ(0, fota_xdln_read(buf.data(), (uint32_t)buf.size(), &items, &header));
    EXPECT_EQ(42u, items);
    EXPECT_EQ(512u, header);
    EXPECT_EQ(-1, fota_xdln_read(nullptr, 4096, &items, &header));
    EXPECT_EQ(-1, fota_xdln_read(buf.data(), 0, &items, &header));
    EXPECT_EQ(-5, fota_xdln_read(buf.data(), (uint32_t)buf.size(), nullptr, &header));
    put32(&x[4], 0xFFFFFFFF);  // the second word must be neither 0 nor all ones
    fotatest::program(kCalName, 0x100000, x);
    EXPECT_EQ(-4, fota_xdln_read(buf.data(), (uint32_t)buf.size(), &items, &header));
  }));
}

// Slot 2 gets the payload; the settings rule for 4098/4099 as a table.
TEST(FotaCal, SlotAgentWritesTheSlotAndTheSettingsRule) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    const struct {
      uint8_t s4098, s4099, want4099;
    } rows[] = {{4, 4, 3}, {3, 3, 4}, {1, 2, 2}};
    Bytes payload(1000);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 7 + 1);
    lay_payload(payload);
    for (const auto &r : rows) {
      SCOPED_TRACE(int(r.s4098) * 10 + r.s4099);
      Bytes a = working_area(r.s4098, r.s4099);
      fotatest::program(kCalName, 0, a);
      ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
      auto e = entry(3, 2, (uint32_t)payload.size());
      ASSERT_EQ(0, fota_agent_cal_slot(e.data()));
      EXPECT_EQ(0x2000, phase());
      Bytes now = ico((uint32_t)a.size());
      const uint32_t slot2 = kSlots + 8 + 2 * kSlotBytes;
      EXPECT_EQ(0xC5C5BEEFu, get32(&now[slot2]));
      EXPECT_EQ(payload.size(), get32(&now[slot2 + 4]));
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), now.begin() + slot2 + 12));
      EXPECT_EQ(r.want4099, now[kSettings + 9]);
      // Everything else as it was: the other slots, the header.
      Bytes expect = a;
      std::copy(now.begin() + slot2, now.begin() + slot2 + 12 + payload.size(), expect.begin() + slot2);
      expect[kSettings + 9] = r.want4099;
      EXPECT_TRUE(now == expect);
      uint32_t offset = 0;
      ASSERT_EQ(1, ymra_fota_state_get_backup_offset(&offset));
      uint32_t sblock = 0, ssize = 0;
      ASSERT_EQ(1, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &sblock, &ssize));
      EXPECT_EQ(ssize - (uint32_t)a.size(), offset);
      // The backup copy was cleared at the end.
      Bytes backup(a.size());
      ASSERT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, offset, backup.data(),
                                                      (uint32_t)backup.size()));
      EXPECT_TRUE(backup == Bytes(a.size(), 0xFF));
    }
  }));
}

// A reset after phase 1: the rerun starts at phase 2 from the backup copy,
// whatever the working area then holds. A payload past the slot's data is
// refused, the partition as it was and the phase kept for the next start.
TEST(FotaCal, SlotAgentResumesFromTheBackupAndRefusesAnOversizedPayload) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    Bytes a = working_area(1, 1);
    fotatest::program(kCalName, 0, a);
    const uint32_t block = block_size();
    const uint16_t n = fota_cal_blocks(block);
    ASSERT_EQ(1, fota_cal_backup_base_set(n));
    ASSERT_EQ(1, fota_cal_backup(n, block));
    ASSERT_EQ(1, fota_cal_phase_set(0));
    fotatest::program(kCalName, 0, Bytes(a.size(), 0x00));  // a half-written working area
    Bytes payload(kSlotData, 0x5A);
    lay_payload(payload);
    auto e = entry(3, 0, kSlotData);
    ASSERT_EQ(0, fota_agent_cal_slot(e.data()));
    Bytes now = ico((uint32_t)a.size());
    EXPECT_EQ(0xDEADBEEFu, get32(&now[kSettings]));
    EXPECT_EQ(kSlotData, get32(&now[kSlots + 12]));
    EXPECT_EQ(4, now[kSettings + 9]);

    fotatest::program(kCalName, 0, a);
    ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
    lay_payload(Bytes(kSlotData + 1, 0x5A));
    auto big = entry(3, 1, kSlotData + 1);
    EXPECT_EQ(-7, fota_agent_cal_slot(big.data()));
    EXPECT_EQ(0, phase());
    EXPECT_TRUE(ico((uint32_t)a.size()) == a);
    auto bad_slot = entry(3, 5, 10);
    EXPECT_EQ(-7, fota_agent_cal_slot(bad_slot.data()));
  }));
}

TEST(FotaCal, SpecialAgentErasesSlotsAndRepairsTheHeader) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    Bytes a = working_area(1, 1);
    auto e = entry(5, 0, 0);
    put32(e.data() + 240, 5);
    fotatest::program(kCalName, 0, a);
    ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
    ASSERT_EQ(0, fota_agent_special(e.data()));
    EXPECT_TRUE(ico((uint32_t)a.size()) == a) << "from slot 5: nothing to erase";

    Bytes damaged = a;
    damaged[0] = 0, damaged[1] = 0, damaged[2] = 0;
    put32(&damaged[kSlots], 0x12345678);
    fotatest::program(kCalName, 0, damaged);
    put32(e.data() + 240, 0);
    // The u16 words beside the two (apps reload at 238, skip-backup-restore
    // at 242) are set too: they are the agent main's, not the erase's.
    e[238] = 0xBB, e[239] = 0xAA, e[242] = 0xDD, e[243] = 0xCC;
    ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
    ASSERT_EQ(0, fota_agent_special(e.data()));
    EXPECT_EQ(0x2000, phase());
    Bytes now = ico((uint32_t)a.size());
    EXPECT_EQ(0xDC, now[0]);
    EXPECT_EQ(0xFE, now[1]);
    EXPECT_EQ(11, now[2]);
    EXPECT_EQ(0xBACCBEEFu, get32(&now[kSlots]));
    for (uint32_t s = 0; s < 5; s++) {
      const uint32_t at = kSlots + 8 + s * kSlotBytes;
      EXPECT_EQ(0u, get32(&now[at])) << s;
      EXPECT_EQ(0u, get32(&now[at + 4])) << s;
      EXPECT_TRUE(std::all_of(now.begin() + at + 12, now.begin() + at + 12 + kSlotData, [](uint8_t b) { return !b; }));
    }
    put32(e.data() + 240, 6);
    ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
    EXPECT_EQ(-6, fota_agent_special(e.data()));
  }));
}

// The package check's item check: every record present and valid, then
// the slot marks counted in slot order up to the first that is not valid.
TEST(FotaCal, ItemCheckCountsTheSlotMarksUpToTheFirstBadOne) {
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    const struct {
      const char *what;
      std::function<void(Bytes &)> damage;
      int32_t ok;
      uint32_t count;
    } rows[] = {
        {"all valid", [](Bytes &) {}, 1, 5},
        {"slot 2's mark broken", [](Bytes &a) { put32(&a[kSlots + 8 + 2 * kSlotBytes], 0); }, 1, 2},
        {"slot 0's mark broken", [](Bytes &a) { put32(&a[kSlots + 8], 0xC5C5BEEE); }, 1, 0},
        {"settings flag 4100 out of range", [](Bytes &a) { a[kSettings + 10] = 2; }, 0, 0},
        {"no large item", [](Bytes &a) { put32(&a[0x40000], 0xFFFFFFFF); }, 0, 0},
        {"an empty slots record", [](Bytes &a) { put32(&a[kSlots + 4], 0); }, 0, 0},
    };
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      Bytes a = working_area(1, 2);
      put32(&a[0x40000], 0xCEF5BEEF);
      put32(&a[0x40004], 0);
      row.damage(a);
      fotatest::program(kCalName, 0, a);
      uint32_t count = 99;
      EXPECT_EQ(row.ok, ymra_fota_calibration_items_check(&count));
      EXPECT_EQ(row.count, count);
    }
    EXPECT_EQ(0, ymra_fota_calibration_items_check(nullptr));
  }));
}

Bytes read_host(const std::string &path) {
  Bytes b;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back((uint8_t)c);
    std::fclose(f);
  }
  return b;
}

// A package from the tool: whole, it passes the check and its entries drive
// the agents (slot 2 written, then erased from slot 3 on); cut short of the
// length its header covers, the check refuses it and nothing is armed.
TEST(FotaCal, ToolPackagesCheckAndApplyAndAShortOneIsRefused) {
  const char *tools = std::getenv("FOTA_TOOLS");
  const std::string dir = tools ? tools : "tools/fota";
  char tmpl[] = "/tmp/fota_cal_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  {
    FILE *f = std::fopen((tmp + "/slot").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3000; i++) std::fputc(i * 13 + 5, f);
    std::fclose(f);
  }
  ASSERT_EQ(0, std::system(("/usr/bin/python3 " + dir + "/fotapkg.py -o " + tmp + "/pkg cal:2:" + tmp + "/slot calerase:3").c_str()));
  static Bytes pkg, slot;
  pkg = read_host(tmp + "/pkg");
  slot = read_host(tmp + "/slot");
  std::system(("rm -rf " + tmp).c_str());
  ASSERT_GT(pkg.size(), 480u + 2 * 256u);
  EXPECT_EQ(0, fotatest::run([] {
    fota_cal_partition_select(kCal);
    YMRA_FOTA_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&h, nullptr, 0));
    Bytes cut(pkg.begin(), pkg.end() - 100);
    lay_payload(cut);
    EXPECT_EQ(0, ymra_fota_update_package_check(h, YMRA_FOTA_CHECK_SOURCE));
    uint8_t code = 0;
    EXPECT_EQ(1, ymra_fota_result_get(h, &code));
    EXPECT_EQ(YMRA_FOTA_RESULT_MISMATCH, code);
    EXPECT_EQ(0, ymra_fota_start(h)) << "nothing armed";

    lay_payload(pkg);
    EXPECT_EQ(1, ymra_fota_update_package_check(h, YMRA_FOTA_CHECK_SOURCE));
    Bytes a = working_area(1, 1);
    fotatest::program(kCalName, 0, a);
    for (uint16_t i = 0; i < 2; i++) {
      Bytes e(pkg.begin() + 480 + 256 * i, pkg.begin() + 480 + 256 * (i + 1));
      ASSERT_EQ(1, fota_cal_phase_set(0xFFFF));
      ASSERT_EQ(0, i == 0 ? fota_agent_cal_slot(e.data()) : fota_agent_special(e.data())) << i;
    }
    Bytes now = ico((uint32_t)a.size());
    const uint32_t slot2 = kSlots + 8 + 2 * kSlotBytes;
    EXPECT_EQ(slot.size(), get32(&now[slot2 + 4]));
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), now.begin() + slot2 + 12));
    EXPECT_EQ(0xC5C5BEEFu, get32(&now[kSlots + 8 + 1 * kSlotBytes])) << "slot 1 kept";
    EXPECT_EQ(0u, get32(&now[kSlots + 8 + 3 * kSlotBytes])) << "slot 3 erased";
    EXPECT_EQ(1, ymra_fota_deinit(h));
  }));
}

}  // namespace
