// Debug-message senders: hashed, text and formatted records built in place
// in the outbound ring, after the mask test. Senders take no lock; the drop
// counters are plain words (a lost increment under contention is tolerated).
// The runtime masks and class enable bits are written only by the mask
// commands and the preset switch in the diagnostic task and read here
// without a lock; the writers hold the preset-mask section
// ("MUTEX_MSG_PRESET_MASK_CS") so that a switch never interleaves with a set.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "msg_tables.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_bytes.h"

using msg_tables::kClasses;
using msg_tables::kRangeCount;
using msg_tables::kRanges;

extern "C" {
// Bounds of the hashed window (the linker provides them when any hashed
// constant is linked in).
extern const msg_hash_const_type __start_diag_msg_hash[] __attribute__((weak));
extern const msg_hash_const_type __stop_diag_msg_hash[] __attribute__((weak));
}

namespace {

constexpr uint8_t kHashCode = 0x99;
constexpr uint8_t kTextCode = 0x7E;
constexpr uint8_t kQsrCode = 0x92;
constexpr uint8_t kSprintfCode = 0x79;
constexpr uint32_t kHashHdr = 18;
constexpr uint32_t kTextHdr = 16;
constexpr uint32_t kSprintfHdr = 20;
constexpr uint32_t kSprintfSlack = 101;  // room beyond the format for expanded arguments
constexpr uint16_t kStreamBits = 0x0001; // stream 1, the current preset
constexpr uint64_t kTextStampMask = ~0x3FFull;
constexpr uint32_t kKindHashed = 4;
constexpr uint32_t kKindText = 0;
constexpr uint8_t kIdPrefixCode = 0x98;
constexpr uint32_t kIdPrefixBytes = 8;

// Service flags: bit 0 while some runtime mask of the current preset is
// nonzero (senders test it first), bit 1 while the masks are the same in
// every preset (a set for every preset; a set of one preset clears it).
constexpr uint8_t kFlagEnabled = 0x01, kFlagAllPresets = 0x02;
std::atomic<uint8_t> g_msg_enabled{0};
std::atomic<uint8_t> g_text_enabled{0};
std::atomic<int> g_console{1};

uint32_t g_hash_drop_since = 0, g_hash_drop_total = 0;
uint32_t g_text_drop_since = 0, g_text_drop_total = 0;

// Runtime masks of the built-in ranges, stream 1: per range its presets'
// blocks one after another (range length entries each), ranges after one
// another; each range's current pointer selects the current preset's block.
constexpr uint32_t kPresets = DIAG_PRESETS;
uint32_t g_masks[msg_tables::kRangeIds * kPresets];
std::atomic<uint32_t *> g_current[kRangeCount];
zelt_mutex_t g_preset_cs;
std::atomic<bool> g_preset_cs_ready{false};

// The preset's masks per range: the range's first SSID and up to 200 SSIDs
// from it (never into the next range), so that a tool may keep masks for
// SSIDs the image does not have. Only those inside the range reach the
// runtime masks. Written by the diagnostic task only.
constexpr uint32_t kPresetSsids = 200;
constexpr uint8_t kPresetAllOff = 1, kPresetAllOn = 2, kPresetOneByOne = 3;
struct PresetEntry {
  uint16_t first;
  uint16_t last_so_far;
  uint16_t highest;
  uint32_t *current;
  uint32_t masks[kPresets][kPresetSsids];
  uint8_t status[kPresets];
  uint8_t changed;
};
PresetEntry g_preset[kRangeCount];
std::atomic<uint8_t> g_legacy{0};
std::atomic<uint32_t> g_sent{0};
uint32_t g_range_offset[kRangeCount];
uint16_t g_class_enable[MSG_HASH_CLASSES];
uint16_t g_slot_class[MSG_HASH_SLOTS];

void put16(uint8_t *p, uint32_t v) { zelt_put_le16(p, static_cast<uint16_t>(v)); }
void put32(uint8_t *p, uint32_t v) { zelt_put_le32(p, v); }
void put64(uint8_t *p, uint64_t v) { zelt_put_le64(p, v); }
uint8_t take_drops(uint32_t &since) {
  const uint32_t d = since;
  since = 0;
  return d > 0xFF ? 0xFF : (uint8_t)d;
}

// Address of a constant as the tool sees it: host pointers are 64-bit, so a
// text record carries the low 32 bits of the constant's address.
uint32_t addr32(const void *p) { return (uint32_t)(uintptr_t)p; }

// Identified wrapper ahead of a record: {0x98, 1, u16 1, u32 identifier}.
uint8_t *put_prefix(uint8_t *r, uint8_t code, uint32_t id) {
  r[0] = kIdPrefixCode;
  r[1] = 1;
  put16(r + 2, 1);
  put32(r + 4, id);
  r += kIdPrefixBytes;
  r[0] = code;
  return r;
}

// Reserves a message record (8 bytes more with the wrapper, written first)
// and sets its stream mask; counts a drop of the record's form on failure.
// Returns the allocation; *proper is the record behind the wrapper.
uint8_t *reserve(uint8_t code, uint32_t size, uint32_t stream_mask, bool with_id, uint32_t id,
                 uint32_t &drop_since, uint32_t &drop_total, uint8_t **proper) {
  if (with_id) size += kIdPrefixBytes;
  auto *r = static_cast<uint8_t *>(
      diagbuf_alloc_code(with_id ? kIdPrefixCode : code, size, 0, DIAGBUF_KIND_MSG, 0, 0));
  if (!r) {
    drop_since++;
    drop_total++;
    return nullptr;
  }
  diag_internal::diagbuf_set_stream(r, (uint8_t)stream_mask);
  *proper = with_id ? put_prefix(r, code, id) : r;
  return r;
}

void hash_send(const msg_hash_const_type *c, uint32_t count, const uint32_t *args, bool with_id,
               uint32_t id) {
  if (count > MSG_MAX_ARGS) count = MSG_MAX_ARGS;
  uint8_t width = 0;
  for (uint32_t i = 0; i < count; i++) width = msg_arg_fold(width, args[i]);
  const uint32_t addr = msg_hash_address(c);
  if (addr >= MSG_HASH_WINDOW_END) return;
  uint8_t *rec = nullptr;
  if ((g_msg_enabled.load(std::memory_order_relaxed) & kFlagEnabled)) {
    const uint32_t cls = addr >= MSG_HASH_WINDOW_BASE ? g_slot_class[(addr - MSG_HASH_WINDOW_BASE) >> 3]
                                                      : msg_hash_ssid_lookup(addr);
    if (msg_mask_enabled(cls)) {
      rec = static_cast<uint8_t *>(msg_send_prep(addr, count, 1, width, with_id, id));
      if (rec) {
        uint8_t *p = rec + (with_id ? kIdPrefixBytes : 0) + kHashHdr;
        for (uint32_t i = 0; i < count; i++)
          for (uint8_t b = 0; b < width; b++) *p++ = (uint8_t)(args[i] >> (8 * b));
        diagbuf_commit(rec);
      }
    }
  }
  msg_f3_trace_save(c, args, count, rec, kKindHashed, with_id ? 1 : 0, with_id ? &id : nullptr, width);
}

uint8_t *text_prep(const msg_const_type *c, uint32_t count, bool with_id, uint32_t id) {
  return static_cast<uint8_t *>(msg_text_prep(c, count, 0, 0, 0, 1, with_id, id));
}

// Every argument word goes into the diagnostic record (its count is one
// byte); the F3 trace keeps the first MSG_MAX_ARGS of them.
void text_send(const msg_const_type *c, uint32_t count, const uint32_t *args) {
  if (!c) return;
  if (count > MSG_TEXT_N_MAX_ARGS) count = MSG_TEXT_N_MAX_ARGS;
  uint8_t *rec = nullptr;
  if ((g_msg_enabled.load(std::memory_order_relaxed) & kFlagEnabled) &&
      g_text_enabled.load(std::memory_order_relaxed) == 1 && msg_text_enabled(c)) {
    rec = text_prep(c, count, false, 0);
    if (rec) {
      for (uint32_t i = 0; i < count; i++) put32(rec + kTextHdr + 4 * i, args[i]);
      diagbuf_commit(rec);
    }
  }
  msg_f3_trace_save(c, args, count < MSG_MAX_ARGS ? count : MSG_MAX_ARGS, rec, kKindText, 0, nullptr, 0);
}

// At most MSG_MAX_ARGS 32-bit arguments of a variadic sender into a; their
// count.
uint32_t take_args(uint32_t count, va_list ap, uint32_t *a) {
  if (count > MSG_MAX_ARGS) count = MSG_MAX_ARGS;
  for (uint32_t i = 0; i < count; i++) a[i] = va_arg(ap, uint32_t);
  return count;
}

// The identifier of an extended sender: the parameter word of version 1.
uint32_t ext_param(uint32_t version, const void *param) {
  uint32_t id = 0;
  if (version == 1 && param) std::memcpy(&id, param, sizeof id);
  return id;
}

void ext_send(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t count,
              const uint32_t *args) {
  hash_send(c, count, args, version == 1, ext_param(version, param));
}

void console_copy(const msg_const_type *c, const char *text) { zelt_msg_console_line(c, text); }

// Formatted record (0x79), optionally behind the identified wrapper.
void sprintf_send(const msg_const_type *c, bool with_id, uint32_t id, va_list args) {
  if (!c || !c->fmt) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (g_console.load(std::memory_order_relaxed)) {
    char text[384];
    va_list ap;
    va_copy(ap, args);
    std::vsnprintf(text, sizeof text, c->fmt, ap);
    va_end(ap);
    console_copy(c, text);
  }
  if (!(g_msg_enabled.load(std::memory_order_relaxed) & kFlagEnabled) ||
      g_text_enabled.load(std::memory_order_relaxed) != 1 || !msg_text_enabled(c))
    return;
  const char *file = c->fname ? c->fname : "";
  const uint32_t f = (uint32_t)std::strlen(file) + 1;
  const uint32_t t = (uint32_t)std::strlen(c->fmt) + kSprintfSlack;
  const uint32_t words = (t + f + 7) / 4;
  uint8_t *const rec = text_prep(c, words, with_id, id);
  if (!rec) return;
  uint8_t *r = rec + (with_id ? kIdPrefixBytes : 0);
  r[0] = kSprintfCode;
  r[2] = 0;
  put16(r + 12, c->line);
  put16(r + 14, c->ss_id);
  put32(r + 16, c->ss_mask);
  const uint32_t room = kTextHdr + 4 * words - f - kSprintfHdr;
  const uint32_t space = t < room ? t : room;
  va_list ap;
  va_copy(ap, args);
  std::vsnprintf(reinterpret_cast<char *>(r + kSprintfHdr), space, c->fmt, ap);
  va_end(ap);
#pragma GCC diagnostic pop
  r[kSprintfHdr + space - 1] = 0;
  const uint32_t n = (uint32_t)std::strlen(reinterpret_cast<char *>(r + kSprintfHdr));
  std::memcpy(r + kSprintfHdr + n + 1, file, f);
  diagbuf_shorten(rec, (uint32_t)(r - rec) + kSprintfHdr + n + 1 + f);
  diagbuf_commit(rec);
}

int32_t range_of(uint16_t id) {
  uint32_t lo = 0, hi = kRangeCount;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (id < kRanges[mid].first)
      hi = mid;
    else if (id > kRanges[mid].last)
      lo = mid + 1;
    else
      return (int32_t)mid;
  }
  return -1;
}

