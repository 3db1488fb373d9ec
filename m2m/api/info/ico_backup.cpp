// Emptying a folder for the backup of the factory items (ico_backup.h).
// Each entry's path is built in a buffer of the module-API pool, freed
// before the next entry.
#include "ico_backup.h"

#include <cstdio>
#include <cstring>

#include "efs.h"
#include "ymra_fs.h"
#include "ymra_os.h"

namespace {
constexpr uint16_t kDirModeBit = 0x4000;
}

extern "C" int ico_backup_empty_dir(const char *dir) {
  if (!dir) return 0;
  EFSDIR *d = ymra_fs_opendir(dir);
  if (!d) return 0;
  const size_t dir_len = std::strlen(dir);
  int rc = 0;
  while (struct efs_dirent *e = ymra_fs_readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const size_t n = dir_len + std::strlen(e->d_name) + 1;
    auto *path = static_cast<char *>(ymra_os_malloc((uint32_t)n));
    if (!path) {
      // An entry left behind is a failure: 0 would say the folder is empty.
      rc = -1;
      break;
    }
    std::snprintf(path, n, "%s%s", dir, e->d_name);
    struct efs_stat st {};
    if (ymra_fs_stat(path, &st) == 0 && !(st.st_mode & kDirModeBit)) rc = ymra_fs_unlink(path);
    ymra_os_free(path);
    if (rc != 0) break;
  }
  ymra_fs_closedir(d);
  return rc;
}
