// The message-mask commands: plain 0x7D (ranges, build and runtime masks,
// set, set all) and 0x1F (legacy level), subsystem 18's 0x61 (the same
// operations with a version and preset), 0x208 (runtime masks of a range)
// and 0x20A (the ranges). Handlers run in the diagnostic task; answers go
// out only while the tool's port is connected, except errors of length.
//
// Decisions (the request layouts the commands leave open):
// - 0x61 {header, u8 version, u8 op, ...}: op 1 is {} (length 6); ops 2
//   and 3 are {u16 first, u16 last} in version 2 and {u8 preset, u16 first,
//   u16 last} in version 1; op 4 is {u8 preset, u16 first, u16 last, u32
//   per SSID} and op 5 {u8 preset, u32 mask} in both versions. Version 1's
//   preset byte of op 4 must be 1 and means the current preset, of op 5 it
//   names the stream (0 every stream, 1) and sets every preset; version 2
//   names the preset (op 5: 0 every preset). Answers are
//   {header, version, op, preset (0 where the request has none), status,
//   the data of the matching 0x7D answer}.
// - A range read or set covers at most what one answer can carry.
// - Build masks come from the dynamic ranges: every category is compiled in
//   (0xFFFFFFFF) for the image's own, the modem's as it reported them.
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "msg.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kExtMsgCmd = 0x7D;
constexpr uint8_t kLegacyCmd = 0x1F;
constexpr uint16_t kSubsysMsgCmd = 0x61;
constexpr uint16_t kSubsysRangeMasksCmd = 0x208;
constexpr uint16_t kSubsysRangesCmd = 0x20A;
constexpr uint8_t kOpRanges = 1, kOpBuild = 2, kOpRuntime = 3, kOpSet = 4, kOpSetAll = 5;
constexpr uint32_t kLegacyRspBytes = 87;
constexpr uint32_t kMaxSsids = (DIAGPKT_MAX_RSP - 16) / 4;
// Legacy level to category mask: 0 everything ... 4 fatal only, 5 nothing.
constexpr uint32_t kLevelMask[] = {0x1F, 0x1E, 0x1C, 0x18, 0x10};

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
constexpr auto rd32 = zelt_get_le32;
constexpr auto wr16 = zelt_put_le16;
constexpr auto wr32 = zelt_put_le32;

void *bad(void *req, uint16_t len) { return diagpkt_alloc_text(DIAG_BAD_PARM_F, req, len); }
bool connected() { return diagcomm_sio_data_is_open() != 0; }

void masks_changed() {
  msg_update_enabled();
  diagcomm_ctrl_schedule_mask_update(2);
}

// {u32 n, n x {u16 first, u16 last so far}}.
uint32_t put_ranges(uint8_t *p) {
  const uint32_t n = msg_ssid_range_count();
  if (p) wr32(p, n);
  for (uint32_t i = 0; p && i < n; i++) {
    uint16_t f = 0, l = 0;
    msg_preset_range(i, &f, &l, nullptr);
    wr16(p + 4 + 4 * i, f);
    wr16(p + 6 + 4 * i, l);
  }
  return 4 + 4 * n;
}

// The masks of [first, last] into p, one u32 each; 1 when every SSID lies
// in a range.
uint8_t put_masks(uint8_t *p, int runtime, uint16_t first, uint16_t last, uint8_t preset = diag_current_preset()) {
  int all = 1;
  for (uint32_t id = first; id <= last; id++) {
    uint32_t m = 0;
    if (!msg_mask_read(runtime, (uint16_t)id, (uint16_t)id, &m, 1, preset, runtime ? 0 : 1)) all = 0;
    wr32(p + 4 * (id - first), m);
  }
  return (uint8_t)all;
}

bool range_ok(uint16_t first, uint16_t last) { return first <= last && (uint32_t)(last - first) < kMaxSsids; }
bool preset_ok(uint8_t preset) { return preset >= 1 && preset <= DIAG_PRESETS; }

uint8_t set_masks(uint16_t first, uint16_t last, const uint8_t *masks, uint8_t preset = diag_current_preset()) {
  int all = 1;
  for (uint32_t id = first; id <= last; id++)
    if (!msg_mask_set_ssid((uint16_t)id, rd32(masks + 4 * (id - first)), 1, preset)) all = 0;
  masks_changed();
  return (uint8_t)all;
}

