// Configuration item groups: debug settings as item files of the file
// system, through the file seam (the flash file system once it is
// mounted). Two stores work alike and differ in paths and names: the F3
// trace settings ("/nv/item_files/f3_trace/<group>/<item>", group
// "config") and the error handler's debug configuration
// ("/nv/item_files/dnt/<group>/<item>", group "err"). Registration makes
// sure a list file "/nv/item_files/conf/<prefix><n>.conf" naming each item
// path exists, so backup tools find the items. One group (index 0) per
// store; registration runs in start-up threads before reads of its items.
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "err.h"
#include "file_seam.h"
#include "msg.h"

namespace {

constexpr const char *kListFormat = "%s%s%u%s";
constexpr const char *kListDir = "/nv/item_files/conf/";
constexpr uint32_t kGroupNameChars = 10;

struct Group {
  uint8_t first;
  uint8_t last;
  char name[kGroupNameChars + 1];
  const dnt_nv_item *items;
};

struct Store {
  const char *tag;
  const char *item_format;
  const char *list_prefix;
  const char *invalid_group;  // what a group index other than 0 is called
  bool list_line_end;         // the list file's path ends with "\n"
  Group group;
};

Store g_f3{"f3_trace", "/nv/item_files/f3_trace/%s/%s", "f3_trace", "f3_trace_invalid", true, {}};
Store g_dnt{"dnt", "/nv/item_files/dnt/%s/%s", "dnt_err", "dnt_invalid", false, {}};

// Bytes read, or -1 when the file cannot be opened.
int32_t get(const char *path, void *buf, uint32_t len) {
  const int fd = file_seam_open(path);
  if (fd < 0) return -1;
  const int32_t n = file_seam_read(fd, buf, len);
  file_seam_close(fd);
  return n;
}

int item_path(const Store &s, char *buf, uint32_t size, const char *item, const char *group_name, bool line_end) {
  if (!buf || !item || !group_name) return 0;
  const int n = std::snprintf(buf, size, s.item_format, group_name, item);
  if (n < 0 || (uint32_t)n >= size) return 0;
  if (!line_end) return 1;
  if ((uint32_t)n + 1 >= size) return 0;
  buf[n] = '\n';
  buf[n + 1] = '\0';
  return 1;
}

int register_group(Store &s, uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                   const char *group_name) {
  if (group != 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "%s: group %u refused (%s)", s.tag, (unsigned)group,
                s.invalid_group);
    return 0;
  }
  if (!items || !group_name || first > last) return 0;
  int ok = 1;
  for (uint32_t n = first; n <= last; n++) {
    char list[64], path[DNT_NV_PATH_SIZE];
    std::snprintf(list, sizeof list, kListFormat, kListDir, s.list_prefix, (unsigned)(n - first), ".conf");
    if (!item_path(s, path, sizeof path, items[n - first].name, group_name, s.list_line_end))
      ERR_FATAL_AT("diag_item_groups", __LINE__, n, 0, 0);
    const uint32_t len = (uint32_t)std::strlen(path);
    char have[DNT_NV_PATH_SIZE];
    if (get(list, have, len) == (int32_t)len) continue;
    if (file_seam_mem_put(list, path, len) != 0) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "%s: cannot write %s", s.tag, list);
      ok = 0;
    }
  }
  if (!ok) return 0;
  s.group.first = first;
  s.group.last = last;
  std::snprintf(s.group.name, sizeof s.group.name, "%s", group_name);
  s.group.items = items;
  return 1;
}

// 0 read, 1 unreadable, 3 no such item or another length.
int read_item(const Store &s, uint32_t item, uint32_t length, void *out, bool report_success) {
  const Group &g = s.group;
  if (!g.items || item < g.first || item > g.last || g.items[item - g.first].length != length) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "%s: no item %u of length %u", s.tag, (unsigned)item,
                (unsigned)length);
    return 3;
  }
  char path[DNT_NV_PATH_SIZE];
  item_path(s, path, sizeof path, g.items[item - g.first].name, g.name, false);
  if (!out || get(path, out, length) != (int32_t)length) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "%s: cannot read %s", s.tag, path);
    return 1;
  }
  if (report_success) MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_LOW, "%s: read %s", s.tag, path);
  return 0;
}

const dnt_nv_item kF3Items[] = {
    {"f3_trace_control", 1, 0},
    {"f3_trace_detail", 1, 0},
    {"f3_trace_max_files", 1, 0},
};

}  // namespace

extern "C" {

int dnt_nv_item_path(char *buf, uint32_t size, const char *item, const char *group_name) {
  return item_path(g_dnt, buf, size, item, group_name, false);
}

int dnt_nv_register(uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                    const char *group_name) {
  return register_group(g_dnt, group, first, last, items, group_name);
}

int dnt_nv_read(uint32_t item, uint32_t length, void *out) { return read_item(g_dnt, item, length, out, true); }

int dnt_nv_write_default(uint32_t index, const dnt_nv_item *items, const char *group_name, uint8_t byte) {
  if (!items || !group_name) return 0;
  char path[DNT_NV_PATH_SIZE];
  if (!dnt_nv_item_path(path, sizeof path, items[index].name, group_name)) return 0;
  uint8_t have;
  if (get(path, &have, 1) == 1) return 1;
  return file_seam_mem_put(path, &byte, 1) == 0;
}

int f3_trace_nv_item_path(char *buf, uint32_t size, const char *item, const char *group_name, int line_end) {
  return item_path(g_f3, buf, size, item, group_name, line_end != 0);
}

int f3_trace_nv_register(uint32_t group, uint8_t first, uint8_t last, const dnt_nv_item *items,
                         const char *group_name) {
  return register_group(g_f3, group, first, last, items, group_name);
}

int f3_trace_nv_read(uint32_t item, uint32_t length, void *out) { return read_item(g_f3, item, length, out, false); }

int f3_trace_nv_read_failed(uint32_t item, uint32_t length, void *out) {
  return f3_trace_nv_read(item, length, out) != 0;
}

void f3_trace_control_register(void) {
  if (!f3_trace_nv_register(0, F3_TRACE_ITEM_CONTROL, F3_TRACE_ITEM_MAX_FILES, kF3Items, "config"))
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "f3_trace: the config group did not register");
}

}  // extern "C"
