// Large files of the file API: a directory of pieces with a 10-byte header,
// presented as one byte stream through the descriptor of the header file.
//
// Ownership and locking: an open large file's record is allocated by
// ymra_fs_open and freed by ymra_fs_close; the list of open records is
// changed only under g_list_mutex (created on first use). The pieces and
// the header are not locked: one large file must not be written through
// two descriptors at once.
//
// Position: the logical position of a large file is always
//   piece index x piece size + (position in the open piece, or 0 when none
//   is open),
// so moving past the last piece keeps the index one beyond it with no
// piece open; the next write creates that piece.
//
// Generations: piece n lives in "n.g" where g is its bit in the header's
// bitmap. The working header's bit differs from the committed one exactly
// for the pieces the running write has copied to the other generation; the
// commit writes the working header and deletes the superseded files, a
// rollback deletes the new ones. At the start of every write the two
// headers are equal.
#include <cstdio>
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "ymra_fs.h"
#include "ymra_fs_internal.h"
#include "zelt.h"

struct ymra_fs_large_file {
  int header_fd;                      // handed to the caller
  uint32_t flags;
  int piece_fd;                       // -1 when no piece is open
  uint16_t piece;                     // current piece index
  uint16_t name_offset;               // where the piece name starts in path
  uint8_t committed[YMRA_FS_LARGE_HEADER_BYTES];
  uint8_t working[YMRA_FS_LARGE_HEADER_BYTES];
  ymra_fs_large_file *next;
  char path[EFS_PATH_MAX + 1];        // "<dir>/<header name>", then "<dir>/<piece name>"
};

namespace {

constexpr uint32_t kPiece = YMRA_FS_LARGE_PIECE_BYTES;
constexpr uint32_t kCopyChunk = 1024;
constexpr uint32_t kDirMode = 0777;
constexpr uint32_t kFileMode = 0666;

zelt_mutex_t g_list_mutex;
bool g_list_ready;
ymra_fs_large_file *g_open;

// The list mutex, made on first use.
zelt_mutex_t *list_mutex() {
  if (!g_list_ready) {
    zelt_pimutex_init(&g_list_mutex);
    g_list_ready = true;
  }
  return &g_list_mutex;
}

uint16_t count_of(const uint8_t *h) { return (uint16_t)(h[0] | h[1] << 8); }
void set_count(uint8_t *h, uint16_t n) {
  h[0] = (uint8_t)n;
  h[1] = (uint8_t)(n >> 8);
}
unsigned bit_of(const uint8_t *h, uint32_t n) { return (h[2 + n / 8] >> (n % 8)) & 1u; }
void set_bit(uint8_t *h, uint32_t n, unsigned v) {
  if (v)
    h[2 + n / 8] = (uint8_t)(h[2 + n / 8] | 1u << (n % 8));
  else
    h[2 + n / 8] = (uint8_t)(h[2 + n / 8] & ~(1u << (n % 8)));
}

// Writes the name of piece n, generation g into the path buffer.
const char *piece_path(ymra_fs_large_file *lf, uint32_t n, unsigned g) {
  std::snprintf(lf->path + lf->name_offset, sizeof lf->path - lf->name_offset, "%u.%u", (unsigned)n, g);
  return lf->path;
}

void close_piece(ymra_fs_large_file *lf) {
  if (lf->piece_fd >= 0) efs_close(lf->piece_fd);
  lf->piece_fd = -1;
}

uint32_t piece_pos(ymra_fs_large_file *lf) {
  if (lf->piece_fd < 0) return 0;
  const int32_t p = efs_lseek(lf->piece_fd, 0, YMRA_FS_SEEK_CUR);
  return p < 0 ? 0 : (uint32_t)p;
}

// Size of a piece file, 0 when it cannot be read.
uint32_t piece_size(ymra_fs_large_file *lf, uint32_t n, unsigned g) {
  struct efs_stat st{};
  return efs_stat(piece_path(lf, n, g), &st) == 0 ? st.st_size : 0;
}

uint32_t total_size(ymra_fs_large_file *lf) {
  const uint16_t count = count_of(lf->working);
  if (count == 0) return 0;
  const uint32_t last = count - 1u;
  return last * kPiece + piece_size(lf, last, bit_of(lf->working, last));
}

// Copies piece n's committed generation into a new file of the other one
// (a piece that does not exist yet gives an empty file); the new file is
// left open read-write as the current piece. 0 or -1.
int copy_on_write(ymra_fs_large_file *lf, uint32_t n) {
  const unsigned old_gen = bit_of(lf->committed, n);
  const unsigned new_gen = old_gen ^ 1u;
  close_piece(lf);
  int dst = efs_open(piece_path(lf, n, new_gen), EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, kFileMode);
  if (dst < 0) return -1;
  set_bit(lf->working, n, new_gen);
  if (n < count_of(lf->committed)) {
    const int src = efs_open(piece_path(lf, n, old_gen), EFS_O_RDONLY, 0);
    if (src >= 0) {
      auto *buf = static_cast<uint8_t *>(ymra_fs_alloc(kCopyChunk));
      int32_t got = buf ? 1 : -1;
      while (buf && (got = efs_read_chunked(src, buf, kCopyChunk)) > 0)
        if (efs_write_chunked(dst, buf, (uint32_t)got) != got) {
          got = -1;
          break;
        }
      ymra_fs_free(buf);
      efs_close(src);
      if (got < 0) {
        efs_close(dst);
        return -1;  // the rollback deletes the half copy
      }
    }
  }
  lf->piece_fd = dst;
  return 0;
}

// Deletes the files of one generation of every piece whose working and
// committed bits differ: the new ones (rollback) or the old ones (commit).
void delete_generation(ymra_fs_large_file *lf, bool new_ones) {
  const uint32_t span = count_of(lf->working) > count_of(lf->committed) ? count_of(lf->working)
                                                                        : count_of(lf->committed);
  for (uint32_t n = 0; n < span && n < YMRA_FS_LARGE_MAX_PIECES; n++) {
    const unsigned w = bit_of(lf->working, n), c = bit_of(lf->committed, n);
    if (w == c) continue;
    efs_unlink(piece_path(lf, n, new_ones ? w : c));
  }
}

// Undoes a failed write: its new generations go, the header is as committed.
void rollback(ymra_fs_large_file *lf) {
  close_piece(lf);
  delete_generation(lf, true);
  std::memcpy(lf->working, lf->committed, sizeof lf->working);
}

// Goes to a logical position inside the file (target <= size).
void go_to(ymra_fs_large_file *lf, uint32_t target) {
  if (efs_node_seek_slot(lf, (uint16_t)(target / kPiece)) == 0)
    efs_lseek(lf->piece_fd, (int32_t)(target % kPiece), YMRA_FS_SEEK_SET);
}

void unlink_record(ymra_fs_large_file *lf) {
  for (ymra_fs_large_file **p = &g_open; *p; p = &(*p)->next)
    if (*p == lf) {
      *p = lf->next;
      return;
    }
}

}  // namespace

