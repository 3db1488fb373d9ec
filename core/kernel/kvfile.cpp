// Key-value file loader: reads "key=value" lines through the file seam into
// a dlist of kv_entry_t records, newest line first.
//
// Ownership: the returned list (allocated record, no lock) belongs to the
// caller and its thread; every node's entry is a default-heap block freed by
// the list's release function. The line buffer lives only during the load.
#include <cstring>

#include "file_seam.h"
#include "kvfile.h"
#include "memheap.h"

namespace {

constexpr uint32_t kLineChunk = 128;
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';

int always_in_front(dlist_node_t *, dlist_node_t *) { return 1; }

void free_entry(dlist_node_t *node) {
  zelt_free(node->data);
  node->data = nullptr;
}

// Reads one line a byte at a time into *buf (grown by 128 bytes as needed):
// carriage returns are dropped, a line feed is kept and ends the line, the
// line is NUL-terminated. The length, or -1 when no byte at all could be
// read (end of file or error) or the buffer cannot grow.
int read_line(int fd, char **buf, uint32_t *size) {
  uint32_t len = 0;
  bool got_any = false;
  for (;;) {
    char c;
    if (file_seam_read(fd, &c, 1) != 1) break;
    got_any = true;
    if (c == kCarriageReturn) continue;
    if (len + 2 > *size) {
      auto *grown = static_cast<char *>(zelt_realloc(*buf, *size + kLineChunk));
      if (!grown) return -1;
      *buf = grown;
      *size += kLineChunk;
    }
    (*buf)[len++] = c;
    if (c == kLineFeed) break;
  }
  if (!got_any) return -1;
  if (*size == 0) {  // a line of carriage returns only
    *buf = static_cast<char *>(zelt_malloc(kLineChunk));
    if (!*buf) return -1;
    *size = kLineChunk;
  }
  (*buf)[len] = '\0';
  return static_cast<int>(len);
}

void copy_field(char *dst, uint32_t dst_size, const char *src) {
  if (!src) return;
  std::strncpy(dst, src, dst_size - 1);
  dst[dst_size - 1] = '\0';
}

}  // namespace

extern "C" dlist_t *kv_file_load(const char *path) {
  if (!path) return nullptr;
  const int fd = file_seam_open(path);
  if (fd < 0) return nullptr;
  dlist_t *list = dlist_create(nullptr, always_in_front, free_entry, DLIST_FLAG_ALLOCATED);
  if (!list) {
    file_seam_close(fd);
    return nullptr;
  }
  copy_field(list->name, sizeof list->name, path);

  char *line = nullptr;
  uint32_t size = 0;
  while (read_line(fd, &line, &size) >= 0) {
    auto *entry = static_cast<kv_entry_t *>(zelt_calloc(1, sizeof(kv_entry_t)));
    if (!entry) continue;  // this line is lost; never write through a missing entry
    // The key runs to the first '=' (leading '=' skipped); the value from
    // there to the end of the line, without its line feed.
    char *save = nullptr;
    copy_field(entry->key, sizeof entry->key, strtok_r(line, "=", &save));
    copy_field(entry->value, sizeof entry->value, strtok_r(nullptr, "\n", &save));
    if (dlist_insert(list, entry, nullptr, 0) != DLIST_OK) zelt_free(entry);
  }
  zelt_free(line);
  file_seam_close(fd);
  return list;
}

extern "C" int kv_key_match(dlist_node_t *node, const void *key) {
  if (!node || !key || !node->data) return 0;
  return std::strcmp(static_cast<const kv_entry_t *>(node->data)->key,
                     static_cast<const char *>(key)) == 0;
}
