// The calibration partition ("ico", logical id 5): its item functions, and
// the agents that change it — the slot agent (type 3, "cust") writes one of
// the five calibration slots, the special-cases agent (type 5) erases slots.
//
// Power safety: both agents work on the first 0x40200 bytes of the
// partition (n whole blocks) and keep a copy of them in the last n blocks
// of "scrub" (logical id 4). The phase word (progress word A of the state
// record) says how far they got: phase 1 copies the untouched working area
// out, phase 2 (or the erase) rewrites the working area from that copy,
// phase 3 clears the copy. A reset repeats the phase it cut short; phase 2
// always starts from the copy, so repeating it writes the same bytes.
//
// Memory: the working buffer of n + 1 blocks comes from the FOTA pool, the
// one-block copy buffers from the heap; each is freed before its phase ends.
#include <cstring>

#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "memheap.h"

using namespace fota_internal;

namespace {

// The logical partition the agents and the XDLN reader work on: "ico",
// which begins with the factory record (the header group); tests may
// select another id.
uint16_t g_cal_id = YMRA_FOTA_PART_CALIBRATION;

constexpr uint32_t kWorkingBytes = 0x40200;
constexpr uint32_t kSlotsAt = 1024;  // group 2's record in the partition
constexpr uint32_t kSettingsAt = 992;
constexpr uint32_t kLargeAt = 0x40000;  // group 6: the large item's head behind the slots record
constexpr uint32_t kSlotBytes = 0x7800;
constexpr uint32_t kSlotData = 30708;
constexpr uint32_t kSlotMark = 0xC5C5BEEF;
constexpr uint32_t kXdlnAt = 0x100000;
constexpr uint32_t kXdlnHeader = 512;
constexpr uint16_t kSlotBase[5] = {0x2100, 0x2110, 0x2120, 0x2140, 0x2150};
constexpr uint32_t kEntryPartition = 16, kEntryPayloadSize = 218, kEntryPayloadOffset = 222;
constexpr uint32_t kEntryEraseFlag = 236, kEntryEraseFrom = 240;

enum Rule : uint8_t { kAlways, kEquals, kNotEmpty, kAtMost, kBelow, kAtLeast };

struct Item {
  uint8_t group_kind;  // 0 header, 1 settings, 2 slots (groups 2, 3, 5), 6 large item, 7 XDLN
  uint16_t id;
  uint32_t offset;
  uint8_t width;  // bytes compared by the rule (0: data)
  Rule rule;
  uint32_t value;
};

// Slot items are computed from kSlotBase; this table holds the rest.
constexpr Item kItems[] = {
    {0, 0, 0, 2, kEquals, 0xFEDC},        {0, 1, 2, 1, kAtLeast, 1},          {0, 2, 3, 4, kAtMost, 992},
    {0, 3, 7, 0, kAlways, 0},             {0, 4, 15, 0, kAlways, 0},          {0, 5, 17, 0, kAlways, 0},
    {0, 6, 19, 0, kAlways, 0},            {0, 7, 36, 0, kAlways, 0},          {0, 8, 61, 0, kAlways, 0},
    {0, 9, 93, 0, kAlways, 0},            {0, 10, 95, 0, kAlways, 0},         {0, 11, 99, 0, kAlways, 0},
    {1, 4096, 0, 4, kEquals, 0xDEADBEEF}, {1, 4097, 4, 4, kNotEmpty, 0},      {1, 4098, 8, 1, kBelow, 5},
    {1, 4099, 9, 1, kBelow, 5},           {1, 4100, 10, 1, kBelow, 2},        {2, 0x2000, 0, 4, kEquals, 0xBACCBEEF},
    {2, 0x2001, 4, 4, kNotEmpty, 0},      {2, 0x2A00, 0x3FC00, 4, kEquals, 0xCEF5BEEF},
    {2, 0x2A01, 0x3FC04, 4, kAtMost, 0xBFE00},                              {2, 0x2A02, 0x3FC08, 0, kAlways, 0},
    {2, 0x2A03, 0x3FE00, 0, kAlways, 0},  {6, 0x2A00, 0, 4, kEquals, 0xCEF5BEEF},
    {6, 0x2A01, 4, 4, kAtMost, 0xBFE00},  {7, 0x2B00, 0, 4, kEquals, 0xA5A5BEEF},
    {7, 0x2B01, 4, 4, kNotEmpty, 0},      {7, 0x2B02, 8, 4, kAlways, 0},      {7, 0x2B03, 12, 4, kAtMost, 0x20000},
    {7, 0x2B04, 16, 0, kAlways, 0},
};

int group_kind(uint16_t group) {
  switch (group) {
    case 0: case 1: case 6: case 7: return group;
    case 2: case 3: case 5: return 2;
    default: return -1;
  }
}

bool find_item(int kind, uint16_t id, Item *out) {
  if (kind == 2) {
    for (uint32_t s = 0; s < 5; s++)
      if (id >= kSlotBase[s] && id < kSlotBase[s] + 4) {
        uint32_t k = id - kSlotBase[s];
        static constexpr Rule rules[4] = {kEquals, kAtMost, kAlways, kAlways};
        static constexpr uint32_t values[4] = {kSlotMark, kSlotData, 0, 0};
        *out = {2, id, 8 + s * kSlotBytes + 4 * k, uint8_t(k == 3 ? 0 : 4), rules[k], values[k]};
        return true;
      }
  }
  for (const Item &it : kItems)
    if (it.group_kind == kind && it.id == id) {
      *out = it;
      return true;
    }
  return false;
}

uint32_t read_width(const uint8_t *p, uint8_t width) {
  switch (width) {
    case 1: return p[0];
    case 2: return le16(p);
    default: return le32(p);
  }
}

// The magic and "not empty" checks of a record: 0, 2 or the empty code.
int record_state(const uint8_t *rec, int kind) {
  Item magic{}, second{};
  uint16_t magic_id = kind == 0 ? 0 : kind == 1 ? 4096 : kind == 2 ? 0x2000 : kind == 6 ? 0x2A00 : 0x2B00;
  find_item(kind, magic_id, &magic);
  if (read_width(rec + magic.offset, magic.width) != magic.value) return 2;
  if (kind == 6) return 0;
  if (kind == 0) return int8_t(rec[2]) < 1 ? 3 : 0;
  find_item(kind, uint16_t(magic_id + 1), &second);
  if (read_width(rec + second.offset, 4) == 0) return kind == 2 ? 6 : 3;
  return 0;
}

bool present(const uint8_t *rec, int kind, uint16_t id) {
  if (kind != 0) return true;
  int8_t version = int8_t(rec[2]);
  if (id == 9) return version < 3;
  if (id == 11) return version >= 3;
  return true;
}

}  // namespace

