// The log service's masks and its configuration operations. Three masks,
// each one bit per (equipment id, item) with the blocks of equipment ids
// 0-15 one after another (689 bytes):
// - the preset masks: what the tool set, one per (stream, preset); stream
//   1's current one is the current preset's, which the preset switch moves;
//   stream 2's are kept beside them (set for every stream) and read by no
//   producer;
// - the composite mask: stream 1's current preset mask while logging is on,
//   else 0; the one producers are tested against (log_status);
// - the mask record: per equipment id up to 4,000 bits exactly as the tool
//   sent them (more than the image has items), with a status byte; what
//   "get mask" answers.
// The masks are written by the diagnostic task only (commands, the drain
// hook); producers read the composite mask without a lock and see the old
// or the new bit.
//
// The operations of 0x73 and of subsystem 18 0x62 are one implementation:
// op 0 disable, 1 get ranges, 2 get valid mask, 3 set mask, 4 get mask.
//
// Decisions:
// - Set mask takes the first min(last item + 1, count) items from the
//   request: the last item is a valid item and a count that names it
//   enables it.
// - The 0x62 answer is {header, version, op, preset, status, data}, the
//   layout its sizes (8 bytes and up) imply.
// - Logging goes on while a stop is pending (state 2) and ends when the
//   marked record has left (state 3 ends it too, and clears every bit).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "msg.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kLogCode = 0x10;
constexpr uint8_t kLogConfigCmd = 0x73;
constexpr uint16_t kSubsysLogCmd = 0x62;
constexpr uint32_t kEquipIds = LOG_EQUIP_IDS;
constexpr uint32_t kValidEquipIds = 14;
constexpr uint16_t kLastItem[kEquipIds] = {0, 3210, 0, 0, 0, 0, 0, 0, 0, 0, 906, 769, 0, 511, 0, 0};
constexpr uint32_t kMaskBytes = 689;
constexpr uint32_t kRecordBits = 4000;
constexpr uint32_t kRecordBytes = kRecordBits / 8;
constexpr uint32_t kItemsPerEquip = 1u << 12;
constexpr uint8_t kRecordSet = 3;
constexpr uint8_t kStateOff = 0, kStateOn = 1, kStopContinue = 2, kStopEnd = 3;
constexpr uint32_t kOpDisable = 0, kOpRanges = 1, kOpValid = 2, kOpSet = 3, kOpGet = 4;
constexpr uint32_t kMaxData = 8 + kRecordBytes;

constexpr uint32_t kPresets = DIAG_PRESETS;
constexpr uint32_t kStreams = DIAG_LOG_STREAMS;
uint8_t g_masks[kStreams][kPresets][kMaskBytes];
std::atomic<uint8_t *> g_current{g_masks[0][0]};
uint8_t *cur() { return g_current.load(std::memory_order_acquire); }
bool preset_ok(uint32_t preset) { return preset >= 1 && preset <= kPresets; }
uint8_t g_composite[kMaskBytes];
uint8_t g_record_status = 0;
uint8_t g_block_status[kEquipIds];
uint8_t g_record[kEquipIds][kRecordBytes];
uint16_t g_highest[kValidEquipIds];
// The last items the tool is told: the image's, raised by the modem's report.
uint32_t g_told_last[kEquipIds];
uint32_t g_offset[kEquipIds];
std::atomic<uint8_t> g_state{kStateOff};
// The last record committed and the one whose leaving ends a pending stop.
std::atomic<const void *> g_last_committed{nullptr}, g_stop_marker{nullptr};

struct Offsets {
  Offsets() {
    uint32_t off = 0;
    for (uint32_t e = 0; e < kEquipIds; e++) {
      g_offset[e] = off;
      off += kLastItem[e] / 8 + 1;
    }
  }
} const g_offsets_init;

uint32_t equip_bytes(uint32_t e) { return kLastItem[e] / 8 + 1u; }

