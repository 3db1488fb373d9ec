// Event masks: one bit per event id (405 bytes, ids 0-3234) per preset, and
// per preset the configuration the tool last set (mode, stored id and byte
// counts, up to 500 stored mask bytes). Stream 1's current mask and
// configuration point at the current preset's blocks; the preset switch
// moves them.
//
// Writers: the mask commands and the preset switch, all in the diagnostic
// task. Readers: every event sender, without a lock (a sender racing a mask
// change sees the old or the new bit). "MUTEX_EVENT_PRESET_MASK_CS" is taken
// by the writers so that a preset switch never interleaves with a set.
//
// Mask-change notifications: pending kind bits (0 event, 1 log, 2 message)
// armed by diagcomm_ctrl_schedule_mask_update; the task's 60 ms timer raises
// internal signal 0x400, which signals the named start-up events.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "msg.h"
#include "rcevt.h"
#include "zelt.h"

namespace {

std::atomic<diag_mask_listener_fn> g_mask_listener{nullptr};

constexpr uint8_t kEventReportCmd = 0x60;
constexpr uint8_t kEventGetMaskCmd = 0x81;
constexpr uint8_t kEventSetMaskCmd = 0x82;
constexpr uint16_t kPresetMaskCmd = 0x60;
constexpr uint16_t kPresetGetCmd = 0x207;
constexpr uint32_t kPresetGetLen = 5;
constexpr uint32_t kMaskBits = EVENT_LAST_ID + 1;  // 3235 ids
constexpr uint32_t kCfgBits = 8 * EVENT_CFG_MASK_BYTES;  // 4000
constexpr uint8_t kModeOff = 1;
constexpr uint8_t kModeOn = 2;
constexpr uint8_t kModeMask = 3;
constexpr uint8_t kSelStream = 1;
constexpr uint8_t kSelPreset = 2;
constexpr uint8_t kOpGet = 1;
constexpr uint8_t kOpSet = 2;
constexpr uint8_t kOpSetAll = 3;
constexpr uint32_t kPresetReqMin = 7;
constexpr uint32_t kPresetSetHdr = 10;
constexpr uint32_t kPresetRspHdr = 12;
constexpr uint32_t kPresetSetAllRsp = 9;
constexpr uint32_t kPlainSetHdr = 6;

constexpr uint32_t kPresets = DIAG_PRESETS;
uint8_t g_masks[kPresets][EVENT_MASK_BYTES];
event_mask_config_type g_cfgs[kPresets];
std::atomic<uint8_t *> g_cur_mask{g_masks[0]};
std::atomic<event_mask_config_type *> g_cur_cfg{&g_cfgs[0]};
uint8_t *cur_mask() { return g_cur_mask.load(std::memory_order_acquire); }
event_mask_config_type &cur_cfg() { return *g_cur_cfg.load(std::memory_order_acquire); }
zelt_mutex_t g_cs;
std::atomic<int> g_cs_state{0};
std::atomic<uint8_t> g_notify_pending{0};
// The largest event id the modem reported (control message 22).
std::atomic<uint16_t> g_largest_id{0};

constexpr const char *kNotifyEvents[3] = {"diag:event_mask_change", "diag:log_mask_change",
                                          "diag:msg_mask_change"};

struct Init {
  Init() {
    // The event service starts with every event on; the diagnostic task
    // switches them off once it has started (diag_task).
    std::memset(g_masks, 0xFF, sizeof g_masks);
    for (event_mask_config_type &c : g_cfgs) {
      c.mode = kModeOn;
      c.stored_ids = kMaskBits;
      c.stored_bytes = EVENT_MASK_BYTES;
      std::memset(c.stored, 0xFF, sizeof c.stored);
    }
  }
} const g_init;

// The section exists once the service has registered its tables; writers
// before that (none in practice) run alone during start-up.
bool cs_registered() { return g_cs_state.load() == 2; }

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// Copies the first n bits of src into dst: whole bytes, then the low n % 8
// bits of the last byte merged, the rest of that byte kept.
void copy_bits(uint8_t *dst, const uint8_t *src, uint32_t n) {
  std::memcpy(dst, src, n / 8);
  if (const uint32_t rest = n % 8) {
    const uint8_t low = (uint8_t)((1u << rest) - 1);
    dst[n / 8] = (uint8_t)((dst[n / 8] & ~low) | (src[n / 8] & low));
  }
}

// A preset's mask and configuration filled with v (the caller holds the section).
void fill(uint8_t *mask, event_mask_config_type &cfg, uint8_t v) {
  std::memset(mask, v, EVENT_MASK_BYTES);
  std::memset(cfg.stored, v, sizeof cfg.stored);
  cfg.mode = v ? kModeOn : kModeOff;
}

void *err(uint8_t code, void *req, uint16_t len) { return diagpkt_alloc_text(code, req, len); }

// {... u16 stored id count, stored bytes}: the tail of the get/set answers.
uint32_t put_stored(uint8_t *p, const event_mask_config_type &cfg) {
  wr16(p, cfg.stored_ids);
  std::memcpy(p + 2, cfg.stored, cfg.stored_bytes);
  return 2 + cfg.stored_bytes;
}

// 0x60 {u8 enable}: reporting on or off, and every event with it.
void *event_report_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 2) return err(DIAG_BAD_LEN_F, req, len);
  const uint8_t v = q[1] ? 0xFF : 0;
  event_enable_reporting(v, 1);
  event_set_all(v, 0);
  if (!diagcomm_sio_data_is_open()) return nullptr;
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kEventReportCmd, 3));
  if (r) wr16(r + 1, 0);
  return r;
}

