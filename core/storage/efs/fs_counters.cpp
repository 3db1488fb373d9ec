// Flash operation counters, the periodic sync, the start-up buffer pool
// and the time stamp source (the timetick lives with the OS layer).
//
// All state here is static and has no lock: the counters are fed under the
// file system's global lock, and the pool is used only during start-up
// (from the fs task, before fs_malloc_close).

#include "fs_counters.h"

#include <cstring>

#include "err.h"
#include "msg.h"
#include "time_genoff.h"

namespace {

constexpr const char *kFile = "fs_counters";

// Error numbers the periodic sync tolerates: the file system is busy
// shutting down, read-only, or the request is not supported.
constexpr int kSyncTolerated[] = {1019, 1110, 1001};

fs_counters_set g_set;

fs_sync_fn g_sync = nullptr;
fs_errno_fn g_errno = nullptr;

alignas(FS_MALLOC_BUFFER_ALIGN) uint8_t g_pool[FS_MALLOC_POOL_BYTES];
bool g_pool_ready = false;
size_t g_pool_used = 0;

void record_time(fs_counters_timing &t, uint32_t us) {
  t.total_us += us;
  if (us > t.max_us) t.max_us = us;
  if (us < t.min_us) t.min_us = us;
}

}  // namespace

extern "C" {

void fs_counters_init(void) {
  std::memset(&g_set, 0, sizeof g_set);
  g_set.read_time.min_us = 0xFFFFFFFFu;
  g_set.write_time.min_us = 0xFFFFFFFFu;
  g_set.erase_time.min_us = 0xFFFFFFFFu;
  // The background-erase step record keeps a minimum of 0 until the first
  // call, as the device class that uses it is not provided here.
}

void fs_counters_add(uint32_t op, uint32_t kind, uint32_t count, uint32_t elapsed_us) {
  if (op >= FS_OP_COUNT || kind >= FS_KIND_COUNT) ERR_FATAL_AT(kFile, __LINE__, op, kind, count);
  g_set.per_kind[op][kind] += count;
  switch (op) {
    case FS_OP_READ:
      g_set.total_read += count;
      record_time(g_set.read_time, elapsed_us);
      break;
    case FS_OP_WRITE:
      g_set.total_write += count;
      record_time(g_set.write_time, elapsed_us);
      break;
    case FS_OP_ERASE:
      g_set.total_erase += count;
      record_time(g_set.erase_time, elapsed_us);
      break;
    case FS_OP_PARTIAL_WRITE:
      g_set.total_partial_write += count;
      break;
    case FS_OP_BG_ERASE_START:
      g_set.total_bg_erase_start += count;
      break;
    default:
      g_set.total_bg_erase_step += count;
      record_time(g_set.bg_erase_step_time, elapsed_us);
      break;
  }
}

const fs_counters_set *fs_counters_get(void) { return &g_set; }
fs_counters_set *fs_counters_mut(void) { return &g_set; }

uint64_t fs_time_ms(void) { return time_get_ms(); }

void fs_sync_bind(fs_sync_fn sync, fs_errno_fn get_errno) {
  g_sync = sync;
  g_errno = get_errno;
}

void fs_sync_run(void) {
  if (g_sync == nullptr) return;
  if (g_sync("/") == 0) return;
  const int e = g_errno != nullptr ? g_errno() : 0;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: periodic sync failed, efs_errno %d", e);
  for (int t : kSyncTolerated)
    if (e == t) return;
  ERR_FATAL_AT(kFile, __LINE__, e, 0, 0);
}

void fs_malloc_init(void) {
  g_pool_ready = true;
  g_pool_used = 0;
}

void fs_malloc_close(void) { g_pool_ready = false; }

void *fs_malloc(size_t size, size_t alignment) {
  if (!g_pool_ready) ERR_FATAL_AT(kFile, __LINE__, size, alignment, g_pool_used);
  if ((alignment & (alignment - 1)) != 0) ERR_FATAL_AT(kFile, __LINE__, size, alignment, 0);
  size_t used = g_pool_used;
  if (alignment != 0 && used % alignment != 0) used = (used + alignment - 1) & ~(alignment - 1);
  if (used > FS_MALLOC_POOL_BYTES || FS_MALLOC_POOL_BYTES - used < size) return nullptr;
  g_pool_used = used + size;
  return g_pool + used;
}

void *fs_malloc_aligned_or_die(size_t size) {
  void *p = fs_malloc(size, FS_MALLOC_BUFFER_ALIGN);
  if (p == nullptr) ERR_FATAL_AT(kFile, __LINE__, size, g_pool_used, FS_MALLOC_POOL_BYTES);
  return p;
}

void *fs_malloc_or_die(size_t size) {
  void *p = fs_malloc(size, 0);
  if (p == nullptr) ERR_FATAL_AT(kFile, __LINE__, size, g_pool_used, FS_MALLOC_POOL_BYTES);
  return p;
}

size_t fs_malloc_used(void) { return g_pool_used; }

}  // extern "C"