void compose(uint32_t first, uint32_t last) {
  const bool on = g_state.load() == kStateOn || g_state.load() == kStopContinue;
  for (uint32_t b = first; b <= last && b < kMaskBytes; b++) g_composite[b] = on ? cur()[b] : 0;
}
void compose_all() { compose(0, kMaskBytes - 1); }
void compose_equip(uint32_t e) { compose(g_offset[e], g_offset[e] + equip_bytes(e) - 1); }

void update_sleep_vote() {
  bool any = false;
  const uint8_t *m = cur();
  for (uint32_t b = 0; b < kMaskBytes && !any; b++) any = m[b] != 0;
  diag_sleep_vote(DIAG_SLEEP_CLIENT_LOG, any ? 0 : 1);
}

void changed() {
  update_sleep_vote();
  diagcomm_ctrl_schedule_mask_update(1);
}


void set_bit(uint8_t *mask, uint32_t e, uint32_t item, bool on) {
  uint8_t &b = mask[g_offset[e] + item / 8];
  b = on ? (uint8_t)(b | (1u << (item % 8))) : (uint8_t)(b & ~(1u << (item % 8)));
}

// Every stream's mask of the preset (0: of every preset) filled with v.
void fill_preset(uint32_t preset, uint8_t v, bool every_stream) {
  for (uint32_t st = 0; st < (every_stream ? kStreams : 1); st++)
    for (uint32_t p = 1; p <= kPresets; p++)
      if (preset == 0 || preset == p) std::memset(g_masks[st][p - 1], v, kMaskBytes);
}

void clear_all(uint32_t preset = 0) {
  fill_preset(preset, 0, true);
  std::memset(g_record, 0, sizeof g_record);
  std::memset(g_block_status, 0, sizeof g_block_status);
  g_record_status = 0;
  compose_all();
}

// Drain hook of log records: the record marking a pending stop ends it.
uint32_t log_drain_hook(const uint8_t *rec, uint32_t, uint8_t *, uint32_t) {
  const void *marker = g_stop_marker.load();
  if (marker && rec == marker) {
    g_stop_marker = nullptr;
    const uint8_t st = g_state.load();
    if (st == kStopContinue || st == kStopEnd) {
      g_state = st == kStopContinue ? kStateOn : kStateOff;
      clear_all();
      changed();
    } else {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "log: stop marker left in state %u", st);
    }
  }
  return DIAG_DRAIN_HOOK_PASS;
}

// The data of one operation into out (at most kMaxData bytes); its length,
// or -1 for bad parameters.
// preset: the one the operation addresses (0: every preset, disable only).
int32_t run_op(uint32_t op, uint32_t preset, const uint8_t *f, uint32_t flen, uint8_t *out) {
  if (op == kOpDisable) {
    clear_all(preset);
    changed();
    return 0;
  }
  if (op == kOpRanges) {
    for (uint32_t e = 0; e < kEquipIds; e++) zelt_put_le32(out + 4 * e, g_told_last[e]);
    return 4 * kEquipIds;
  }
  if (flen < 4) return -1;
  const uint32_t e = zelt_get_le32(f);
  if (e >= kValidEquipIds) return -1;
  const uint32_t last = kLastItem[e];
  if (op == kOpValid || op == kOpGet) {
    zelt_put_le32(out, e);
    zelt_put_le32(out + 4, last);
    // No item is marked valid in this image; get reads the record.
    if (op == kOpValid) std::memset(out + 8, 0, last / 8 + 1);
    else std::memcpy(out + 8, g_record[e], last / 8 + 1);
    return (int32_t)(8 + last / 8 + 1);
  }
  if (op != kOpSet || flen < 8) return -1;
  const uint32_t count = zelt_get_le32(f + 4);
  // An item number has 12 bits; more would spill into the next equipment.
  // In 64 bits: a count near 2^32 must not wrap the length check.
  if (count > kItemsPerEquip || flen < 8 + (static_cast<uint64_t>(count) + 7) / 8) return -1;
  const uint8_t *bits = f + 8;
  const uint32_t asked = std::min(count, kRecordBits);
  g_highest[e] = (uint16_t)std::max<uint32_t>(g_highest[e], asked);
  const uint32_t used = std::min(std::max({asked, (uint32_t)g_highest[e], last}), kRecordBits);
  // The record: the request's bits, nothing beyond them.
  uint8_t *rec = g_record[e];
  std::memset(rec, 0, kRecordBytes);
  std::memcpy(rec, bits, asked / 8);
  if (asked % 8) rec[asked / 8] = (uint8_t)(bits[asked / 8] & ((1u << (asked % 8)) - 1));
  g_block_status[e] = kRecordSet;
  g_record_status = kRecordSet;
  // The preset: the first items from the request, every other item off.
  const uint32_t take = std::min(last + 1, count);
  uint8_t *mask = g_masks[0][preset - 1];
  for (uint32_t i = 0; i <= last; i++) set_bit(mask, e, i, i < take && ((bits[i / 8] >> (i % 8)) & 1));
  compose_equip(e);
  changed();
  zelt_put_le32(out, e);
  zelt_put_le32(out + 4, used);
  const uint32_t n = std::min((used + 7) / 8, kRecordBytes);
  std::memcpy(out + 8, rec, n);
  return (int32_t)(8 + n);
}

