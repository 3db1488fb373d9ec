// The log service's mask commands beside 0x73: the legacy mask (0x0F) and
// the extended mask (0x5D) of equipment id 1, log on demand (0x78), and
// the subsystem-18 reads of one equipment id's mask (0x209) and of the
// last items (0x20B). Run on the diagnostic task.
#include <cstring>

#include "diag.h"
#include "diag_internal.h"

namespace {

constexpr uint8_t kLegacyMaskCmd = 0x0F, kExtMaskCmd = 0x5D, kOnDemandCmd = 0x78;
constexpr uint16_t kEquipMaskCmd = 0x209, kLastItemsCmd = 0x20B;
constexpr uint32_t kEquip = 1;                 // the equipment id of the legacy forms
constexpr uint32_t kLegacyItems = 32;
constexpr uint32_t kExtItemsCap = 3211;        // items of equipment 1
constexpr uint32_t kValidEquipIds = 14;
constexpr uint32_t kRecordItems = 4000;

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void *err(uint8_t code, void *req, uint16_t len) { return diagpkt_alloc_text(code, req, len); }

uint32_t last_item(uint32_t e) {
  uint32_t last = 0;
  log_mask_equip((uint8_t)e, &last);
  return last;
}

// Items of equipment 1: below `count` each takes bit(item); the rest off.
template <typename Bit>
void set_equip1(uint32_t count, Bit bit) {
  const uint32_t last = last_item(kEquip);
  for (uint32_t i = 0; i <= last; i++) log_mask_set((int32_t)((kEquip << 12) | i), i < count && bit(i), 1, 1);
  diag_internal::log_masks_changed();
}

void *legacy_mask(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != 5) return err(DIAG_BAD_LEN_F, req, len);
  const uint32_t mask = rd32(q + 1);
  set_equip1(kLegacyItems, [&](uint32_t i) { return (mask >> i) & 1; });
  return diagpkt_alloc(kLegacyMaskCmd, 1);
}

void *ext_mask(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 3) return err(DIAG_BAD_PARM_F, req, len);
  const uint32_t n = q[1] | q[2] << 8;
  if (len != 3 + (n + 7) / 8) return err(DIAG_BAD_PARM_F, req, len);
  if (n == 0) {
    // The valid-item bits of equipment 1 (none are marked).
    const uint32_t bytes = last_item(kEquip) / 8 + 1;
    auto *r = static_cast<uint8_t *>(diagpkt_alloc(kExtMaskCmd, 3 + bytes));
    if (!r) return nullptr;
    r[1] = (uint8_t)kExtItemsCap;
    r[2] = (uint8_t)(kExtItemsCap >> 8);
    std::memset(r + 3, 0, bytes);
    return r;
  }
  const uint32_t count = n < kExtItemsCap ? n : kExtItemsCap;
  auto bit = [&](uint32_t i) { return (q[3 + i / 8] & (0x80u >> (i % 8))) != 0; };
  set_equip1(count, bit);
  // The record keeps what was sent, up to its 4,000 items.
  for (uint32_t i = 0; i < n && i < kRecordItems; i++) log_record_mask_set((int32_t)((kEquip << 12) | i), bit(i));
  return diagpkt_alloc(kExtMaskCmd, 1);
}

// No service of this image registers an on-demand log: every code answers
// status 1 (not served).
void *on_demand(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != 3) return err(DIAG_BAD_LEN_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kOnDemandCmd, 4));
  if (!r) return nullptr;
  r[1] = q[1];
  r[2] = q[2];
  r[3] = 1;
  return r;
}

void *equip_mask(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != 9) return err(DIAG_BAD_PARM_F, req, len);
  const uint32_t e = rd32(q + 4);
  if (e >= kValidEquipIds || q[8] != 1) return err(DIAG_BAD_PARM_F, req, len);
  uint32_t last = 0;
  const uint8_t *m = log_mask_equip((uint8_t)e, &last);
  const uint32_t bytes = last / 8 + 1;
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kEquipMaskCmd, 10 + bytes));
  if (!r) return nullptr;
  wr32(r + 4, e);
  r[8] = q[8];
  r[9] = 0;
  if (m) std::memcpy(r + 10, m, bytes);
  else std::memset(r + 10, 0, bytes);
  return r;
}

void *last_items(void *req, uint16_t len) {
  if (len != 4) return err(DIAG_BAD_PARM_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kLastItemsCmd, 5 + 4 * LOG_EQUIP_IDS));
  if (!r) return nullptr;
  r[4] = 0;
  for (uint32_t e = 0; e < LOG_EQUIP_IDS; e++) wr32(r + 5 + 4 * e, log_equip_last_item(e));
  return r;
}

const diagpkt_user_table_entry_type kPlainRows[] = {
    {kLegacyMaskCmd, kLegacyMaskCmd, legacy_mask, 0},
    {kExtMaskCmd, kExtMaskCmd, ext_mask, 0},
    {kOnDemandCmd, kOnDemandCmd, on_demand, 0},
};
diagpkt_user_table_type g_plain = {0, 0xFF, 0xFF, sizeof kPlainRows / sizeof kPlainRows[0], 1, -1, kPlainRows};
const diagpkt_user_table_entry_type kSubsysRows[] = {
    {kEquipMaskCmd, kEquipMaskCmd, equip_mask, 0},
    {kLastItemsCmd, kLastItemsCmd, last_items, 0},
};
diagpkt_user_table_type g_subsys = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, sizeof kSubsysRows / sizeof kSubsysRows[0], 1, -1,
                                    kSubsysRows};

}  // namespace

namespace diag_internal {
void log_cmds_register() {
  diagpkt_tbl_register(&g_plain);
  diagpkt_tbl_register(&g_subsys);
}
}  // namespace diag_internal
