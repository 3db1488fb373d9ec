// Reading back through the file API in the file system's tests: a file's
// whole contents and the names in a directory.
#ifndef EFS_TESTS_EFS_FILE_HELPERS_H
#define EFS_TESTS_EFS_FILE_HELPERS_H

#include <string>
#include <vector>

#include "efs.h"

namespace efsapi {

// The contents, or "<open failed N>" with the open's error code.
inline std::string read_all(const char *path) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<open failed " + std::to_string(efs_errno) + ">";
  std::string out;
  char buf[1024];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  efs_close(fd);
  return out;
}

// Every entry the directory lists, "." and ".." included; none when it
// cannot be opened.
inline std::vector<std::string> list_dir(const char *path) {
  std::vector<std::string> names;
  if (EFSDIR *d = efs_opendir(path)) {
    while (efs_dirent *e = efs_readdir(d)) names.emplace_back(e->d_name);
    efs_closedir(d);
  }
  return names;
}

}  // namespace efsapi

#endif