// 0x7D {u8 op, ...}.
void *ext_msg_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 2) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  msg_legacy_mode_set(0);
  const uint8_t op = q[1];
  if (op == kOpRanges) {
    if (!connected()) return nullptr;
    auto *r = static_cast<uint8_t *>(diagpkt_alloc(kExtMsgCmd, 4 + put_ranges(nullptr)));
    if (!r) return nullptr;
    r[1] = kOpRanges;
    r[2] = 1;
    r[3] = 0;
    put_ranges(r + 4);
    return r;
  }
  if (op == kOpBuild || op == kOpRuntime || op == kOpSet) {
    if (len < 6) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
    const uint16_t first = rd16(q + 2), last = rd16(q + 4);
    if (!range_ok(first, last)) return bad(req, len);
    const uint32_t n = (uint32_t)(last - first + 1);
    if (op == kOpSet) {
      if (len < 8 + 4 * n) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
      const uint8_t ok = set_masks(first, last, q + 8);
      if (!connected()) return nullptr;
      auto *r = static_cast<uint8_t *>(diagpkt_alloc(kExtMsgCmd, 8 + 4 * n));
      if (!r) return nullptr;
      std::memcpy(r, q, 8 + 4 * n);
      r[6] = ok;
      return r;
    }
    if (!connected()) return nullptr;
    auto *r = static_cast<uint8_t *>(diagpkt_alloc(kExtMsgCmd, 8 + 4 * n));
    if (!r) return nullptr;
    r[1] = op;
    wr16(r + 2, first);
    wr16(r + 4, last);
    r[6] = put_masks(r + 8, op == kOpRuntime, first, last);
    r[7] = 0;
    return r;
  }
  if (op == kOpSetAll) {
    if (len < 8) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
    const uint32_t mask = rd32(q + 4);
    msg_mask_set_all(mask, 1, 0);
    if (!connected()) return nullptr;
    auto *r = static_cast<uint8_t *>(diagpkt_alloc(kExtMsgCmd, 8));
    if (!r) return nullptr;
    r[1] = kOpSetAll;
    r[2] = 1;
    r[3] = 0;
    wr32(r + 4, mask);
    return r;
  }
  return bad(req, len);
}

// 0x1F {u16 level}: every SSID at that level, and text messages in the
// legacy form from now on; answers the 87-byte legacy packet with the
// drop and total counts.
void *legacy_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 3) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  const uint16_t level = rd16(q + 1);
  msg_mask_set_all(level < sizeof kLevelMask / sizeof kLevelMask[0] ? kLevelMask[level] : 0, 1, 0);
  msg_legacy_mode_set(1);
  if (!connected()) return nullptr;
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kLegacyCmd, kLegacyRspBytes));
  if (!r) return nullptr;
  std::memset(r + 1, 0, kLegacyRspBytes - 1);
  wr32(r + 3, msg_hash_drop_total() + msg_text_drop_total());
  wr32(r + 7, msg_sent_count());
  return r;
}

uint8_t *subsys_rsp(uint16_t cmd, uint32_t data_len) {
  return static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, cmd, 4 + data_len));
}

