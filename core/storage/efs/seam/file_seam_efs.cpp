// The file seam's open/read/close backed by the flash file system. Built in
// place of the in-memory backing of core/kernel/file_seam.cpp (which then
// keeps only its test table, or goes): add this file to the efs library's
// sources and drop the three functions there.
#include "efs_file_seam.h"
#include "file_seam.h"

extern "C" int file_seam_open(const char *path) { return efs_seam_open(path); }
extern "C" int32_t file_seam_read(int fd, void *buf, uint32_t len) {
  return efs_seam_read(fd, buf, len);
}
extern "C" int file_seam_close(int fd) { return efs_seam_close(fd); }
