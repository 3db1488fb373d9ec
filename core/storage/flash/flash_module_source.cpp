// The module file layer's second source: application-module images kept
// in a raw flash partition (flash_module_source.h). The image lies from
// the partition's first page on, page after page as it was pushed; an
// erased page reads as 0xFF.
//
// Bounds: at most kOpenNames partitions open at a time, each with a use
// count (one flash handle and one cached page per name); a further name
// fails to open. Modules are remembered by instance from their open until
// they start (kPending, the oldest forgotten first; an instance that opens
// a file-system image instead is forgotten) and from their start until
// they are unloaded (kRunning, the module registry's size).
//
// Lock: g_lock guards the open names, the page caches and both tables;
// hooks and reads take it, never while calling back.
#include "flash_module_source.h"

#include <cstring>

#include "flash.h"
#include "memheap.h"
#include "module_file_raw.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kOpenNames = 3;
constexpr uint32_t kNameBytes = 32;
constexpr uint32_t kPending = 8;
constexpr uint32_t kRunning = ZELT_MODULE_REGISTRY_SLOTS;

struct OpenName {
  char name[kNameBytes];
  uint32_t uses;
  flash_handle *h;
  uint32_t page_size;
  uint32_t pages;
  uint8_t *page;        // one page, cached
  uint32_t cached;      // page index in the cache, UINT32_MAX for none
};

struct Binding {
  const rtos_module_instance *instance;
  char name[kNameBytes];
};

OpenName g_open[kOpenNames];
Binding g_pending[kPending];
uint32_t g_pending_next;
Binding g_running[kRunning];
zelt_lazy_pimutex g_lock;

void close_name(OpenName &o) {
  if (o.h) flash_dal_detach(o.h);
  zelt_free(o.page);
  o = OpenName{};
}

// Opens the partition for a first user: false (nothing kept) on failure.
bool open_name(OpenName &o, const char *name) {
  o = OpenName{};
  std::strcpy(o.name, name);
  flash_info info{};
  if (flash_dal_attach(FLASH_DEVICE_ID, &o.h) != 0) {
    o.h = nullptr;
    return false;
  }
  if (flash_dal_device_init(o.h) != 0 || flash_nand_open_partition(o.h, name) != 0 || flash_get_info(o.h, &info) != 0 ||
      info.page_size_bytes == 0) {
    close_name(o);
    return false;
  }
  o.page_size = info.page_size_bytes;
  o.pages = info.partition_block_count * info.pages_per_block;
  o.page = static_cast<uint8_t *>(zelt_malloc(o.page_size));
  if (!o.page) {
    close_name(o);
    return false;
  }
  o.cached = UINT32_MAX;
  o.uses = 1;
  return true;
}

bool load_page(OpenName &o, uint32_t page) {
  if (o.cached == page) return true;
  flash_mem_desc_buf buf{o.page, o.page_size, 1, nullptr, 0, 0};
  flash_page_iovec iov{page, 1, o.page_size, 0};
  const int rc = flash_read_pages(o.h, FLASH_MAIN, &buf, &iov);
  if (rc == FLASH_DEVICE_FAIL_PAGE_ERASED) std::memset(o.page, 0xFF, o.page_size);
  else if (rc != FLASH_DEVICE_DONE) {
    o.cached = UINT32_MAX;
    return false;
  }
  o.cached = page;
  return true;
}

Binding *find(Binding *table, uint32_t n, const rtos_module_instance *m) {
  for (uint32_t i = 0; i < n; i++)
    if (table[i].instance == m) return &table[i];
  return nullptr;
}

void bind_pending(const rtos_module_instance *m, const char *name) {
  Binding *b = find(g_pending, kPending, m);
  if (!b) {
    b = &g_pending[g_pending_next];
    g_pending_next = (g_pending_next + 1) % kPending;
  }
  b->instance = m;
  std::strcpy(b->name, name);
}

int src_open(rtos_module_instance *instance, const char *name) {
  if (!name || std::strlen(name) >= kNameBytes) return -1;
  zelt_lock_guard g(g_lock.get());
  int handle = -1;
  for (uint32_t i = 0; i < kOpenNames && handle < 0; i++)
    if (g_open[i].uses && std::strcmp(g_open[i].name, name) == 0) {
      g_open[i].uses++;
      handle = (int)i;
    }
  for (uint32_t i = 0; i < kOpenNames && handle < 0; i++)
    if (!g_open[i].uses) {
      if (!open_name(g_open[i], name)) return -1;
      handle = (int)i;
    }
  if (handle >= 0 && instance) bind_pending(instance, name);
  return handle;
}

int src_read_at(int handle, void *buffer, uint32_t count, uint32_t offset) {
  if (handle < 0 || handle >= (int)kOpenNames || (!buffer && count)) return -1;
  zelt_lock_guard g(g_lock.get());
  OpenName &o = g_open[handle];
  if (!o.uses) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t at = offset, end = (uint64_t)offset + count; at < end;) {
    const uint64_t page = at / o.page_size;
    if (page >= o.pages || !load_page(o, (uint32_t)page)) return -1;
    const uint32_t in = (uint32_t)(at % o.page_size);
    const uint32_t n = (uint32_t)(end - at < o.page_size - in ? end - at : o.page_size - in);
    std::memcpy(out, o.page + in, n);
    out += n;
    at += n;
  }
  return 0;
}

void src_close(int handle) {
  if (handle < 0 || handle >= (int)kOpenNames) return;
  zelt_lock_guard g(g_lock.get());
  OpenName &o = g_open[handle];
  if (o.uses && --o.uses == 0) close_name(o);
}

// A module that starts from a partition holds that partition until it is
// unloaded.
void on_started(rtos_module_instance *m) {
  if (!m) return;
  zelt_lock_guard g(g_lock.get());
  Binding *p = find(g_pending, kPending, m);
  if (!p) return;
  if (Binding *r = find(g_running, kRunning, nullptr)) *r = *p;
  *p = Binding{};
}

// An instance that loads from the file system now is no partition's.
void src_forget(rtos_module_instance *m) {
  zelt_lock_guard g(g_lock.get());
  if (Binding *p = find(g_pending, kPending, m)) *p = Binding{};
}

void on_unloaded(rtos_module_instance *m) {
  zelt_lock_guard g(g_lock.get());
  if (Binding *r = find(g_running, kRunning, m)) *r = Binding{};
  if (Binding *p = find(g_pending, kPending, m)) *p = Binding{};
}

constexpr module_file_raw_ops kOps = {src_open, src_read_at, src_close, src_forget};

}  // namespace

extern "C" {

void flash_module_source_init(void) {
  // A new boot: what an earlier one held belongs to its kernel and heap.
  {
    zelt_lock_guard g(g_lock.get());
    for (OpenName &o : g_open) o = OpenName{};
    for (Binding &b : g_pending) b = Binding{};
    for (Binding &b : g_running) b = Binding{};
    g_pending_next = 0;
  }
  module_file_set_raw_source(&kOps);
  zelt_module_started_hook_add(on_started);
  zelt_module_unloaded_hook_add(on_unloaded);
}

int flash_module_source_in_use(const char *partition) {
  if (!partition) return 0;
  zelt_lock_guard g(g_lock.get());
  for (const Binding &b : g_running)
    if (b.instance && std::strcmp(b.name, partition) == 0) return 1;
  return 0;
}

}  // extern "C"