uint32_t range_len(uint32_t r) { return (uint32_t)(kRanges[r].last - kRanges[r].first + 1); }
uint32_t *range_block(uint32_t r, uint8_t preset) {
  return &g_masks[g_range_offset[r] * kPresets + range_len(r) * (preset - 1u)];
}

// The id's runtime mask in the current preset, or in the given one (1..).
uint32_t *mask_slot(uint16_t id) {
  const int32_t r = range_of(id);
  if (r < 0) return nullptr;
  return g_current[r].load(std::memory_order_acquire) + (id - kRanges[r].first);
}
uint32_t *mask_slot_in(uint16_t id, uint8_t preset) {
  const int32_t r = range_of(id);
  if (r < 0) return nullptr;
  return range_block((uint32_t)r, preset) + (id - kRanges[r].first);
}
bool preset_ok(uint8_t preset) { return preset >= 1 && preset <= kPresets; }

// The preset-mask section; before msg_init creates it the writers run alone
// (start-up).
struct PresetGuard {
  bool held;
  PresetGuard() : held(g_preset_cs_ready.load(std::memory_order_acquire)) {
    if (held) zelt_pimutex_lock(&g_preset_cs);
  }
  ~PresetGuard() {
    if (held) zelt_pimutex_unlock(&g_preset_cs);
  }
  PresetGuard(const PresetGuard &) = delete;
  PresetGuard &operator=(const PresetGuard &) = delete;
};