extern "C" {

ymra_fs_large_file *ymra_fs_large_file_find(int fd) {
  if (fd < 0) return nullptr;
  zelt_pimutex_guard lock(list_mutex());
  for (ymra_fs_large_file *lf = g_open; lf; lf = lf->next)
    if (lf->header_fd == fd) return lf;
  return nullptr;
}

uint32_t ymra_fs_large_open_count(void) {
  zelt_pimutex_guard lock(list_mutex());
  uint32_t n = 0;
  for (ymra_fs_large_file *lf = g_open; lf; lf = lf->next) n++;
  return n;
}

int efs_node_seek_slot(ymra_fs_large_file *lf, uint16_t n) {
  if (!lf) return -1;
  if (n >= count_of(lf->working)) {
    close_piece(lf);
    lf->piece = n;
    return -1;
  }
  if (lf->piece_fd >= 0 && lf->piece == n) return 0;
  close_piece(lf);
  lf->piece = n;
  const unsigned w = bit_of(lf->working, n);
  const uint32_t how = w == bit_of(lf->committed, n) ? EFS_O_RDONLY : EFS_O_RDWR;
  lf->piece_fd = efs_open(piece_path(lf, n, w), how, 0);
  return lf->piece_fd >= 0 ? 0 : -1;
}

int32_t efs_large_chunk_write(ymra_fs_large_file *lf, uint32_t pos, const void *buffer,
                              uint32_t count) {
  if (!lf || pos > kPiece || count > kPiece - pos) return -1;
  const uint32_t n = lf->piece;
  if (n >= YMRA_FS_LARGE_MAX_PIECES) return 0;  // the bitmap has no bit for it: nothing fits
  if (n > count_of(lf->working)) return -1;     // would leave a hole of missing pieces
  const bool fresh = bit_of(lf->working, n) == bit_of(lf->committed, n) || n >= count_of(lf->working);
  if (fresh && copy_on_write(lf, n) != 0) return -1;
  if (n >= count_of(lf->working)) set_count(lf->working, (uint16_t)(n + 1));
  if (lf->piece_fd < 0 && efs_node_seek_slot(lf, (uint16_t)n) != 0) return -1;
  if (efs_lseek(lf->piece_fd, (int32_t)pos, YMRA_FS_SEEK_SET) != (int32_t)pos) return -1;
  return efs_write_chunked(lf->piece_fd, buffer, count);
}

int efs_large_commit(ymra_fs_large_file *lf) {
  if (!lf) return -1;
  struct efs_statvfs vfs{};
  if (efs_statvfs("/", &vfs) != 0 || vfs.f_bfree < YMRA_FS_FWRITE_MIN_FREE_BLOCKS) return -1;
  if (efs_lseek(lf->header_fd, 0, YMRA_FS_SEEK_SET) != 0) return -1;
  if (efs_write(lf->header_fd, lf->working, YMRA_FS_LARGE_HEADER_BYTES) != (int32_t)YMRA_FS_LARGE_HEADER_BYTES)
    return -1;
  delete_generation(lf, false);
  std::memcpy(lf->committed, lf->working, sizeof lf->committed);
  return 0;
}

int ymra_fs_large_remove(const char *path) {
  if (!path) return -1;
  EFSDIR *d = efs_opendir(path);
  if (!d) return -1;
  // Names are collected first: unlinking while reading the directory would
  // disturb the stream. Pieces have short names; the header is marked.
  constexpr uint32_t kMaxNames = YMRA_FS_LARGE_MAX_PIECES * 2 + 1;
  constexpr size_t kShortName = 12;
  char names[kMaxNames][kShortName];
  bool header = false;
  uint32_t found = 0;
  while (efs_dirent *e = efs_readdir(d)) {
    if (!std::strcmp(e->d_name, YMRA_FS_LARGE_HEADER_NAME)) {
      header = true;
    } else if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
               std::strlen(e->d_name) < kShortName && found < kMaxNames) {
      std::memcpy(names[found++], e->d_name, std::strlen(e->d_name) + 1);
    }
  }
  efs_closedir(d);
  char full[EFS_PATH_MAX + 1];
  int rc = 0;
  for (uint32_t i = 0; i <= found; i++) {
    const char *leaf = i < found ? names[i] : header ? YMRA_FS_LARGE_HEADER_NAME : nullptr;
    if (!leaf) break;
    if (std::snprintf(full, sizeof full, "%s/%s", path, leaf) >= (int)sizeof full) continue;
    if (efs_unlink(full) != 0) rc = -1;
  }
  return rc;
}

