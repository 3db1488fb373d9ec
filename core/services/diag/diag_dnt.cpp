// Debug-configuration item groups: the error handler's settings as item
// files under "/nv/item_files/dnt/", through the file seam (the flash file
// system once it is mounted). One group record; registration runs in the
// start-up thread before any read, so the record needs no lock.
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "err.h"
#include "file_seam.h"
#include "msg.h"

namespace {

// Maps numbered items to files and reads them with a check on their length. dnt_nv_register first
// makes sure that each item has a list file holding the item's path, then records the group;
// dnt_nv_read depends on that record and refuses items before it exists. dnt_nv_write_default
// works from its arguments alone and needs no registration.
constexpr const char *kItemFormat = "/nv/item_files/dnt/%s/%s";
constexpr const char *kListFormat = "%s%s%u%s";
constexpr const char *kListDir = "/nv/item_files/conf/";
constexpr const char *kListPrefix = "dnt_err";
// A group name has to fit in this length, because the stored copy is cut here and dnt_nv_read
// builds its paths from that copy.
constexpr uint32_t kGroupNameChars = 10;

struct Group {
  uint8_t first;
  uint8_t last;
  char name[kGroupNameChars + 1];
  // Not copied: the caller's array must outlive the registration.
  const dnt_nv_item *items;
};
Group g_group;

// Bytes read, or -1 when the file cannot be opened.
int32_t get(const char *path, void *buf, uint32_t len) {
  const int fd = file_seam_open(path);
  if (fd < 0) return -1;
  const int32_t n = file_seam_read(fd, buf, len);
  file_seam_close(fd);
  return n;
}

}  // namespace

extern "C" {

int dnt_nv_item_path(char *buf, uint32_t size, const char *item, const char *group_name) {
  if (!buf || !item || !group_name) return 0;
  const int n = std::snprintf(buf, size, kItemFormat, group_name, item);
  return n >= 0 && (uint32_t)n < size;
}

int dnt_nv_register(uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                    const char *group_name) {
  if (group != 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "dnt: group %u refused (dnt_invalid)", (unsigned)group);
    return 0;
  }
  if (!items || !group_name || first > last) return 0;
  int ok = 1;
  // n is wider than last, so a last of 255 still ends the loop.
  for (uint32_t n = first; n <= last; n++) {
    char list[64], path[DNT_NV_PATH_SIZE];
    std::snprintf(list, sizeof list, kListFormat, kListDir, kListPrefix, (unsigned)(n - first), ".conf");
    if (!dnt_nv_item_path(path, sizeof path, items[n - first].name, group_name))
      ERR_FATAL_AT("dnt", __LINE__, n, 0, 0);
    const uint32_t len = (uint32_t)std::strlen(path);
    char have[DNT_NV_PATH_SIZE];
    // A list file that already yields len bytes is left as it is.
    if (get(list, have, len) == (int32_t)len) continue;
    if (file_seam_mem_put(list, path, len) != 0) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "dnt: cannot write %s", list);
      ok = 0;
    }
  }
  // A failed write leaves the previous group record in place, although the other list files may
  // have been written.
  if (!ok) return 0;
  g_group.first = first;
  g_group.last = last;
  std::snprintf(g_group.name, sizeof g_group.name, "%s", group_name);
  g_group.items = items;
  return 1;
}

int dnt_nv_read(uint32_t item, uint32_t length, void *out) {
  const Group &g = g_group;
  // The length must match exactly. With first 10 and last 14, item 12 is items[2].
  if (!g.items || item < g.first || item > g.last || g.items[item - g.first].length != length) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "dnt: no item %u of length %u", (unsigned)item,
                (unsigned)length);
    return 3;
  }
  char path[DNT_NV_PATH_SIZE];
  dnt_nv_item_path(path, sizeof path, g.items[item - g.first].name, g.name);
  if (!out || get(path, out, length) != (int32_t)length) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "dnt: cannot read %s", path);
    return 1;
  }
  MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_LOW, "dnt: read %s", path);
  return 0;
}

int dnt_nv_write_default(uint32_t index, const dnt_nv_item *items, const char *group_name, uint8_t byte) {
  if (!items || !group_name) return 0;
  char path[DNT_NV_PATH_SIZE];
  if (!dnt_nv_item_path(path, sizeof path, items[index].name, group_name)) return 0;
  uint8_t have;
  // One readable byte is enough to count as present, so an existing value is not replaced by the
  // default.
  if (get(path, &have, 1) == 1) return 1;
  return file_seam_mem_put(path, &byte, 1) == 0;
}

}  // extern "C"