extern "C" {

int32_t fota_cal_item_get(uint8_t *record, uint16_t group, uint16_t id, uint8_t **out) {
  if (!record || !out) return 1;
  int kind = group_kind(group);
  if (kind < 0) return 3;
  if (int st = record_state(record, kind); st != 0) return st;
  Item it;
  if (!find_item(kind, id, &it) || !present(record, kind, id)) return 4;
  *out = record + it.offset;
  return 0;
}

int32_t fota_cal_item_check(uint16_t group, uint16_t id, const uint8_t *value) {
  Item it;
  int kind = group_kind(group);
  if (kind < 0 || !value || !find_item(kind, id, &it)) return 1;
  if (it.width == 0 || it.rule == kAlways) return 0;
  uint32_t v = read_width(value, it.width);
  switch (it.rule) {
    case kEquals: return v == it.value ? 0 : 1;
    case kNotEmpty: return v != 0 && v != 0xFFFFFFFF ? 0 : 1;
    case kAtMost: return v <= it.value ? 0 : 1;
    case kBelow: return v < it.value ? 0 : 1;
    case kAtLeast: return int8_t(v) >= int32_t(it.value) ? 0 : 1;
    default: return 0;
  }
}

// Data items take as many bytes as the slot's length item (slot data) or
// the large item's length says; the length must be set first.
int32_t fota_cal_item_set(uint8_t *record, uint16_t group, uint16_t id, const uint8_t *value) {
  if (!record || !value) return 1;
  int kind = group_kind(group);
  if (kind < 0) return 3;
  if (int st = record_state(record, kind); st != 0) return st;
  Item it;
  if (!find_item(kind, id, &it) || !present(record, kind, id)) return 4;
  if (fota_cal_item_check(group, id, value) != 0) return kind == 2 ? 6 : 5;
  if (it.width) {
    std::memcpy(record + it.offset, value, it.width);
    return 0;
  }
  uint32_t len = 0;
  if (kind == 2 && id >= 0x2100) {
    len = le32(record + it.offset - 8);
    if (len > kSlotData) return 6;
  } else if (kind == 2 && id == 0x2A02) {
    len = le32(record + 0x3FC04);
    if (len > 0x3FE00 - 0x3FC08) len = 0x3FE00 - 0x3FC08;
  } else {
    return 4;  // fields of unsettled width are not written
  }
  std::memcpy(record + it.offset, value, len);
  return 0;
}

int32_t fota_xdln_read(uint8_t *buffer, uint32_t size, uint32_t *items, uint32_t *header_size) {
  if (!buffer || size == 0) {
    FOTA_LOG_ERROR("fota_agent_xdln: Error, src_buf= NULL");
    return -1;
  }
  uint32_t block = 0, psize = 0;
  if (!ymra_fota_base_partition_info_get(g_cal_id, &block, &psize)) {
    FOTA_LOG_ERROR("fota_agent_xdln: Error, info get");
    return -2;
  }
  if (!ymra_fota_base_partition_data_read(g_cal_id, kXdlnAt, buffer, size)) {
    FOTA_LOG_ERROR("fota_agent_xdln: Error, ymra_fota_base_partition_data_read");
    return -3;
  }
  uint8_t *p;
  if (size < 20 || fota_cal_item_get(buffer, 7, 0x2B00, &p) != 0 || fota_cal_item_check(7, 0x2B00, p) != 0 ||
      fota_cal_item_get(buffer, 7, 0x2B01, &p) != 0 || fota_cal_item_check(7, 0x2B01, p) != 0) {
    FOTA_LOG_ERROR("fota_agent_xdln: Error, ico_field_is_valid");
    return -4;
  }
  if (!items || !header_size) {
    FOTA_LOG_ERROR("fota_agent_xdln: Error, items_nbr= NULL");
    return -5;
  }
  *items = le32(buffer + 8);
  *header_size = kXdlnHeader;
  return 0;
}

int32_t ymra_fota_calibration_items_check(uint32_t *count) {
  if (!count) return 0;
  *count = 0;
  struct Check {
    uint16_t group;  // the record's group, which locates it
    uint32_t at;
    uint16_t id, check_group;
  };
  static constexpr Check kRecords[] = {
      {0, 0, 0, 0},           {0, 0, 1, 0},           {1, kSettingsAt, 0x1000, 1}, {1, kSettingsAt, 0x1001, 1},
      {1, kSettingsAt, 0x1002, 1}, {1, kSettingsAt, 0x1003, 1}, {1, kSettingsAt, 0x1004, 1},
      {2, kSlotsAt, 0x2000, 2}, {2, kSlotsAt, 0x2001, 2}, {6, kLargeAt, 0x2A00, 5}, {6, kLargeAt, 0x2A01, 5},
  };
  fota_region region = nullptr;
  void *mem = nullptr;
  if (fota_pool_alloc(&region, kWorkingBytes, &mem) != 0 || !mem) return 0;
  auto *buf = static_cast<uint8_t *>(mem);
  bool ok = ymra_fota_base_partition_data_read(g_cal_id, 0, buf, kWorkingBytes) != 0;
  uint8_t *p = nullptr;
  for (const Check &c : kRecords)
    ok = ok && fota_cal_item_get(buf + c.at, c.group, c.id, &p) == 0 && fota_cal_item_check(c.check_group, c.id, p) == 0;
  // The slot marks, each read again with the slots record's head.
  for (uint32_t s = 0; ok && s < 5; s++) {
    const uint32_t mark = kSlotsAt + 8 + s * kSlotBytes;
    if (!ymra_fota_base_partition_data_read(g_cal_id, kSlotsAt, buf + kSlotsAt, 8) ||
        !ymra_fota_base_partition_data_read(g_cal_id, mark, buf + mark, 4)) {
      ok = false;
      break;
    }
    if (fota_cal_item_get(buf + kSlotsAt, 2, kSlotBase[s], &p) != 0 || fota_cal_item_check(3, kSlotBase[s], p) != 0)
      break;
    (*count)++;
  }
  fota_pool_free(region);
  if (!ok) *count = 0;
  return ok ? 1 : 0;
}

void fota_cal_partition_select(uint16_t id) { g_cal_id = id; }

int32_t fota_cal_phase_get(uint16_t *out) {
  YMRA_FOTA_STATE_RECORD r;
  if (!out || !ymra_fota_state_record_read(&r)) return 0;
  *out = r.word_a;
  return 1;
}

int32_t fota_cal_phase_set(uint16_t value) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return 0;
  r.word_a = value;
  return ymra_fota_state_record_write(&r);
}

}  // extern "C"

