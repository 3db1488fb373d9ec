// File utilities of ostrel_lwm2m_files.h, over the module API's file calls.
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "efs.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_files";

bool path_ok(const char *path) { return path && path[0] && strnlen(path, LWM2M_PATH_BYTES) < LWM2M_PATH_BYTES; }

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_files_is_regular(const char *path) {
  struct efs_stat st{};
  if (!path || !path[0] || ymra_fs_stat(path, &st) != 0) return -1;
  return (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_files_size(const char *path) {
  if (ostrel_lwm2m_utils_files_is_regular(path) != 0) return -1;
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) return -1;
  int32_t size = -1;
  if (ymra_fs_fseek(f, 0, YMRA_FS_SEEK_END) == 0) size = ymra_fs_ftell(f);
  ymra_fs_fclose(f);
  return size;
}

int32_t ostrel_lwm2m_utils_files_read(const char *path, LwM2MGenericData *out) {
  if (!path || !out) {
    LWM2M_ERROR("Failed retrieving value from file. INVALID ARGS");
    return LWM2M_BAD_ARGS;
  }
  const int32_t size = ostrel_lwm2m_utils_files_size(path);
  if (size == 0) {
    const int32_t rc = ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, out);
    if (rc != 0) LWM2M_ERROR("Failed cleaning tmp data. Risk of mem leak!");
    return rc;
  }
  int32_t rc = LWM2M_ERR;
  YMRA_FS_FILE *f = size > 0 ? ymra_fs_fopen(path, "r") : nullptr;
  if (f) {
    if (ostrel_lwm2m_utils_generic_resize(kLwm2mSrc, __LINE__, out, uint32_t(size)) == 0) {
      const size_t got = ymra_fs_fread(out->data, 1, out->size, f);
      if (got == 0) {
        ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, out);
      } else if (got > out->size) {
        LWM2M_ERROR("Memory corruption, overwritten read buffer");
        ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, out);
      } else {
        if (got < out->size) LWM2M_INFO("Read less data than expected");
        rc = 0;
      }
    }
    if (ymra_fs_fclose(f) != 0) LWM2M_ERROR("Failed closing file %s.", path);
  }
  if (rc != 0) LWM2M_ERROR("Failed retrieving value from %s.", path);
  return rc;
}

int32_t ostrel_lwm2m_utils_files_splitPath(const char *path, char *out, uint32_t room) {
  if (!path || !out || room == 0) return LWM2M_BAD_ARGS;
  const char *slash = std::strrchr(path, '/');
  const size_t n = slash ? size_t(slash - path) + 1 : 0;
  if (n >= room) return LWM2M_ERR;
  std::memcpy(out, path, n);
  out[n] = 0;
  return 0;
}

int32_t ostrel_lwm2m_utils_files_create(const char *path) {
  if (!path_ok(path)) return LWM2M_ERR;
  char dir[LWM2M_PATH_BYTES];
  if (ostrel_lwm2m_utils_files_splitPath(path, dir, sizeof dir) == 0 && dir[0])
    ostrel_lwm2m_utils_files_mkdir_path(dir);
  if (ostrel_lwm2m_utils_files_exists(path) != 0) {
    const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT, 0666);
    if (fd >= 0) ymra_fs_close(fd);
  }
  if (ostrel_lwm2m_utils_files_exists(path) == 0) return 0;
  LWM2M_ERROR("Error!!! File not created!!!");
  return LWM2M_ERR;
}

// A replaced content is written beside the file and renamed over it once
// whole, so a power cut mid-write leaves the old content, never an empty
// or cut file; an appended one goes to the end of the file itself.
int32_t setContentOnFileAsValue(const char *path, const LwM2MGenericData *data, uint8_t append) {
  if (!path_ok(path) || !data) return LWM2M_BAD_ARGS;
  if (data->size && !data->data) return LWM2M_ERR;
  char side[LWM2M_PATH_BYTES + 2];
  const bool replace = append != 1;
  if (replace && std::snprintf(side, sizeof side, "%s~", path) >= static_cast<int>(sizeof side)) return LWM2M_BAD_ARGS;
  const char *target = replace ? side : path;
  int32_t rc = 0;
  // A new file gets its folders (and, empty, its name) first.
  if (ostrel_lwm2m_utils_files_exists(path) != 0) rc = ostrel_lwm2m_utils_files_create(path);
  YMRA_FS_FILE *f = rc == 0 ? ymra_fs_fopen(target, replace ? "w+" : "a+") : nullptr;
  if (rc == 0 && !f) {
    LWM2M_ERROR("WRONG FILE ACCESS");
    rc = LWM2M_ERR;
  }
  if (f) {
    if (data->size && ymra_fs_fwrite(data->data, 1, data->size, f) != data->size) {
      LWM2M_ERROR("Write failed");
      rc = LWM2M_ERR;
    }
    if (ymra_fs_fclose(f) != 0) {
      LWM2M_INFO("Close failed - file %s", target);
      if (replace) rc = LWM2M_ERR;
    }
  }
  if (replace && rc == 0 && efs_rename(side, path) != 0) rc = LWM2M_ERR;
  if (replace && rc != 0) efs_unlink(side);
  if (rc != 0) LWM2M_ERROR("setContentOnFileAsValue fails");
  return rc;
}

