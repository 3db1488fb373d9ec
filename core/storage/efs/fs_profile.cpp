// Profiling samples of the file API (fs_profile.h). The statistics and
// the configuration are filled by fs_profile_init at file-system start
// and changed afterwards only by samples, under the global lock. The
// trace switch is off in this system, so no trace record or trace file is
// ever made: a trace record pointer stays null.
#include "fs_profile.h"

#include "err.h"
#include "fs_counters.h"

namespace {

constexpr const char *kFile = "fs_profile";
constexpr uint8_t kTraceBuffers = 5, kPathTail = 50;
constexpr uint32_t kActive = 1;

struct ApiEntry {
  uint8_t id;
  uint32_t calls;
  fs_profile_stats *stats;
};

fs_profile_config g_config;
fs_profile_stats g_stats[FS_PROFILE_COUNTED];
ApiEntry g_api[FS_PROFILE_COUNTED];
bool g_enabled;

void check(const fs_profile_sample *s, int line) {
  if (!s || s->state != kActive) ERR_FATAL_AT(kFile, line, s ? s->state : 0, 0, 0);
}

void flash_counters(uint32_t out[FS_PROFILE_FLASH_COUNTERS]) {
  const fs_counters_set *c = fs_counters_get();
  const uint32_t v[FS_PROFILE_FLASH_COUNTERS] = {c->total_write,    c->total_partial_write, c->total_read,
                                                 c->total_erase,    c->total_bg_erase_start,
                                                 c->total_bg_erase_step};
  for (uint32_t i = 0; i < FS_PROFILE_FLASH_COUNTERS; i++) out[i] = v[i];
}

}  // namespace

extern "C" {

void fs_profile_init(void) {
  g_config = fs_profile_config{0, 0, 0, 0, kTraceBuffers, kPathTail};
  for (uint32_t i = 0; i < FS_PROFILE_COUNTED; i++) {
    g_stats[i] = fs_profile_stats{};
    g_api[i] = ApiEntry{static_cast<uint8_t>(i), 0, &g_stats[i]};
  }
  g_enabled = true;
}

void fs_profile_api_begin(fs_profile_sample *s, uint32_t api) {
  if (!s) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  *s = fs_profile_sample{0, api, nullptr, kActive};
}

void fs_profile_api_start(fs_profile_sample *s) {
  check(s, __LINE__);
  if (!g_enabled) return;
  if (g_config.flash_counters && s->api < FS_PROFILE_COUNTED) flash_counters(g_stats[s->api].flash_snapshot);
  if (g_config.timing || g_config.trace) s->start = fs_ticks_to_us(fs_ticks_now());
}

void fs_profile_api_stop(fs_profile_sample *s) {
  check(s, __LINE__);
  if (!g_enabled || s->api >= FS_PROFILE_COUNTED) return;
  ApiEntry &e = g_api[s->api];
  if (e.id != s->api) ERR_FATAL_AT(kFile, __LINE__, e.id, s->api, 0);
  if (g_config.timing) e.stats->total_us += fs_ticks_to_us(fs_ticks_now()) - s->start;
  if (g_config.flash_counters) {
    uint32_t now[FS_PROFILE_FLASH_COUNTERS];
    flash_counters(now);
    for (uint32_t i = 0; i < FS_PROFILE_FLASH_COUNTERS; i++)
      e.stats->flash_delta[i] += now[i] - e.stats->flash_snapshot[i];
  }
  e.calls++;
}

void fs_profile_api_add_value(fs_profile_sample *s, uint32_t) { check(s, __LINE__); }
void fs_profile_api_add_path(fs_profile_sample *s, const char *) { check(s, __LINE__); }

void fs_profile_api_end(fs_profile_sample *s) {
  check(s, __LINE__);
  s->state = 0;
}

uint32_t fs_profile_call_count(uint32_t api) { return api < FS_PROFILE_COUNTED ? g_api[api].calls : 0; }
const fs_profile_stats *fs_profile_api_stats(uint32_t api) {
  return api < FS_PROFILE_COUNTED ? &g_stats[api] : nullptr;
}
const fs_profile_config *fs_profile_get_config(void) { return &g_config; }

}  // extern "C"