void *bad(void *req, uint16_t len) { return diagpkt_alloc_text(DIAG_BAD_PARM_F, req, len); }

// 0x73 {3 bytes, u32 op, fields}: {0x73, 3 zero bytes, u32 op, u32 status
// 0, data}.
void *log_config_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 8) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  const uint32_t op = zelt_get_le32(q + 4);
  if ((op == kOpValid || op == kOpSet || op == kOpGet) && len < 12)
    return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  if (op == kOpSet && len < 16) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  uint8_t data[kMaxData];
  const int32_t n = run_op(op, diag_current_preset(), q + 8, len - 8u, data);
  if (n < 0) return bad(req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kLogConfigCmd, 12 + (uint32_t)n));
  if (!r) return nullptr;
  std::memset(r + 1, 0, 11);
  zelt_put_le32(r + 4, op);
  std::memcpy(r + 12, data, (uint32_t)n);
  return r;
}

// Subsystem 18 0x62 {u8 version 1, u8 op, u8 preset, u8, u32 equipment id,
// u32 item count, mask}; version 2 is the modem's (handed on).
void *subsys_log_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 8) return bad(req, len);
  const uint8_t version = q[4], op = q[5], preset = q[6];
  if (version == 2 && diagpkt_forward(req, len) == 0) return nullptr;
  if (version != 1 || op == kOpValid || op > kOpGet) return bad(req, len);
  if (op == kOpDisable ? preset > kPresets : (op != kOpRanges && !preset_ok(preset))) return bad(req, len);
  uint8_t data[kMaxData];
  const int32_t n = run_op(op, preset, q + 8, len - 8u, data);
  if (n < 0) return bad(req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kSubsysLogCmd, 8 + (uint32_t)n));
  if (!r) return nullptr;
  r[4] = version;
  r[5] = op;
  r[6] = preset;
  r[7] = 0;
  std::memcpy(r + 8, data, (uint32_t)n);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {{kLogConfigCmd, kLogConfigCmd, log_config_handler, 0}};
diagpkt_user_table_type g_tbl = {0, 0xFF, 0xFF, 1, 2, -1, kRows};
const diagpkt_user_table_entry_type kSubsysRows[] = {{kSubsysLogCmd, kSubsysLogCmd, subsys_log_handler, 0}};
diagpkt_user_table_type g_subsys_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, 2, -1, kSubsysRows};

}  // namespace

namespace diag_internal {
void log_service_register() {
  diagpkt_tbl_register(&g_tbl);
  diagpkt_tbl_register(&g_subsys_tbl);
}
}  // namespace diag_internal

