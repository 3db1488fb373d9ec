// The error-log table: twenty slots counting the non-fatal errors by place
// (source-file base name and line). err_init numbers the slots and clears
// them; err_log_put counts an error, at most 255 times per place. A full
// table drops errors from new places: the table shows the first twenty
// places that failed, which is what a dump needs. g_log_lock guards every
// slot; it is a leaf lock, never held while calling out.
#include <cstring>

#include "err.h"
#include "zelt.h"

namespace {

err_log_entry g_log[ERR_LOG_SLOTS];
zelt_mutex_t g_log_lock;
bool g_log_ready = false;

// The base name of a path, cut to ERR_LOG_FILE_CHARS characters.
void base_name(const char *path, char out[ERR_LOG_FILE_CHARS + 1]) {
  const char *b = path ? path : "";
  for (const char *p = b; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  std::memset(out, 0, ERR_LOG_FILE_CHARS + 1);
  std::strncpy(out, b, ERR_LOG_FILE_CHARS);
}

}  // namespace

extern "C" {

void err_log_init(void) {
  if (!g_log_ready) {
    zelt_pimutex_init(&g_log_lock);
    g_log_ready = true;
  }
  zelt_pimutex_guard g(g_log_lock);
  for (uint32_t i = 0; i < ERR_LOG_SLOTS; i++) {
    g_log[i] = err_log_entry{};
    g_log[i].index = (uint8_t)i;
  }
}

int err_log_put(const char *file, uint32_t line) {
  if (!g_log_ready) return 0;
  char name[ERR_LOG_FILE_CHARS + 1];
  base_name(file, name);
  zelt_pimutex_guard g(g_log_lock);
  err_log_entry *free_slot = nullptr;
  for (err_log_entry &e : g_log) {
    if (e.count == 0) {
      if (!free_slot) free_slot = &e;
      continue;
    }
    if (e.line == line && std::strcmp(e.file, name) == 0) {
      if (e.count < 255) e.count++;
      return 1;
    }
  }
  if (!free_slot) return 0;
  std::memcpy(free_slot->file, name, sizeof free_slot->file);
  free_slot->line = line;
  free_slot->count = 1;
  return 1;
}

int err_log_get(uint32_t slot, err_log_entry *out) {
  if (slot >= ERR_LOG_SLOTS || !out || !g_log_ready) return 0;
  zelt_pimutex_guard g(g_log_lock);
  *out = g_log[slot];
  return 1;
}

int32_t err_status_to_errno(int32_t status) {
  switch (status) {
    case 0: return 0;
    case 5: return -9;    // bad descriptor
    case 8: return -12;   // out of memory
    case 11: return -2;   // no such entry
    default: return -4;   // interrupted
  }
}

}  // extern "C"
