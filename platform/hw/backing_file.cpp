// File-backed memory of the storage models: the page store's host file
// mapped shared, so what the model writes is in the file when the process
// ends, however it ends (the NAND chip's cell file is opened here too, and
// read and written a page at a time by its model).
//
// A chip is read and written a page at a time, anywhere: the mapping is
// advised random, so a page fault brings in that page and nothing around
// it (without the advice the host reads ahead some twenty pages per small
// read, and they all count towards the image's memory). Cells that were
// never written stay holes of the file: they cost neither disk nor memory,
// and discard_backing makes erased cells holes again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hw_internal.h"

namespace hw_internal {

namespace {

constexpr uint64_t kHostPage = 4096;

}  // namespace

int open_backing_file(const char *path, uint64_t bytes, int *fd_out, bool *fresh) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  const bool sized = static_cast<uint64_t>(st.st_size) == bytes;
  if (!sized && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
    ::close(fd);
    return -1;
  }
  *fd_out = fd;
  *fresh = !sized;
  return 0;
}

int map_backing_file(const char *path, size_t bytes, uint8_t **base, int *fd_out, bool *fresh) {
  int fd = -1;
  if (open_backing_file(path, bytes, &fd, fresh) != 0) return -1;
  void *m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  (void)::madvise(m, bytes, MADV_RANDOM);  // advice only: a host that ignores it reads ahead
  *base = static_cast<uint8_t *>(m);
  *fd_out = fd;
  return 0;
}

void backing_data_ranges(int fd, uint64_t limit, void (*each)(uint64_t from, uint64_t to, void *ctx), void *ctx) {
  uint64_t at = 0;
  while (at < limit) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data beyond; any other error: the host cannot tell, so
      // all the rest may hold data.
      if (errno != ENXIO) each(at, limit, ctx);
      return;
    }
    if (static_cast<uint64_t>(data) >= limit) return;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    uint64_t end = hole < 0 ? limit : static_cast<uint64_t>(hole);
    if (end > limit) end = limit;
    each(static_cast<uint64_t>(data), end, ctx);
    at = end;
  }
}

void discard_backing(uint8_t *base, int fd, uint64_t offset, uint64_t len) {
  uint64_t from = (offset + kHostPage - 1) & ~(kHostPage - 1);
  uint64_t to = (offset + len) & ~(kHostPage - 1);
  bool done = false;
  if (from < to) {
    if (fd >= 0)
      done = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                         static_cast<off_t>(to - from)) == 0;
    else
      done = ::madvise(base + from, to - from, MADV_DONTNEED) == 0;
  }
  if (!done) {
    std::memset(base + offset, 0, len);
    return;
  }
  std::memset(base + offset, 0, from - offset);
  std::memset(base + to, 0, offset + len - to);
}

ZeroWords::~ZeroWords() {
  if (w_) ::munmap(w_, n_ * sizeof *w_);
}

bool ZeroWords::assign(size_t words) {
  if (w_) ::munmap(w_, n_ * sizeof *w_);
  w_ = nullptr;
  n_ = 0;
  if (words == 0) return true;
  void *m = ::mmap(nullptr, words * sizeof *w_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (m == MAP_FAILED) return false;
  w_ = static_cast<uint32_t *>(m);
  n_ = words;
  return true;
}

void ZeroWords::clear() {
  if (w_) discard_backing(reinterpret_cast<uint8_t *>(w_), -1, 0, n_ * sizeof *w_);
}

}  // namespace hw_internal