void point_at(uint8_t preset) {
  for (uint32_t r = 0; r < kRangeCount; r++) {
    g_current[r].store(range_block(r, preset), std::memory_order_release);
    g_preset[r].current = g_preset[r].masks[preset - 1];
  }
}

void build_tables() {
  uint32_t off = 0;
  for (uint32_t r = 0; r < kRangeCount; r++) {
    g_range_offset[r] = off;
    off += range_len(r);
    PresetEntry &e = g_preset[r];
    e.first = kRanges[r].first;
    e.last_so_far = kRanges[r].last;
    uint32_t hi = kRanges[r].first + kPresetSsids - 1;
    if (r + 1 < kRangeCount && hi >= kRanges[r + 1].first) hi = kRanges[r + 1].first - 1u;
    e.highest = (uint16_t)hi;
    for (uint8_t &st : e.status) st = kPresetAllOff;
  }
  point_at(1);
  std::memset(g_slot_class, 0, sizeof g_slot_class);
  if (__start_diag_msg_hash && __stop_diag_msg_hash) {
    const uint32_t n = (uint32_t)(__stop_diag_msg_hash - __start_diag_msg_hash);
    for (uint32_t i = 0; i < n && MSG_HASH_FIRST_SLOT + i < MSG_HASH_SLOTS; i++) {
      const msg_hash_const_type &k = __start_diag_msg_hash[i];
      for (uint16_t cls = 0; cls < MSG_HASH_CLASSES; cls++)
        if (kClasses[cls].ss_id == k.ss_id && kClasses[cls].ss_mask == k.ss_mask) {
          g_slot_class[MSG_HASH_FIRST_SLOT + i] = cls;
          break;
        }
    }
  }
}

}  // namespace

