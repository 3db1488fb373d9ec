// Log records: masks tested at the sender (diag_log_service.cpp), records
// built in the outbound ring. Extended records carry the identifier prefix
// {0x98, 1, u16 1, u32 id} as the head of a two-record chain
// (diagbuf_alloc_chain). Events are the event service's
// (diag_event_service.cpp).
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "msg.h"

namespace {

constexpr uint8_t kLogCode = 0x10;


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
  diag_internal::log_note_committed(rec);
  diagbuf_commit(rec);
  diag_internal::diagbuf_commit_chain_head(rec);
}

void log_set_length(void *log, uint16_t length) {
  if (log) put16(static_cast<uint8_t *>(log), length);
}
void log_set_code(void *log, uint16_t code) {
  if (log) put16(static_cast<uint8_t *>(log) + 2, code);
}
void log_set_timestamp(void *log, uint64_t time_stamp) {
  if (log) put64(static_cast<uint8_t *>(log) + 4, time_stamp);
}

void log_shorten(void *log, uint32_t length) {
  if (!log || length <= LOG_HDR_SIZE) return;
  auto *l = static_cast<uint8_t *>(log);
  if (length >= (uint32_t)(l[0] | l[1] << 8)) return;
  // The packet's length word and the record's own; the ring keeps the
  // space when the record sits in its wrap area.
  put16(l - 2, (uint16_t)length);
  put16(l, (uint16_t)length);
  diagbuf_shorten(l - 4, length + 4);
}

int log_submit(const void *log) { return log_submit_ext(log, 0, nullptr); }

int log_submit_ext(const void *log, uint32_t version, const uint32_t *param) {
  if (!log) return 0;
  const auto *src = static_cast<const uint8_t *>(log);
  const uint16_t len = (uint16_t)(src[0] | src[1] << 8);
  auto *out = static_cast<uint8_t *>(log_alloc_ext((uint16_t)(src[2] | src[3] << 8), len, version, param));
  if (!out) return 0;
  std::memcpy(out, src, len);
  log_commit(out);
  return 1;
}

int log_status_ext(uint16_t code, uint8_t *equip_id) {
  if (equip_id) *equip_id = (uint8_t)(code >> 12);
  return log_status(code);
}

}  // extern "C"