namespace {

uint32_t g_backup_base = 0;

bool copy_blocks(uint16_t from, uint32_t from_at, uint16_t to, uint32_t to_at, uint16_t n, uint32_t block,
                 uint8_t *buf) {
  for (uint32_t i = 0; i < n; i++) {
    if (!ymra_fota_base_partition_block_read(from, from_at + i * block, buf)) return false;
    if (!ymra_fota_base_partition_block_write(to, to_at + i * block, buf)) return false;
  }
  return true;
}

// Runs `step` over the working area read from the backup copy and writes
// the result to the calibration partition.
template <typename Step>
bool rewrite_working_area(uint16_t n, uint32_t block, Step step) {
  fota_region region = nullptr;
  void *mem = nullptr;
  if (fota_pool_alloc(&region, (n + 1) * block, &mem) != 0 || !mem) return false;
  auto *buf = static_cast<uint8_t *>(mem);
  bool ok = true;
  for (uint32_t i = 0; ok && i < n; i++)
    ok = ymra_fota_base_partition_block_read(YMRA_FOTA_PART_SCRUB, g_backup_base + i * block, buf + i * block);
  ok = ok && step(buf);
  for (uint32_t i = 0; ok && i < n; i++)
    ok = ymra_fota_base_partition_block_write(g_cal_id, i * block, buf + i * block);
  fota_pool_free(region);
  return ok;
}

}  // namespace