int ymra_fs_large_open(const char *path, uint32_t flags, bool dir_exists) {
  if (!dir_exists && efs_mkdir(path, kDirMode) != 0) return -1;
  // Truncation drops the header with the pieces: a header kept behind would
  // describe pieces that are gone.
  if (flags & EFS_O_TRUNC) ymra_fs_large_remove(path);
  const size_t len = std::strlen(path);
  if (len + 1 + sizeof YMRA_FS_LARGE_HEADER_NAME > EFS_PATH_MAX + 1) return -1;
  auto *lf = static_cast<ymra_fs_large_file *>(ymra_fs_alloc(sizeof(ymra_fs_large_file)));
  if (!lf) return -1;
  std::memset(lf, 0, sizeof *lf);
  std::snprintf(lf->path, sizeof lf->path, "%s/%s", path, YMRA_FS_LARGE_HEADER_NAME);
  lf->name_offset = (uint16_t)(len + 1);
  lf->piece_fd = -1;
  const int fd = efs_open(lf->path, EFS_O_RDWR | EFS_O_CREAT, kFileMode);
  if (fd < 0) {
    ymra_fs_free(lf);
    return fd;
  }
  lf->header_fd = fd;
  lf->flags = flags;
  uint8_t h[YMRA_FS_LARGE_HEADER_BYTES] = {};
  const int32_t got = efs_read(fd, h, sizeof h);
  // A short or empty header is a new file (or one whose first commit never
  // happened): it has no pieces.
  if (got != (int32_t)sizeof h || count_of(h) > YMRA_FS_LARGE_MAX_PIECES) std::memset(h, 0, sizeof h);
  std::memcpy(lf->committed, h, sizeof h);
  std::memcpy(lf->working, h, sizeof h);
  const uint16_t count = count_of(h);
  if ((flags & EFS_O_APPEND) && count > 0) {
    if (efs_node_seek_slot(lf, (uint16_t)(count - 1)) == 0) efs_lseek(lf->piece_fd, 0, YMRA_FS_SEEK_END);
    if (piece_pos(lf) == kPiece) efs_node_seek_slot(lf, count);  // full: the next write starts a piece
  } else {
    efs_node_seek_slot(lf, 0);
  }
  zelt_pimutex_guard lock(list_mutex());
  lf->next = g_open;
  g_open = lf;
  return fd;
}