namespace diag_internal {
void msg_hash_classes_update() {
  for (uint32_t cls = 0; cls < MSG_HASH_CLASSES; cls++) {
    const uint32_t *m = mask_slot(kClasses[cls].ss_id);
    const bool on = m && (*m & kClasses[cls].ss_mask);
    g_class_enable[cls] = on ? (uint16_t)(g_class_enable[cls] | kStreamBits)
                             : (uint16_t)(g_class_enable[cls] & ~kStreamBits);
  }
}

void msg_hash_table_update(uint16_t ssid, uint32_t mask, uint8_t stream, uint8_t preset) {
  // The enable bits follow the current preset only.
  if (stream != 1 || preset != diag_current_preset()) return;
  // Runtime masks exist only for the ranges: an SSID outside them is off.
  const bool in_range = mask_slot(ssid) != nullptr;
  for (uint32_t cls = 0; cls < MSG_HASH_CLASSES; cls++) {
    if (kClasses[cls].ss_id != ssid) continue;
    const bool on = in_range && (mask & kClasses[cls].ss_mask);
    g_class_enable[cls] = on ? (uint16_t)(g_class_enable[cls] | kStreamBits)
                             : (uint16_t)(g_class_enable[cls] & ~kStreamBits);
  }
}
}  // namespace diag_internal