// 0x81: {0x81, 0, u16 0, u16 id count (3235), the 405 mask bytes}.
void *event_get_mask_handler(void *, uint16_t) {
  if (!diagcomm_sio_data_is_open()) return nullptr;
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kEventGetMaskCmd, 6 + EVENT_MASK_BYTES));
  if (!r) return nullptr;
  r[1] = 0;
  wr16(r + 2, 0);
  wr16(r + 4, (uint16_t)kMaskBits);
  std::memcpy(r + 6, cur_mask(), EVENT_MASK_BYTES);
  return r;
}

// 0x82 {3 bytes, u16 id count, mask bytes}: sets the mask bit by bit;
// answers {0x82, 0, u16 0, u16 stored id count, the stored bytes}.
void *event_set_mask_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kPlainSetHdr) return err(DIAG_BAD_LEN_F, req, len);
  // Ids named without a mask byte behind them would set nothing and answer
  // success: refused as too short, as the preset form is.
  if (rd16(q + 4) > 0 && len == kPlainSetHdr) return err(DIAG_BAD_LEN_F, req, len);
  event_mask_set(kSelStream, 1, rd16(q + 4), len - kPlainSetHdr, q + kPlainSetHdr);
  diagcomm_ctrl_schedule_mask_update(0);
  if (!diagcomm_sio_data_is_open()) return nullptr;
  const event_mask_config_type &cfg = cur_cfg();
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kEventSetMaskCmd, 4 + 2 + cfg.stored_bytes));
  if (!r) return nullptr;
  r[1] = 0;
  wr16(r + 2, 0);
  put_stored(r + 4, cfg);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {
    {kEventReportCmd, kEventReportCmd, event_report_handler, 0},
    {kEventGetMaskCmd, kEventGetMaskCmd, event_get_mask_handler, 0},
    {kEventSetMaskCmd, kEventSetMaskCmd, event_set_mask_handler, 0},
};
diagpkt_user_table_type g_tbl = {0, 0xFF, 0xFF, sizeof kRows / sizeof kRows[0], 2, -1, kRows};

