// Reads and writes in pieces of the volume's largest transfer, and the
// positioned read the module loader and the large files use. No state.
#include "ymra_fs.h"

namespace {

// The volume's largest transfer (word 10 of the statistics of "/"), and
// its free blocks; false when the statistics cannot be read.
bool volume(uint32_t *piece, uint32_t *free_blocks) {
  struct efs_statvfs vfs{};
  if (efs_statvfs("/", &vfs) != 0) return false;
  *piece = vfs.f_maxwrite ? vfs.f_maxwrite : 1;
  *free_blocks = vfs.f_bfree;
  return true;
}

// Moves length bytes in pieces; a short piece (end of file, full volume)
// ends it. The bytes moved, or the first failure's result.
template <typename Byte, typename Io>
int32_t in_pieces(int fd, Byte *p, uint32_t length, uint32_t piece, Io io) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t want = length - done < piece ? length - done : piece;
    const int32_t moved = io(fd, p + done, want);
    if (moved < 0) return moved;
    done += (uint32_t)moved;
    if ((uint32_t)moved < want) break;
  }
  return (int32_t)done;
}

}  // namespace

extern "C" {

int32_t efs_read_chunked(int fd, void *buffer, uint32_t length) {
  uint32_t piece = 0, free_blocks = 0;
  if (!volume(&piece, &free_blocks)) return -1;
  return in_pieces(fd, static_cast<uint8_t *>(buffer), length, piece, efs_read);
}

int32_t efs_write_chunked(int fd, const void *buffer, uint32_t length) {
  uint32_t piece = 0, free_blocks = 0;
  if (!volume(&piece, &free_blocks) || free_blocks < YMRA_FS_FWRITE_MIN_FREE_BLOCKS) return -1;
  return in_pieces(fd, static_cast<const uint8_t *>(buffer), length, piece, efs_write);
}

int32_t efs_read_at(void *buffer, uint32_t length, int fd, uint32_t offset) {
  if (efs_lseek(fd, (int32_t)offset, YMRA_FS_SEEK_SET) < 0) (void)efs_lseek(fd, 0, YMRA_FS_SEEK_SET);
  auto *p = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const int32_t got = efs_read(fd, p + done, length - done);
    if (got <= 0) break;
    done += (uint32_t)got;
  }
  return (int32_t)done;
}

}  // extern "C"