extern "C" {

void diag_msg_kernel_sink_install(void) { zelt_msg_sink_set(diag_msg_vsprintf); }

void msg_init(void) {
  diag_msg_kernel_sink_install();
  static std::atomic<int> once{0};
  int expected = 0;
  if (!once.compare_exchange_strong(expected, 1)) return;
  build_tables();
  if (zelt_pimutex_init(&g_preset_cs) != 0) ERR_FATAL_AT("msg", __LINE__, 0, 0, 0);
  g_preset_cs_ready.store(true, std::memory_order_release);
  msg_drain_hooks_register();
  diag_internal::msg_hash_classes_update();
  g_text_enabled = 1;
  g_legacy = 0;
  msg_update_enabled();
}

void diag_msg_console_set(int on) { g_console = on ? 1 : 0; }

uint32_t msg_hash_address(const msg_hash_const_type *c) {
  if (!c) return 0;
  if (__start_diag_msg_hash && c >= __start_diag_msg_hash && c < __stop_diag_msg_hash) {
    const uint32_t slot = MSG_HASH_FIRST_SLOT + (uint32_t)(c - __start_diag_msg_hash);
    if (slot >= MSG_HASH_SLOTS) return MSG_HASH_WINDOW_END;
    return MSG_HASH_WINDOW_BASE + 8 * slot;
  }
  return 0;  // below the window: class from the (empty) fallback table
}

// Constants below the hashed window take their class from the fallback
// table, which is empty in this configuration: every such constant is class 0.
uint32_t msg_hash_ssid_lookup(uint32_t addr) {
  (void)addr;
  return 0;
}

void msg_f3_trace_save(const void *c, const uint32_t *args, uint32_t count, const void *rec, uint32_t kind,
                       uint32_t with_id, const uint32_t *id, uint32_t width) {
  f3_trace_save(c, args, count, rec, kind, with_id, id, width);
}

uint8_t msg_arg_fold(uint8_t width, uint32_t a) {
  const uint8_t need = a >= 0x1000000u ? 4 : a >= 0x10000u ? 3 : a > 0xFFu ? 2 : 1;
  return need > width ? need : width;
}

int msg_mask_enabled(uint32_t cls) {
  if (cls >= MSG_HASH_CLASSES) return 0;
  return (g_class_enable[cls] & kStreamBits) != 0;
}

int msg_text_enabled(const msg_const_type *c) {
  uint32_t m = 0;
  if (!msg_mask_read(1, c->ss_id, c->ss_id, &m, 1, diag_current_preset(), 0)) return 0;
  return (m & c->ss_mask) != 0;
}

void msg_hash_send(const msg_hash_const_type *c) { hash_send(c, 0, nullptr, false, 0); }
void msg_hash_send_1(const msg_hash_const_type *c, uint32_t a1) { hash_send(c, 1, &a1, false, 0); }
void msg_hash_send_2(const msg_hash_const_type *c, uint32_t a1, uint32_t a2) {
  const uint32_t a[2] = {a1, a2};
  hash_send(c, 2, a, false, 0);
}
void msg_hash_send_3(const msg_hash_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[3] = {a1, a2, a3};
  hash_send(c, 3, a, false, 0);
}
void msg_hash_send_var(const msg_hash_const_type *c, uint32_t count, ...) {
  uint32_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  count = take_args(count, ap, a);
  va_end(ap);
  hash_send(c, count, a, false, 0);
}

void msg_hash_send_ext(const msg_hash_const_type *c, uint32_t ext_id, uint32_t count, ...) {
  uint32_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  count = take_args(count, ap, a);
  va_end(ap);
  hash_send(c, count, a, true, ext_id);
}

void *msg_send_prep(uint32_t addr, uint32_t count, uint32_t stream_mask, uint8_t width,
                    uint8_t with_id, uint32_t id) {
  if (width > 4) return nullptr;
  uint8_t *p = nullptr;
  uint8_t *r = reserve(kHashCode, kHashHdr + count * width, stream_mask, with_id, id,
                       g_hash_drop_since, g_hash_drop_total, &p);
  if (!r) return nullptr;
  p[1] = 0;
  p[2] = (uint8_t)((count & 0x0F) | (width << 4));
  p[3] = take_drops(g_hash_drop_since);
  put64(p + 4, diag_time_stamp());
  put32(p + 12, addr);
  p[16] = msg_db_id[15];
  p[17] = msg_db_id[14];
  return r;
}

void *msg_text_prep(const msg_const_type *c, uint32_t count, uint32_t ts_lo, uint32_t ts_hi,
                    uint8_t ts_given, uint32_t stream_mask, uint8_t with_id, uint32_t id) {
  if (!stream_mask) return nullptr;
  uint8_t *p = nullptr;
  // The constant's whole address follows the arguments: the drain hook
  // reads its format and file from it (the record never leaves as it is).
  uint8_t *r = reserve(kTextCode, kTextHdr + 4 * count + MSG_TEXT_CONST_BYTES, stream_mask, with_id, id,
                       g_text_drop_since, g_text_drop_total, &p);
  if (!r) return nullptr;
  std::memcpy(p + kTextHdr + 4 * count, &c, sizeof c);
  p[1] = 0;
  p[2] = (uint8_t)count;
  p[3] = take_drops(g_text_drop_since);
  const uint64_t ts =
      ts_given ? ((uint64_t)ts_hi << 32 | ts_lo) : (diag_time_stamp() & kTextStampMask);
  put64(p + 4, ts);
  put32(p + 12, addr32(c));
  return r;
}

void msg_sent_add(uint32_t n) { g_sent.fetch_add(n, std::memory_order_relaxed); }

void diag_msg_send_ret(const msg_hash_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3,
                       const char *file, uint16_t line) {
  msg_hash_send_3(c, a1, a2, a3);
  if (err_recent_enabled()) err_recent_record(line, file);
}

void msg_send(const msg_const_type *c) { text_send(c, 0, nullptr); }
void msg_send_1(const msg_const_type *c, uint32_t a1) { text_send(c, 1, &a1); }
void msg_send_2(const msg_const_type *c, uint32_t a1, uint32_t a2) {
  const uint32_t a[2] = {a1, a2};
  text_send(c, 2, a);
}
void msg_send_3(const msg_const_type *c, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[3] = {a1, a2, a3};
  text_send(c, 3, a);
}
void msg_send_text_n(const msg_const_type *c, uint32_t count, ...) {
  if (count > MSG_TEXT_N_MAX_ARGS) count = MSG_TEXT_N_MAX_ARGS;
  uint32_t a[MSG_TEXT_N_MAX_ARGS];
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; i++) a[i] = va_arg(ap, uint32_t);
  va_end(ap);
  text_send(c, count, a);
}