// Subsystem 18 0x61 {u8 version, u8 op, ...} (layouts at the top).
void *subsys_msg_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 6) return bad(req, len);
  const uint8_t version = q[4], op = q[5];
  if (version != 1 && version != 2) return bad(req, len);
  msg_legacy_mode_set(0);
  auto head = [&](uint8_t *r, uint8_t preset, uint8_t status) {
    r[4] = version;
    r[5] = op;
    r[6] = preset;
    r[7] = status;
  };
  if (op == kOpRanges) {
    if (len != 6 || version != 1) return bad(req, len);
    if (!connected()) return nullptr;
    uint8_t *r = subsys_rsp(kSubsysMsgCmd, 4 + put_ranges(nullptr));
    if (!r) return nullptr;
    head(r, 0, 1);
    put_ranges(r + 8);
    return r;
  }
  if (op == kOpBuild || op == kOpRuntime) {
    const uint32_t at = version == 1 ? 7 : 6;
    if (len < at + 4 || (version == 1 && !preset_ok(q[6]))) return bad(req, len);
    const uint16_t first = rd16(q + at), last = rd16(q + at + 2);
    if (!range_ok(first, last)) return bad(req, len);
    if (!connected()) return nullptr;
    const uint32_t n = (uint32_t)(last - first + 1);
    uint8_t *r = subsys_rsp(kSubsysMsgCmd, 8 + 4 * n);
    if (!r) return nullptr;
    const uint8_t preset = version == 1 ? q[6] : diag_current_preset();
    const uint8_t ok = put_masks(r + 12, op == kOpRuntime, first, last, preset);
    head(r, preset, ok);
    wr16(r + 8, first);
    wr16(r + 10, last);
    return r;
  }
  if (op == kOpSet) {
    if (len < 11 || (version == 1 ? q[6] != 1 : !preset_ok(q[6]))) return bad(req, len);
    const uint16_t first = rd16(q + 7), last = rd16(q + 9);
    if (!range_ok(first, last)) return bad(req, len);
    const uint32_t n = (uint32_t)(last - first + 1);
    if (len < 11 + 4 * n) return bad(req, len);
    const uint8_t ok = set_masks(first, last, q + 11, version == 1 ? diag_current_preset() : q[6]);
    if (!connected()) return nullptr;
    uint8_t *r = subsys_rsp(kSubsysMsgCmd, 8 + 4 * n);
    if (!r) return nullptr;
    head(r, q[6], ok);
    std::memcpy(r + 8, q + 7, 4 + 4 * n);
    return r;
  }
  if (op == kOpSetAll) {
    // Version 1 names the stream (0 or 1), version 2 the preset (0 every one).
    if (len < 11 || q[6] > (version == 1 ? 1u : DIAG_PRESETS)) return bad(req, len);
    const uint32_t mask = rd32(q + 7);
    if (version == 1)
      msg_mask_set_all(mask, q[6], 0);
    else
      msg_mask_set_all(mask, 1, q[6]);
    if (!connected()) return nullptr;
    uint8_t *r = subsys_rsp(kSubsysMsgCmd, 8);
    if (!r) return nullptr;
    head(r, q[6], 1);
    wr32(r + 8, mask);
    return r;
  }
  return bad(req, len);
}

// Subsystem 18 0x208 {u16 first, u16 last, u8 preset}: {header, first,
// last, preset, status, u16 0, u32 per SSID of that preset}.
void *subsys_range_masks_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != 9 || !preset_ok(q[8])) return bad(req, len);
  const uint16_t first = rd16(q + 4), last = rd16(q + 6);
  if (!range_ok(first, last)) return bad(req, len);
  if (!connected()) return nullptr;
  const uint32_t n = (uint32_t)(last - first + 1);
  uint8_t *r = subsys_rsp(kSubsysRangeMasksCmd, 8 + 4 * n);
  if (!r) return nullptr;
  wr16(r + 4, first);
  wr16(r + 6, last);
  r[8] = q[8];
  r[9] = put_masks(r + 12, 1, first, last, q[8]);
  wr16(r + 10, 0);
  return r;
}

// Subsystem 18 0x20A {}: {header, u8 0, 3 bytes, u32 n, n x {first, last}}.
void *subsys_ranges_handler(void *req, uint16_t len) {
  if (len != 4) return bad(req, len);
  if (!connected()) return nullptr;
  uint8_t *r = subsys_rsp(kSubsysRangesCmd, 4 + put_ranges(nullptr));
  if (!r) return nullptr;
  std::memset(r + 4, 0, 4);
  put_ranges(r + 8);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {
    {kLegacyCmd, kLegacyCmd, legacy_handler, 0},
    {kExtMsgCmd, kExtMsgCmd, ext_msg_handler, 0},
};
diagpkt_user_table_type g_tbl = {0, 0xFF, 0xFF, sizeof kRows / sizeof kRows[0], 2, -1, kRows};

const diagpkt_user_table_entry_type kSubsysRows[] = {
    {kSubsysMsgCmd, kSubsysMsgCmd, subsys_msg_handler, 0},
    {kSubsysRangeMasksCmd, kSubsysRangeMasksCmd, subsys_range_masks_handler, 0},
    {kSubsysRangesCmd, kSubsysRangesCmd, subsys_ranges_handler, 0},
};
diagpkt_user_table_type g_subsys_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV,
                                        sizeof kSubsysRows / sizeof kSubsysRows[0], 2, -1, kSubsysRows};

}  // namespace

namespace diag_internal {
void msg_cmds_register() {
  diagpkt_tbl_register(&g_tbl);
  diagpkt_tbl_register(&g_subsys_tbl);
}
}  // namespace diag_internal
