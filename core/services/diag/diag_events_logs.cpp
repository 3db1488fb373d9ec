// Log records and event reports: masks tested at the sender, records built
// in the outbound ring. Log masks: one bit per (equipment id, item), blocks
// of equipment ids 0-15 one after another. An event goes out while the
// reporting switch is on and its id's bit is set in the event mask
// (diag_event_masks.cpp). Extended records carry the identifier prefix
// {0x98, 1, u16 1, u32 id}: events in the same record, logs as the head of
// a two-record chain (diagbuf_alloc_chain).
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "msg.h"

namespace {

constexpr uint8_t kLogCode = 0x10;
constexpr uint8_t kEventCode = 0x60;
constexpr uint32_t kEquipIds = 16;
constexpr uint32_t kValidEquipIds = 14;
constexpr uint16_t kLastItem[kEquipIds] = {0, 3210, 0, 0, 0, 0, 0, 0, 0, 0, 906, 769, 0, 511, 0, 0};
constexpr uint32_t kLogMaskBytes = 689;
constexpr uint32_t kMaxEventPayload = 255;
constexpr uint32_t kExtPrefixBytes = 8;

uint8_t g_log_mask[kLogMaskBytes];
uint32_t g_log_offset[kEquipIds];
std::atomic<uint8_t> g_log_state{0};
std::atomic<uint8_t> g_event_flags{0};
uint32_t g_event_drops = 0, g_event_allocs = 0;

struct Offsets {
  Offsets() {
    uint32_t off = 0;
    for (uint32_t e = 0; e < kEquipIds; e++) {
      g_log_offset[e] = off;
      off += kLastItem[e] / 8 + 1;
    }
  }
} const g_offsets_init;

void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

namespace diag_internal {
void masks_reset_all() {
  msg_set_all_masks(0, 0, 0);
  log_mask_set(-1, 0, 1, 0);  // tells the mask listeners itself
  event_enable_reporting(0, 1);
  event_mask_set_all(0, 0);
  // The modem stops sending what nobody reads any more.
  diagcomm_ctrl_schedule_mask_update(2);
  diagcomm_ctrl_schedule_mask_update(0);
}
}  // namespace diag_internal

extern "C" {

void log_service_set_state(uint8_t state) { g_log_state = state; }

int log_status(uint16_t code) {
  if (g_log_state.load() != 1) return 0;
  const uint32_t e = code >> 12, item = code & 0xFFF;
  if (e >= kValidEquipIds || item > kLastItem[e]) return 0;
  return (g_log_mask[g_log_offset[e] + item / 8] >> (item % 8)) & 1;
}

int log_mask_set(int32_t code, int on, uint8_t stream, uint8_t preset) {
  (void)preset;
  if (code == -1) {
    if (stream <= 1) std::memset(g_log_mask, on ? 0xFF : 0, sizeof g_log_mask);
    diagcomm_ctrl_schedule_mask_update(1);
    return 1;
  }
  if (stream > 1) return 0;
  if (code < 0) return 0;
  const uint32_t e = ((uint32_t)code >> 12) & 0xF, item = (uint32_t)code & 0xFFF;
  if (e >= kValidEquipIds || item > kLastItem[e]) return 0;
  uint8_t &b = g_log_mask[g_log_offset[e] + item / 8];
  b = on ? (uint8_t)(b | (1u << (item % 8))) : (uint8_t)(b & ~(1u << (item % 8)));
  return 0;
}

const uint8_t *log_mask_equip(uint8_t e, uint32_t *last_item) {
  if (e >= kValidEquipIds || kLastItem[e] == 0) return nullptr;
  if (last_item) *last_item = kLastItem[e];
  return g_log_mask + g_log_offset[e];
}

void *log_alloc(uint16_t code, uint32_t length) { return log_alloc_ext(code, length, 0, nullptr); }

void *log_alloc_ext(uint16_t code, uint32_t length, uint32_t version, const uint32_t *param) {
  if (version > 1 || (version == 1 && !param)) return nullptr;
  if (length <= LOG_HDR_SIZE) return nullptr;
  if (length + 4 > DIAGBUF_MAX_ALLOC) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "log_alloc: %u bytes above %u", (unsigned)(length + 4),
                DIAGBUF_MAX_ALLOC);
    return nullptr;
  }
  if (!log_status(code)) return nullptr;
  auto *r = static_cast<uint8_t *>(
      version == 1 ? diagbuf_alloc_chain(kLogCode, length + 4, 0, DIAGBUF_KIND_LOG, 2, 1, *param, 1)
                   : diagbuf_alloc_code(kLogCode, length + 4, 0, DIAGBUF_KIND_LOG, 0, 0));
  if (!r) return nullptr;
  r[1] = 0;
  put16(r + 2, (uint16_t)length);
  put16(r + 4, (uint16_t)length);
  put16(r + 6, code);
  put64(r + 8, diag_time_stamp());
  return r + 4;
}