int32_t ymra_fs_large_write(ymra_fs_large_file *lf, const void *buffer, uint32_t count) {
  if ((lf->flags & EFS_O_ACCMODE) == EFS_O_RDONLY) return -1;
  if (!buffer) return -1;
  const auto *src = static_cast<const uint8_t *>(buffer);
  const uint32_t start = lf->piece * kPiece + piece_pos(lf);
  uint32_t pos = start % kPiece, done = 0;
  while (done < count) {
    const uint32_t room = kPiece - pos;
    const uint32_t chunk = count - done < room ? count - done : room;
    const int32_t n = efs_large_chunk_write(lf, pos, src + done, chunk);
    if (n < 0) {
      rollback(lf);
      go_to(lf, start);
      return n;
    }
    if (n == 0) break;
    done += (uint32_t)n;
    pos += (uint32_t)n;
    if ((uint32_t)n < chunk) break;
    if (pos == kPiece) {
      efs_node_seek_slot(lf, (uint16_t)(lf->piece + 1));
      pos = 0;
    }
  }
  const uint16_t index = lf->piece;
  close_piece(lf);
  if (done == 0) {
    rollback(lf);
    go_to(lf, start);
    return count == 0 ? 0 : -1;
  }
  if (efs_large_commit(lf) != 0) {
    rollback(lf);
    go_to(lf, start);
    return -1;
  }
  if (efs_node_seek_slot(lf, index) == 0) efs_lseek(lf->piece_fd, (int32_t)pos, YMRA_FS_SEEK_SET);
  return (int32_t)done;
}

int32_t ymra_fs_large_read(ymra_fs_large_file *lf, void *buffer, uint32_t count) {
  if ((lf->flags & EFS_O_ACCMODE) == EFS_O_WRONLY) return -1;
  if (!buffer) return -1;
  if (lf->piece_fd < 0) return 0;
  auto *dst = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const int32_t n = efs_read(lf->piece_fd, dst + done, count - done);
    if (n < 0) return done ? (int32_t)done : n;
    done += (uint32_t)n;
    if (done == count) break;
    // A short read ends the stream unless the piece was read to its end.
    if (piece_pos(lf) < kPiece) break;
    if (efs_node_seek_slot(lf, (uint16_t)(lf->piece + 1)) != 0) break;
  }
  return (int32_t)done;
}

int32_t ymra_fs_large_lseek(ymra_fs_large_file *lf, int32_t offset, int whence) {
  const int64_t size = total_size(lf);
  int64_t target;
  switch (whence) {
    case YMRA_FS_SEEK_SET: target = offset; break;
    case YMRA_FS_SEEK_CUR: target = (int64_t)lf->piece * kPiece + piece_pos(lf) + offset; break;
    case YMRA_FS_SEEK_END: target = size - offset; break;
    default: return -1;
  }
  if (target < 0) return -1;
  if (target > size) target = size;
  // The end of a file whose last piece is full lies at the start of a piece
  // that does not exist yet: that is a valid position (the next write
  // creates the piece), not a failure.
  if (efs_node_seek_slot(lf, (uint16_t)(target / kPiece)) == 0) {
    const int32_t rc = efs_lseek(lf->piece_fd, (int32_t)(target % kPiece), YMRA_FS_SEEK_SET);
    if (rc < 0) return rc;
  } else if (target % kPiece != 0) {
    return -1;
  }
  return (int32_t)target;
}

int ymra_fs_large_close(ymra_fs_large_file *lf) {
  {
    zelt_pimutex_guard lock(list_mutex());
    unlink_record(lf);
  }
  close_piece(lf);
  efs_close(lf->header_fd);
  ymra_fs_free(lf);
  return 0;
}

int ymra_fs_large_fstat(ymra_fs_large_file *lf, struct efs_stat *st) {
  if (efs_fstat(lf->header_fd, st) != 0) return -1;
  st->st_size = total_size(lf);
  return 0;
}

}  // extern "C"