extern "C" {

uint16_t fota_cal_blocks(uint32_t block) { return block ? uint16_t((kWorkingBytes + block - 1) / block) : 0; }

int fota_cal_backup_base_set(uint16_t n) {
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &block, &size) || uint64_t(block) * n > size) return 0;
  g_backup_base = size - block * n;
  return 1;
}

int fota_cal_backup(uint16_t n, uint32_t block) {
  auto *buf = static_cast<uint8_t *>(zelt_malloc(block));
  if (!buf) return 0;
  bool ok = copy_blocks(g_cal_id, 0, YMRA_FOTA_PART_SCRUB, g_backup_base, n, block, buf);
  zelt_free(buf);
  return ok;
}

int fota_cal_backup_clear(uint16_t n, uint32_t block) {
  auto *buf = static_cast<uint8_t *>(zelt_malloc(block));
  if (!buf) return 0;
  std::memset(buf, 0xFF, block);
  bool ok = true;
  for (uint32_t i = 0; ok && i < n; i++)
    ok = ymra_fota_base_partition_block_write(YMRA_FOTA_PART_SCRUB, g_backup_base + i * block, buf);
  zelt_free(buf);
  return ok;
}

int fota_cal_slot_write(const uint8_t *entry, uint16_t n, uint32_t block) {
  uint16_t slot = le16(entry + kEntryPartition);
  uint32_t size = le32(entry + kEntryPayloadSize);
  if (slot > 4) return 0;
  return rewrite_working_area(n, block, [&](uint8_t *buf) {
    uint8_t *payload = buf + n * block;
    if (size > block ||
        !ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, le32(entry + kEntryPayloadOffset), payload, size))
      return false;
    uint8_t *rec = buf + kSlotsAt, word[4];
    uint16_t base = kSlotBase[slot];
    put32(word, size);
    if (fota_cal_item_set(rec, 2, uint16_t(base + 1), word) != 0) return false;
    if (fota_cal_item_set(rec, 2, uint16_t(base + 3), payload) != 0) return false;
    put32(word, kSlotMark);
    if (fota_cal_item_set(rec, 2, base, word) != 0) return false;
    uint8_t *a, *b;
    if (fota_cal_item_get(buf + kSettingsAt, 1, 4099, &a) != 0 || fota_cal_item_get(buf + kSettingsAt, 1, 4098, &b) != 0)
      return false;
    if (*a == *b) {
      uint8_t v = *a == 4 ? 3 : 4;
      if (fota_cal_item_set(buf + kSettingsAt, 1, 4099, &v) != 0) return false;
    }
    return true;
  });
}