// Subsystem 18 0x207 {u8 preset}: {header, preset, 0, u16 3235, the
// preset's 405 mask bytes}.
void *event_preset_get_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kPresetGetLen || q[4] < 1 || q[4] > kPresets) return err(DIAG_BAD_PARM_F, req, len);
  auto *r = static_cast<uint8_t *>(
      diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kPresetGetCmd, 8 + EVENT_MASK_BYTES));
  if (!r) return nullptr;
  r[4] = q[4];
  r[5] = 0;
  wr16(r + 6, (uint16_t)kMaskBits);
  std::memcpy(r + 8, g_masks[q[4] - 1], EVENT_MASK_BYTES);
  return r;
}

const diagpkt_user_table_entry_type kSubsysRows[] = {
    {kPresetMaskCmd, kPresetMaskCmd, diag_event_mask_preset_cmd, 0},
    {kPresetGetCmd, kPresetGetCmd, event_preset_get_handler, 0},
};
diagpkt_user_table_type g_subsys_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, sizeof kSubsysRows / sizeof kSubsysRows[0],
                                        2, -1, kSubsysRows};

}  // namespace

namespace diag_internal {

void event_masks_register() {
  int expected = 0;
  if (g_cs_state.compare_exchange_strong(expected, 1)) {
    if (zelt_pimutex_init(&g_cs) != 0) ERR_FATAL_AT("diag_event_masks", __LINE__, 0, 0, 0);
    g_cs_state = 2;
  }
  diagpkt_tbl_register(&g_tbl);
  diagpkt_tbl_register(&g_subsys_tbl);
}

void event_preset_apply(uint8_t preset) {
  if (preset < 1 || preset > kPresets) return;
  uint8_t mode;
  {
    zelt_pimutex_guard g(&g_cs, cs_registered());
    g_cur_mask.store(g_masks[preset - 1], std::memory_order_release);
    g_cur_cfg.store(&g_cfgs[preset - 1], std::memory_order_release);
    mode = g_cfgs[preset - 1].mode;
  }
  if (mode == kModeOff)
    event_enable_reporting(0, 1);
  else if (mode == kModeOn || mode == kModeMask)
    event_enable_reporting(0xFF, 1);
}

void mask_notify_run() {
  for (uint8_t kind = 0; kind < 3; kind++) {
    const uint8_t bit = (uint8_t)(1u << kind);
    if (!(g_notify_pending.load() & bit)) continue;
    if (rcevt_signal_name(kNotifyEvents[kind])) {
      g_notify_pending.fetch_and((uint8_t)~bit);
    } else {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: could not signal %s", kNotifyEvents[kind]);
    }
  }
}

}  // namespace diag_internal