// A constant an application module may pass: a mapped kernel address, or
// four bytes inside the calling module's own window.
static bool constant_reachable(const msg_const_type *c) {
  if (!c) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(c);
  return zelt_mem_addr_is_mapped(a) || zelt_module_addr_in_range(a, 4).in_range != 0;
}

int32_t msg_send_checked(const msg_const_type *c, uint32_t count, ...) {
  if (!constant_reachable(c)) return -1;
  if (count > MSG_MAX_ARGS) count = MSG_MAX_ARGS;
  uint32_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; i++) a[i] = va_arg(ap, uint32_t);
  va_end(ap);
  switch (count) {
    case 0: msg_send(c); break;
    case 1: msg_send_1(c, a[0]); break;
    case 2: msg_send_2(c, a[0], a[1]); break;
    case 3: msg_send_3(c, a[0], a[1], a[2]); break;
    default: msg_send_text_n(c, count, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); break;
  }
  return 0;
}

int32_t msg_sprintf_checked(const msg_const_type *c, uint32_t count, ...) {
  if (!constant_reachable(c)) return -1;
  if (count > MSG_MAX_ARGS) count = MSG_MAX_ARGS;
  uintptr_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; i++) a[i] = va_arg(ap, uintptr_t);
  va_end(ap);
  diag_msg_sprintf(c, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
  return 0;
}

void diag_msg_sprintf(const msg_const_type *c, ...) {
  va_list ap;
  va_start(ap, c);
  sprintf_send(c, false, 0, ap);
  va_end(ap);
}

void diag_msg_vsprintf(const msg_const_type *c, va_list args) { sprintf_send(c, false, 0, args); }

