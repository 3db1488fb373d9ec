// File API: descriptor calls that route large files to their pieces and
// pass everything else to the file system, and the stream calls on top.
//
// Streams are allocated by ymra_fs_fopen and freed by ymra_fs_fclose; each
// holds its own lock for the length of one call. The magic word is cleared
// before a stream is freed, so a stale pointer is refused rather than used.
#include <cstring>

#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_fs_internal.h"
#include "ymra_os.h"
#include "zelt.h"

struct ymra_fs_stream {
  uint32_t magic;
  int fd;
  zelt_mutex_t lock;
  bool eof;
  uint16_t flags;  // YMRA_FS_STREAM_OPEN, _WRITE (_UNWRITTEN never: writes go straight to the file)
  int32_t error;   // EFS_EBADF after a refused flush, else 0
};

namespace {

bool is_dir(const char *path) {
  struct efs_stat st{};
  return path && efs_stat(path, &st) == 0 && EFS_S_ISDIR(st.st_mode);
}

bool stream_ok(const YMRA_FS_FILE *s) { return s && s->magic == YMRA_FS_STREAM_MAGIC; }

// fopen mode text -> open flags; false for a mode it does not know.
bool mode_flags(const char *mode, uint32_t *flags) {
  if (!mode) return false;
  uint32_t f;
  switch (mode[0]) {
    case 'r': f = EFS_O_RDONLY; break;
    case 'w': f = EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC; break;
    case 'a': f = EFS_O_WRONLY | EFS_O_CREAT | EFS_O_APPEND; break;
    default: return false;
  }
  for (const char *p = mode + 1; *p; p++) {
    if (*p == '+')
      f = (f & ~EFS_O_ACCMODE) | EFS_O_RDWR;
    else if (*p != 'b')
      return false;
  }
  *flags = f;
  return true;
}

}  // namespace

