// Recent-error table: which (file, line) pairs reported errors through the
// message-and-return-code sender, and how often. 20 entries under a
// priority-inheritance mutex; the counters beside it saturate. The table is
// only written: nothing in the system reads it back (err_recent_get serves
// dumps and tests). The ready flag is set by err_recent_init once every
// entry is cleared; until then, and while recording is off, nothing is
// entered.
#include <atomic>
#include <cstring>

#include "diag_internal.h"
#include "err.h"
#include "msg.h"
#include "zelt.h"

namespace {

constexpr uint8_t kCountMax = 255;

err_recent_entry_type g_table[ERR_RECENT_ENTRIES];
uint32_t g_written = 0;
uint32_t g_not_recorded = 0;
std::atomic<uint8_t> g_recording{1};
std::atomic<uint8_t> g_ready{0};
zelt_mutex_t g_cs;

// The part after the last slash or backslash, up to the first full stop,
// at most 8 characters, NUL-padded (not terminated when 8 long).
void base_name(const char *file, char out[ERR_RECENT_NAME_BYTES]) {
  std::memset(out, 0, ERR_RECENT_NAME_BYTES);
  if (!file) return;
  const char *b = file;
  for (const char *p = file; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  for (uint32_t i = 0; i < ERR_RECENT_NAME_BYTES && b[i] && b[i] != '.'; i++) out[i] = b[i];
}

}  // namespace

namespace diag_internal {
void err_recent_init() {
  if (g_ready.load()) return;
  if (zelt_pimutex_init(&g_cs) != 0) ERR_FATAL_AT("msg_err_recent", __LINE__, 0, 0, 0);
  for (uint32_t i = 0; i < ERR_RECENT_ENTRIES; i++) {
    g_table[i] = {};
    g_table[i].index = (uint8_t)i;
  }
  g_written = 0;
  g_not_recorded = 0;
  g_ready = 1;
}
}  // namespace diag_internal

extern "C" {

int err_recent_enabled(void) { return g_recording.load() && g_ready.load(); }
void err_recent_set_recording(uint8_t on) { g_recording = on; }

void err_recent_record(uint16_t line, const char *file) {
  if (!g_ready.load()) return;
  char name[ERR_RECENT_NAME_BYTES];
  base_name(file, name);
  bool recorded = false;
  zelt_pimutex_lock(&g_cs);
  err_recent_entry_type *free_slot = nullptr;
  bool matched = false;
  for (err_recent_entry_type &e : g_table) {
    if (e.count == 0) {
      if (!free_slot) free_slot = &e;
      continue;
    }
    if (e.line == line && std::memcmp(e.name, name, ERR_RECENT_NAME_BYTES) == 0) {
      matched = true;
      if (e.count < kCountMax) {
        e.count++;
        recorded = true;
      }
      break;
    }
  }
  if (!matched && free_slot) {
    std::memcpy(free_slot->name, name, ERR_RECENT_NAME_BYTES);
    free_slot->line = line;
    free_slot->count = 1;
    g_written++;
    recorded = true;
  }
  zelt_pimutex_unlock(&g_cs);
  if (!recorded && g_not_recorded != 0xFFFFFFFFu) g_not_recorded++;
}

void err_recent_get(err_recent_entry_type out[ERR_RECENT_ENTRIES], uint32_t *written,
                    uint32_t *not_recorded) {
  if (!g_ready.load()) {
    if (out) std::memset(out, 0, sizeof(err_recent_entry_type) * ERR_RECENT_ENTRIES);
    if (written) *written = 0;
    if (not_recorded) *not_recorded = 0;
    return;
  }
  zelt_pimutex_lock(&g_cs);
  if (out) std::memcpy(out, g_table, sizeof g_table);
  if (written) *written = g_written;
  if (not_recorded) *not_recorded = g_not_recorded;
  zelt_pimutex_unlock(&g_cs);
}

}  // extern "C"