extern "C" {

void log_init(void) {
  clear_all();
  std::memset(g_highest, 0, sizeof g_highest);
  std::copy(std::begin(kLastItem), std::end(kLastItem), std::begin(g_told_last));
  diag_sleep_vote(DIAG_SLEEP_CLIENT_LOG, 1);
  diagbuf_register_outbound_pkt_handler(kLogCode, log_drain_hook);
  g_state = kStateOn;
  compose_all();
}

void log_service_set_state(uint8_t state) {
  g_state = state;
  compose_all();
}

uint8_t log_service_state(void) { return g_state.load(); }

int log_status(uint16_t code) {
  const uint32_t e = code >> 12, item = code & 0xFFF;
  if (e >= kValidEquipIds || item > kLastItem[e]) return 0;
  return (g_composite[g_offset[e] + item / 8] >> (item % 8)) & 1;
}

// Stream 0 is every stream (1 and 2), stream 1 the tool's; a request for
// stream 2 alone, or for a preset beyond DIAG_PRESETS, changes no mask.
// Preset 0 is every preset.
int log_mask_set(int32_t code, int on, uint8_t stream, uint8_t preset) {
  const bool kept = stream <= 1 && (preset == 0 || preset_ok(preset));
  if (code == -1) {
    if (kept) fill_preset(preset, on ? 0xFF : 0, stream == 0);
    compose_all();
    changed();  // the notice goes out for any stream
    return 1;
  }
  const uint32_t e = ((uint32_t)code >> 12) & 0xF, item = (uint32_t)code & 0xFFF;
  if (code < 0 || e >= kValidEquipIds || item > kLastItem[e]) {
    compose_all();
    return 0;
  }
  if (kept)
    for (uint32_t st = 0; st < (stream == 0 ? kStreams : 1); st++)
      for (uint32_t p = 1; p <= kPresets; p++)
        if (preset == 0 || preset == p) set_bit(g_masks[st][p - 1], e, item, on != 0);
  compose(g_offset[e] + item / 8, g_offset[e] + item / 8);
  update_sleep_vote();
  return 0;
}

const uint8_t *log_mask_block(uint8_t stream, uint8_t preset) {
  if (stream < 1 || stream > kStreams || !preset_ok(preset)) return nullptr;
  return g_masks[stream - 1][preset - 1];
}

uint32_t log_equip_last_item(uint32_t e) { return e < kEquipIds ? g_told_last[e] : 0; }

void log_equip_last_item_raise(uint32_t e, uint32_t last_item) {
  if (e < kEquipIds && last_item > g_told_last[e]) g_told_last[e] = last_item;
}

void log_record_mask_set(int32_t code, int on) {
  if (code == -1) {
    std::memset(g_record, on ? 0xFF : 0, sizeof g_record);
    return;
  }
  const uint32_t e = ((uint32_t)code >> 12) & 0xF, item = (uint32_t)code & 0xFFF;
  if (item >= kRecordBits) return;
  uint8_t &b = g_record[e][item / 8];
  b = on ? (uint8_t)(b | (1u << (item % 8))) : (uint8_t)(b & ~(1u << (item % 8)));
}

const uint8_t *log_mask_equip(uint8_t e, uint32_t *last_item) {
  if (e >= kValidEquipIds || kLastItem[e] == 0) return nullptr;
  if (last_item) *last_item = kLastItem[e];
  return cur() + g_offset[e];
}

void log_mark_stop(int end_logging) {
  if (g_state.load() != kStateOn) return;
  const void *last = g_last_committed.load();
  if (!last) return;
  g_stop_marker = last;
  g_state = end_logging ? kStopEnd : kStopContinue;
}

}  // extern "C"

// Used by the other mask commands (diag_log_cmds.cpp) after they changed
// the preset one item at a time.
namespace diag_internal {
void log_masks_changed() { changed(); }
void log_preset_switch(uint8_t preset) {
  if (!preset_ok(preset)) return;
  g_current.store(g_masks[0][preset - 1], std::memory_order_release);
  compose_all();
  update_sleep_vote();
}
void log_note_committed(const void *record) { g_last_committed = record; }
}  // namespace diag_internal