void msg_send_ext_0(const msg_hash_const_type *c, uint32_t version, const void *param) {
  ext_send(c, version, param, 0, nullptr);
}
void msg_send_ext_1(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1) {
  ext_send(c, version, param, 1, &a1);
}
void msg_send_ext_2(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1, uint32_t a2) {
  const uint32_t a[2] = {a1, a2};
  ext_send(c, version, param, 2, a);
}
void msg_send_ext_3(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t a1, uint32_t a2,
                    uint32_t a3) {
  const uint32_t a[3] = {a1, a2, a3};
  ext_send(c, version, param, 3, a);
}
void msg_send_ext_var(const msg_hash_const_type *c, uint32_t version, const void *param, uint32_t count, ...) {
  uint32_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  count = take_args(count, ap, a);
  va_end(ap);
  ext_send(c, version, param, count, a);
}

void msg_sprintf_ext(const msg_const_type *c, uint32_t version, const void *param, ...) {
  va_list ap;
  va_start(ap, param);
  sprintf_send(c, version == 1, ext_param(version, param), ap);
  va_end(ap);
}

static_assert(offsetof(msg_qsr_const_type, ss_mask) == offsetof(msg_const_type, ss_mask) &&
                  offsetof(msg_qsr_const_type, ss_id) == offsetof(msg_const_type, ss_id),
              "a hashed constant with text starts like a text constant");

void msg_qsr_send(const msg_qsr_const_type *c, uint32_t count, ...) {
  if (!c) return;
  uint32_t a[MSG_MAX_ARGS] = {};
  va_list ap;
  va_start(ap, count);
  count = take_args(count, ap, a);
  va_end(ap);
  const msg_const_type head = {c->line, c->ss_id, c->ss_mask, nullptr, nullptr};
  uint8_t *rec = nullptr;
  if ((g_msg_enabled.load(std::memory_order_relaxed) & kFlagEnabled) && msg_text_enabled(&head)) {
    // The text record's layout, with the hashed constant's address.
    rec = static_cast<uint8_t *>(msg_text_prep(reinterpret_cast<const msg_const_type *>(c), count, 0, 0, 0, 1, 0, 0));
    if (rec) {
      rec[0] = kQsrCode;
      rec[1] = c->text ? 0 : 1;
      for (uint32_t i = 0; i < count; i++) put32(rec + kTextHdr + 4 * i, a[i]);
      diagbuf_commit(rec);
    }
  }
  // The trace keeps the constant's address; its head reads as a text one.
  msg_f3_trace_save(c, a, count, rec, kKindText, 0, nullptr, 0);
}

void diag_msg_sprintf_ext(const msg_const_type *c, uint32_t ext_id, ...) {
  va_list ap;
  va_start(ap, ext_id);
  sprintf_send(c, true, ext_id, ap);
  va_end(ap);
}

int msg_mask_read(int runtime, uint16_t first, uint16_t last, uint32_t *out, uint8_t stream,
                  uint8_t preset, int dynamic) {
  if (!out || first > last || stream != 1 || !preset_ok(preset)) return 0;
  const bool current = preset == diag_current_preset();
  int all = 1;
  for (uint32_t id = first; id <= last; id++) {
    uint32_t m = 0;
    bool found;
    if (runtime) {
      // The runtime masks are the built-in ranges' (the dynamic rows keep none).
      const uint32_t *slot =
          dynamic ? nullptr : current ? mask_slot((uint16_t)id) : mask_slot_in((uint16_t)id, preset);
      found = slot != nullptr;
      if (slot) m = *slot;
    } else {
      found = diag_internal::msg_dynamic_build_mask((uint16_t)id, &m);
    }
    if (!found) all = 0;
    out[id - first] = found ? m : 0;
  }
  return all;
}

int msg_mask_write(uint16_t first, uint16_t last, const uint32_t *masks) {
  if (!masks || first > last) return 0;
  int all = 1;
  for (uint32_t id = first; id <= last; id++)
    if (!msg_mask_set_ssid((uint16_t)id, masks[id - first], 1, diag_current_preset())) all = 0;
  msg_update_enabled();
  return all;
}

