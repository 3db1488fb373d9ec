// Named real-time text logs (see sio_textlog.h).
//
// The ring holds whole lines: when a new line does not fit, the oldest lines
// are dropped until it does. The ring's memory and the log records come from
// the firmware heap once and stay for the boot; the table of logs is fixed
// so a log re-created in the same boot keeps its memory.
#include "sio_textlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "memheap.h"
#include "zelt.h"
#include "zelt_boot.h"

struct sio_textlog {
  char name[32];
  char *ring;
  uint32_t size;
  uint32_t head;   // index of the oldest character
  uint32_t used;   // characters held
  zelt_mutex_t lock;
};

namespace {

constexpr uint32_t kMaxLogs = 8;
sio_textlog *g_logs[kMaxLogs];
// The records live in the boot's heap: a record kept into the next boot
// would be looked up by name there and written through into whatever the
// new heap holds at its address.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (sio_textlog *&l : g_logs) l = nullptr;
});

// Drops whole lines from the front until `need` more characters fit.
void make_room(sio_textlog *l, uint32_t need) {
  while (l->used + need > l->size && l->used > 0) {
    while (l->used > 0) {
      const char c = l->ring[l->head];
      l->head = (l->head + 1) % l->size;
      l->used--;
      if (c == '\n') break;
    }
  }
}

}  // namespace

extern "C" sio_textlog *sio_textlog_create(const char *name, uint32_t size) {
  if (name == nullptr || size == 0) return nullptr;
  for (sio_textlog *l : g_logs) {
    if (l != nullptr && std::strncmp(l->name, name, sizeof l->name) == 0) {
      zelt_pimutex_guard g(&l->lock);
      l->head = 0;
      l->used = 0;
      return l;
    }
  }
  for (sio_textlog *&slot : g_logs) {
    if (slot != nullptr) continue;
    auto *l = static_cast<sio_textlog *>(zelt_calloc(1, sizeof(sio_textlog)));
    char *ring = static_cast<char *>(zelt_malloc(size));
    if (l == nullptr || ring == nullptr) {
      zelt_free(l);
      zelt_free(ring);
      return nullptr;
    }
    std::snprintf(l->name, sizeof l->name, "%s", name);
    l->ring = ring;
    l->size = size;
    if (zelt_pimutex_init(&l->lock) != ZELT_EOK) {
      zelt_free(ring);
      zelt_free(l);
      return nullptr;
    }
    slot = l;
    return l;
  }
  return nullptr;
}

extern "C" void sio_textlog_printf(sio_textlog *l, const char *fmt, ...) {
  if (l == nullptr || fmt == nullptr) return;
  char line[SIO_TEXTLOG_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  uint32_t len = static_cast<uint32_t>(n) < sizeof line - 2 ? static_cast<uint32_t>(n)
                                                            : sizeof line - 2;
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  if (len > l->size) return;
  zelt_pimutex_guard g(&l->lock);
  make_room(l, len);
  for (uint32_t i = 0; i < len; ++i) l->ring[(l->head + l->used + i) % l->size] = line[i];
  l->used += len;
}

extern "C" uint32_t sio_textlog_read(sio_textlog *l, char *buf, uint32_t size) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  if (l == nullptr) return 0;
  zelt_pimutex_guard g(&l->lock);
  uint32_t n = l->used < size - 1 ? l->used : size - 1;
  uint32_t start = l->used - n;  // newest text when the buffer is short
  for (uint32_t i = 0; i < n; ++i) buf[i] = l->ring[(l->head + start + i) % l->size];
  buf[n] = '\0';
  return n;
}