int fota_cal_slots_erase(uint32_t first, uint16_t n, uint32_t block) {
  if (first == 5) return 1;
  if (first > 5) return 0;
  return rewrite_working_area(n, block, [&](uint8_t *buf) {
    uint8_t *p;
    if (fota_cal_item_check(0, 0, buf) != 0 || int8_t(buf[2]) < 1) {
      put16(buf, 0xFEDC);
      buf[2] = 11;
    }
    uint8_t *rec = buf + kSlotsAt;
    if (fota_cal_item_check(2, 0x2000, rec) != 0 || fota_cal_item_check(2, 0x2001, rec + 4) != 0) {
      put32(rec, 0xBACCBEEF);
      put32(rec + 4, 1);
    }
    for (uint32_t s = first; s < 5; s++) {
      uint8_t zero[4] = {};
      if (fota_cal_item_get(rec, 2, kSlotBase[s], &p) != 0) return false;
      std::memcpy(p, zero, 4);  // the mark: cleared, so not checked against its valid value
      if (fota_cal_item_set(rec, 2, uint16_t(kSlotBase[s] + 1), zero) != 0) return false;
      if (fota_cal_item_get(rec, 2, uint16_t(kSlotBase[s] + 3), &p) != 0) return false;
      std::memset(p, 0, kSlotData);
    }
    return true;
  });
}

int fota_agent_cal_slot(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent cust");
  uint16_t phase;
  if (!fota_cal_phase_get(&phase)) return -1;
  if (le32(entry + kEntryPayloadSize) == 0) return -2;
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(g_cal_id, &block, &size)) return -3;
  uint16_t n = fota_cal_blocks(block);
  if (n == 0) return -4;
  if (!fota_cal_backup_base_set(n)) return -5;
  while (phase != 0x2000) {
    uint16_t next;
    if (phase == 0xFFFF) {
      ymra_fota_printf(1, 0, "Phase 1");
      if (!fota_cal_backup(n, block)) return -6;
      next = 0;
    } else if (phase == 0) {
      ymra_fota_printf(1, 0, "Phase 2");
      if (!fota_cal_slot_write(entry, n, block)) return -7;
      next = 0x1000;
    } else if (phase == 0x1000) {
      ymra_fota_printf(1, 0, "Phase 3");
      if (!fota_cal_backup_clear(n, block)) return -8;
      next = 0x2000;
    } else {
      return -9;
    }
    if (!fota_cal_phase_set(next)) return -10;
    phase = next;
  }
  if (!ymra_fota_state_set_backup_offset(&g_backup_base)) return -11;
  ymra_fota_printf(0, 0, "Done");
  return 0;
}

int fota_agent_special(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent special cases");
  // Both words are u16: the words behind them are the apps-reload (238)
  // and skip-backup-restore (242) flags of the same entry.
  if (le16(entry + kEntryEraseFlag) == 0) {
    uint32_t first = le16(entry + kEntryEraseFrom);
    ymra_fota_printf(1, 0, "Erasing CNV elements from ( %d )...", (int)first);
    uint16_t phase;
    if (!fota_cal_phase_get(&phase)) return -1;
    uint32_t block = 0, size = 0;
    if (!ymra_fota_base_partition_info_get(g_cal_id, &block, &size)) return -2;
    uint16_t n = fota_cal_blocks(block);
    if (n == 0) return -3;
    if (!fota_cal_backup_base_set(n)) return -4;
    while (phase != 0x2000) {
      uint16_t next;
      if (phase == 0xFFFF) {
        if (!fota_cal_backup(n, block)) return -5;
        next = 0x1500;
      } else if (phase == 0x1500) {
        if (!fota_cal_slots_erase(first, n, block)) return -6;
        next = 0x1000;
      } else if (phase == 0x1000) {
        if (!fota_cal_backup_clear(n, block)) return -7;
        next = 0x2000;
      } else {
        return -8;
      }
      if (!fota_cal_phase_set(next)) return -9;
      phase = next;
    }
  }
  ymra_fota_printf(0, 0, "Done");
  return 0;
}

}  // extern "C"