void msg_set_all_masks(uint32_t value, uint8_t stream, uint8_t preset) {
  // Streams 0 (every stream) and 1; preset 0 is every preset. Another
  // stream or preset changes nothing.
  if (stream > 1 || (preset != 0 && !preset_ok(preset))) return;
  {
    PresetGuard g;
    for (uint8_t p = 1; p <= kPresets; p++) {
      if (preset != 0 && p != preset) continue;
      for (uint32_t r = 0; r < kRangeCount; r++) {
        uint32_t *b = range_block(r, p);
        for (uint32_t i = 0; i < range_len(r); i++) b[i] = value;
        PresetEntry &e = g_preset[r];
        for (uint32_t &m : e.masks[p - 1]) m = value;
        e.status[p - 1] = value ? kPresetAllOn : kPresetAllOff;
        e.changed = 1;
      }
    }
    if (preset == 0)
      g_msg_enabled.fetch_or(kFlagAllPresets);
    else if (kPresets > 1)
      g_msg_enabled.fetch_and((uint8_t)~kFlagAllPresets);
  }
  diag_internal::msg_hash_classes_update();
  msg_update_enabled();
}

void msg_mask_set_all(uint32_t mask, uint8_t stream, uint8_t preset) {
  msg_set_all_masks(mask, stream, preset);
  diagcomm_ctrl_schedule_mask_update(2);
}

int msg_mask_set_ssid(uint16_t ssid, uint32_t mask, uint8_t stream, uint8_t preset) {
  if (stream != 1 || !preset_ok(preset)) return 0;
  PresetEntry *e = nullptr;
  for (PresetEntry &p : g_preset)
    if (ssid >= p.first && ssid <= p.highest) e = &p;
  if (!e) return 0;
  {
    PresetGuard g;
    e->status[preset - 1] = kPresetOneByOne;
    e->changed = 1;
    e->masks[preset - 1][ssid - e->first] = mask;
    if (ssid > e->last_so_far) e->last_so_far = ssid;
    if (uint32_t *m = mask_slot_in(ssid, preset)) *m = mask;
    if (kPresets > 1) g_msg_enabled.fetch_and((uint8_t)~kFlagAllPresets);
  }
  diag_internal::msg_hash_table_update(ssid, mask, stream, preset);
  return 1;
}

void msg_update_enabled(void) {
  bool any = false;
  for (uint32_t r = 0; r < kRangeCount && !any; r++) {
    const uint32_t *b = g_current[r].load(std::memory_order_acquire);
    for (uint32_t i = 0; i < range_len(r) && !any; i++) any = b[i] != 0;
  }
  if (any)
    g_msg_enabled.fetch_or(kFlagEnabled);
  else
    g_msg_enabled.fetch_and((uint8_t)~kFlagEnabled);
  diag_sleep_vote(DIAG_SLEEP_CLIENT_MSG, any ? 0 : 1);
}

uint8_t msg_service_flags(void) { return g_msg_enabled.load(); }

void msg_preset_switch(uint8_t preset) {
  if (!preset_ok(preset)) return;
  {
    PresetGuard g;
    point_at(preset);
  }
  diag_internal::msg_dynamic_preset_switch(preset);
  diag_internal::msg_hash_classes_update();
  msg_update_enabled();
}

void msg_legacy_mode_set(uint8_t on) { g_legacy = on ? 2 : 0; }
int msg_legacy_mode(void) { return g_legacy.load() == 2; }
uint32_t msg_sent_count(void) { return g_sent.load(); }

int msg_preset_range(uint32_t index, uint16_t *first, uint16_t *last_so_far, uint8_t *status) {
  if (index >= kRangeCount) return 0;
  if (first) *first = g_preset[index].first;
  if (last_so_far) *last_so_far = g_preset[index].last_so_far;
  if (status) *status = g_preset[index].status[diag_current_preset() - 1];
  return 1;
}

uint32_t msg_ssid_range_find(uint16_t id, int dynamic) {
  if (dynamic) return diag_internal::msg_dynamic_find(id);
  const int32_t r = range_of(id);
  return r < 0 ? kRangeCount : (uint32_t)r;
}
uint32_t msg_ssid_range_count(void) { return kRangeCount; }
void msg_ssid_range_get(uint32_t i, uint16_t *first, uint16_t *last) {
  if (i >= kRangeCount) return;
  if (first) *first = kRanges[i].first;
  if (last) *last = kRanges[i].last;
}

uint32_t msg_hash_drop_total(void) { return g_hash_drop_total; }
uint32_t msg_text_drop_total(void) { return g_text_drop_total; }

}  // extern "C"