int32_t ostrel_lwm2m_utils_files_copy(const char *source, const char *destination) {
  if (!source || !destination || std::strcmp(source, destination) == 0) return LWM2M_BAD_ARGS;
  const int32_t size = ostrel_lwm2m_utils_files_size(source);
  if (size < 0) {
    LWM2M_ERROR("File copy failed: err code %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  YMRA_FS_FILE *in = ymra_fs_fopen(source, "r");
  YMRA_FS_FILE *out = in ? ymra_fs_fopen(destination, "w") : nullptr;
  int32_t copied = 0;
  if (out) {
    LwM2MGenericData chunk{};
    while (copied < size) {
      const uint32_t want = uint32_t(size - copied) < LWM2M_GENERIC_MAX_BYTES ? uint32_t(size - copied)
                                                                             : LWM2M_GENERIC_MAX_BYTES;
      if (ostrel_lwm2m_utils_generic_resize(kLwm2mSrc, __LINE__, &chunk, want) != 0) break;
      const size_t got = ymra_fs_fread(chunk.data, 1, want, in);
      if (got == 0 || ymra_fs_fwrite(chunk.data, 1, got, out) != got) break;
      copied += int32_t(got);
      if (got < want) break;
    }
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &chunk);
    ymra_fs_fclose(out);
  }
  if (in) ymra_fs_fclose(in);
  if (copied != size) {
    if (out) ostrel_lwm2m_utils_files_remove(destination);
    LWM2M_ERROR("File copy failed: err code %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_files_getScanInfo(const char *directory, Lwm2mList **out) {
  if (!directory || !out) return LWM2M_BAD_ARGS;
  EFSDIR *d = ymra_fs_opendir(directory);
  if (!d) return LWM2M_ERR;
  auto *head = static_cast<Lwm2mList *>(ymra_os_malloc(sizeof(Lwm2mList)));
  int32_t rc = head ? 0 : LWM2M_NO_MEMORY;
  if (head) Lwm2mList_Init(head);
  while (rc == 0) {
    struct efs_dirent *e = ymra_fs_readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    auto *n = static_cast<Lwm2mScanEntry *>(ymra_os_calloc(sizeof(Lwm2mScanEntry)));
    if (!n) {
      rc = LWM2M_NO_MEMORY;
      break;
    }
    Lwm2mList_Init(&n->node);
    std::snprintf(n->name, sizeof n->name, "%s", e->d_name);
    Lwm2mList_AddTail(&n->node, head);
  }
  ymra_fs_closedir(d);
  if (rc != 0) {
    ostrel_lwm2m_utils_files_deleteScanInfo(head);
    return rc;
  }
  *out = head;
  return 0;
}

void ostrel_lwm2m_utils_files_deleteScanInfo(Lwm2mList *scan) {
  if (!scan) return;
  while (scan->next != scan) {
    Lwm2mList *n = scan->next;
    Lwm2mList_Remove(n);
    ymra_os_free(n);
  }
  ymra_os_free(scan);
}

int32_t ostrel_lwm2m_utils_files_removeDirFromEfs(const char *directory) {
  if (!directory || !directory[0]) {
    LWM2M_ERROR("%s@%d: not valid input parameter", __func__, __LINE__);
    return LWM2M_ERR;
  }
  LWM2M_INFO("%s@%d: Removing directory: %s", __func__, __LINE__, directory);
  Lwm2mList *scan = nullptr;
  if (ostrel_lwm2m_utils_files_getScanInfo(directory, &scan) != 0) {
    LWM2M_ERROR("%s@%d: impossible to retrieve file list. Possibly dir non exists", __func__, __LINE__);
  } else {
    const size_t dlen = std::strlen(directory);
    const char *sep = dlen && directory[dlen - 1] == '/' ? "" : "/";
    for (Lwm2mList *p = scan->next; p != scan; p = p->next) {
      const auto *e = reinterpret_cast<const Lwm2mScanEntry *>(p);
      if (!e->name[0]) continue;
      char path[EFS_PATH_MAX + 1];
      const int n = std::snprintf(path, sizeof path, "%s%s%s", directory, sep, e->name);
      if (n <= 0 || n >= static_cast<int>(sizeof path) || ostrel_lwm2m_utils_files_remove(path) != 0)
        LWM2M_ERROR("%s@%d: Can't remove file \"%s\"", __func__, __LINE__, path);
    }
    ostrel_lwm2m_utils_files_deleteScanInfo(scan);
  }
  char dir[EFS_PATH_MAX + 1];
  std::snprintf(dir, sizeof dir, "%s", directory);
  const size_t n = std::strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[n - 1] = 0;
  if (ymra_fs_rmdir(dir) != 0) {
    LWM2M_ERROR("%s@%d: Can't remove directory \"%s\"", __func__, __LINE__, directory);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_clean_persistency(const char *client_dir, uint8_t with_cur_dm) {
  if (!client_dir) return LWM2M_BAD_ARGS;
  int32_t rc = 0;
  const char *subs[] = {"CUR/", with_cur_dm ? "CUR_DM/" : nullptr, "BST/"};
  for (const char *sub : subs) {
    if (!sub) continue;
    char path[LWM2M_PATH_BYTES];
    const size_t len = std::strlen(client_dir);
    const char *sep = len && client_dir[len - 1] == '/' ? "" : "/";
    const int n = std::snprintf(path, sizeof path, "%s%s%s", client_dir, sep, sub);
    if (n <= 0 || n >= static_cast<int>(sizeof path)) {
      LWM2M_ERROR("Clean persistency alert: invalid path len %d", n);
      return LWM2M_BAD_ARGS;
    }
    if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_removeDirFromEfs(path) != 0) {
      LWM2M_ERROR("impossible to delete '%s' dir", path);
      rc = LWM2M_ERR;
    }
  }
  return rc;
}

}  // extern "C"
