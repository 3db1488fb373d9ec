// What the modem reports about itself over the control channel, and what
// it extends: its number of presets (type 12), its largest event id (22),
// the last items of its log equipment ids (23) and its message subsystem-id
// ranges, with or without their build masks (24, 25). The ranges go into the
// dynamic range table, a copy of the built-in ranges made at start-up that
// the modem's reports extend; the build masks the tool reads come from it.
//
// Ownership and locking: the dynamic table is allocated here and only
// replaced whole (a grown copy, the old one freed) by the report handler,
// which runs on the diagnostic task like every reader of the table (the
// mask commands), so no lock is taken. The per-preset masks and build masks
// of a row are the row's; rows live as long as the image.
//
// Decisions:
// - A row the modem adds is put in order of its first id, so the lookup's
//   binary search holds; the row before it gives up the ids from the new
//   row's first on.
// - A report that does not fit its own length is dropped with a message;
//   only the fatal cases the design names stop the system.
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "msg_tables.h"
#include "zelt_bytes.h"

namespace {

using msg_tables::kRangeCount;
using msg_tables::kRanges;

constexpr uint32_t kReportPresets = 12, kReportEventId = 22, kReportLogEquip = 23, kReportRanges = 24,
                   kReportRangesMasks = 25;
constexpr uint32_t kReportVersion = 1;
constexpr uint32_t kRowIds = 200;          // ids a row may cover, first included
constexpr uint32_t kStartupSpare = 9;      // spare build-mask entries of the start-up copies
constexpr uint32_t kMaxModemEquip = 15;
constexpr uint32_t kPresets = DIAG_PRESETS;
constexpr uint32_t kStreams = DIAG_LOG_STREAMS;

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

struct Row {
  uint16_t first, last, limit, entries;
  uint32_t *current;
  uint32_t *preset[kPresets];
  uint8_t changed[kStreams][kPresets];
  uint32_t *build;
};

Row *g_rows = nullptr;
uint32_t g_count = 0;
uint8_t g_modem_presets = 1;

void *alloc_or_die(uint32_t bytes, uint32_t line) {
  void *p = zelt_malloc(bytes);
  if (!p) ERR_FATAL_AT("diag_modem_reports", line, bytes, 0, 0);
  std::memset(p, 0, bytes);
  return p;
}

// A row's per-preset masks (zeroed, failure fatal) and its current pointer.
void give_masks(Row &r) {
  for (uint32_t p = 0; p < kPresets; p++) r.preset[p] = static_cast<uint32_t *>(alloc_or_die(4 * kRowIds, __LINE__));
  r.current = r.preset[diag_current_preset() - 1];
}

// Index of the row holding id, or g_count.
uint32_t find(uint16_t id) {
  uint32_t lo = 0, hi = g_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (id < g_rows[mid].first) hi = mid;
    else if (id > g_rows[mid].last) lo = mid + 1;
    else return mid;
  }
  return g_count;
}

Row *row_with_first(uint16_t first) {
  for (uint32_t i = 0; i < g_count; i++)
    if (g_rows[i].first == first) return &g_rows[i];
  return nullptr;
}

// A new row in order of its first id; null when the table could not grow.
Row *insert_row(uint16_t first, uint16_t last) {
  auto *grown = static_cast<Row *>(zelt_malloc((g_count + 1) * sizeof(Row)));
  if (!grown) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: no room for the modem's range %u-%u", first, last);
    return nullptr;
  }
  uint32_t at = 0;
  while (at < g_count && g_rows[at].first < first) at++;
  if (at) std::memcpy(grown, g_rows, at * sizeof(Row));
  if (g_count > at) std::memcpy(grown + at + 1, g_rows + at, (g_count - at) * sizeof(Row));
  zelt_free(g_rows);
  g_rows = grown;
  g_count++;
  Row &r = g_rows[at];
  r = Row{};
  r.first = first;
  r.last = last;
  r.limit = (uint16_t)(first + kRowIds - 1);
  if (at > 0 && g_rows[at - 1].limit >= first) g_rows[at - 1].limit = (uint16_t)(first - 1);
  give_masks(r);
  return &r;
}