extern "C" {

void *ymra_fs_alloc(size_t bytes) { return ymra_os_malloc((uint32_t)bytes); }
void ymra_fs_free(void *p) {
  if (p) ymra_os_free(p);
}

int ymra_fs_open(const char *path, uint32_t flags, uint32_t mode) {
  if (!path) return -1;
  const bool large = (flags & YMRA_FS_O_LARGE) != 0;
  const uint32_t fs_flags = flags & ~YMRA_FS_O_LARGE;
  const bool dir = is_dir(path);
  if (dir && large && (flags & EFS_O_CREAT) && (flags & EFS_O_EXCL)) return -1;
  if (!large) return efs_open(path, fs_flags, mode);
  return ymra_fs_large_open(path, fs_flags, dir);
}

int32_t ymra_fs_read(int fd, void *buffer, uint32_t count) {
  if (ymra_fs_large_file *lf = ymra_fs_large_file_find(fd)) return ymra_fs_large_read(lf, buffer, count);
  return efs_read(fd, buffer, count);
}

int32_t ymra_fs_write(int fd, const void *buffer, uint32_t count) {
  if (ymra_fs_large_file *lf = ymra_fs_large_file_find(fd)) return ymra_fs_large_write(lf, buffer, count);
  return efs_write(fd, buffer, count);
}

int32_t ymra_fs_lseek(int fd, int32_t offset, int whence) {
  if (ymra_fs_large_file *lf = ymra_fs_large_file_find(fd)) return ymra_fs_large_lseek(lf, offset, whence);
  return efs_lseek(fd, offset, whence);
}

int ymra_fs_close(int fd) {
  if (ymra_fs_large_file *lf = ymra_fs_large_file_find(fd)) return ymra_fs_large_close(lf);
  return efs_close(fd);
}

int ymra_fs_unlink(const char *path) {
  if (!path) return -1;
  if (efs_unlink(path) == 0) return 0;
  if (!is_dir(path)) return -1;
  ymra_fs_large_remove(path);
  return efs_rmdir(path);
}

int efs_stat_pos(int fd, struct efs_stat *st) {
  if (!st) return -1;
  if (ymra_fs_large_file *lf = ymra_fs_large_file_find(fd)) return ymra_fs_large_fstat(lf, st);
  return efs_fstat(fd, st);
}

int ymra_fs_stat(const char *path, struct efs_stat *st) {
  if (!path || !st) return -1;
  const int rc = efs_stat(path, st);
  if (rc != 0 || !EFS_S_ISDIR(st->st_mode)) return rc;
  // A directory holding a large-file header is shown as the large file.
  char header[EFS_PATH_MAX + 1];
  struct efs_stat hs{};
  if (std::strlen(path) + 1 + sizeof YMRA_FS_LARGE_HEADER_NAME > sizeof header) return rc;
  std::strcpy(header, path);
  std::strcat(header, "/" YMRA_FS_LARGE_HEADER_NAME);
  if (efs_stat(header, &hs) != 0) return rc;
  const int fd = ymra_fs_open(path, EFS_O_RDONLY | YMRA_FS_O_LARGE, 0);
  if (fd < 0) return rc;
  const int r = efs_stat_pos(fd, st);
  ymra_fs_close(fd);
  return r;
}

int ymra_fs_mkdir(const char *path, uint32_t mode) { return path ? efs_mkdir(path, mode) : -1; }
int ymra_fs_rmdir(const char *path) { return path ? efs_rmdir(path) : -1; }

EFSDIR *ymra_fs_opendir(const char *path) { return path ? efs_opendir(path) : nullptr; }
struct efs_dirent *ymra_fs_readdir(EFSDIR *dir) { return dir ? efs_readdir(dir) : nullptr; }
int ymra_fs_closedir(EFSDIR *dir) { return dir ? efs_closedir(dir) : -1; }

YMRA_FS_FILE *ymra_fs_fopen(const char *path, const char *mode) {
  uint32_t flags = 0;
  if (!path || !mode_flags(mode, &flags)) return nullptr;
  auto *s = static_cast<YMRA_FS_FILE *>(ymra_fs_alloc(sizeof(YMRA_FS_FILE)));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->fd = ymra_fs_open(path, flags, 0666);
  if (s->fd < 0 || zelt_pimutex_init(&s->lock) != 0) {
    if (s->fd >= 0) ymra_fs_close(s->fd);
    ymra_fs_free(s);
    return nullptr;
  }
  s->flags = (uint16_t)(YMRA_FS_STREAM_OPEN | (mode[0] == 'r' && mode[1] != '+' ? 0 : YMRA_FS_STREAM_WRITE));
  s->magic = YMRA_FS_STREAM_MAGIC;
  return s;
}

int ymra_fs_fclose(YMRA_FS_FILE *stream) {
  if (!stream_ok(stream)) return -1;
  zelt_pimutex_lock(&stream->lock);
  stream->magic = 0;
  stream->flags = 0;
  const int rc = ymra_fs_close(stream->fd);
  zelt_pimutex_unlock(&stream->lock);
  zelt_pimutex_destroy(&stream->lock);
  ymra_fs_free(stream);
  return rc;
}

size_t ymra_fs_fread(void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream) {
  if (!buffer || !stream_ok(stream) || size == 0 || count == 0) return 0;
  if (count > UINT32_MAX / size) return 0;
  zelt_pimutex_guard lock(&stream->lock);
  const uint32_t want = (uint32_t)(size * count);
  uint32_t done = 0;
  while (done < want) {
    const int32_t n = ymra_fs_read(stream->fd, static_cast<uint8_t *>(buffer) + done, want - done);
    if (n <= 0) {
      stream->eof = true;
      break;
    }
    done += (uint32_t)n;
  }
  return done / size;
}

size_t ymra_fs_stream_write(const void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream) {
  if (!buffer || !stream_ok(stream) || size == 0 || count == 0) return 0;
  if (count > UINT32_MAX / size) return 0;
  zelt_pimutex_guard lock(&stream->lock);
  const int32_t n = ymra_fs_write(stream->fd, buffer, (uint32_t)(size * count));
  return n <= 0 ? 0 : (size_t)n / size;
}

size_t ymra_fs_fwrite(const void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream) {
  struct efs_statvfs vfs{};
  if (efs_statvfs("/", &vfs) != 0 || vfs.f_bfree < YMRA_FS_FWRITE_MIN_FREE_BLOCKS) return 0;
  return ymra_fs_stream_write(buffer, size, count, stream);
}

int ymra_fs_fseek(YMRA_FS_FILE *stream, int32_t offset, int whence) {
  if (!stream_ok(stream)) return -1;
  zelt_pimutex_guard lock(&stream->lock);
  if (ymra_fs_lseek(stream->fd, offset, whence) < 0) return -1;
  stream->eof = false;
  return 0;
}

int32_t ymra_fs_ftell(YMRA_FS_FILE *stream) {
  if (!stream_ok(stream)) return -1;
  zelt_pimutex_guard lock(&stream->lock);
  return ymra_fs_lseek(stream->fd, 0, YMRA_FS_SEEK_CUR);
}

int ymra_fs_fgetc(YMRA_FS_FILE *stream) {
  if (!stream_ok(stream)) return -1;
  zelt_pimutex_guard lock(&stream->lock);
  uint8_t c = 0;
  if (ymra_fs_read(stream->fd, &c, 1) != 1) {
    stream->eof = true;
    return -1;
  }
  return c;
}

char *ymra_fs_fgets(char *buffer, int size, YMRA_FS_FILE *stream) {
  if (!buffer || size <= 0) return nullptr;
  int stored = 0;
  bool ended = false;
  while (stored < size - 1) {
    const int c = ymra_fs_fgetc(stream);
    if (c < 0) {
      ended = true;
      break;
    }
    buffer[stored++] = (char)c;
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return ended && stored == 0 ? nullptr : buffer;
}

// Streams keep no write buffer of their own (every write reaches the file
// system at once), so a flush has nothing to write out: it only checks the
// stream, as callers of a buffered flush rely on. Without a stream there is
// no table of open streams to walk, and nothing is pending anywhere.
uint32_t fs_stream_flush_one(YMRA_FS_FILE *stream) {
  if (!stream_ok(stream)) {
    efs_errno = EFS_EBADF;
    return YMRA_FS_FLUSH_FAILED;
  }
  zelt_pimutex_guard lock(&stream->lock);
  if (!(stream->flags & YMRA_FS_STREAM_OPEN) || stream->error) {
    efs_errno = EFS_EBADF;
    return YMRA_FS_FLUSH_FAILED;
  }
  if (!(stream->flags & YMRA_FS_STREAM_WRITE)) {
    stream->error = EFS_EBADF;
    efs_errno = EFS_EBADF;
    return YMRA_FS_FLUSH_FAILED;
  }
  return 0;
}

uint32_t fs_stream_fflush(YMRA_FS_FILE *stream) { return stream ? fs_stream_flush_one(stream) : 0; }

uint32_t ymra_fs_fflush(YMRA_FS_FILE *stream) { return fs_stream_fflush(stream); }

}  // extern "C"
