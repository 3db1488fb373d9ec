// Buffered-stream table: 32 stream records, each with its own mutex; the
// table mutex guards taking and releasing records. A stream owns its
// descriptor and rollback record from the stream open to its release; the
// buffer belongs to the stream calls that supplied it.
//
// Protected streams save the bytes a write-through is about to overwrite
// (efs_rollback_save) before writing; when that save fails the write does
// not happen and reports 304, so a protected file is never changed without
// its old bytes on record. A save reads the old bytes through the stream's
// own descriptor: a write-only protected stream, or one whose open
// truncated the file, therefore cannot save a region inside the old size
// and its writes there fail with 304 rather than change the file unsaved.
#include <cstring>

#include "efs_estdio.h"
#include "efs_internal.h"
#include "err.h"

namespace {

constexpr const char *kFile = "efs_estdio";

efs_estdio_stream g_streams[EFS_ESTDIO_STREAMS];
zelt_mutex_t g_table_mutex;
bool g_ready;

}  // namespace

extern "C" int efs_estdio_parse_mode_string(const char *mode, uint32_t *oflag, uint32_t *flags) {
  return efs_result(efs_estdio_parse_mode(mode, oflag, flags));
}

extern "C" void efs_estdio_init(void) {
  struct efs_statvfs v {};
  if (efs_statvfs("/", &v) != 0) ERR_FATAL_AT(kFile, __LINE__, efs_errno, 0, 0);
  if (v.f_bsize == 0 || (v.f_bsize & (v.f_bsize - 1))) ERR_FATAL_AT(kFile, __LINE__, v.f_bsize, 0, 0);
  if (!g_ready) {
    zelt_pimutex_init(&g_table_mutex);
    for (auto &s : g_streams) zelt_pimutex_init(&s.mutex);
    g_ready = true;
  }
  zelt_pimutex_guard t(&g_table_mutex);
  for (auto &s : g_streams) {
    s.magic = 0;
    s.pos = s.pending = s.advance = 0;
    s.buffer = nullptr;
    s.fd = -1;
    s.mode_flags = 0;
    s.rollback = efs_rollback_rec{0, -1};
  }
}

extern "C" efs_estdio_stream *efs_estdio_alloc(void) {
  if (!g_ready) return nullptr;
  zelt_pimutex_guard t(&g_table_mutex);
  for (auto &s : g_streams) {
    if (s.mode_flags == 0) {
      s.mode_flags = EFS_ESTDIO_TAKEN;
      s.magic = EFS_ESTDIO_MAGIC;
      s.fd = -1;
      s.pos = s.pending = s.advance = 0;
      s.rollback = efs_rollback_rec{0, -1};
      return &s;
    }
  }
  return nullptr;
}

extern "C" void efs_estdio_release(efs_estdio_stream *s) {
  if (!s) return;
  zelt_pimutex_guard t(&g_table_mutex);
  s->magic = 0;
  s->fd = -1;
  s->pos = s->pending = s->advance = 0;
  s->mode_flags = 0;
  s->rollback.descriptor = -1;
}

extern "C" uint32_t efs_estdio_write_through(const void *buf, uint32_t count,
                                             efs_estdio_stream *s) {
  if (s->mode_flags & EFS_ESTDIO_ROLLBACK) {
    if (efs_rollback_save(s->rollback.descriptor, s->fd, count, s->pos) != 0) {
      efs_errno = EFS_EROLLBACK;
      return 0;
    }
  }
  if (efs_lseek64(s->fd, s->pos, 0) != static_cast<int64_t>(s->pos)) return 0;
  const auto *p = static_cast<const uint8_t *>(buf);
  uint32_t done = 0;
  while (done < count) {
    const int32_t n = efs_write(s->fd, p + done, count - done);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

extern "C" int efs_efflush(efs_estdio_stream *s) {
  const uint32_t want = s->pending;
  const uint32_t n = want ? efs_estdio_write_through(s->buffer, want, s) : 0;
  s->pos += s->advance;
  s->pending = s->advance = 0;
  s->mode_flags &= static_cast<uint16_t>(~EFS_ESTDIO_DIRTY);
  return n < want ? EFS_ESTDIO_SHORT_WRITE : 0;
}