// Types 24 and 25: {u32 count, count x {u16 first, u16 last[, (last -
// first + 1) u32 build masks]}}.
void ranges_report(const uint8_t *p, uint32_t len, bool with_masks) {
  if (len < 4) return;
  const uint32_t n = zelt_get_le32(p);
  uint32_t off = 4;
  for (uint32_t i = 0; i < n; i++) {
    if (off + 4 > len) break;
    const uint16_t first = get16(p + off), last = get16(p + off + 2);
    off += 4;
    if (last < first) break;
    const uint32_t ids = (uint32_t)(last - first) + 1;
    if (with_masks && off + 4 * ids > len) break;
    const uint8_t *masks = with_masks ? p + off : nullptr;
    if (with_masks) off += 4 * ids;
    if (Row *r = row_with_first(first)) {
      for (uint32_t k = 0; masks && k < ids && k < r->entries; k++) r->build[k] |= zelt_get_le32(masks + 4 * k);
      continue;
    }
    Row *r = insert_row(first, last);
    if (!r) return;
    r->build = static_cast<uint32_t *>(zelt_malloc(4 * ids));
    if (!r->build) {
      r->entries = 0;
      r->last = 0;
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: no room for the build masks of range %u", first);
      continue;
    }
    r->entries = (uint16_t)ids;
    for (uint32_t k = 0; k < ids; k++) r->build[k] = masks ? zelt_get_le32(masks + 4 * k) : 0;
  }
}

}  // namespace

namespace diag_internal {

// Each start of the diagnostic task: an image booted again in the same
// process has a new heap, so the last boot's table is forgotten, not freed.
void msg_dynamic_ranges_init() {
  g_modem_presets = 1;
  g_rows = static_cast<Row *>(alloc_or_die(kRangeCount * sizeof(Row), __LINE__));
  g_count = kRangeCount;
  for (uint32_t i = 0; i < kRangeCount; i++) {
    Row &r = g_rows[i];
    r.first = kRanges[i].first;
    r.last = kRanges[i].last;
    uint32_t limit = r.first + kRowIds - 1;
    if (i + 1 < kRangeCount && limit >= kRanges[i + 1].first) limit = kRanges[i + 1].first - 1u;
    r.limit = (uint16_t)limit;
    r.entries = (uint16_t)(r.last - r.first + 1 + kStartupSpare);
    give_masks(r);
    // Every category is compiled in for the image's own ranges.
    r.build = static_cast<uint32_t *>(alloc_or_die(4u * r.entries, __LINE__));
    for (uint32_t k = 0; k <= (uint32_t)(r.last - r.first); k++) r.build[k] = 0xFFFFFFFFu;
  }
}

uint32_t msg_dynamic_find(uint16_t id) { return find(id); }

bool msg_dynamic_build_mask(uint16_t id, uint32_t *out) {
  const uint32_t i = find(id);
  if (i == g_count || (uint32_t)(id - g_rows[i].first) >= g_rows[i].entries) return false;
  *out = g_rows[i].build[id - g_rows[i].first];
  return true;
}

uint32_t msg_dynamic_count() { return g_count; }

uint8_t modem_presets() { return g_modem_presets; }

void msg_dynamic_preset_switch(uint8_t preset) {
  if (preset < 1 || preset > kPresets) return;
  for (uint32_t i = 0; i < g_count; i++) g_rows[i].current = g_rows[i].preset[preset - 1];
}

}  // namespace diag_internal

extern "C" void diag_ctrl_report(uint32_t type, const uint8_t *p, uint32_t len) {
  if (type == kReportPresets) {
    if (len >= 1) g_modem_presets = p[0];
    return;
  }
  if (type < kReportEventId || type > kReportRangesMasks) return;
  if (len < 4 || zelt_get_le32(p) != kReportVersion) return;
  p += 4;
  len -= 4;
  switch (type) {
    case kReportEventId:
      if (len >= 2) event_set_largest_id(get16(p));
      break;
    case kReportLogEquip: {
      // {u8 equipment ids, 3 bytes, u32 count, count x {u32 id, u32 last item}}.
      if (len < 8) return;
      if (p[0] > kMaxModemEquip) ERR_FATAL_AT("diag_modem_reports", __LINE__, p[0], 0, 0);
      const uint32_t n = zelt_get_le32(p + 4);
      for (uint32_t i = 0; i < n && 8 + 8 * (i + 1) <= len; i++)
        log_equip_last_item_raise(zelt_get_le32(p + 8 + 8 * i), zelt_get_le32(p + 12 + 8 * i));
      break;
    }
    default: ranges_report(p, len, type == kReportRangesMasks); break;
  }
}
