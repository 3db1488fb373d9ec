// Memory and list routines of the AT forwarding daemon. They log with the
// caller's line number; the lists belong to the daemon's thread and take no
// lock.
#include <atomic>
#include <cstring>

#include "atfwd.h"
#include "memheap.h"
#include "msg.h"

namespace {

constexpr uint32_t kFreeListLine = 241;
std::atomic<uint32_t> g_debug{0};

void debug_line(const char *what, uint32_t line) {
  g_debug++;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "atfwd: %s (line %u)", what, line);
}

}  // namespace

extern "C" {

uint32_t atfwd_debug_count(void) { return g_debug.load(); }

void *atfwd_zalloc(size_t size, uint32_t line) {
  void *p = zelt_calloc(1, size);
  if (p == nullptr) debug_line("allocation failed", line);
  return p;
}

char *atfwd_copy_quoted(char *text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  if (n < ATFWD_QUOTED_MIN || n > ATFWD_QUOTED_MAX || text[0] != '"' || text[n - 1] != '"') {
    debug_line("not a quoted text", __LINE__);
    return nullptr;
  }
  text[n - 1] = 0;
  auto *copy = static_cast<char *>(atfwd_zalloc(n - 1, __LINE__));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text + 1, n - 2);
  return copy;
}

atfwd_cmd_record *atfwd_list_append(atfwd_cmd_record *list, atfwd_cmd_record *record) {
  if (list == nullptr) return record;
  if (record == nullptr) return list;
  record->next = nullptr;
  atfwd_cmd_record *last = nullptr;
  for (atfwd_cmd_record *r = list; r != nullptr; r = r->next) {
    if (r->key == record->key) {
      debug_line("duplicate key", __LINE__);
      return list;  // the record stays with the caller
    }
    last = r;
  }
  last->next = record;
  return list;
}

void atfwd_free_ptr(void **ptr, uint32_t line) {
  if (ptr == nullptr) return;
  if (*ptr == nullptr) {
    debug_line("free of a null pointer", line);
    return;
  }
  zelt_free(*ptr);
  *ptr = nullptr;
}

void atfwd_free_list(atfwd_cmd_record *first) {
  while (first != nullptr) {
    atfwd_cmd_record *next = first->next;
    if (first->payload != nullptr) {
      debug_line("record freed with its payload", __LINE__);
      first->payload = nullptr;
    }
    void *p = first;
    atfwd_free_ptr(&p, kFreeListLine);
    first = next;
  }
}

// The extension hooks accept their events and do nothing with them.
int atfwd_ext_hook_a(void *) { return 0; }
int atfwd_ext_hook_b(void *) { return 0; }
int atfwd_ext_hook_c(uintptr_t) { return 0; }

}  // extern "C"