void log_commit(void *log) {
  if (!log) return;
  uint8_t *rec = static_cast<uint8_t *>(log) - 4;
  diagbuf_commit(rec);
  diag_internal::diagbuf_commit_chain_head(rec);
}

int event_reporting_enabled(void) { return g_event_flags.load() & 1; }

void event_enable_reporting(uint8_t value, uint8_t mask) {
  mask &= 3;
  g_event_flags = (uint8_t)((g_event_flags.load() & ~mask) | (value & mask));
}

// Event record: {0x60, u16 length of what follows, u16 id with the payload
// length in bits 13-14 (3: a length byte leads the payload), u64 time stamp,
// payload}.
// Extended: {0x98, 1, u16 1, u32 parameter} ahead of the same record.
int event_report_payload_ext(uint16_t id, uint8_t length, const void *payload, uint32_t version,
                             const uint32_t *param) {
  if (version > 1 || (version == 1 && !param)) return 0;
  if (!event_reporting_enabled() || !event_is_enabled(id)) return 0;
  if (!length || !payload) length = 0;
  const uint32_t extra = length > 2 ? 1u : 0u;
  const uint32_t body = 2 + 8 + extra + length;
  const uint32_t prefix = version == 1 ? kExtPrefixBytes : 0;
  auto *r = static_cast<uint8_t *>(diagbuf_alloc_code(prefix ? EVENT_EXT_PREFIX_CODE : kEventCode,
                                                      prefix + 3 + body, 0, DIAGBUF_KIND_MSG, 0, 0));
  if (!r) {
    g_event_drops++;
    return 0;
  }
  g_event_allocs++;
  uint8_t *const rec = r;
  if (prefix) {
    r[1] = 1;
    put16(r + 2, 1);
    for (int i = 0; i < 4; i++) r[4 + i] = (uint8_t)(*param >> (8 * i));
    r += prefix;
    r[0] = kEventCode;
  }
  put16(r + 1, (uint16_t)body);
  const uint16_t len_code = length > 2 ? 3 : length;
  put16(r + 3, (uint16_t)((id & 0xFFF) | (len_code << 13)));
  put64(r + 5, diag_time_stamp());
  uint8_t *p = r + 13;
  if (extra) *p++ = length;
  if (length) std::memcpy(p, payload, length > kMaxEventPayload ? kMaxEventPayload : length);
  diagbuf_commit(rec);
  return 1;
}

void event_report_payload(uint16_t id, uint8_t length, const void *payload) {
  event_report_payload_ext(id, length, payload, 0, nullptr);
}
int event_report_ext(uint16_t id, uint32_t version, const uint32_t *param) {
  return event_report_payload_ext(id, 0, nullptr, version, param);
}
void event_report(uint16_t id) { event_report_payload(id, 0, nullptr); }

void event_counters(uint32_t out[2]) {
  out[0] = g_event_drops;
  out[1] = g_event_allocs;
}
void event_counters_reset(void) {
  g_event_drops = 0;
  g_event_allocs = 0;
}

}  // extern "C"
