// File-backed memory of the storage models (the NAND chip's cells, the
// page store): a host file mapped shared, so what the model writes is in
// the file when the process ends, however it ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw_internal.h"

namespace hw_internal {

int map_backing_file(const char *path, size_t bytes, uint8_t **base, int *fd_out, bool *fresh) {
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
  void *m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  *base = static_cast<uint8_t *>(m);
  *fd_out = fd;
  *fresh = !sized;
  return 0;
}

}  // namespace hw_internal
