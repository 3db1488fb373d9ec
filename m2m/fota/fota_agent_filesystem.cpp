// The filesystem agent (fota_main.h): directories and files of a package
// entry written into the flash file system, one record after the other,
// resuming after the last record counted in the state record's progress
// word.
//
// No path of a record may climb: a ".." component in its directory or
// name part refuses the record before anything is made.
#include <cstring>

#include "efs.h"
#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_trace.h"
#include "zelt.h"

using namespace fota_internal;

namespace {

constexpr const char *kFile = "fota_agent_filesystem";
constexpr uint32_t kEntryPayloadOffset = 222;
constexpr uint32_t kRecordHeader = 86, kKindAt = 64, kContentAt = 74, kDirAt = 78, kNameAt = 82;
constexpr uint32_t kCopyBytes = 8192;
constexpr uint16_t kKindFile = 1;

#define FS_LOG(...) ymra_trace_log(kFile, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

bool read_package(uint32_t at, void *out, uint32_t len) {
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, at, out, len) == 1;
}

// True when a component of the path is "..".
bool climbs(const char *path) {
  for (const char *p = path; *p;) {
    const char *end = std::strchr(p, '/');
    const size_t n = end ? (size_t)(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

extern "C" {

int32_t fota_fs_progress_get(uint16_t *out) {
  YMRA_FOTA_STATE_RECORD r;
  if (!out || !ymra_fota_state_record_read(&r)) return 0;
  *out = r.word_b;
  return 1;
}

int32_t fota_fs_progress_set(uint16_t value) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return 0;
  r.word_b = value;
  return ymra_fota_state_record_write(&r);
}

// One record at package offset `at`, whose 86-byte header is `h`.
int fota_agent_filesystem_file(const uint8_t *, uint32_t at, const uint8_t *h) {
  const uint32_t content = le32(h + kContentAt), dlen = le32(h + kDirAt), mlen = le32(h + kNameAt);
  if (dlen == 0) return -1;
  if ((uint64_t)dlen + mlen > EFS_PATH_MAX + 2) return -2;
  auto *path = static_cast<char *>(zelt_calloc(1, dlen + mlen + 1));
  if (!path) return -2;
  int rc = 0;
  if (!read_package(at + kRecordHeader, path, dlen) || path[dlen - 1] != '\0') rc = -3;
  const bool file = le16(h + kKindAt) == kKindFile;
  if (rc == 0 && file &&
      (mlen == 0 || !read_package(at + kRecordHeader + dlen, path + dlen - 1, mlen) || path[dlen - 1 + mlen - 1] != '\0'))
    rc = -5;
  if (rc == 0 && climbs(path)) {
    FS_LOG("path refused: a component climbs");
    rc = -11;
  }
  // The directories, outer first; the name part is cut off meanwhile.
  char saved = '\0';
  if (rc == 0 && file) {
    saved = path[dlen - 1];
    path[dlen - 1] = '\0';
  }
  for (char *p = path + (path[0] == '/' ? 1 : 0); rc == 0 && *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    struct efs_stat st{};
    if (ymra_fs_stat(path, &st) != 0) {
      ymra_fota_printf(2, 0, "MkDir ( %s )", path);
      if (ymra_fs_mkdir(path, 0660) != 0) {
        ymra_fota_printf(1, 0, "MkDir fail");
        rc = -4;
      } else {
        ymra_fota_printf(2, 0, "MkDir ok");
      }
    }
    *p = '/';
  }
  if (rc == 0 && file) {
    path[dlen - 1] = saved;
    auto *buf = static_cast<uint8_t *>(zelt_malloc(kCopyBytes));
    struct efs_stat st{};
    if (!buf) {
      rc = -6;
    } else if (ymra_fs_stat(path, &st) == 0) {
      ymra_fota_printf(2, 0, "File already exists");
      if (ymra_fs_unlink(path) != 0) rc = -7;
      else ymra_fota_printf(2, 0, "File deleted");
    }
    const int fd = rc == 0 ? ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT, 0777) : -1;
    if (rc == 0 && fd < 0) {
      FS_LOG("File created ERROR");
      rc = -8;
    }
    if (rc == 0) ymra_fota_printf(2, 0, "Updating...");
    const uint32_t from = at + kRecordHeader + dlen + mlen;
    for (uint32_t done = 0; rc == 0 && done < content;) {
      const uint32_t n = content - done < kCopyBytes ? content - done : kCopyBytes;
      if (!read_package(from + done, buf, n)) {
        FS_LOG("File read delta ERROR");
        rc = -9;
      } else if (ymra_fs_write(fd, buf, n) != (int32_t)n) {
        FS_LOG("File write filesystem ERROR");
        rc = -10;
      }
      done += n;
    }
    if (fd >= 0) ymra_fs_close(fd);
    zelt_free(buf);
  }
  zelt_free(path);
  return rc;
}

int fota_agent_filesystem(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent filesystem");
  const uint32_t base = le32(entry + kEntryPayloadOffset);
  uint8_t word[4];
  if (!read_package(base, word, sizeof word)) return -1;
  const uint32_t count = le32(word);
  uint16_t progress = 0;
  if (!fota_fs_progress_get(&progress)) return -2;
  ymra_fota_printf(0, 0, "Total Package %d", (int)count);
  uint32_t r = 4;
  for (uint32_t k = 0; k < count; k++) {
    ymra_fota_printf(0, 0, "Package index: %d", (int)(k + 1));
    uint8_t h[kRecordHeader];
    if (!read_package(base + r, h, sizeof h)) return -3;
    if (k >= progress) {
      if (fota_agent_filesystem_file(entry, base + r, h) != 0) return -4;
      if (!fota_fs_progress_set((uint16_t)(k + 1))) return -5;
    }
    const uint64_t next = (uint64_t)r + kRecordHeader + le32(h + kContentAt) + le32(h + kDirAt) + le32(h + kNameAt);
    if (next > 0xFFFFFFFFull - base) return -3;
    r = (uint32_t)next;
  }
  ymra_fota_printf(0, 0, "Done");
  return 0;
}

}  // extern "C"