extern "C" {

int event_is_enabled(uint16_t id) {
  if (id > EVENT_LAST_ID) return 0;
  return (cur_mask()[id / 8] >> (id % 8)) & 1;
}

const uint8_t *event_mask_current(void) { return cur_mask(); }
const event_mask_config_type *event_mask_config(uint8_t preset) {
  return preset >= 1 && preset <= kPresets ? &g_cfgs[preset - 1] : nullptr;
}

void event_mask_set(uint8_t selector, uint8_t id, uint16_t id_count, uint32_t byte_count,
                    const uint8_t *bits) {
  if (!bits || !id_count || !byte_count) return;
  // By stream: stream 1's current blocks; by preset: that preset's.
  if (selector == kSelStream ? id != 1 : (selector != kSelPreset || id < 1 || id > kPresets)) return;
  const uint64_t avail = 8ull * byte_count;
  const uint32_t n = id_count < avail ? id_count : (uint32_t)avail;
  zelt_pimutex_guard g(&g_cs, cs_registered());
  uint8_t *mask = selector == kSelStream ? cur_mask() : g_masks[id - 1];
  event_mask_config_type &cfg = selector == kSelStream ? cur_cfg() : g_cfgs[id - 1];
  copy_bits(mask, bits, n < kMaskBits ? n : kMaskBits);
  const uint32_t nc = n < kCfgBits ? n : kCfgBits;
  copy_bits(cfg.stored, bits, nc);
  const uint32_t bytes = (nc + 7) / 8;
  if (bytes > cfg.stored_bytes) cfg.stored_bytes = bytes;
  if (nc > cfg.stored_ids) cfg.stored_ids = (uint16_t)nc;
  cfg.mode = kModeMask;
}

void event_mask_set_all(uint8_t value, uint8_t preset) {
  if (preset > kPresets) return;  // 0 every preset
  zelt_pimutex_guard g(&g_cs, cs_registered());
  for (uint8_t p = 1; p <= kPresets; p++)
    if (preset == 0 || preset == p) fill(g_masks[p - 1], g_cfgs[p - 1], value ? 0xFF : 0);
}

void event_set_largest_id(uint16_t id) { g_largest_id.store(id, std::memory_order_relaxed); }
uint16_t event_largest_id(void) { return g_largest_id.load(std::memory_order_relaxed); }

void event_set_all(uint8_t enable, uint8_t preset) {
  event_mask_set_all(enable, preset);
  diagcomm_ctrl_schedule_mask_update(0);
}

void *diag_event_mask_preset_cmd(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  const bool open = diagcomm_sio_data_is_open();
  auto bad = [&](uint8_t code) -> void * {
    return code == DIAG_BAD_LEN_F || open ? err(code, req, len) : nullptr;
  };
  if (!q || len < kPresetReqMin) return bad(DIAG_BAD_PARM_F);
  const uint8_t sel = q[4], op = q[5], id = q[6];
  if ((sel != kSelStream && sel != kSelPreset) || id > (sel == kSelStream ? 1u : kPresets) ||
      (id == 0 && op != kOpSetAll) ||
      (op != kOpGet && op != kOpSet && op != kOpSetAll))
    return bad(DIAG_BAD_PARM_F);
  // Set needs its id count and at least one mask byte; set all its value.
  if ((op == kOpSet && len <= kPresetSetHdr) || (op == kOpSetAll && len < kPresetReqMin + 1))
    return bad(DIAG_BAD_LEN_F);
  if (op == kOpSet) {
    event_mask_set(sel, id, rd16(q + 8), len - kPresetSetHdr, q + kPresetSetHdr);
    if (sel == kSelPreset) event_enable_reporting(0xFF, 1);
  } else if (op == kOpSetAll) {
    const uint8_t v = q[7] ? 0xFF : 0;
    // By stream (1 or every stream): the current preset's blocks; by preset:
    // that preset's (0 every preset). Reporting follows v unless only a
    // preset other than the current one was filled.
    const uint8_t preset = sel == kSelStream ? diag_current_preset() : id;
    if (preset == 0 || preset == diag_current_preset()) event_enable_reporting(v, 1);
    event_set_all(v, preset);
  }
  if (op == kOpSet) diagcomm_ctrl_schedule_mask_update(0);
  if (!open) return nullptr;
  if (op == kOpSetAll) {
    auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kPresetMaskCmd, kPresetSetAllRsp));
    if (!r) return nullptr;
    r[4] = sel;
    r[5] = op;
    r[6] = id;
    r[7] = q[7];
    r[8] = 0;
    return r;
  }
  const event_mask_config_type &cfg = sel == kSelStream ? cur_cfg() : g_cfgs[id - 1];
  auto *r = static_cast<uint8_t *>(
      diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, kPresetMaskCmd, kPresetRspHdr + cfg.stored_bytes));
  if (!r) return nullptr;
  r[4] = sel;
  r[5] = op;
  r[6] = id;
  r[7] = 0;
  put_stored(r + 8, cfg);
  return r;
}

void diagcomm_ctrl_schedule_mask_update(uint8_t kind) {
  if (kind > 2) return;
  g_notify_pending.fetch_or((uint8_t)(1u << kind));
  diag_internal::mask_notify_timer_start();
  if (const diag_mask_listener_fn fn = g_mask_listener.load(std::memory_order_acquire)) fn(kind);
}

void diag_mask_listener_set(diag_mask_listener_fn fn) { g_mask_listener.store(fn, std::memory_order_release); }

}  // extern "C"
